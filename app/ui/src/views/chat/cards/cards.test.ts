// @vitest-environment node
import { describe, expect, test } from 'vitest';
import type { CollabScript } from '../../../chat/prompt/collab';
import { BROWSER_PANEL, CONTEXT_PANEL, draggedWidth } from '../Divider';
import type { ChatMessage } from '../../../state/types';
import type { Ticket, TicketStatus, TimelineEntry, TimelineKind, TimelineStatus } from '../../../state/chatTypes';
import { collabNodes } from '../timeline/collab';
import { workflowProgress } from '../timeline/WorkflowCards';
import { artifactEntries, fileCards } from '../../../chat/fileRefs';
import { firstMemory } from './MemoryTip';

const answer = (content: string, timestamp: number): ChatMessage => ({ id: `a${timestamp}`, role: 'assistant', content, timestamp });

describe('file cards and artifacts', () => {
  test.each([
    ['the same Word path twice and one PDF give two cards', 'Saved C:\\Users\\me\\Desktop\\Report.docx — again C:\\Users\\me\\Desktop\\Report.docx and /home/me/out/summary.pdf', ['C:\\Users\\me\\Desktop\\Report.docx', '/home/me/out/summary.pdf']],
    ['a fourth distinct document is not shown', '/a/1.docx /a/2.pptx /a/3.xlsx /a/4.pdf', ['/a/1.docx', '/a/2.pptx', '/a/3.xlsx']],
    ['web addresses name no local file', 'See https://example.com/files/a.pdf and http://x.org/b.docx', []],
    ['any letter case; psd and html previewable; zip, txt and csv not', 'D:/x/Deck.PPTX /d/site/index.html /d/art.psd /d/pack.zip /d/n.txt /d/t.csv', ['D:/x/Deck.PPTX', '/d/site/index.html', '/d/art.psd']],
    ['quotes, backticks and brackets end a path', 'Wrote `/tmp/r.docx` and "/tmp/q.pdf" (see /tmp/z.xlsx)', ['/tmp/r.docx', '/tmp/q.pdf', '/tmp/z.xlsx']],
    ['an extension that only starts the name is not one', '/tmp/a.pdfx and /tmp/b.docx_old', []],
    ['a path after a full-width colon', '已保存到：/Users/me/报告.docx', ['/Users/me/报告.docx']],
  ])('%s', (_, text, want) => {
    expect(fileCards(text).map((f) => f.path)).toEqual(want);
  });

  test('a file card knows its kind and name', () => {
    expect(fileCards('C:\\out\\Q3 plan\\..\\Deck.pptx')).toEqual([]); // a blank ends the path before the extension
    expect(fileCards('C:\\out\\Deck.PPTX')).toEqual([{ path: 'C:\\out\\Deck.PPTX', type: 'pptx', name: 'Deck.PPTX' }]);
  });

  test('artifacts: links and documents (zip too), each once, newest first, at most 12', () => {
    const list = artifactEntries([
      { id: 'u', role: 'user', content: '/home/u/mine.pdf [x](https://user.example)', timestamp: 1 },
      answer('[Site](https://a.example) wrote /w/old.docx and /w/pack.zip', 10),
      answer('again /w/old.docx, new /w/new.xlsx, [Site](https://a.example)', 20),
    ]);
    expect(list.map((a) => (a.kind === 'doc' ? `doc:${a.title}:${a.fileType}` : `link:${a.href}`))).toEqual(['doc:new.xlsx:xlsx', 'doc:pack.zip:zip', 'doc:old.docx:docx', 'link:https://a.example']);
    const many = artifactEntries([answer(Array.from({ length: 20 }, (_, i) => `/w/f${i}.pdf`).join(' '), 5)]);
    expect(many).toHaveLength(12);
    expect(many[0]).toMatchObject({ kind: 'doc', title: 'f19.pdf', id: 'art_5_/w/f19.pdf' });
  });
});

