// Projects over the real store and the session database (fake-indexeddb).
import { beforeEach, describe, expect, it } from 'vitest';
import { getSession, loadSessions, saveSession, type ChatSession } from '../state/sessions';
import { type WorkspaceStore } from '../state/store';
import { createWorkspaceStore } from '../composition';
import { projectBlock } from './blocks';
import { projectIcon } from './icons';
import { makeProject, MAX_PINNED_EXPERTS, sessionMembership, UNTITLED_PROJECT } from './projects';

let store: WorkspaceStore;
beforeEach(() => {
  localStorage.clear();
  store = createWorkspaceStore();
});
const st = () => store.getState();
const project = (id: string) => st().projects.find((p) => p.id === id)!;

let seq = 0;
const session = (projectId: string | null, title: string, updatedAt: number, extra: Partial<ChatSession> = {}): ChatSession => ({
  id: `s_${++seq}_${Math.random().toString(36).slice(2)}`, title, messages: [], agentId: 'general', createdAt: 1, updatedAt,
  titleSource: 'first_input', ocSessionId: null, timeline: [], projectId, ...extra,
});
const seed = async (...list: ChatSession[]) => {
  for (const s of list) await saveSession(s, { preserveUpdatedAt: true });
  return list;
};

describe('project records', () => {
  const fifty = 'n'.repeat(39) + '😀' + 'x'.repeat(10);
  it.each<[string, () => unknown, unknown]>([
    ['a 50-character name is cut to 40 (an emoji stays whole)', () => makeProject({ name: fifty }).name, `${'n'.repeat(39)}😀`],
    ['a blank name at creation', () => makeProject({ name: '   ' }).name, UNTITLED_PROJECT],
    ['the description is trimmed and cut to 120', () => makeProject({ name: 'a', description: ` ${'d'.repeat(130)} ` }).description, 'd'.repeat(120)],
    ['the icon defaults to the folder', () => makeProject({ name: 'a' }).emoji, 'folder'],
    ['duplicate and extra experts at creation', () => makeProject({ name: 'a', pinnedExperts: ['a', 'a', 'b', 'c', 'd', 'e', 'f'] }).pinnedExperts, ['a', 'b', 'c', 'd', 'e']],
    ['the id', () => /^proj_\d+_[0-9a-z]{6}$/.test(makeProject({ name: 'a' }).id), true],
    ['an icon key shows its icon', () => projectIcon('rocket'), '🚀'],
    ['an emoji shows itself', () => projectIcon('🍵'), '🍵'],
    ['no icon shows the folder', () => projectIcon(''), '📁'],
  ])('%s', (_n, run, expected) => {
    expect(run()).toEqual(expected);
  });

  it('store actions: create appends, rename keeps the old name for blanks, emoji and description rules, pins', () => {
    const a = st().createProject({ name: 'Alpha' });
    const b = st().createProject({ name: 'Beta', emoji: '🍵' });
    expect(st().projects.map((p) => p.name)).toEqual(['Alpha', 'Beta']);
    const before = project(a).updatedAt;

    st().updateProject(a, { name: '   ' });
    expect(project(a).name).toBe('Alpha');
    st().updateProject(a, { name: `  ${'r'.repeat(45)}  `, emoji: '  ', description: '  new description  ' });
    expect(project(a)).toMatchObject({ name: 'r'.repeat(40), emoji: 'folder', description: 'new description' });
    expect(project(a).updatedAt).toBeGreaterThanOrEqual(before);
    st().updateProject(a, { description: '' });
    expect(project(a).description).toBe('');

    for (const slug of ['research', 'writing', 'writing', 'design', 'media', 'sales', 'finance']) st().pinProjectExpert(b, slug);
    expect(project(b).pinnedExperts).toEqual(['research', 'writing', 'design', 'media', 'sales']);
    expect(project(b).pinnedExperts.length).toBe(MAX_PINNED_EXPERTS);
    st().unpinProjectExpert(b, 'writing');
    st().pinProjectExpert(b, 'finance');
    expect(project(b).pinnedExperts).toEqual(['research', 'design', 'media', 'sales', 'finance']);
  });

  it('deleting the active project leaves none active and returns its chats to the Inbox, order and updatedAt kept', async () => {
    const gone = st().createProject({ name: 'Gone' });
    const kept = st().createProject({ name: 'Kept' });
    st().setActiveProject(gone);
    const [c1, c2, c3] = await seed(session(gone, 'one', 1000), session(gone, 'two', 3000), session(kept, 'other', 2000));
    await st().deleteProject(gone);
    expect(st().activeProjectId).toBeNull();
    expect(st().projects.map((p) => p.id)).toEqual([kept]);
    const after = (await loadSessions()).filter((s) => [c1.id, c2.id, c3.id].includes(s.id));
    expect(after.map((s) => [s.title, s.projectId, s.updatedAt])).toEqual([['two', null, 3000], ['other', kept, 2000], ['one', null, 1000]]);

    // Deleting another project keeps the active one.
    st().setActiveProject(kept);
    await st().deleteProject(st().createProject({ name: 'x' }));
    expect(st().activeProjectId).toBe(kept);
  });

  it('moving a chat: nothing for an unknown chat or the same project; otherwise saved with updatedAt unchanged', async () => {
    const p = st().createProject({ name: 'P' });
    const [c] = await seed(session(p, 'chat', 5000));
    expect(await st().setSessionProject(c.id, p)).toBe(false);
    expect(await st().setSessionProject('no-such-chat', null)).toBe(false);
    expect(await st().setSessionProject(c.id, null)).toBe(true);
    expect(await getSession(c.id)).toMatchObject({ projectId: null, updatedAt: 5000 });
    expect(await st().setSessionProject(c.id, p)).toBe(true);
    expect((await getSession(c.id))?.projectId).toBe(p);
  });

  it.each<[string, Parameters<typeof sessionMembership>[0], string | null, ReturnType<typeof sessionMembership>]>([
    ['the first save takes the active project', null, 'proj_a', { projectId: 'proj_a' }],
    ['the first save without an active project is in the Inbox', null, null, { projectId: null }],
    ['a later save keeps the project, pinned and archived', { projectId: 'proj_b', pinned: true, archived: false }, 'proj_a', { projectId: 'proj_b', pinned: true, archived: false }],
    ['a later save of an Inbox chat stays in the Inbox', { projectId: null, pinned: false }, 'proj_a', { projectId: null, pinned: false, archived: undefined }],
  ])('membership: %s', (_n, existing, active, expected) => {
    expect(sessionMembership(existing, active)).toEqual(expected);
  });
});

