import { describe, expect, it } from 'vitest';
import { applyTrackedEdit, paragraphText, paragraphsOf, parseDocumentXml, serialize, viewOf } from './docxModel';

const doc = (body: string) =>
  parseDocumentXml(`<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>${body}</w:body></w:document>`);
const p = (...runs: string[]) => `<w:p>${runs.map((r) => `<w:r><w:t xml:space="preserve">${r}</w:t></w:r>`).join('')}</w:p>`;

describe('tracked AI edits', () => {
  it('replaces text spread over runs as a deletion and an insertion by the author', () => {
    const d = doc(p('The quick ', 'brown fox', ' jumps.'));
    expect(applyTrackedEdit(d, 0, 'quick brown', 'slow red', 'Orvanta AI', '2026-01-01T00:00:00Z')).toBe('applied');
    const xml = serialize(d);
    expect(xml).toContain('<w:del w:id=');
    expect(xml).toContain('w:author="Orvanta AI"');
    expect(xml).toMatch(/<w:delText xml:space="preserve">quick <\/w:delText>/);
    expect(xml).toMatch(/<w:ins [^>]*><w:r><w:t xml:space="preserve">slow red<\/w:t><\/w:r><\/w:ins>/);
    expect(paragraphText(paragraphsOf(d)[0])).toBe('The slow red fox jumps.');
    const view = viewOf(d)[0].runs.map((r) => [r.text, r.change]);
    expect(view).toEqual([['The ', null], ['quick ', 'del'], ['brown', 'del'], ['slow red', 'ins'], [' fox', null], [' jumps.', null]]);
  });

  it.each([
    ['a phrase found twice is refused', 'the', 'not_unique'],
    ['a missing phrase is refused', 'zebra', 'not_found'],
  ])('%s', (_n, search, outcome) => {
    const d = doc(p('the cat and the dog'));
    const before = serialize(d);
    expect(applyTrackedEdit(d, 0, search, 'x', 'Orvanta AI')).toBe(outcome);
    expect(serialize(d)).toBe(before);
  });

  it('continuing appends an insertion at the paragraph end; an unknown paragraph is refused', () => {
    const d = doc(p('Start.'));
    expect(applyTrackedEdit(d, 0, '', ' More.', 'Orvanta AI')).toBe('applied');
    expect(paragraphText(paragraphsOf(d)[0])).toBe('Start. More.');
    expect(applyTrackedEdit(d, 5, 'x', 'y', 'Orvanta AI')).toBe('no_paragraph');
  });

  it('markup in the text stays text', () => {
    const d = doc(p('&lt;img src=x onerror=alert(1)&gt;'));
    expect(viewOf(d)[0].runs[0].text).toBe('<img src=x onerror=alert(1)>');
  });
});
