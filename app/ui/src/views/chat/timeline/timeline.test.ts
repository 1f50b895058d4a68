// @vitest-environment node
import { describe, expect, test } from 'vitest';
import type { ChatMessage } from '../../../state/types';
import type { FlowMark, Ticket, TicketStatus, TimelineEntry, TimelineKind, TimelineStatus } from '../../../state/chatTypes';
import { fencedBlocks, mindmapToMarkdown, parseMindmap } from '../cards/mindmap';
import { compareLines, diffOp, extractDiffsFromMetadata, LCS_LIMIT, patchLines } from '../../../chat/diffs';
import { exportMarkdown } from './exportChat';
import { buildFlow, ticketErrorText, ticketExpanded, ticketStatusLabel, ticketSummary, TIMEOUT_NOTE } from './flow';
import { computeDeliverables } from '../../../chat/deliverables';
import { referenceLinks } from './links';
import { encouragementSlot, formatDuration, stepHeader, stepLabel, toolFamily } from './steps';

const entry = (kind: TimelineKind, status: TimelineStatus, label = 'x'): TimelineEntry => ({ id: `${kind}${Math.random()}`, kind, label, status, at: 0 });

describe('step list', () => {
  test.each([
    [[entry('plan', 'running')], null],
    [[entry('plan', 'done'), entry('tool', 'done'), entry('tool', 'running')], 'Progress 1/2'],
    [[entry('plan', 'done'), entry('tool', 'done'), entry('read', 'done')], 'All done (2/2)'],
  ])('header %#', (entries, want) => {
    expect(stepHeader(entries)?.text ?? null).toBe(want);
  });

  test('labels, families, durations and encouragement slots', () => {
    expect(stepLabel({ ...entry('plan', 'done'), label: 'Thinking about a plan…' })).toBe('Plan ready');
    expect(stepLabel({ ...entry('plan', 'running'), label: 'Thinking about a plan…' })).toBe('Thinking about a plan…');
    expect([toolFamily('cua-driver_click'), toolFamily('browser_navigate'), toolFamily('calvane_knowledge_base_search'), toolFamily('bash')]).toEqual(['Desktop', 'Browser', 'Knowledge', null]);
    expect([formatDuration(9_999), formatDuration(10_000), formatDuration(59_000), formatDuration(70_000)]).toEqual(['9s', '10s', '59s', '1m10s']);
    expect([encouragementSlot(9_999), encouragementSlot(10_000), encouragementSlot(19_999), encouragementSlot(20_000)]).toEqual([0, 1, 1, 2]);
  });
});

describe('flow and tickets', () => {
  const t = (id: string, agentName: string, status: TicketStatus = 'completed', extra: Partial<Ticket> = {}): Ticket => ({ id, slug: id, agentName, description: '', status, steps: [], report: '', startedAt: 0, ...extra });

  test('cuts the answer at the marks with hand-over lines before cards that follow no text', () => {
    const answer = 'Intro text.   Then more.';
    const flow: FlowMark[] = [
      { kind: 'text', upto: 11 }, { kind: 'ticket', ticketId: 'a' },
      { kind: 'text', upto: 14 }, { kind: 'ticket', ticketId: 'b' },
      { kind: 'ticket', ticketId: 'c' },
    ];
    const f = buildFlow(answer, flow, [t('a', 'Ann'), t('b', 'Bo'), t('c', 'Cy')], 'Chief');
    expect(f.pieces.map((p) => (p.kind === 'ticket' ? `#${p.ticket.id}` : `${p.kind}:${p.text}`))).toEqual([
      'text:Intro text.', '#a', 'handover:Ann wraps up — over to Bo', '#b', 'handover:Bo wraps up — over to Cy', '#c',
    ]);
    expect(f.rest).toBe('Then more.');
    const first = buildFlow('x', [{ kind: 'text', upto: 0 }, { kind: 'ticket', ticketId: 'a' }], [t('a', 'Ann')], 'Chief');
    expect(first.pieces[0]).toEqual({ kind: 'handover', text: 'Chief hands this to Ann' });
  });

  test.each([
    [t('1', 'A', 'running'), 'Working', null, true],
    [t('1', 'A', 'dispatched'), 'Working', null, true],
    [t('1', 'A', 'completed'), ' Done', null, false],
    [t('1', 'A', 'failed'), ' Failed', 'Subtask failed — the Chief of Staff will decide whether to retry or report.', true],
    [t('1', 'A', 'timeout'), ' Timed out', TIMEOUT_NOTE, true],
    [t('1', 'A', 'timeout', { error: 'boom' }), ' Timed out', 'boom', true],
  ])('ticket state %#', (ticket, label, error, expanded) => {
    expect(ticketStatusLabel(ticket)).toBe(label);
    expect(ticketErrorText(ticket)).toBe(error);
    expect(ticketExpanded(ticket, null)).toBe(expanded);
  });

  test('summary line and user toggles', () => {
    const done = t('1', 'A', 'completed', { description: 'Research the top three competitors of the product in depth', steps: [entry('tool', 'done'), entry('tool', 'done')], durationMs: 70_000, cost: 0.0123 });
    expect(ticketSummary(done, 0)).toBe('Research the top three competitors of th · 2/2 steps · 1m10s · $0.012');
    expect(ticketExpanded(done, true)).toBe(true);
    expect(ticketExpanded(t('1', 'A', 'failed'), false)).toBe(true);
  });
});

