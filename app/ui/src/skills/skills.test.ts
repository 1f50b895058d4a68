// The skill library: SKILL.md, names, selection, usage counts and notes, distillation, the graph,
// the manager and the account sync, over an in-memory stand-in of the skill commands and files
// and the stand-in vendor service.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { beforeEach, describe, expect, it } from 'vitest';
import { setFilesForTests } from '../memory/files';
import { createWorkspaceStore } from '../composition';
import type { ChatTask } from '../state/types';
import { MemoryFiles, MemorySkillBackend, standInVendorForFile } from '../testing/memoryFakes';
import { afterTurnSkills } from './afterTurn';
import { setSkillBackendForTests } from './backend';
import { aggregateSkillNodes, buildSkillMemoryGraph } from './graph';
import { fetchServerSkills, scanLocalSkills, skillCommandError, syncSkillsBoth, syncSkillsDown, syncSkillsUpDetailed, writeSkillMd } from './library';
import { createSkill, deleteSkill, distilledBody, distillSkillFromSession, setDistiller, setSkillState, toggleSkillPin, updateSkill, type Distillation } from './manager';
import { skillFolderFor, slugifySkillName, validateSkillName } from './names';
import { chooseSkills, matchSkillsForQuery, resetAnnouncedForTests, selectSkills, skillsBlock } from './select';
import { parseSkillMd, skillToMarkdown, type SkillRecord } from './skillMd';
import { bumpUsageCount, findMilestoneCrossings, incrementSkillUsageBatch, learnedNote } from './usage';

const WD = '/work/shop';
const SK = `${WD}/.opencode/skills`;
let fs: MemoryFiles;
const vendor = standInVendorForFile();

beforeEach(() => {
  fs = new MemoryFiles();
  setFilesForTests(fs);
  setSkillBackendForTests(new MemorySkillBackend(fs));
  resetAnnouncedForTests();
  sessionStorage.clear();
});

const skill = (over: Partial<SkillRecord>): SkillRecord => ({
  name: 'x', folder: 'x', description: '', prompt: 'steps', rawContent: '', state: 'active', createdBy: '', pinned: false, related: [], usageCount: 0, modifiedAt: null, ...over,
});
const put = (folder: string, text: string) => fs.files.set(`${SK}/${folder}/SKILL.md`, text);

describe('SKILL.md', () => {
  it.each<[string, string, Partial<SkillRecord>]>([
    ['block related', '---\nname: a\ndescription: d\nrelated:\n  - b\n  - c\n---\n\nBody\n', { name: 'a', description: 'd', related: ['b', 'c'], prompt: 'Body' }],
    ['inline related', '---\nname: a\nrelated: [b, , c ]\n---\nBody', { related: ['b', 'c'] }],
    ['Active reads as active', '---\nname: a\nstate: Active\n---\n', { state: 'active' }],
    ['archived is ignored', '---\nname: a\nstate: archived\n---\n', { state: 'active' }],
    ['draft', '---\nname: a\nstate: draft\n---\n', { state: 'draft' }],
    ['pinned TRUE, count and source', '---\nname: a\npinned: TRUE\nusage_count: 12\ncreated_by: ai-auto\n---\n', { pinned: true, usageCount: 12, createdBy: 'ai-auto' }],
    ['no front matter keeps the whole text', '# Just notes\n\nDo it.\n', { name: '', prompt: '# Just notes\n\nDo it.' }],
    ['CRLF lines', '---\r\nname: a\r\ndescription: d\r\n---\r\nBody\r\n', { name: 'a', description: 'd', prompt: 'Body' }],
  ])('%s', (_n, text, expected) => {
    const s = parseSkillMd(text);
    expect(s).toMatchObject(expected);
    expect(s.rawContent).toBe(text);
  });

  it('round trip', () => {
    const f = { name: 'weekly-report', description: 'Weekly report', prompt: 'Step 1\nStep 2', state: 'draft' as const, createdBy: 'user', pinned: true, usageCount: 3, related: ['a', 'b'] };
    const text = skillToMarkdown(f);
    expect(text).toBe('---\nname: weekly-report\ndescription: Weekly report\nstate: draft\ncreated_by: user\npinned: true\nusage_count: 3\nrelated:\n  - a\n  - b\n---\n\nStep 1\nStep 2\n');
    expect(parseSkillMd(text)).toMatchObject({ name: f.name, description: f.description, prompt: f.prompt, state: 'draft', createdBy: 'user', pinned: true, usageCount: 3, related: ['a', 'b'] });
    expect(skillToMarkdown({ name: 'a', description: 'd', prompt: 'p' })).toBe('---\nname: a\ndescription: d\n---\n\np\n');
  });

  it('a skill without a front-matter name takes its folder', async () => {
    put('notes', '# Just notes\n');
    put('pdf-tools', '---\nname: PDF Tools\ndescription: merge pdfs\n---\nBody');
    const list = await scanLocalSkills(WD);
    expect(list.map((s) => [s.folder, s.name, s.modifiedAt])).toEqual([
      ['notes', 'notes', 1_700_000_000],
      ['pdf-tools', 'PDF Tools', 1_700_000_000],
    ]);
  });
});

