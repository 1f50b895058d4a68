import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { setFetchForTests } from '../api/http';
import { reloadSessions, sessionsCache } from './sessionList';
import { getSession, saveSession, type ChatSession } from '../state/sessions';
import { resetDatabaseForTests } from '../state/db';
import { setStoreRef } from '../state/store';
import { createWorkspaceStore } from '../composition';
import type { Project } from '../state/types';
import { forkSession, openSession, renameSession, togglePinSession, undoLastTurn } from './ops';
import { hitAge, searchChats, searchFiles, searchProjects } from './search';
import { cacheKey, cleanTitle, clearTitleCache, requestGeneratedTitle, titleCacheSize, transcript, wantsGeneratedTitle } from './titles';

const msg = (id: string, role: string, content: string, timestamp = 1) => ({ id, role, content, timestamp });
function rec(id: string, over: Partial<ChatSession> = {}): ChatSession {
  return { id, title: 'T', messages: [], agentId: 'general', createdAt: 1, updatedAt: 1, titleSource: 'first_input', ocSessionId: null, timeline: [], ...over };
}
function sse(...pieces: string[]): Response {
  return new Response(pieces.map((p) => `data: ${p}\n`).join(''), { status: 200 });
}

describe('generated titles', () => {
  it.each([
    ['a "Title: " prefix goes', 'Title: Pricing comparison', 'Pricing comparison'],
    ['quotes of every kind go', '“"SaaS pricing"”', 'SaaS pricing'],
    ['Chinese prefix with full-width colon', '标题：定价 对比', '定价 对比'],
    ['white space folds, 24 characters kept', '  a   very long title that keeps on going ', 'a very long title that k'],
    ['a word that only begins like a prefix stays whole', 'Topical cream reviews', 'Topical cream reviews'],
    ['"Summary" of a longer word stays', 'Summaryless notes', 'Summaryless notes'],
    ['"Topic -" as a whole word goes', 'Topic Tea prices', 'Tea prices'],
    ['one character is no title', 'x', null],
    ['nothing is no title', '', null],
  ])('%s', (_n, raw, title) => {
    expect(cleanTitle(raw)).toBe(title);
  });

  it('writes the transcript with code blocks and blank runs folded, 200 characters a line', () => {
    const t = transcript([msg('1', 'user', 'see\n\n\n\n```js\nx()\n```'), msg('2', 'assistant', 'y'.repeat(300)), msg('3', 'tool', 'z')]);
    const lines = t.split('\n');
    expect(lines[0]).toBe('User: see');
    expect(lines[1]).toBe('[code block]');
    expect(lines[2]).toBe(`Assistant: ${'y'.repeat(200)}`);
    expect(lines[3]).toBe('System: z');
  });

  it('asks only when needed', () => {
    const both = [msg('u1', 'user', 'a'), msg('a1', 'assistant', 'b')];
    expect(wantsGeneratedTitle(rec('s', { messages: both }))).toBe(true);
    expect(wantsGeneratedTitle(rec('s', { messages: both, titleSource: 'manual' }))).toBe(false);
    expect(wantsGeneratedTitle(rec('s', { messages: both, titleMessageId: 'u1' }))).toBe(false);
    expect(wantsGeneratedTitle(rec('s', { messages: both, titleMessageId: 'u0' }))).toBe(true);
    expect(wantsGeneratedTitle(rec('s', { messages: [msg('u1', 'user', 'a')] }))).toBe(false);
  });

  describe('with the database', () => {
    let calls: string[];
    let answer: () => Promise<Response>;
    beforeEach(async () => {
      await resetDatabaseForTests();
      clearTitleCache();
      calls = [];
      answer = async () => sse('{"content":"Title: "}', '{"choices":[{"delta":{"content":"Pricing plans"}}]}', 'junk', '[DONE]');
      setFetchForTests(async (_url, init) => {
        calls.push(String(init?.body));
        return answer();
      });
    });
    afterEach(() => setFetchForTests(null));

    it('saves the cleaned title for the last user message, then uses the cache', async () => {
      const messages = [msg('u1', 'user', 'how should I price'), msg('a1', 'assistant', 'like so')];
      await saveSession(rec('s1', { messages }));
      await reloadSessions();
      await requestGeneratedTitle('s1');
      const s = await getSession('s1');
      expect(s).toMatchObject({ title: 'Pricing plans', titleSource: 'generated', titleMessageId: 'u1' });
      expect(JSON.parse(calls[0]).message_history[0].content).toContain('Conversation:\n\nUser: how should I price');
      expect(titleCacheSize()).toBe(1);
      // Same messages in another record: from the cache, no request.
      await saveSession(rec('s2', { messages }));
      await reloadSessions();
      await requestGeneratedTitle('s2');
      expect(calls.length).toBe(1);
      expect((await getSession('s2'))?.title).toBe('Pricing plans');
    });

    it('every turn gets its title from the messages just saved, not from the list read before that save', async () => {
      const turn1 = [msg('u1', 'user', 'how should I price'), msg('a1', 'assistant', 'like so')];
      await saveSession(rec('s1', { messages: turn1 }));
      await reloadSessions();
      await requestGeneratedTitle('s1');
      expect(await getSession('s1')).toMatchObject({ titleMessageId: 'u1' });
      await reloadSessions();
      // The second turn's final save lands; the list still holds the first turn's record.
      const stored = await getSession('s1');
      await saveSession({ ...stored!, messages: [...turn1, msg('u2', 'user', 'and discounts?'), msg('a2', 'assistant', 'rarely')] });
      answer = async () => sse('{"content":"Discount policy"}');
      await requestGeneratedTitle('s1');
      expect(calls.length).toBe(2);
      expect(JSON.parse(calls[1]).message_history[0].content).toContain('User: and discounts?');
      expect(await getSession('s1')).toMatchObject({ title: 'Discount policy', titleSource: 'generated', titleMessageId: 'u2' });
    });

    it('keeps at most 20 cached titles', async () => {
      for (let i = 0; i < 22; i++) {
        const messages = [msg(`u${i}`, 'user', `q${i}`), msg(`a${i}`, 'assistant', 'x')];
        await saveSession(rec(`s${i}`, { messages }));
      }
      await reloadSessions();
      for (let i = 0; i < 22; i++) await requestGeneratedTitle(`s${i}`);
      expect(titleCacheSize()).toBe(20);
      expect(cacheKey([msg('a', 'user', 'x'.repeat(60))])).toBe(`1:a:${'x'.repeat(50)}`);
    });

    it('a rename made while the request runs wins', async () => {
      await saveSession(rec('s1', { messages: [msg('u1', 'user', 'q'), msg('a1', 'assistant', 'a')] }));
      await reloadSessions();
      answer = async () => {
        await renameSession('s1', 'Mine');
        return sse('{"content":"Model title"}');
      };
      await requestGeneratedTitle('s1');
      expect(await getSession('s1')).toMatchObject({ title: 'Mine', titleSource: 'manual' });
    });

    it('a failed or one-letter answer leaves the title', async () => {
      await saveSession(rec('s1', { title: 'Old', messages: [msg('u1', 'user', 'q'), msg('a1', 'assistant', 'a')] }));
      await reloadSessions();
      answer = async () => sse('{"content":"x"}');
      await requestGeneratedTitle('s1');
      answer = async () => {
        throw new Error('offline');
      };
      await requestGeneratedTitle('s1');
      expect(await getSession('s1')).toMatchObject({ title: 'Old', titleSource: 'first_input' });
    });
  });
});