describe('file changes', () => {
  test('metadata shapes', () => {
    expect(extractDiffsFromMetadata({ files: [{ relativePath: 'a.ts', patch: '@@ -1 +1 @@', type: 'add' }, { filePath: 'b.ts', newContent: 'x' }, { path: 'c', type: 'delete', patch: 'p' }, { nothing: 1 }] })).toEqual([
      { path: 'a.ts', patch: '@@ -1 +1 @@', op: 'create' }, { path: 'b.ts', after: 'x', op: 'edit' }, { path: 'c', patch: 'p', op: 'delete' },
    ]);
    const two = 'head\n+++ b/x.ts\n@@ -1 +1 @@\n-a\n+b\n+++ b/y.ts\n@@ -1 +1 @@\n-c\n+d';
    expect(extractDiffsFromMetadata({ diff: two, filepath: 'given.ts' }).map((d) => d.path)).toEqual(['given.ts', 'x.ts', 'y.ts']);
    // The back end's own questions: the tool call's arguments (as text or as an object).
    expect(extractDiffsFromMetadata({ toolName: 'write', arguments: JSON.stringify({ path: '/w/a.md', content: 'hi\nthere' }) })).toEqual([{ path: '/w/a.md', after: 'hi\nthere' }]);
    expect(extractDiffsFromMetadata({ toolName: 'edit', arguments: { path: 'b.ts', old_string: 'a', new_string: 'b' } })).toEqual([{ path: 'b.ts', before: 'a', after: 'b', op: 'edit' }]);
    for (const m of [{ toolName: 'bash', arguments: '{"command":"ls"}' }, { toolName: 'write', arguments: '{not json' }, { toolName: 'edit', arguments: '{"path":"x","old_string":"a"}' }, { toolName: 'write', arguments: '{"content":"x"}' }])
      expect(extractDiffsFromMetadata(m)).toEqual([]);
    expect(extractDiffsFromMetadata({ diff: '+++ b/own.ts\n@@ -1 +1 @@\n-a\n+b' }, ['pat.ts']).map((d) => d.path)).toEqual(['pat.ts']);
    expect(extractDiffsFromMetadata({ diff: '+++ b/own.ts\n-a' }).map((d) => d.path)).toEqual(['own.ts']);
    expect(extractDiffsFromMetadata({ diff: '@@ -1 +1 @@\n-a' }).map((d) => d.path)).toEqual(['file']);
    expect(extractDiffsFromMetadata({ changes: [{ path: 'z', after: 'q' }] })).toEqual([{ path: 'z', after: 'q' }]);
    expect(extractDiffsFromMetadata({ diff: { path: 'o', before: 'a', after: 'b' } })).toEqual([{ path: 'o', before: 'a', after: 'b' }]);
    expect(extractDiffsFromMetadata({ toolName: 'write', arguments: {} })).toEqual([]);
    expect(extractDiffsFromMetadata(null)).toEqual([]);
  });

  test('unified patch lines and numbers', () => {
    const lines = patchLines('--- a/f\n+++ b/f\n@@ -10,3 +10,3 @@ ctx\n keep\n-old\n+new\n\\ No newline at end of file\n tail\n');
    expect(lines).toEqual([
      { mark: ' ', oldNo: 10, newNo: 10, text: 'keep' },
      { mark: '-', oldNo: 11, newNo: null, text: 'old' },
      { mark: '+', oldNo: null, newNo: 11, text: 'new' },
      { mark: ' ', oldNo: 12, newNo: 12, text: 'tail' },
    ]);
  });

  test('line comparison, and the bound above which everything after is shown as added', () => {
    expect(compareLines('a\nb\nc', 'a\nx\nc').map((l) => l.mark + l.text)).toEqual([' a', '+x', '-b', ' c']);
    // A final line break ends the last line: a written "hello\nworld\n" is two added lines.
    expect(compareLines('', 'hello\nworld\n').map((l) => l.mark + l.text)).toEqual(['+hello', '+world']);
    expect(compareLines('a\n', 'a\nb\n').map((l) => l.mark + l.text)).toEqual([' a', '+b']);
    const n = Math.floor(Math.sqrt(LCS_LIMIT)) + 1;
    const big = Array.from({ length: n }, (_, i) => `l${i}`).join('\n');
    const out = compareLines(big, big);
    expect(out.every((l) => l.mark === '+')).toBe(true);
    expect(out).toHaveLength(n);
    expect(diffOp({ path: 'p', after: 'x' })).toBe('create');
    expect(diffOp({ path: 'p', before: 'a', after: 'x' })).toBe('edit');
  });
});

