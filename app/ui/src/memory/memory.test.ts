// Facts, mining, account sync, memory documents, profile and lessons, on fake-indexeddb, a manual
// clock, an in-memory stand-in of the shell's files and the stand-in vendor service.
import { execFileSync } from 'node:child_process';
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { resetAuthTokenCache, setAuthToken } from '../api/auth';
import { factsDatabase, requestResult, transactionDone } from '../state/db';
import { ManualClock, MemoryFiles, startVendor, type Vendor } from '../testing/memoryFakes';
import { setMemoryClockForTests } from './clock';
import { factFromCloud, syncCloudIntoLocal } from './cloud';
import { flushQueue, queuedFacts, queueFactForCloud, resetCloudForTests, startCloudSyncLoop } from './cloudQueue';
import { memoryDocKey, readMemoryDocResult, syncMemoryBoth, syncMemoryDown, syncMemoryUp, writeMemoryDoc } from './docs';
import { cutRanked, longTermMemory, scoreFacts, type Fact, type NewFact } from './facts';
import { setFilesForTests } from './files';
import { lessonBlock, recordFailureLesson, resetLessonsForTests } from './lessons';
import { extractAndStoreFacts, extractFactsFromHistory, factImportance, isSensitive, parseModelFacts, patternFacts } from './mining';
import { extractAndMergeProfile, profileCandidates } from './profile';
import { tokenize } from './tokenize';

let vendor: Vendor;
let clock: ManualClock;
let fs: MemoryFiles;
const WD = '/work/acme';

beforeAll(async () => {
  vendor = await startVendor();
});
afterAll(() => vendor.stop());

async function clearFacts(): Promise<void> {
  const db = await factsDatabase();
  const tx = db.transaction('facts', 'readwrite');
  tx.objectStore('facts').clear();
  await transactionDone(tx);
  longTermMemory.invalidateCache();
}

async function storedFacts(): Promise<Fact[]> {
  const db = await factsDatabase();
  return (await requestResult(db.transaction('facts', 'readonly').objectStore('facts').getAll())) as Fact[];
}

beforeEach(async () => {
  clock = new ManualClock();
  setMemoryClockForTests(clock);
  resetCloudForTests();
  resetLessonsForTests();
  fs = new MemoryFiles();
  setFilesForTests(fs);
  localStorage.clear();
  resetAuthTokenCache();
  setAuthToken('tok');
  await vendor.scenario({});
  await clearFacts();
});

const base = (over: Partial<NewFact> = {}): NewFact => {
  const content = over.content ?? 'User identity: accountant';
  return { category: 'identity', content, source: 's', keywords: tokenize(content), agentId: 'general', projectId: null, sessionId: null, confidence: 0.7, importance: 8, ...over };
};

describe('tokenize', () => {
  it.each<[string, string[]]>([
    ["User's tech stack: React, Node_js-2", ['user', 'tech', 'stack', 'react', 'node_js-2']],
    ['a 1 22 333', ['22', '333']],
    ['我是会计', ['我是', '是会', '会计']],
    ['单 字 会计师', ['会计', '计师']],
    ['React react REACT', ['react']],
  ])('%s', (text, tokens) => expect(tokenize(text)).toEqual(tokens));
});