describe('search scores', () => {
  const older = Array.from({ length: 25 }, (_, i) => msg(`m${i}`, i % 2 ? 'assistant' : 'user', i === 0 ? 'pricing in the oldest message' : 'filler'));
  const sessions = [
    rec('a', { title: 'Pricing review', messages: [msg('1', 'user', 'first pricing question'), msg('2', 'assistant', 'pricing answer'), msg('3', 'user', 'nothing')] }),
    rec('b', { title: 'Other', messages: older }),
    rec('c', { title: 'Pricing archived', archived: true }),
    rec('d', { title: 'Notes', messages: [msg('1', 'user', 'pricing once')] }),
  ];

  it('title counts three times, the last 20 messages once each; the first match is the snippet', () => {
    const hits = searchChats(sessions, 'pricing');
    expect(hits.map((h) => [h.session.id, h.score])).toEqual([['a', 5], ['d', 1]]);
    expect(hits[0].snippet).toBe('first pricing question');
  });

  it('a single letter finds no chat or file but finds projects containing it', () => {
    const projects = [{ id: 'p', name: 'Xylo', description: '' } as Project, { id: 'q', name: 'Other', description: 'x marks' } as Project];
    expect(searchChats(sessions, 'x')).toEqual([]);
    expect(searchFiles([rec('f', { messages: [msg('1', 'assistant', 'see /w/x.pdf')] })], 'x')).toEqual([]);
    expect(searchProjects(projects, 'x').map((h) => [h.project.id, h.score])).toEqual([['p', 3], ['q', 1]]);
  });

  it('project scores add substring and token points', () => {
    const projects = [{ id: 'p', name: 'Launch plan', description: 'launch of the plan' } as Project];
    // name contains the query (3), the description does not; "launch" and "plan" in name (2+2) and description (1+1)
    expect(searchProjects(projects, 'launch plan')[0].score).toBe(3 + 4 + 2);
  });

  it('files: each entry once, tagged with its conversation, scored on title and path', () => {
    const s1 = rec('s1', { messages: [msg('1', 'assistant', 'Saved /work/report.docx and [Report](https://example.com/report)', 5)] });
    const s2 = rec('s2', { messages: [msg('1', 'assistant', 'again /work/report.docx', 5)] });
    const hits = searchFiles([s1, s2], 'report');
    expect(hits.map((h) => [h.kind, h.sessionId, h.score])).toEqual([['doc', 's1', 2], ['link', 's1', 2]]);
  });

  it('ages', () => {
    const now = new Date(2026, 5, 20, 12).getTime();
    expect([30e3, 5 * 60e3, 3 * 3600e3, 2 * 86400e3].map((d) => hitAge(now - d, now))).toEqual(['now', '5m', '3h', '2d']);
    expect(hitAge(new Date(2026, 0, 3).getTime(), now)).toBe('01-03');
    expect(hitAge(new Date(2024, 10, 5).getTime(), now)).toBe('11-05');
  });
});