describe('names', () => {
  it.each<[string, string | null]>([
    ['', 'Skill name is required'],
    ['   ', 'Skill name is required'],
    ['a'.repeat(65), 'Skill name must be at most 64 characters'],
    ['a'.repeat(64), null],
    ['1abc', 'Skill name may only contain letters (incl. CJK), digits, hyphens and underscores, and must start with a letter'],
    ['has space', 'Skill name may only contain letters (incl. CJK), digits, hyphens and underscores, and must start with a letter'],
    ['周报-weekly_2', null],
  ])('validate %j', (name, msg) => expect(validateSkillName(name)).toBe(msg));

  it.each<[string, string]>([
    ['Weekly Report!', 'weekly-report'],
    ['  --A  b--c-- ', 'a-b-c'],
    ['周报 生成', '周报-生成'],
    ['x'.repeat(70), 'x'.repeat(64)],
    ['!!!', 'skill-1234'],
  ])('slugify %j', (name, slug) => expect(slugifySkillName(name, 1234)).toBe(slug));
});

describe('selection', () => {
  const report = skill({ name: 'weekly-report', description: 'Weekly sales report from the shop export', prompt: 'Report steps' });
  const pinnedLow = skill({ name: 'sales-helper', description: 'Sales report notes and everything else about many other long things', prompt: 'Helper steps', pinned: true });
  it('one shared token selects nothing', () => {
    expect(matchSkillsForQuery('please write a report', [report])).toEqual([]);
  });
  it('pinned with lower similarity first', () => {
    const m = matchSkillsForQuery('weekly sales report please', [report, pinnedLow]);
    expect(m[0].skill.name).toBe('weekly-report');
    expect(m[1].similarity).toBeLessThan(m[0].similarity);
    expect(chooseSkills(m).map((s) => s.name)).toEqual(['sales-helper', 'weekly-report']);
  });
  it('a blank body among the first two leaves one; no third moves up', () => {
    const blank = skill({ name: 'sales-blank', description: 'weekly sales report', prompt: '  ', pinned: true });
    const third = skill({ name: 'sales-third', description: 'sales report about the many other products of the shop today', prompt: 'Third' });
    const m = matchSkillsForQuery('weekly sales report', [report, blank, third]);
    expect(chooseSkills(m).map((s) => s.name)).toEqual(['weekly-report']);
  });
  it('deprecated skills are never matched', () => {
    expect(matchSkillsForQuery('weekly sales report', [{ ...report, state: 'deprecated' }])).toEqual([]);
  });
  it('builds the block and announces a used skill once', async () => {
    put('weekly-report', skillToMarkdown({ name: 'weekly-report', description: 'Weekly sales report', prompt: 'x'.repeat(1300), usageCount: 4 }));
    put('notes', skillToMarkdown({ name: 'notes', description: '', prompt: 'n' }));
    const first = await selectSkills(WD, 'the weekly sales report');
    expect(first.block).toBe(`## Relevant skills (use the matching one's steps when this task is in scope)\n### weekly-report — Weekly sales report\n${'x'.repeat(1200)}`);
    expect(first.notices).toEqual(['Used your accumulated skill "weekly-report" this time — it has already done this for you 4 times']);
    expect((await selectSkills(WD, 'the weekly sales report')).notices).toEqual([]);
    expect(skillsBlock([skill({ name: 'a', prompt: 'A' }), skill({ name: 'b', description: 'B', prompt: 'bb' })])).toBe(
      "## Relevant skills (use the matching one's steps when this task is in scope)\n### a\nA\n\n### b — B\nbb",
    );
  });
});