describe('answers', () => {
  const msg = (role: string, content: string, extra: Partial<ChatMessage> = {}): ChatMessage => ({ id: role + content, role, content, timestamp: 5, ...extra });

  test('export Markdown', () => {
    expect(exportMarkdown([msg('user', 'Hi'), msg('assistant', 'Hello'), msg('assistant', '', { error: 'down' }), msg('assistant', '')], 'Ada')).toBe(
      '## 👤 Me\n\nHi\n\n---\n\n## 🤖 Ada\n\nHello\n\n---\n\n## 🤖 Ada\n\n> ⚠️ Error: down\n\n---\n\n## 🤖 Ada\n\n(no content)',
    );
  });

  test('deliverables and references', () => {
    const text = Array.from({ length: 10 }, (_, i) => `[l${i}](https://e.com/${i})`).join(' ') + ' [mail](mailto:x@y) [js](javascript:x)';
    const dl = computeDeliverables([msg('user', '[u](https://u.com)'), msg('assistant', text)]);
    expect(dl).toHaveLength(8);
    expect(dl[0]).toEqual({ id: 'dl_5_https://e.com/0', title: 'l0', kind: 'link', href: 'https://e.com/0', at: 5 });
    expect(referenceLinks([msg('assistant', text)], new Set(['https://e.com/0'])).map((r) => r.href)).toEqual(['https://e.com/1', 'https://e.com/2', 'https://e.com/3', 'https://e.com/4', 'https://e.com/5', 'https://e.com/6']);
  });
});

describe('mind maps', () => {
  test.each([
    ['a list with a single top item makes it the root', '- Plan\n  - A\n    - A1\n  - B', 'Plan', ['A', 'B']],
    ['several top items hang under "Mind Map"', '- A\n- B', 'Mind Map', ['A', 'B']],
    ['tabs count as two spaces', '- R\n\t- A\n\t\t- A1\n\t- B', 'R', ['A', 'B']],
    ['headings give levels and other lines join the topic', '# Root\n## One\n- detail\n## Two', 'Root', ['One\ndetail', 'Two']],
  ])('%s', (_n, src, root, kids) => {
    const tree = parseMindmap(src);
    expect(tree.topic).toBe(root);
    expect(tree.children.map((c) => c.topic)).toEqual(kids);
  });

  test('Markdown export and fenced blocks', () => {
    expect(mindmapToMarkdown(parseMindmap('# R\n## A\nx\n### A1'))).toBe('- R\n  - A x\n    - A1');
    expect(fencedBlocks('a\n```mindmap\n- x\n```\n```mermaid\ngraph TD\n```\n', 'mindmap')).toEqual(['- x']);
  });
});