describe('mining patterns', () => {
  it.each<[string, string, [string, string, number][]]>([
    ['1 company, first form', '我们公司叫星辰科技', [['company', "User's business/company: 星辰科技", 0.7]]],
    ['1 company, second form', '我在星辰科技上班', [['company', "User's business/company: 我在星辰", 0.7]]],
    ['2 identity', '我是一名会计', [['identity', 'User identity: 会计', 0.7]]],
    ['2 identity, second form', '我的职位是产品经理', [['identity', 'User identity: 产品经理', 0.7]]],
    ['2 a pronoun does not count', '我是这个意思', []],
    ['3 tech stack, in message order', '我们项目用 React 和 TypeScript 开发', [['tech', "User's tech stack: React, TypeScript", 0.6]]],
    ['3 names without a usage word', 'React is nice', []],
    ['3 whole words only', '我们用 Gopher 开发', []],
    ['4 preference', '我喜欢简洁的表格', [['preference', 'User preference: 简洁的表格', 0.6]]],
    ['4 preference, second form', '请用表格方式', [['preference', 'User preference: 表格', 0.6]]],
    ['5 company in English', 'Our brand is called bluefin', [['company', "User's business/company: bluefin", 0.7]]],
    ['5 ends with its sentence', 'My company is called Bluebird Bakery. Please draft a flyer', [['company', "User's business/company: bluebird bakery", 0.7]]],
    ['10 ends with its sentence', 'Our target market is small cafes! Write it up', [['company', "User's target market: small cafes", 0.6]]],
    ['9 ends with its sentence', 'I prefer short answers. thanks a lot', [['preference', 'User prefers: short answers', 0.6]]],
    ['6 runs a business', 'We run a bakery', [['company', 'User runs a bakery business', 0.7]]],
    ['7 identity in English', "I'm a data analyst.", [['identity', 'User is a data analyst', 0.7]]],
    ['7 needs an end', "I'm a data analyst who likes green tea", []],
    ['8 key metric', 'We ship 300 orders per day', [['data', "User's key metric: 300 orders per day", 0.6]]],
    ['9 preference in English', 'I prefer short answers', [['preference', 'User prefers: short answers', 0.6]]],
    ['10 target market', 'Our target market is small cafes', [['company', "User's target market: small cafes", 0.6]]],
  ])('%s', (_n, message, expected) => {
    expect(patternFacts(message).map((f) => [f.category, f.content, f.confidence])).toEqual(expected);
  });

  it('stores one identity fact for 我是一名会计 (0.7, importance 8)', async () => {
    await extractAndStoreFacts('我是一名会计', 'general', 1, null, 's1');
    const all = await storedFacts();
    expect(all).toHaveLength(1);
    expect(all[0]).toMatchObject({ category: 'identity', content: 'User identity: 会计', confidence: 0.7, importance: 8, source: '我是一名会计', sessionId: 's1', lastUsed: 0, useCount: 0 });
    expect(all[0].id).toMatch(/^fact_\d+_[0-9a-z]{5}$/);
  });

  it.each([
    ['a password', '我是会计，我的密码是abc123'],
    ['an 11-digit mobile number', '我是会计，手机13812345678'],
    ['an identity number', '我是会计 11010119900307123X'],
    ['a card number', '我是会计 6222020200112233445'],
    ['an API key', 'I am a dev, api_key here. I prefer short answers'],
  ])('stores nothing for a message with %s', async (_n, message) => {
    expect(isSensitive(message)).toBe(true);
    await extractAndStoreFacts(message, 'general', 1, null, null);
    expect(await storedFacts()).toHaveLength(0);
  });

  it.each<[string, string, number]>([
    ['identity', 'User identity: 会计', 8],
    ['project', 'Project deadline is Friday', 8],
    ['project', 'Project budget ¥5000 deadline', 9],
    ['company', '付款 ¥3000', 7],
    ['tech', "User's tech stack: Go", 6],
    ['preference', 'User prefers: tea', 6],
    ['fact', 'x', 2],
    ['anything', 'User said something', 4],
  ])('importance of %s "%s" is %i', (category, content, n) => expect(factImportance(category, content)).toBe(n));
});

