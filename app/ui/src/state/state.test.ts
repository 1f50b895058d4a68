import { beforeEach, describe, expect, it, vi } from 'vitest';
import { blobIdFor, fnv1a32 } from './ids';
import { nextTaskId, createLongTask, startLongTask, finishLongTask, findLongTask, taskEvents } from './longTasks';
import { loadPersisted, persistedSubset, crashRecoveryTasks, PERSISTED_DEFAULTS } from './persisted';
import { deleteSession, forkSession, getSession, loadSessions, resolveImageUrl, saveSession, type ChatSession } from './sessions';
import { DB_NAME, db, resetDatabaseForTests } from './db';
import { nextRecentWorkDirs } from './store';
import { createWorkspaceStore } from '../composition';
import type { ChatTask } from './types';

describe('load rules', () => {
  it.each([
    ['depth "deeper" stays', { depth: 'deeper' }, 'depth', 'deeper'],
    ['depth "shallow" loads as deep', { depth: 'shallow' }, 'depth', 'deep'],
    ['a missing depth loads as deep', {}, 'depth', 'deep'],
    ['permission mode "full" loads as auto', { permissionMode: 'full' }, 'permissionMode', 'auto'],
    ['permission mode "plan" stays', { permissionMode: 'plan' }, 'permissionMode', 'plan'],
    ['nickname "老板" loads as boss', { userNickname: '老板' }, 'userNickname', 'boss'],
    ['another nickname stays', { userNickname: 'Ann' }, 'userNickname', 'Ann'],
    ['an unknown project id loads as null', { activeProjectId: 'p9', projects: [{ id: 'p1', name: 'A' }] }, 'activeProjectId', null],
    ['a known project id stays', { activeProjectId: 'p1', projects: [{ id: 'p1', name: 'A' }] }, 'activeProjectId', 'p1'],
    ['a wrongly typed value loads as the default', { railCollapsed: 'yes' }, 'railCollapsed', false],
    ['stored rail state stays', { railCollapsed: true }, 'railCollapsed', true],
  ])('%s', (_name, stored, field, value) => {
    expect(loadPersisted(stored, true)[field as keyof typeof PERSISTED_DEFAULTS]).toEqual(value);
  });

  it('forces useLocalEngine off outside the shell, keeps it inside', () => {
    expect(loadPersisted({ useLocalEngine: true }, false).useLocalEngine).toBe(false);
    expect(loadPersisted({ useLocalEngine: true }, true).useLocalEngine).toBe(true);
    expect(loadPersisted({}, false).useLocalEngine).toBe(false);
  });

  it('fills scheduled-task counters and project expert lists', () => {
    const s = loadPersisted({ scheduledTasks: [{ id: 't', spentFen: 5 }], projects: [{ id: 'p', name: 'P' }] }, true);
    expect(s.scheduledTasks).toEqual([{ id: 't', spentFen: 5, roundsRun: 0 }]);
    expect(s.projects[0].pinnedExperts).toEqual([]);
  });

  it('turns market bookmarks into agents and applies a legacy hired map', () => {
    const s = loadPersisted(
      {
        marketAgentBookmarks: { m1: { agent_id: 'm1', name: 'Tax Pro', description: '', category: '', hired: true } },
        hiredMap: { general: false },
      },
      true,
    );
    const m = s.agents.find((a) => a.id === 'm1')!;
    expect(m).toMatchObject({ marketAgentId: 'm1', name: 'Tax Pro', label: 'Tax Pro', description: 'Tax Pro', icon: '🤖', industry: 'general', source: 'market', hired: true, isCustom: false });
    expect(m.systemPrompt).toBe('You are "Tax Pro", an AI employee from the Orvanta Agent Market. ');
    expect(s.agents.find((a) => a.id === 'general')!.hired).toBe(false);
  });

  it('restores crash-recovery tasks without messages, interrupted ones as errors', () => {
    const s = loadPersisted({ crashRecoveryTasks: [{ id: 'a', sessionId: 's', agentId: 'general', wasInterrupted: true, lastResult: 'ok' }] }, true);
    expect(s.crashRecovered).toHaveLength(1);
    expect(s.crashRecovered[0]).toMatchObject({ id: 'a', sessionId: 's', streaming: false, lastResult: 'error', messages: [] });
  });

  it('writes at most five recent or streaming tasks for crash recovery', () => {
    const now = 1_000_000_000;
    const task = (id: string, over: Partial<ChatTask>): ChatTask => ({
      id, sessionId: null, agentId: 'general', messages: [], timeline: [], deliverables: [], streaming: false,
      lastResult: null, createdAt: 0, updatedAt: now, ocSessionId: null, goal: '', longTaskId: null, ...over,
    });
    const msg = [{ id: 'm', role: 'user', content: 'hi', timestamp: 0 }];
    const tasks = [
      task('streaming', { streaming: true }),
      task('recent', { messages: msg, lastResult: 'done' }),
      task('old', { messages: msg, updatedAt: now - 600_001 }),
      task('empty', {}),
      ...['a', 'b', 'c', 'd'].map((id) => task(id, { messages: msg })),
    ];
    const out = crashRecoveryTasks(tasks, now);
    expect(out.map((t) => t.id)).toEqual(['streaming', 'recent', 'a', 'b', 'c']);
    expect(out[0]).toMatchObject({ streaming: false, wasInterrupted: true, lastResult: 'error' });
    expect(out[1]).toMatchObject({ wasInterrupted: false, lastResult: 'done' });
    expect(out[1]).not.toHaveProperty('messages');
    const written = persistedSubset({ ...PERSISTED_DEFAULTS, tasks }, now);
    expect(Object.keys(written).sort()).toEqual([...Object.keys(PERSISTED_DEFAULTS), 'crashRecoveryTasks'].sort());
  });
});