const script: CollabScript = {
  id: 's',
  name: 'Review',
  description: '',
  keywords: [],
  participants: [{ slot: 'a', roleSlug: 'legal', roleName: 'Legal' }, { slot: 'b', roleSlug: 'pm', roleName: 'PM' }],
  nodes: [
    { name: 'n1', displayName: 'Legal view', assignee: 'a', instruction: '' },
    { name: 'n2', displayName: 'PM view', assignee: 'b', instruction: '' },
    { name: 'sum', displayName: 'Summary', assignee: 'chief', instruction: '', dependsOn: ['n1', 'n2'], finalOutput: true },
  ],
  entry: ['n1', 'n2'],
};
const ticket = (id: string, scriptNode: string, status: TicketStatus): Ticket => ({ id, slug: id, agentName: 'X', description: '', status, steps: [], report: '', startedAt: 0, scriptNode });

describe('collaboration strip', () => {
  test.each([
    ['nothing started', [], true, ['pending', 'pending', 'pending']],
    ['one running, one done', [ticket('1', 'n1', 'running'), ticket('2', 'n2', 'completed')], true, ['active', 'done', 'pending']],
    ['a timeout fails its node and keeps the chief pending', [ticket('1', 'n1', 'timeout'), ticket('2', 'n2', 'completed')], false, ['failed', 'done', 'pending']],
    ['all done while the turn runs: the chief works', [ticket('1', 'n1', 'completed'), ticket('2', 'n2', 'completed')], true, ['done', 'done', 'active']],
    ['all done after the turn: the chief is done', [ticket('1', 'n1', 'completed'), ticket('2', 'n2', 'completed')], false, ['done', 'done', 'done']],
    ['the latest ticket of a node counts', [ticket('1', 'n1', 'failed'), ticket('3', 'n1', 'completed'), ticket('2', 'n2', 'dispatched')], true, ['done', 'active', 'pending']],
  ])('%s', (_, tickets, streaming, want) => {
    expect(collabNodes(script, tickets as Ticket[], streaming as boolean).map((n) => n.state)).toEqual(want);
  });

  test('a chief node with its own ticket follows the ticket; nodes name their ticket', () => {
    const nodes = collabNodes(script, [ticket('9', 'sum', 'failed'), ticket('3', 'n1', 'completed')], false);
    expect(nodes.map((n) => [n.state, n.ticketId, n.chief])).toEqual([['done', '3', false], ['pending', null, false], ['failed', '9', true]]);
  });
});

describe('panel dividers', () => {
  test.each([
    ['dragging left widens', CONTEXT_PANEL, 256, 500, 450, Infinity, 306],
    ['dragging right narrows', CONTEXT_PANEL, 256, 500, 520, Infinity, 236],
    ['never below the minimum', CONTEXT_PANEL, 256, 500, 900, Infinity, 220],
    ['never above the maximum', BROWSER_PANEL, 560, 900, 0, Infinity, 800],
    ['the conversation keeps half the screen', BROWSER_PANEL, 560, 900, 500, 600, 600],
    ['a screen too small still gives the minimum', CONTEXT_PANEL, 256, 500, 400, 100, 220],
  ])('%s', (_, bounds, start, startX, x, room, want) => {
    expect(draggedWidth(start, startX, x, bounds, room)).toBe(want);
  });
});

describe('memory tip and workflow progress', () => {
  test.each([
    [{ memories: ['Prefers PDF reports'] }, 'Prefers PDF reports'],
    [{ results: [{ memory: 'Works in Berlin' }, { memory: 'x' }] }, 'Works in Berlin'],
    [{ memories: [{ content: ' Likes tea ' }] }, 'Likes tea'],
    [{ memories: [] }, null],
    [{ memories: [{ id: 1 }] }, null],
    [null, null],
    ['text', null],
  ])('memory %#', (reply, want) => {
    expect(firstMemory(reply)).toBe(want);
  });

  test('progress counts all but the plan and names the running step', () => {
    const e = (kind: TimelineKind, status: TimelineStatus, label: string): TimelineEntry => ({ id: label, kind, label, status, at: 0 });
    expect(workflowProgress([e('plan', 'done', 'p'), e('tool', 'done', 'a'), e('tool', 'running', 'b'), e('read', 'error', 'c')])).toEqual({ done: 1, total: 3, current: 'b' });
    expect(workflowProgress([])).toEqual({ done: 0, total: 0, current: null });
  });
});