describe('usage counts', () => {
  it.each<[string, string, number]>([
    ['replaced in place', '---\nname: a\nusage_count: 9\ndescription: d\n---\nBody', 10],
    ['added as the last front-matter line', '---\nname: a\ndescription: d\n---\nBody', 1],
  ])('%s', (_n, text, count) => {
    const r = bumpUsageCount(text)!;
    expect(r.count).toBe(count);
    expect(r.text).toBe(count === 10 ? '---\nname: a\nusage_count: 10\ndescription: d\n---\nBody' : '---\nname: a\ndescription: d\nusage_count: 1\n---\nBody');
  });
  it('no front matter is skipped', () => expect(bumpUsageCount('plain')).toBeNull());

  it('counts by folder; milestones at 10 only once', async () => {
    put('pdf-tools', '---\nname: PDF Tools\nusage_count: 9\n---\nB');
    put('y', '---\nname: y\n---\nB');
    const first = await incrementSkillUsageBatch(WD, [{ name: 'PDF Tools', folder: 'pdf-tools' }, { name: 'gone', folder: 'gone' }]);
    expect(first).toEqual([{ name: 'PDF Tools', newCount: 10 }]);
    expect(findMilestoneCrossings(first)).toEqual([{ name: 'PDF Tools', milestone: 10 }]);
    const second = await incrementSkillUsageBatch(WD, [{ name: 'PDF Tools', folder: 'pdf-tools' }]);
    expect(findMilestoneCrossings(second)).toEqual([]);
    expect(fs.files.get(`${SK}/y/SKILL.md`)).toBe('---\nname: y\n---\nB');
  });

  it.each<[string[], string | null]>([
    [[], null],
    [['a'], 'Learned a new skill "a" — I\'ll be sharper on similar work next time'],
    [['a', 'b'], 'Learned 2 new skills (a, b) — I\'ll handle similar problems automatically next time'],
    [['a', 'b', 'c'], 'Learned 3 new skills (a, b, etc.) — I\'ll handle similar problems automatically next time'],
  ])('learned note for %j', (names, note) => expect(learnedNote(names)).toBe(note));
});

describe('distillation', () => {
  const fixture = (n: string) => readFileSync(resolve(__dirname, 'fixtures', n), 'utf8');
  it.each(['distill-full', 'distill-rules-only'])('%s body', (name) => {
    const d = JSON.parse(fixture(`${name}.json`)) as Distillation;
    expect(distilledBody(d).trimEnd()).toBe(fixture(`${name}.md`).trimEnd());
  });
  it('creates the skill under the slugified name', async () => {
    setDistiller(async () => JSON.parse(fixture('distill-rules-only.json')) as Distillation);
    expect(await distillSkillFromSession(WD, 'ses1', 'ai-auto', true)).toEqual({ ok: true, name: 'refund-triage' });
    expect(parseSkillMd(fs.files.get(`${SK}/refund-triage/SKILL.md`)!)).toMatchObject({ description: 'refund-triage: skill distilled from a conversation', state: 'draft', createdBy: 'ai-auto' });
    expect(await distillSkillFromSession(null, 'ses1')).toEqual({ ok: false, error: 'No working directory selected' });
    expect(await distillSkillFromSession(WD, null)).toEqual({ ok: false, error: 'Please select a conversation first' });
    setDistiller(async () => {
      throw new Error('no transcript');
    });
    expect(await distillSkillFromSession(WD, 'ses1')).toEqual({ ok: false, error: 'Distillation failed: no transcript' });
  });
});