describe('adding and retrieving', () => {
  it('merges a 60 % duplicate; a content over 1.3 times longer replaces it', async () => {
    await longTermMemory.add(base({ category: 'tech', content: "User's tech stack: React, Vue", projectId: 'p1' }));
    await longTermMemory.add(base({ category: 'tech', content: "User's tech stack: React", projectId: 'p1' }));
    expect(await storedFacts()).toHaveLength(1);
    const long = "User's tech stack: React, Vue, Docker, Kubernetes, Nginx";
    await longTermMemory.add(base({ category: 'tech', content: long, projectId: 'p1', source: 'later' }));
    const all = await storedFacts();
    expect(all).toHaveLength(1);
    expect(all[0]).toMatchObject({ content: long, source: 'later' });
    expect(all[0].keywords).toEqual(expect.arrayContaining(['react', 'vue', 'docker', 'kubernetes', 'nginx']));
    await longTermMemory.add(base({ category: 'tech', content: long, projectId: 'p2' }));
    expect(await storedFacts()).toHaveLength(2);
  });

  it('scope: another project\'s project facts never, identity facts of any project', async () => {
    await longTermMemory.add(base({ category: 'project', content: 'Project goal: launch shop alpha', projectId: 'A' }));
    await longTermMemory.add(base({ category: 'project', content: 'Project goal: launch shop beta', projectId: 'B' }));
    await longTermMemory.add(base({ category: 'identity', content: 'User identity: shop owner', projectId: 'B' }));
    const got = await longTermMemory.retrieve('shop', 5, { scope: 'project', projectId: 'A' });
    expect(got.map((f) => f.content).sort()).toEqual(['Project goal: launch shop alpha', 'User identity: shop owner']);
    const all = await longTermMemory.retrieve('shop', 8);
    expect(all).toHaveLength(3);
  });

  it('keeps the first always and others only at 15 % of its score (10 vs 1.4)', () => {
    const f = (id: string) => ({ id }) as Fact;
    expect(cutRanked([{ fact: f('b'), score: 1.4 }, { fact: f('a'), score: 10 }], 5).map((s) => s.fact.id)).toEqual(['a']);
    expect(cutRanked([{ fact: f('b'), score: 1.5 }, { fact: f('a'), score: 10 }], 5).map((s) => s.fact.id)).toEqual(['a', 'b']);
    expect(cutRanked([{ fact: f('a'), score: 3 }, { fact: f('b'), score: 2 }, { fact: f('c'), score: 1 }], 2)).toHaveLength(2);
  });

  it('weights recency, category, confidence and importance', () => {
    const now = clock.now();
    const mk = (id: string, over: Partial<Fact>): Fact => ({ ...base(), id, createdAt: 0, lastUsed: 0, useCount: 0, ...over });
    const s = (facts: Fact[]) => new Map(scoreFacts('coffee roaster', facts, now).map((x) => [x.fact.id, x.score]));
    const scores = s([
      mk('old', { content: 'User runs a coffee roaster' }),
      mk('day', { content: 'User runs a coffee roaster', lastUsed: now - 86_400_000 }),
      mk('fact', { content: 'User runs a coffee roaster', category: 'fact' }),
      mk('unsure', { content: 'User runs a coffee roaster', confidence: 0 }),
      mk('noimp', { content: 'User runs a coffee roaster', importance: 0 }),
      mk('week', { content: 'User runs a coffee roaster', lastUsed: now - 8 * 86_400_000 }),
    ]);
    const old = scores.get('old')!;
    expect(scores.get('day')! / old).toBeCloseTo(1 + 6 / 14);
    expect(scores.get('week')).toBeCloseTo(old);
    expect(scores.get('fact')! / old).toBeCloseTo(1 / 1.5);
    expect(scores.get('unsure')! / old).toBeCloseTo(0.5 / 0.85);
    expect(scores.get('noimp')! / old).toBeCloseTo(0.6 / (8 / 9));
    expect(scoreFacts('', [mk('x', {})], now)).toEqual([]);
  });

  it('writes back useCount and lastUsed of what it returns', async () => {
    await longTermMemory.add(base({ content: 'User identity: coffee roaster' }));
    clock.t += 1000;
    const [got] = await longTermMemory.retrieve('coffee');
    expect(got).toMatchObject({ useCount: 1, lastUsed: clock.now() });
    await vi.waitFor(async () => expect((await storedFacts())[0]).toMatchObject({ useCount: 1, lastUsed: clock.now() }));
    expect((await longTermMemory.getAll())[0].useCount).toBe(1);
  });

  it('moves a session\'s project facts; a duplicate in the target is dropped', async () => {
    await longTermMemory.add(base({ category: 'project', content: 'Project goal: launch shop alpha', sessionId: 's1', projectId: null }));
    await longTermMemory.add(base({ category: 'data', content: 'Monthly orders 300 per day', sessionId: 's1', projectId: null }));
    await longTermMemory.add(base({ category: 'identity', content: 'User identity: owner', sessionId: 's1', projectId: null }));
    await longTermMemory.add(base({ category: 'project', content: 'Project goal: launch shop alpha now', sessionId: 's2', projectId: 'P' }));
    await longTermMemory.moveFactsForSession('s1', 'P');
    const all = await storedFacts();
    expect(all.filter((f) => f.sessionId === 's1').map((f) => [f.category, f.projectId]).sort()).toEqual([
      ['data', 'P'],
      ['identity', null],
    ]);
    expect(all.filter((f) => f.sessionId === 's2')).toHaveLength(1);
    await longTermMemory.moveFactsForSession('', 'X');
    expect(await storedFacts()).toHaveLength(3);
  });
});