describe('the project block', () => {
  it('lists the 8 newest non-archived titles, "(untitled)" for a chat without one', async () => {
    const p = makeProject({ name: 'Launch', emoji: '🍵' });
    const list = [
      ...Array.from({ length: 9 }, (_, i) => session(p.id, `chat ${i}`, 100 + i)),
      session(p.id, '', 500),
      session(p.id, 'archived newest', 900, { archived: true }),
      session('proj_other', 'elsewhere', 999),
    ];
    await seed(...list);
    const block = projectBlock(p, await loadSessions()).split('\n');
    expect(block[0]).toBe('[Current project] You are working in the "🍵 Launch" project. Organize your work around this project; when the user says "this project" or "the one from last time", they mean it.');
    expect(block.slice(1, 10)).toEqual([
      'Recent conversations under this project (title list, for context continuity):',
      '- (untitled)', '- chat 8', '- chat 7', '- chat 6', '- chat 5', '- chat 4', '- chat 3', '- chat 2',
    ]);
    expect(block[10]).toBe("If the user's request clearly belongs to another project (or to no project), just do it — don't worry about classification.");
    expect(block.length).toBe(11);
  });

  it('without chats: the no-history line', () => {
    const p = makeProject({ name: 'Fresh' });
    expect(projectBlock(p, []).split('\n')[1]).toBe('This project has no conversation history yet — starting from scratch.');
  });
});