describe('graph', () => {
  const facts = [
    { id: 'f1', content: 'User sells handmade soap online', keywords: ['soap'] },
    { id: 'f2', content: 'Weekly sales report every Monday', keywords: [] },
    { id: 'f3', content: 'Soap sales report by scent', keywords: [] },
  ];
  const skills = [
    skill({ name: 'sales-report', description: 'Weekly sales report' }),
    skill({ name: 'soap-listing', description: 'Handmade soap listing online' }),
    skill({ name: 'old', description: 'weekly sales report', state: 'deprecated' }),
    skill({ name: 'lonely', description: 'nothing shared' }),
  ];
  it('edges and nodes', () => {
    const edges = buildSkillMemoryGraph(skills, facts);
    expect(edges.map((e) => [e.skillName, e.factId, e.overlap])).toEqual([
      ['sales-report', 'f2', 3],
      ['soap-listing', 'f1', 3],
      ['sales-report', 'f3', 2],
    ]);
    expect(edges[0].matchedTokens.sort()).toEqual(['report', 'sales', 'weekly']);
    // shared 3 of the union {sales-report, weekly, sales, report} ∪ {weekly, sales, report, every, monday}
    expect(edges[0].similarity).toBeCloseTo(3 / 6);
    const nodes = aggregateSkillNodes(skills, edges, facts, 1);
    expect(nodes.map((n) => [n.skill.name, n.factCount, n.totalOverlap, n.topFacts.map((f) => f.factId)])).toEqual([
      ['sales-report', 2, 5, ['f2']],
      ['soap-listing', 1, 3, ['f1']],
    ]);
  });
});