describe('recent work directories', () => {
  it.each([
    ['A to B puts A first', ['X'], 'A', 'B', ['A', 'X']],
    ['back from B to A puts B first and removes A', ['A', 'X'], 'B', 'A', ['B', 'X']],
    ['first set lists it', [], null, 'A', ['A']],
    ['first set of a listed one keeps the list', ['A'], null, 'A', ['A']],
    ['keeps 8', ['1', '2', '3', '4', '5', '6', '7', '8'], 'A', 'B', ['A', '1', '2', '3', '4', '5', '6', '7']],
  ])('%s', (_n, recent, from, to, expected) => {
    expect(nextRecentWorkDirs(recent, from, to)).toEqual(expected);
  });
});

describe('identifiers', () => {
  it('hashes with 32-bit FNV-1a over UTF-16 code units', () => {
    expect(fnv1a32('')).toBe(2166136261);
    expect(fnv1a32('a')).toBe(0xe40c292c);
    expect(fnv1a32('foobar')).toBe(0xbf9cf968);
  });

  it('derives blob ids from the length and the first and last 4,096 characters', () => {
    const big = `data:image/png;base64,${'A'.repeat(5000)}${'B'.repeat(5000)}`;
    const id = blobIdFor(big);
    expect(id).toBe(`img_${big.length.toString(36)}_${fnv1a32(big.slice(0, 4096) + big.slice(-4096)).toString(36)}`);
    // the middle does not count; the length does
    const sameEnds = big.slice(0, 4096) + 'C'.repeat(big.length - 8192) + big.slice(-4096);
    expect(blobIdFor(sameEnds)).toBe(id);
    expect(blobIdFor(big + 'B')).not.toBe(id);
  });
});