describe('model mining', () => {
  it.each<[string, [string, string][]]>([
    ['identity|Shop owner\ncompany｜Bluefin Ltd\ntech: Python', [['identity', 'Shop owner'], ['company', 'Bluefin Ltd'], ['tech', 'Python']]],
    ['NONE', []],
    ['identity|无\nTECH|none\nproject|None', []],
    ['  Data ： 300 orders a day', [['data', '300 orders a day']]],
    ['note|x\nidentity|' + 'a'.repeat(150), [['identity', 'a'.repeat(100)]]],
  ])('%j', (reply, expected) => expect(parseModelFacts(reply).map((f) => [f.category, f.content])).toEqual(expected));

  const conversation = [
    { role: 'user', content: 'We sell handmade soap online' },
    { role: 'assistant', content: 'ok' },
    { role: 'user', content: 'Our best seller is lavender' },
    { role: 'user', content: 'I want a weekly report of sales' },
  ];

  it('asks the chat stream once and stores its facts', async () => {
    await vendor.scenario({ replies: { '*': [{ text: 'company|Handmade soap shop\ndata|Best seller: lavender\nidentity|NONE' }] } });
    await extractFactsFromHistory(conversation, 'general', 'P', 's9');
    const reqs = (await vendor.requests()).filter((r) => r.path === '/desk/api/ai/chat/stream');
    expect(reqs).toHaveLength(1);
    const body = reqs[0].body as { message_history: { role: string; content: string }[]; depth: string };
    expect(body.depth).toBe('deep');
    expect(body.message_history[0].content.endsWith('Conversation:\nWe sell handmade soap online\nOur best seller is lavender\nI want a weekly report of sales')).toBe(true);
    expect(reqs[0].headers.authorization).toBe('Bearer tok');
    const all = await storedFacts();
    expect(all.map((f) => [f.category, f.content, f.confidence, f.source]).sort()).toEqual([
      ['company', 'Handmade soap shop', 0.75, 'I want a weekly report of sales'],
      ['data', 'Best seller: lavender', 0.75, 'I want a weekly report of sales'],
    ]);
  });

  it('does nothing for fewer than 3 user messages or under 20 characters, nor on a failed reply', async () => {
    await extractFactsFromHistory(conversation.slice(0, 3), 'general', null, null);
    await extractFactsFromHistory([{ role: 'user', content: 'a' }, { role: 'user', content: 'b' }, { role: 'user', content: 'c' }], 'general', null, null);
    expect((await vendor.requests()).filter((r) => r.path.endsWith('/chat/stream'))).toHaveLength(0);
    await vendor.scenario({ replies: { '*': [{ status: 500, body: 'down' }] } });
    await extractFactsFromHistory(conversation, 'general', null, null);
    expect(await storedFacts()).toHaveLength(0);
  });
});