describe('manager', () => {
  it('creates with checks and texts', async () => {
    expect(await createSkill(WD, { name: 'Weekly-Report', description: ' d ', prompt: ' p ' })).toEqual({ ok: true, name: 'weekly-report' });
    expect(fs.files.get(`${SK}/weekly-report/SKILL.md`)).toBe('---\nname: weekly-report\ndescription: d\ncreated_by: user\n---\n\np\n');
    expect(await createSkill(WD, { name: 'a', description: ' ', prompt: 'p' })).toEqual({ ok: false, error: 'Description is required' });
    expect(await createSkill(WD, { name: 'a', description: 'd', prompt: '' })).toEqual({ ok: false, error: 'Skill content is required' });
    expect(await createSkill(WD, { name: '9', description: 'd', prompt: 'p' })).toMatchObject({ ok: false });
    expect(await createSkill(null, { name: 'a', description: 'd', prompt: 'p' })).toEqual({ ok: false, error: 'Environment unavailable' });
  });

  it('a CJK name gets a folder the back end accepts; names that reduce alike never share a folder', async () => {
    expect(await createSkill(WD, { name: '周报', description: 'd', prompt: 'p' })).toEqual({ ok: true, name: '周报' });
    expect(await createSkill(WD, { name: '月报', description: 'd', prompt: 'p' })).toEqual({ ok: true, name: '月报' });
    expect(await createSkill(WD, { name: 'Weekly-Report', description: 'first', prompt: 'p' })).toEqual({ ok: true, name: 'weekly-report' });
    // The same name rewrites its own skill; a folder held by a skill of another name is kept.
    put('sales', '---\nname: sales\n---\nS');
    expect(await createSkill(WD, { name: 'sales', description: 'again', prompt: 'p2' })).toEqual({ ok: true, name: 'sales' });
    put('tea', '---\nname: Tea Notes\n---\nT');
    expect(await createSkill(WD, { name: 'tea', description: 'mine', prompt: 'p3' })).toEqual({ ok: true, name: 'tea' });
    const folders = (await scanLocalSkills(WD)).map((k) => [k.folder, k.name, k.description]);
    expect(folders).toEqual(
      expect.arrayContaining([
        ['sales', 'sales', 'again'],
        ['tea', 'Tea Notes', ''],
        ['tea-2', 'tea', 'mine'],
        ['weekly-report', 'weekly-report', 'first'],
      ]),
    );
    const cjk = folders.filter(([, name]) => name === '周报' || name === '月报').map(([folder]) => folder);
    expect(cjk).toHaveLength(2);
    expect(new Set(cjk).size).toBe(2);
    for (const f of cjk) expect(f).toMatch(/^skill-[0-9a-f]{8}$/);
  });

  it.each<[string, string[], string]>([
    ['weekly-report', [], 'weekly-report'],
    ['周报', [], `skill-${'x'}`],
    ['周报-weekly', [], 'weekly-'],
    ['weekly-report', ['weekly-report'], 'weekly-report-2'],
    ['weekly-report', ['Weekly-Report', 'weekly-report-2'], 'weekly-report-3'],
  ])('folder of %j beside %j', (name, taken, expected) => {
    const folder = skillFolderFor(name, taken);
    if (expected.endsWith('-') || expected.endsWith('x')) expect(folder).toMatch(new RegExp(`^${expected.replace('x', '')}[0-9a-f]{8}$`));
    else expect(folder).toBe(expected);
    expect(folder).toMatch(/^[a-z0-9_-]+$/);
  });

  it('the back end\'s folder errors read in the interface\'s language', async () => {
    expect(await writeSkillMd(WD, { name: 'x', description: 'd', prompt: 'p' }, '周')).toEqual({
      ok: false,
      error: 'The skill folder name may only contain letters, digits, "-", "_", "." and "/": 周',
    });
    expect(skillCommandError('slug 含非法引用（..）：a/../b')).toBe('The skill folder name may not contain "..": a/../b');
    expect(skillCommandError('写 SKILL.md 失败 /w/SKILL.md：No space left on device')).toBe('Could not write SKILL.md /w/SKILL.md: No space left on device');
    expect(skillCommandError('something else')).toBe('something else');
  });

  it('pin, edit, state and delete address the folder of a skill named otherwise', async () => {
    put('pdf-tools', '---\nname: PDF Tools\ndescription: merge pdfs\ncreated_by: import\nusage_count: 3\nrelated:\n  - y\n---\nBody');
    put('y', '---\nname: y\ndescription: other\n---\nY');
    expect(await toggleSkillPin(WD, 'PDF Tools')).toEqual({ ok: true });
    expect(await updateSkill(WD, 'PDF Tools', { description: 'merge and split' })).toEqual({ ok: true });
    expect(await setSkillState(WD, 'PDF Tools', 'draft')).toEqual({ ok: true });
    expect(parseSkillMd(fs.files.get(`${SK}/pdf-tools/SKILL.md`)!)).toMatchObject({
      name: 'PDF Tools', description: 'merge and split', pinned: true, state: 'draft', createdBy: 'import', usageCount: 3, related: ['y'], prompt: 'Body',
    });
    expect([...fs.files.keys()].sort()).toEqual([`${SK}/pdf-tools/SKILL.md`, `${SK}/y/SKILL.md`]);
    expect(await updateSkill(WD, 'nope', {})).toEqual({ ok: false, error: 'Skill not found' });
    expect(await deleteSkill(WD, 'PDF Tools')).toEqual({ ok: true });
    expect([...fs.files.keys()]).toEqual([`${SK}/y/SKILL.md`]);
  });
});