describe('database', () => {
  beforeEach(async () => {
    resetDatabaseForTests();
    await new Promise<void>((resolve) => {
      const r = indexedDB.deleteDatabase(DB_NAME);
      r.onsuccess = r.onerror = r.onblocked = () => resolve();
    });
  });

  const session = (id: string, over: Partial<ChatSession> = {}): ChatSession => ({
    id, title: 'T', messages: [], agentId: 'general', createdAt: 1, updatedAt: 1, titleSource: 'manual',
    ocSessionId: null, timeline: [], ...over,
  });

  it('moves a large image into a blob, resolves it, and deletes it only when unreferenced', async () => {
    const dataUrl = `data:image/png;base64,${'x'.repeat(10_000)}`;
    const saved = await saveSession(session('s1', { messages: [{ id: 'm', role: 'user', content: 'see', images: [{ url: dataUrl }] }] }));
    const url = saved.messages[0].images![0].url;
    expect(url).toBe(`img://${blobIdFor(dataUrl)}`);
    expect((await getSession('s1'))!.messages[0].images![0].url).toBe(url);
    expect(await resolveImageUrl(url)).toBe(dataUrl);
    expect(await resolveImageUrl('https://x/y.png')).toBe('https://x/y.png');

    const fork = await forkSession('s1');
    await deleteSession('s1');
    expect(await resolveImageUrl(url)).toBe(dataUrl);
    await deleteSession(fork.id);
    expect(await resolveImageUrl(url)).toBe(url);
    expect(await loadSessions()).toEqual([]);
  });

  it('keeps a short data URL inline', async () => {
    const saved = await saveSession(session('s2', { messages: [{ id: 'm', role: 'user', content: '', images: [{ url: 'data:,x' }] }] }));
    expect(saved.messages[0].images![0].url).toBe('data:,x');
  });

  it('forks with the cut title, user and assistant messages only, without tool details', async () => {
    await saveSession(session('s3', {
      title: 'A thirty character title here.',
      pinned: true,
      ocSessionId: 'oc',
      timeline: [1],
      messages: [
        { id: '1', role: 'user', content: 'q' },
        { id: '2', role: 'assistant', content: 'a', toolCalls: [1], toolResults: [2], reasoning: 'r' },
        { id: '3', role: 'tool', content: 't' },
      ],
    }));
    const f = await forkSession('s3');
    expect(f.title).toBe('↩ Fork · A thirty charact');
    expect(f.id).toMatch(/^s_[0-9a-z]+_[0-9a-z]{6}$/);
    expect(f.messages).toEqual([{ id: '1', role: 'user', content: 'q' }, { id: '2', role: 'assistant', content: 'a' }]);
    expect(f).toMatchObject({ pinned: false, archived: false, ocSessionId: null, timeline: [], titleSource: 'first_input' });
    await expect(forkSession('missing')).rejects.toThrow('Session to fork not found');
  });

  it('lists sessions newest first and updates updatedAt unless asked to keep it', async () => {
    await saveSession(session('old', { updatedAt: 5 }), { preserveUpdatedAt: true });
    await saveSession(session('new'));
    const list = await loadSessions();
    expect(list.map((s) => s.id)).toEqual(['new', 'old']);
    expect(list[1].updatedAt).toBe(5);
  });

  it('upgrades a version-4 database with three stores, keeping their records', async () => {
    await new Promise<void>((resolve, reject) => {
      const r = indexedDB.open(DB_NAME, 4);
      r.onupgradeneeded = () => {
        const d = r.result;
        d.createObjectStore('sessions', { keyPath: 'id' }).put(session('kept'));
        d.createObjectStore('config', { keyPath: 'key' });
        d.createObjectStore('facts', { keyPath: 'id' });
      };
      r.onsuccess = () => {
        r.result.close();
        resolve();
      };
      r.onerror = () => reject(r.error);
    });
    const d = await db();
    expect(Array.from(d.objectStoreNames).sort()).toEqual(['config', 'cost_ledger', 'facts', 'image_blobs', 'sessions', 'task_events', 'tasks']);
    expect(d.version).toBe(5);
    expect((await getSession('kept'))!.id).toBe('kept');
  });

  it('numbers long tasks and refuses to revive a done one', async () => {
    expect(nextTaskId([], null)).toBe('T1');
    expect(nextTaskId(['T1', 'T3', 'T3.1'], null)).toBe('T4');
    expect(nextTaskId(['T1', 'T3'], 'T4')).toBe('T4.1');
    expect(nextTaskId(['T4.1', 'T4.7', 'T4.1.2'], 'T4')).toBe('T4.8');

    const t1 = await createLongTask({ summary: 'one' });
    expect(t1.taskId).toBe('T1');
    const sub = await createLongTask({ parentTaskId: 'T1', summary: 'sub' });
    expect(sub.taskId).toBe('T1.1');
    await startLongTask({ taskId: 'T1', owner: 'general' });
    const done = await finishLongTask({ taskId: 'T1' });
    expect(done.status).toBe('done');
    expect(done.cleanupAfter! - done.endedAt!).toBe(604_800_000);
    const before = (await taskEvents('T1')).length;
    expect(await startLongTask({ taskId: 'T1', owner: 'x' })).toEqual(done);
    expect((await taskEvents('T1')).length).toBe(before);
    expect((await findLongTask('T1'))!.status).toBe('done');
    await expect(startLongTask({ taskId: 'T9' })).rejects.toThrow('Task not found: T9');
  });
});

describe('persisted store writes', () => {
  it('writes "qv-workspace" when its subset changes, not for changes outside it', () => {
    localStorage.clear();
    const store = createWorkspaceStore();
    const setItem = vi.spyOn(Storage.prototype, 'setItem');
    const writes = () => setItem.mock.calls.filter(([k]) => k === 'qv-workspace').length;
    try {
      store.getState().patch({ railCollapsed: true });
      expect(writes()).toBe(1);
      expect(JSON.parse(localStorage.getItem('qv-workspace') as string)).toMatchObject({ state: { railCollapsed: true }, version: 0 });
      // A run-time field (the composer's text, a streamed frame) leaves the stored value alone.
      for (let i = 0; i < 50; i++) store.setState({ input: `draft ${i}` });
      store.getState().patch({ railCollapsed: true });
      expect(writes()).toBe(1);
      store.getState().patch({ railCollapsed: false });
      expect(writes()).toBe(2);
      // A value cleared from outside (the crash screen clears local storage) is written again.
      localStorage.clear();
      store.setState({ input: 'after clear' });
      expect(writes()).toBe(3);
      expect(localStorage.getItem('qv-workspace')).not.toBeNull();
    } finally {
      setItem.mockRestore();
    }
  });
});
