// @vitest-environment node
import { execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { markdownBlocks } from './fromMarkdown';
import { aestheticIssues, aestheticReport, type WordDocument } from './model';
import { generateWord, type FileSink } from './word';

// A 1×1 PNG stands in for the chart picture (jsdom has no canvas).
const PNG = Uint8Array.from(atob('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg=='), (c) => c.charCodeAt(0));

function memorySink(): FileSink & { files: Map<string, Uint8Array>; dirs: string[] } {
  const files = new Map<string, Uint8Array>();
  const dirs: string[] = [];
  return { files, dirs, mkdir: async (p) => void dirs.push(p), write: async (p, b) => void files.set(p, b) };
}

const REPORT = `# Market Report

## Overview

Prices rose **sharply** this quarter.

1. First finding
2. Second finding

- a bullet

| Region | Share |
| --- | --- |
| North | 40% |
| <img src=x onerror=alert(1)> | 60% |

> Keep going

---

### Detail

\`\`\`
code line
\`\`\`
`;

describe('Markdown into blocks', () => {
  it('reads headings, bold highlights, lists, tables, quotes, rules and code as paragraphs', () => {
    const { title, blocks } = markdownBlocks(REPORT);
    expect(title).toBe('Market Report');
    expect(blocks.map((b) => b.type)).toEqual(['heading', 'paragraph', 'list', 'list', 'table', 'quote', 'divider', 'heading', 'paragraph']);
    expect(blocks[1]).toEqual({ type: 'paragraph', text: 'Prices rose sharply this quarter.', highlights: [{ text: 'sharply', bold: true }] });
    expect(blocks[2]).toEqual({ type: 'list', ordered: true, items: ['First finding', 'Second finding'] });
    expect(blocks[4]).toMatchObject({ headers: ['Region', 'Share'], rows: [['North', '40%'], ['<img src=x onerror=alert(1)>', '60%']] });
    expect(blocks[7]).toMatchObject({ type: 'heading', level: 2, text: 'Detail' });
  });
});

describe('aesthetic check', () => {
  it('a 301-character paragraph is still written, with one suggested improvement', async () => {
    const doc: WordDocument = { docType: 'word', title: 'T', blocks: [{ type: 'paragraph', text: 'x'.repeat(301) }] };
    const sink = memorySink();
    const r = await generateWord(doc, { outputDir: '/w', baseName: 'r' }, { sink, charts: null });
    expect(r.ok).toBe(true);
    expect(sink.files.has('/w/r.docx')).toBe(true);
    expect(r.issues).toEqual([{ rule: 'Line Length Control', level: 'warn', message: 'Paragraph 1 is too long (301 chars); consider splitting it into multiple paragraphs or using a list', location: 'Paragraph 1' }]);
    expect(r.aestheticReport).toBe('⚠️ Suggested improvements (1):\n  - [Line Length Control](Paragraph 1) Paragraph 1 is too long (301 chars); consider splitting it into multiple paragraphs or using a list');
    expect(r.qualityIssues).toBeUndefined();
  });

  it.each([
    ['a blank title and no body block the export', { title: ' ', blocks: [] }, ['The document is missing a title', 'The document body is empty']],
    ['H3 without H2, H2 without H1', { title: 'T', blocks: [{ type: 'heading', level: 3, text: 'a' }] }, ['H3 headings exist without H2 headings — the hierarchy may be broken']],
    ['a table without header, one with a short row', { title: 'T', blocks: [{ type: 'table', headers: [], rows: [] }, { type: 'table', headers: ['a', 'b'], rows: [['x']] }] }, ['Table 1 has no header row', 'Table 2 has a different number of columns than its header']],
    ['six blocks without an abstract', { title: 'T', blocks: Array.from({ length: 6 }, () => ({ type: 'divider' })) }, ['The body is long but there is no executive summary; consider adding a conclusion-first summary after the cover']],
  ])('%s', (_n, doc, messages) => {
    expect(aestheticIssues({ docType: 'word', ...(doc as Omit<WordDocument, 'docType'>) }).map((i) => i.message)).toEqual(messages);
  });

  it('blocking issues make ok false and are listed; a clean report says so', async () => {
    const r = await generateWord({ docType: 'word', title: '', blocks: [] }, { outputDir: '/w', baseName: 'r' }, { sink: memorySink(), charts: null });
    expect(r.ok).toBe(false);
    expect(r.qualityIssues).toEqual(['[Essential Elements] The document is missing a title', '[Essential Elements] The document body is empty']);
    expect(aestheticReport([])).toBe('✅ Aesthetic check passed — no issues');
  });

  it('a refused write is returned as the error', async () => {
    const sink: FileSink = { mkdir: async () => {}, write: async () => Promise.reject(new Error('forbidden path: ./r.docx')) };
    const r = await generateWord({ docType: 'word', title: 'T', blocks: [{ type: 'divider' }] }, { outputDir: '.', baseName: 'r' }, { sink, charts: null });
    expect(r).toEqual({ path: './r.docx', ok: false, aestheticReport: '', issues: [], error: 'forbidden path: ./r.docx' });
  });
});

describe('the written file, read back by python-docx', () => {
  it('has the title, headings, numbered list, table, chart picture and the page footer', async () => {
    const { blocks } = markdownBlocks(REPORT);
    blocks.push({ type: 'chart', chartType: 'bar', title: 'Share by region', categories: ['North', 'South'], series: [{ name: 'Share', data: [40, 60] }] });
    const sink = memorySink();
    const r = await generateWord({ docType: 'word', title: 'Market Report', theme: 'no-such-theme', blocks }, { outputDir: '/w', baseName: 'r' }, { sink, charts: async () => PNG });
    expect(r.error).toBeUndefined();
    const dir = mkdtempSync(join(tmpdir(), 'word-'));
    const file = join(dir, 'r.docx');
    writeFileSync(file, sink.files.get('/w/r.docx') as Uint8Array);
    const script = `
import docx, json, sys
d = docx.Document(sys.argv[1])
body = d.element.body
paras = [(p.style.name, p.text, p._p.pPr is not None and p._p.pPr.numPr is not None) for p in d.paragraphs]
footer = d.sections[0].footer._element.xml
print(json.dumps({
  "texts": [t for _, t, _ in paras],
  "headings": [t for s, t, _ in paras if s.startswith("Heading")],
  "numbered": [t for _, t, n in paras if n],
  "tables": [[c.text for c in row.cells] for t in d.tables for row in t.rows],
  "inline": len(d.inline_shapes),
  "footer_fields": [x.strip() for x in __import__("re").findall(r"<w:instrText[^>]*>([^<]*)</w:instrText>", footer)],
  "footer_text": "".join(__import__("re").findall(r"<w:t[^>]*>([^<]*)</w:t>", footer)),
  "creator": d.core_properties.author,
}))
`;
    let out: string;
    try {
      // Debian's python3 (with python3-docx), not another one earlier on the path.
      out = execFileSync('/usr/bin/python3', ['-c', script, file], { encoding: 'utf8' });
    } catch (e) {
      throw new Error(`python3-docx could not read the file: ${String(e)}`);
    }
    const read = JSON.parse(out);
    expect(read.texts).toContain('Market Report');
    expect(read.headings).toEqual(['Overview', 'Detail']);
    expect(read.numbered).toEqual(['First finding', 'Second finding', 'a bullet']);
    expect(read.tables).toContainEqual(['<img src=x onerror=alert(1)>', '60%']);
    expect(read.inline).toBe(1);
    expect(read.footer_fields).toEqual(['PAGE', 'NUMPAGES']);
    expect(read.footer_text).toBe('Page  of ');
    expect(read.creator).toBe('Orvanta');
  }, 30_000);
});