describe('conversation operations', () => {
  let store: ReturnType<typeof createWorkspaceStore>;
  beforeEach(async () => {
    await resetDatabaseForTests();
    store = createWorkspaceStore();
    setStoreRef(store);
  });

  it('renames to 60 code units, ignores blanks, keeps updatedAt', async () => {
    await saveSession(rec('s1', { updatedAt: 7 }), { preserveUpdatedAt: true });
    await reloadSessions();
    await renameSession('s1', 'x'.repeat(70));
    await renameSession('s1', '   ');
    expect(await getSession('s1')).toMatchObject({ title: 'x'.repeat(60), titleSource: 'manual', updatedAt: 7 });
  });

  it('pins at once in the list, then in the database', async () => {
    await saveSession(rec('s1'));
    await reloadSessions();
    const done = togglePinSession('s1');
    expect(sessionsCache.list[0].pinned).toBe(true);
    await done;
    expect((await getSession('s1'))?.pinned).toBe(true);
  });

  it('opening un-archives, switches the project and fills the active task', async () => {
    store.setState({ projects: [{ id: 'p1', name: 'P', emoji: '', description: '', pinnedExperts: [], createdAt: 1, updatedAt: 1 }] });
    await saveSession(rec('s1', { archived: true, projectId: 'p1', messages: [msg('u', 'user', 'hi')] }));
    await reloadSessions();
    await openSession(store, 's1');
    const st = store.getState();
    expect(st.activeProjectId).toBe('p1');
    expect(st.tasks.find((t) => t.id === st.activeTaskId)?.sessionId).toBe('s1');
    await new Promise((r) => setTimeout(r, 20));
    expect((await getSession('s1'))?.archived).toBe(false);
  });

  it('opening while the active task streams puts the record in a new task', async () => {
    await saveSession(rec('s1', { messages: [msg('u', 'user', 'hi')] }));
    await reloadSessions();
    const running = store.getState().activeTaskId;
    store.setState((s) => ({ tasks: s.tasks.filter((t) => t.id === running).map((t) => ({ ...t, streaming: true, sessionId: 'other' })) }));
    const before = 1;
    await openSession(store, 's1');
    const st = store.getState();
    expect(st.activeTaskId).not.toBe(running);
    expect(st.tasks.find((t) => t.id === running)?.sessionId).toBe('other');
    expect(st.tasks.length).toBe(before + 1);
    // Opening it again switches to the task that shows it.
    store.setState({ activeTaskId: running });
    await openSession(store, 's1');
    expect(store.getState().tasks.length).toBe(before + 1);
    expect(store.getState().tasks.find((t) => t.id === store.getState().activeTaskId)?.sessionId).toBe('s1');
  });

  it('fork rejects a missing source with the database text', async () => {
    await expect(forkSession(store, 'nope')).rejects.toThrow('Session to fork not found');
  });

  it.each([
    ['no messages', [], false, 'Nothing to undo'],
    ['still streaming', [msg('u', 'user', 'a')], true, 'The AI is still responding — stop it before undoing'],
    ['no user message', [msg('a', 'assistant', 'x')], false, 'Nothing to undo'],
  ])('undo refuses: %s', async (_n, messages, streaming, error) => {
    store.setState((s) => ({ tasks: s.tasks.map((t) => (t.id === s.activeTaskId ? { ...t, messages, streaming } : t)) }));
    expect(await undoLastTurn(store)).toEqual({ ok: false, error });
  });

  it('undo cuts at the last user message and keeps project, pin and archive state', async () => {
    await saveSession(rec('s1', { title: 'Keep', pinned: true, archived: true, projectId: 'p', titleMessageId: 'u2' }));
    const messages = [msg('u1', 'user', 'a', 10), msg('a1', 'assistant', 'b', 11), msg('u2', 'user', 'c', 20), msg('a2', 'assistant', 'failed', 21)];
    store.setState((s) => ({
      tasks: s.tasks.map((t) =>
        t.id === s.activeTaskId ? { ...t, sessionId: 's1', messages, timeline: [{ id: 'e1', kind: 'tool', label: 'x', status: 'done', at: 12 }, { id: 'e2', kind: 'tool', label: 'y', status: 'done', at: 22 }] as never } : t,
      ),
    }));
    expect(await undoLastTurn(store)).toEqual({ ok: true });
    const task = store.getState().tasks.find((t) => t.id === store.getState().activeTaskId)!;
    expect(task.messages.map((m) => m.id)).toEqual(['u1', 'a1']);
    expect(task.timeline.map((e) => e.id)).toEqual(['e1']);
    await new Promise((r) => setTimeout(r, 30));
    const s = await getSession('s1');
    expect(s).toMatchObject({ title: 'Keep', pinned: true, archived: true, projectId: 'p' });
    expect(s?.titleMessageId).toBeUndefined();
    expect(s?.messages.length).toBe(2);
  });
});