describe('sync and after the turn', () => {
  it('up uploads local skills the account lacks; down writes account skills that are missing', async () => {
    put('a', '---\nname: a\ndescription: A\n---\nAA');
    put('b', '---\nname: b\n---\nBB');
    await vendor.scenario({ routes: { 'GET /desk/api/ai/skills': { body: { skills: [
      { name: 'a', prompt: 'x' },
      { name: 'Sales Helper', description: 'sh', prompt: 'help', type: 'user', state: 'draft', pinned: true, related: 'a, b', usage_count: 2 },
      { name: 'sys', prompt: 'p', type: 'system' },
      { name: 'empty', prompt: ' ' },
    ] } } } });
    expect(await syncSkillsUpDetailed(WD)).toEqual({ count: 1, names: ['b'] });
    const posts = (await vendor.requests()).filter((r) => r.method === 'POST' && r.path === '/desk/api/ai/skills');
    expect(posts.map((r) => r.body)).toEqual([{ name: 'b', description: 'b', prompt: 'BB' }]);
    expect(await syncSkillsDown(WD)).toBe(1);
    expect(parseSkillMd(fs.files.get(`${SK}/sales-helper/SKILL.md`)!)).toMatchObject({ name: 'Sales Helper', state: 'draft', pinned: true, related: ['a', 'b'], usageCount: 2, createdBy: 'user' });
    expect(await syncSkillsDown(WD)).toBe(0);
    expect(await syncSkillsBoth(WD)).toEqual({ up: 1, down: 0 });
    expect((await fetchServerSkills()).length).toBe(4);
  });

  const task = (over: Partial<ChatTask>): ChatTask => ({
    id: 't1', sessionId: 's1', agentId: 'general', messages: [], timeline: [], deliverables: [], streaming: false, lastResult: 'done', createdAt: 1, updatedAt: 1, ocSessionId: 'oc1', goal: '', longTaskId: null, ...over,
  });
  const tools = (n: number) => Array.from({ length: n }, (_, i) => ({ id: `e${i}`, kind: 'tool' as const, label: 'read', status: 'done' as const, at: 1 }));

  it('a successful turn counts pinned skills, notes, and distils once per task', async () => {
    put('pdf-tools', '---\nname: PDF Tools\npinned: true\nusage_count: 9\n---\nB');
    put('fresh', '---\nname: fresh\n---\nF');
    setDistiller(async () => ({ meta: { name: 'Invoice Flow', description: 'invoices' }, rules: [{ condition: 'c', action: 'a' }] }));
    const store = createWorkspaceStore();
    const t = task({ timeline: tools(3) });
    store.setState({ tasks: [t] });
    await afterTurnSkills({ success: true, workDir: WD, task: t }, store);
    expect(fs.files.get(`${SK}/pdf-tools/SKILL.md`)).toBe('---\nname: PDF Tools\npinned: true\nusage_count: 10\n---\nB');
    const labels = store.getState().tasks[0].timeline.slice(3).map((e) => [e.label, e.status]);
    expect(labels).toEqual([
      ['Learned 2 new skills (fresh, PDF Tools) — I\'ll handle similar problems automatically next time', 'done'],
      ['"PDF Tools" has now done this for you 10 times — it\'s second nature by now', 'done'],
      ['Learned the skill "invoice-flow" — I\'ll handle similar work automatically next time', 'done'],
    ]);
    await afterTurnSkills({ success: true, workDir: WD, task: t }, store);
    expect(store.getState().tasks[0].timeline.filter((e) => e.label.startsWith('Learned the skill'))).toHaveLength(1);
  });

  it('a failed turn counts nothing but uploads; two tool steps distil nothing', async () => {
    put('pdf-tools', '---\nname: PDF Tools\npinned: true\nusage_count: 9\n---\nB');
    const store = createWorkspaceStore();
    const t = task({ id: 't2', timeline: tools(3) });
    store.setState({ tasks: [t] });
    await afterTurnSkills({ success: false, workDir: WD, task: t }, store);
    expect(fs.files.get(`${SK}/pdf-tools/SKILL.md`)).toContain('usage_count: 9');
    expect((await vendor.requests()).filter((r) => r.method === 'POST' && r.path === '/desk/api/ai/skills')).toHaveLength(1);
    const t3 = task({ id: 't3', timeline: tools(2) });
    store.setState({ tasks: [t3] });
    await afterTurnSkills({ success: true, workDir: WD, task: t3 }, store);
    expect(store.getState().tasks[0].timeline.some((e) => e.label.includes('distill') || e.label.startsWith('Learned the skill'))).toBe(false);
  });
});