describe('account sync of facts', () => {
  const fact = (i: number): Fact => ({ ...base({ content: `User fact number ${i}` }), id: `fact_${i}`, createdAt: i, lastUsed: 0, useCount: 0 });
  const posts = async () => (await vendor.requests()).filter((r) => r.method === 'POST' && r.path === '/desk/api/memory/facts');

  it('flushes 5 s after the first fact, 50 at once without waiting', async () => {
    queueFactForCloud(fact(1));
    queueFactForCloud(fact(2));
    expect(clock.pending()).toBe(1);
    expect(await posts()).toHaveLength(0);
    clock.advance(5000);
    await vi.waitFor(async () => expect(await posts()).toHaveLength(1));
    expect(((await posts())[0].body as { facts: Fact[] }).facts.map((f) => f.id)).toEqual(['fact_1', 'fact_2']);
    expect(queuedFacts()).toHaveLength(0);

    await vendor.scenario({});
    for (let i = 0; i < 50; i++) queueFactForCloud(fact(100 + i));
    await vi.waitFor(async () => expect(await posts()).toHaveLength(1));
    expect(((await posts())[0].body as { facts: Fact[] }).facts).toHaveLength(50);
  });

  it('a failed push keeps the order in front of the queue, cut to 500', async () => {
    await vendor.scenario({ routes: { 'POST /desk/api/memory/facts': { status: 503, body: {} } } });
    for (let i = 0; i < 520; i++) queueFactForCloud(fact(i));
    await vi.waitFor(() => expect(queuedFacts().length).toBe(500));
    await flushQueue();
    expect(queuedFacts()).toHaveLength(500);
    expect(queuedFacts()[0].id).toBe('fact_0');
    expect(queuedFacts()[499].id).toBe('fact_499');
    await vendor.scenario({});
    startCloudSyncLoop();
    clock.advance(5 * 60_000);
    await vi.waitFor(async () => expect((await posts()).length).toBeGreaterThanOrEqual(1));
  });

  it('maps pulled facts and merges only new contents at start-up', async () => {
    const now = clock.now();
    expect(factFromCloud({ id: 7, content: 'User identity: baker', metadata: { category: 'identity', keywords: 'user|identity||baker', agent_id: 'chef', project_id: 12, session_id: 's', confidence: 0.9, importance: 7, fact_created_at: 5 } }, now)).toEqual({
      id: 'cloud_7', category: 'identity', content: 'User identity: baker', source: 'cloud-sync', keywords: ['user', 'identity', 'baker'], agentId: 'chef',
      projectId: '12', sessionId: 's', confidence: 0.9, importance: 7, createdAt: 5, lastUsed: 0, useCount: 0,
    });
    expect(factFromCloud({ id: 8, content: 'x', metadata: { category: 'weird' } }, now)).toMatchObject({ category: 'fact', agentId: 'general', projectId: null, confidence: 0.5, importance: 5, createdAt: now });
    expect(factFromCloud({ id: 9, content: '  ' }, now)).toBeNull();

    await longTermMemory.add(base({ content: 'User identity: baker' }));
    await vendor.scenario({ routes: { 'GET /desk/api/memory/facts': { body: { data: [
      { id: 1, content: 'User identity: baker', metadata: {} },
      { id: 2, content: 'User prefers: tea', metadata: { category: 'preference' } },
      { id: 3, content: '', metadata: {} },
    ] } } } });
    expect(await syncCloudIntoLocal()).toBe(1);
    const all = await storedFacts();
    expect(all.map((f) => f.id).sort()).toEqual(expect.arrayContaining(['cloud_2']));
    expect(all.find((f) => f.id === 'cloud_2')).toMatchObject({ lastUsed: clock.now(), useCount: 0 });
    await vendor.scenario({ routes: { 'GET /desk/api/memory/facts': { status: 500, body: {} } } });
    expect(await syncCloudIntoLocal()).toBe(0);
  });
});

describe('memory documents', () => {
  it.each(['/work/acme', '/work/acme/', 'C:\\Users\\me\\proj\\', '/home/用户/项目'])('MEMORY.md key of %s = sha1sum of the normal form', async (dir) => {
    const normal = dir.replace(/[\\/]+$/, '').replace(/\\/g, '/');
    const expected = execFileSync('sh', ['-c', 'printf %s "$D" | sha1sum | cut -c1-12'], { env: { ...process.env, D: normal } }).toString().trim();
    expect(await memoryDocKey(dir)).toBe(expected);
  });

  it('tells a missing file from one that cannot be read', async () => {
    fs.files.set(`${WD}/USER.md`, 'hi');
    fs.folders.add(`${WD}/LESSONS.md`);
    expect(await readMemoryDocResult(`${WD}/`, 'USER.md')).toEqual({ text: 'hi' });
    expect(await readMemoryDocResult(WD, 'MEMORY.md')).toEqual({ missing: true });
    expect(await readMemoryDocResult(WD, 'LESSONS.md')).toHaveProperty('error');
    expect(await readMemoryDocResult(null, 'USER.md')).toHaveProperty('error');
  });

  it('down: only missing files, from the account, each under its key', async () => {
    const key = await memoryDocKey(WD);
    fs.files.set(`${WD}/USER.md`, 'local profile');
    fs.folders.add(`${WD}/LESSONS.md`);
    await vendor.scenario({ routes: { 'GET /desk/api/user-docs': { body: { doc: { value: 'from the account' } } } } });
    expect(await syncMemoryDown(WD)).toBe(1);
    expect(fs.files.get(`${WD}/USER.md`)).toBe('local profile');
    expect(fs.files.get(`${WD}/MEMORY.md`)).toBe('from the account');
    expect(fs.files.has(`${WD}/LESSONS.md`)).toBe(false);
    const gets = (await vendor.requests()).filter((r) => r.path === '/desk/api/user-docs');
    expect(gets.map((r) => r.query)).toEqual([`?category=MEMORY.md&key=${key}`]);
  });

  it('up: files with content, MEMORY.md with its directory; a folder in the way is left', async () => {
    fs.files.set(`${WD}/USER.md`, 'profile');
    fs.files.set(`${WD}/MEMORY.md`, '   ');
    fs.folders.add(`${WD}/LESSONS.md`);
    expect(await syncMemoryUp(WD)).toBe(1);
    fs.files.set(`${WD}/MEMORY.md`, 'notes');
    await vendor.scenario({ routes: { 'PUT /desk/api/user-docs': { body: { skipped: true } } } });
    expect(await syncMemoryBoth(WD)).toEqual({ up: 2, down: 0 });
    const puts = (await vendor.requests()).filter((r) => r.method === 'PUT').map((r) => r.body);
    expect(puts).toEqual(expect.arrayContaining([{ category: 'USER.md', value: 'profile' }, { category: 'MEMORY.md', workDir: WD, value: 'notes' }]));
  });

  it('writeMemoryDoc uploads what it wrote', async () => {
    expect(await writeMemoryDoc(WD, 'LESSONS.md', 'lesson')).toBe(true);
    await vi.waitFor(async () => expect((await vendor.requests()).filter((r) => r.method === 'PUT').map((r) => r.body)).toEqual([{ category: 'LESSONS.md', value: 'lesson' }]));
  });
});

describe('profile increments', () => {
  it.each<[string, [string, string][]]>([
    ['我是做电商的老板', [['industry', 'E-commerce']]],
    ['我是会计，我开了一家奶茶店', [['role', 'Finance/Accounting'], ['industry', 'Restaurant/F&B']]],
    ['帮我是谁', []],
    ['我是', []],
  ])('%s', (text, expected) => expect(profileCandidates(text).map((i) => [i.category, i.value])).toEqual(expected));

  it('appends the section once; a repeat adds nothing', async () => {
    expect(await extractAndMergeProfile(WD, '我是做电商的老板')).toBe(true);
    const text = fs.files.get(`${WD}/USER.md`)!;
    const lines = text.split('\n');
    expect(lines[0]).toMatch(/^<!-- Profile increment .+ \(extracted from conversation, auto-appended, editable\/deletable\) -->$/);
    expect(lines.slice(1)).toEqual(['## Roles/Identity', '> Your identity as learned from our conversations; it grows over time. One person can have multiple roles.', '- Industry: E-commerce', '']);
    expect(await extractAndMergeProfile(WD, '我是做电商的老板')).toBe(false);
    expect(fs.files.get(`${WD}/USER.md`)).toBe(text);
    expect(await extractAndMergeProfile(WD, '我是会计')).toBe(true);
    const next = fs.files.get(`${WD}/USER.md`)!;
    expect(next.startsWith(`${text.trimEnd()}\n\n<!-- Profile increment`)).toBe(true);
    expect(next.endsWith('- Roles: Finance/Accounting\n')).toBe(true);
    expect(next.match(/## Roles\/Identity/g)).toHaveLength(1);
  });

  it('never writes over a USER.md that cannot be read', async () => {
    fs.folders.add(`${WD}/USER.md`);
    expect(await extractAndMergeProfile(WD, '我是会计')).toBe(false);
    expect(fs.writes).toEqual([]);
    expect((await vendor.requests()).filter((r) => r.method === 'PUT')).toHaveLength(0);
  });
});

describe('failure lessons', () => {
  it.each([
    ['⏱️ This task has been running a while, stopping', 'Turn timeout'],
    ['🔁 检测到重复操作', 'Repeated operation'],
    ['💰 Estimated cost reached $2', 'Budget cap'],
    ['📦 上下文较长，已压缩', 'Context compaction'],
    ['⚠️ Multiple failures in a row', 'Context rebuild after failures'],
    ['⚠️ 内容超出上限', 'Output length limit'],
  ])('%s → %s', async (notice, category) => {
    await recordFailureLesson(WD, notice);
    const text = fs.files.get(`${WD}/LESSONS.md`)!;
    expect(text.startsWith(`## ${category}\n- When: 2026-01-15\n- Lesson: `)).toBe(true);
  });

  it('once per category per 24 h; the heading keeps it once after that', async () => {
    fs.files.set(`${WD}/LESSONS.md`, '# Lessons\n\n');
    await recordFailureLesson(WD, '⏱️ This task has been running a while');
    clock.t += 3600_000;
    await recordFailureLesson(WD, '⏱️ This task has been running a while');
    const once = fs.files.get(`${WD}/LESSONS.md`)!;
    expect(once).toBe(`# Lessons\n\n${lessonBlock('Turn timeout', 'A long-running task hit the wall-clock limit and stopped. Break large requests into smaller steps, and check in on long tasks early instead of expecting one giant run to finish.', clock.now())}`);
    expect(once.match(/## Turn timeout/g)).toHaveLength(1);
    clock.t += 25 * 3600_000;
    await recordFailureLesson(WD, '⏱️ 本次任务已运行较久');
    expect(fs.files.get(`${WD}/LESSONS.md`)).toBe(once);
    await recordFailureLesson(WD, 'just an answer');
    expect(fs.writes).toHaveLength(1);
  });

  it('never writes over a LESSONS.md that cannot be read', async () => {
    fs.folders.add(`${WD}/LESSONS.md`);
    await recordFailureLesson(WD, '💰 Estimated cost reached');
    expect(fs.writes).toEqual([]);
  });
});

describe('start-up and sign-out', () => {
  it('drops the cached facts at sign-out', async () => {
    await longTermMemory.add(base({ content: 'User identity: baker' }));
    expect(await longTermMemory.getAll()).toHaveLength(1);
    const [first] = await storedFacts();
    const db = await factsDatabase();
    const tx = db.transaction('facts', 'readwrite');
    tx.objectStore('facts').put({ ...first, id: 'other', content: 'User prefers: tea' });
    await transactionDone(tx);
    expect(await longTermMemory.getAll()).toHaveLength(1);
    setAuthToken(null);
    expect(await longTermMemory.getAll()).toHaveLength(2);
  });

  it('a switch sends the old folder up and brings the new one both ways; nothing without a token', async () => {
    const { onWorkDirChanged, resetWireForTests, scheduleCloudMerge } = await import('./wire');
    resetWireForTests();
    fs.files.set('/a/USER.md', 'profile of a');
    await vendor.scenario({ routes: { 'GET /desk/api/user-docs': { body: { doc: { value: 'from account' } } } } });
    await onWorkDirChanged('/a', '/b');
    expect(fs.files.get('/b/USER.md')).toBe('from account');
    const puts = (await vendor.requests()).filter((r) => r.method === 'PUT').map((r) => r.body as { category: string; value: string });
    expect(puts).toEqual(expect.arrayContaining([{ category: 'USER.md', value: 'profile of a' }, { category: 'USER.md', value: 'from account' }]));

    setAuthToken(null);
    await vendor.scenario({});
    await onWorkDirChanged('/b', '/c');
    expect((await vendor.requests()).length).toBe(0);

    setAuthToken('tok');
    await vendor.scenario({ routes: { 'GET /desk/api/memory/facts': { body: { data: [{ id: 5, content: 'User identity: potter', metadata: {} }] } } } });
    scheduleCloudMerge();
    clock.advance(7_999);
    expect((await vendor.requests()).length).toBe(0);
    clock.advance(1);
    await vi.waitFor(async () => expect((await storedFacts()).map((f) => f.id)).toContain('cloud_5'));
  });
});
