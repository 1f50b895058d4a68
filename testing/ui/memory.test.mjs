// Memory and the skill library in Chromium: the stand-in bridge answers the file-system plugin and
// the skill commands over real temporary work folders, the HTTP plugin goes to the stand-in vendor,
// and agent_run is scripted. Checks the recorded sync bodies, facts reaching the next prompt, usage
// counts and notes after a turn, unreadable memory files left alone, a work-folder switch, and the
// Learning Review with hostile content.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';
import { httpPlugin } from './rig.mjs';
import { skillFolderAnswers, skillsDir } from './skill_rig.mjs';
import { activeTask, dbRecords, emitEvents, ev, scriptedBackend, sharedRig, state, typeAndSend, waitFor, withChat } from './chat_rig.mjs';

const rig = sharedRig({ vendor: true });
const temps = [];
after(() => {
  for (const d of temps) rmSync(d, { recursive: true, force: true });
});

const scenario = (s) => fetch(`${rig.vendor.origin}/__scenario`, { method: 'POST', body: JSON.stringify(s) });
const vendorCalls = async (method, p) => (await rig.vendor.requests()).filter((r) => r.method === method && r.path === `/desk/api${p}`);

function workFolder() {
  const d = mkdtempSync(path.join(os.tmpdir(), 'orv-memory-'));
  temps.push(d);
  return d;
}

async function withMemory(wd, { clock = false } = {}, body) {
  // The work folders are temporary folders: a switch to another one writes there too.
  const backend = scriptedBackend({ ...skillFolderAnswers(wd, { modifiedAt: 1_700_000_000, writableRoot: os.tmpdir() }), ...httpPlugin() });
  await withChat(rig, { backend, clock, init: `window.__ORV_VENDOR_ORIGIN__ = ${JSON.stringify(rig.vendor.origin)};` }, body);
}

async function finishTurn(page, run, events) {
  await emitEvents(page, run, [ev.started(`oc-${run.channel}`), ...events, ev.text('Done.'), ev.complete()]);
}

const tools = (n) => Array.from({ length: n }, (_, i) => [ev.toolCall('read', `c${i}`), ev.toolResult('read', `c${i}`)]).flat();

test('a sent message fills "facts" and the next prompt; the 5 s upload and the 8 s account merge; the profile lands in USER.md', async () => {
  await scenario({
    routes: {
      'GET /desk/api/memory/facts': { body: { data: [{ id: 'srv1', content: 'User prefers: tea <b>strong</b>', metadata: { category: 'preference', keywords: 'tea|strong' } }] } },
    },
  });
  const wd = workFolder();
  // The page's time stands still from start-up on: both timers start then, and only the test moves them.
  await withMemory(wd, { clock: 'paused' }, async ({ page, backend }) => {
    await typeAndSend(page, '我是一名会计');
    const run1 = await backend.run(1);
    const facts = await waitFor('the mined fact', async () => (await dbRecords(page, 'facts')).find((f) => f.category === 'identity'));
    assert.equal(facts.content, 'User identity: 会计');
    assert.equal(facts.confidence, 0.7);
    assert.equal(facts.importance, 8);
    await finishTurn(page, run1, []);
    await page.evaluate(() => window.__sendDone);
    const user = await waitFor('USER.md', () => existsSync(path.join(wd, 'USER.md')) && readFileSync(path.join(wd, 'USER.md'), 'utf8'));
    assert.match(user, /## Roles\/Identity\n> Your identity as learned from our conversations; it grows over time\. One person can have multiple roles\.\n- Roles: Finance\/Accounting\n$/);
    await waitFor('the USER.md upload', async () => (await vendorCalls('PUT', '/user-docs')).some((r) => r.body.category === 'USER.md' && r.body.value === user));

    await typeAndSend(page, '帮我做一份会计报表');
    const run2 = await backend.run(2);
    assert.match(run2.args.agentPrompt, /## Long-term memory[\s\S]*- User identity: 会计/);
    await finishTurn(page, run2, []);
    await page.evaluate(() => window.__sendDone);

    const merge = async () => (await dbRecords(page, 'facts')).find((f) => f.id === 'cloud_srv1');
    assert.equal((await vendorCalls('POST', '/memory/facts')).length, 0);
    await page.clock.runFor(4_990);
    assert.equal((await vendorCalls('POST', '/memory/facts')).length, 0);
    await page.clock.runFor(10);
    const posts = await waitFor('the fact upload', async () => {
      const p = await vendorCalls('POST', '/memory/facts');
      return p.length ? p : null;
    });
    assert.equal(posts.length, 1);
    assert.deepEqual(posts[0].body.facts.map((f) => [f.category, f.content]), [['identity', 'User identity: 会计']]);
    assert.equal(posts[0].headers.authorization, 'Bearer tok-1');

    assert.equal(await merge(), undefined);
    await page.clock.runFor(2_990);
    assert.equal(await merge(), undefined);
    assert.equal((await vendorCalls('GET', '/memory/facts')).length, 0);
    await page.clock.runFor(10);
    const merged = await waitFor('the account merge', merge);
    assert.deepEqual([merged.category, merged.keywords], ['preference', ['tea', 'strong']]);
  });
});

const PINNED = '---\nname: PDF Tools\ndescription: merge and split pdf files\npinned: true\nusage_count: 9\n---\n\nUse the pdf tool.\n';

test('after a successful turn a pinned SKILL.md is counted in place, notes reach the timeline, distillation runs once; a failed turn counts nothing but uploads', async () => {
  await scenario({});
  const wd = workFolder();
  mkdirSync(path.join(skillsDir(wd), 'pdf-tools'), { recursive: true });
  writeFileSync(path.join(skillsDir(wd), 'pdf-tools', 'SKILL.md'), PINNED);
  const file = path.join(skillsDir(wd), 'pdf-tools', 'SKILL.md');
  await withMemory(wd, {}, async ({ page, backend }) => {
    await typeAndSend(page, 'merge these pdf files please');
    const run1 = await backend.run(1);
    assert.match(run1.args.agentPrompt, /## Relevant skills[^\n]*\n### PDF Tools — merge and split pdf files\nUse the pdf tool\./);
    await finishTurn(page, run1, tools(3));
    await page.evaluate(() => window.__sendDone);
    await waitFor('the count', () => readFileSync(file, 'utf8').includes('usage_count: 10'));
    assert.equal(readFileSync(file, 'utf8'), PINNED.replace('usage_count: 9', 'usage_count: 10'));
    const labels = async () => (await activeTask(page)).timeline.map((e) => e.label);
    await waitFor('the notes', async () => (await labels()).some((l) => l.startsWith("Couldn't distill")));
    const notes = await labels();
    assert.ok(notes.includes('Learned a new skill "PDF Tools" — I\'ll be sharper on similar work next time'));
    assert.ok(notes.includes('"PDF Tools" has now done this for you 10 times — it\'s second nature by now'));
    assert.equal(notes.filter((l) => l.startsWith("Couldn't distill")).length, 1);
    assert.deepEqual((await vendorCalls('POST', '/ai/skills')).map((r) => r.body), [{ name: 'PDF Tools', description: 'merge and split pdf files', prompt: 'Use the pdf tool.' }]);

    await typeAndSend(page, 'and again please');
    const run2 = await backend.run(2);
    await finishTurn(page, run2, tools(3));
    await page.evaluate(() => window.__sendDone);
    await waitFor('the second count', () => readFileSync(file, 'utf8').includes('usage_count: 11'));
    await waitFor('the second upload', async () => (await vendorCalls('POST', '/ai/skills')).length === 2);
    assert.equal((await labels()).filter((l) => l.startsWith("Couldn't distill") || l.startsWith('Learning from this task')).length, 1);
    assert.equal((await labels()).filter((l) => l.includes('second nature')).length, 1);

    await typeAndSend(page, 'one more time');
    const run3 = await backend.run(3);
    await emitEvents(page, run3, [ev.started('oc-3'), ev.error('model unavailable')]);
    await page.evaluate(() => window.__sendDone);
    await waitFor('the upload after a failed turn', async () => (await vendorCalls('POST', '/ai/skills')).length === 3);
    assert.match(readFileSync(file, 'utf8'), /usage_count: 11\n/);
  });
});

const key = (dir) => createHash('sha1').update(dir).digest('hex').slice(0, 12);

test('a folder named USER.md gets no write and no upload and the down step leaves it; a missing file comes down; a switch uploads the old folder and fills the new one', async () => {
  await scenario({ routes: { 'GET /desk/api/user-docs': { body: { doc: { value: 'account copy' } } } } });
  const a = workFolder();
  const b = workFolder();
  mkdirSync(path.join(a, 'USER.md'));
  writeFileSync(path.join(a, 'MEMORY.md'), 'notes of A');
  await withMemory(a, {}, async ({ page, backend }) => {
    await waitFor('LESSONS.md from the account', () => existsSync(path.join(a, 'LESSONS.md')));
    assert.equal(readFileSync(path.join(a, 'LESSONS.md'), 'utf8'), 'account copy');
    assert.equal(readFileSync(path.join(a, 'MEMORY.md'), 'utf8'), 'notes of A');
    assert.ok(statSync(path.join(a, 'USER.md')).isDirectory());
    assert.deepEqual((await vendorCalls('GET', '/user-docs')).map((r) => r.query), ['?category=LESSONS.md&key=global']);

    await typeAndSend(page, '我是做电商的老板');
    const run = await backend.run(1);
    await finishTurn(page, run, []);
    await page.evaluate(() => window.__sendDone);
    await waitFor('the up step', async () => (await vendorCalls('PUT', '/user-docs')).length >= 2);
    assert.ok(statSync(path.join(a, 'USER.md')).isDirectory());
    const puts = (await vendorCalls('PUT', '/user-docs')).map((r) => r.body);
    assert.ok(!puts.some((p) => p.category === 'USER.md'));
    assert.deepEqual(puts.find((p) => p.category === 'MEMORY.md'), { category: 'MEMORY.md', workDir: a, value: 'notes of A' });

    await fetch(`${rig.vendor.origin}/__reset`, { method: 'POST' });
    await page.evaluate((dir) => window.__store.getState().setWorkDir(dir), b);
    await waitFor('the new folder filled', () => ['USER.md', 'MEMORY.md', 'LESSONS.md'].every((n) => existsSync(path.join(b, n))));
    const upA = (await vendorCalls('PUT', '/user-docs')).map((r) => r.body);
    assert.deepEqual(upA.map((p) => p.category).sort(), ['LESSONS.md', 'MEMORY.md']);
    assert.equal(upA.find((p) => p.category === 'MEMORY.md').workDir, a);
    const gets = (await vendorCalls('GET', '/user-docs')).map((r) => r.query).sort();
    assert.deepEqual(gets, ['?category=LESSONS.md&key=global', `?category=MEMORY.md&key=${key(b)}`, '?category=USER.md&key=global']);
  });
});

test('Learning Review: states, figures, linked memories, and hostile names and texts shown as text', async () => {
  await scenario({});
  const wd = workFolder();
  await withMemory(wd, {}, async ({ page }) => {
    await page.evaluate(() => window.__store.getState().setView('learning'));
    await page.getByText('No skills learned yet — give me more work and I\'ll pick them up as I go').waitFor();

    const evil = '<img src=x onerror="window.__xss=1">';
    mkdirSync(path.join(skillsDir(wd), 'evil'), { recursive: true });
    writeFileSync(
      path.join(skillsDir(wd), 'evil', 'SKILL.md'),
      `---\nname: ${evil}\ndescription: weekly sales report <script>window.__xss=2</script>\nusage_count: 3\npinned: true\n---\nbody <svg onload="window.__xss=3">\n`,
    );
    mkdirSync(path.join(skillsDir(wd), 'drafty'), { recursive: true });
    writeFileSync(path.join(skillsDir(wd), 'drafty', 'SKILL.md'), '---\nname: drafty\ndescription: nothing shared\nstate: draft\n---\nx\n');
    await page.evaluate(async (content) => {
      const open = indexedDB.open('calvane');
      await new Promise((r) => (open.onsuccess = r));
      const tx = open.result.transaction('facts', 'readwrite');
      tx.objectStore('facts').put({ id: 'f1', category: 'data', content, source: '', keywords: ['weekly', 'sales'], agentId: 'general', projectId: null, sessionId: null, confidence: 0.7, importance: 8, createdAt: 1, lastUsed: 0, useCount: 0 });
      await new Promise((r) => (tx.oncomplete = r));
      open.result.close();
    }, `Weekly sales report every Monday <img src=x onerror="window.__xss=4">`);
    await page.getByRole('button', { name: 'Refresh' }).click();
    await page.locator('.learn-skill').nth(1).waitFor();
    const figures = await page.locator('.learn-figure b').allTextContents();
    assert.deepEqual(figures, ['2', '1', '3']);
    const names = await page.locator('.learn-skill-name').allTextContents();
    assert.deepEqual(names, [evil, 'drafty']);
    assert.ok((await page.locator('.learn-skill').first().textContent()).includes('Used 3×'));
    assert.ok((await page.locator('.learn-skill').first().textContent()).includes('1 linked memory'));
    assert.ok((await page.locator('.learn-skill').nth(1).textContent()).includes('Draft'));
    await page.locator('.learn-skill-head').first().click();
    await page.getByText('Related memories (linked by content similarity)').waitFor();
    assert.equal(await page.locator('.learn-related li').textContent(), 'Weekly sales report every Monday <img src=x onerror="window.__xss=4">');
    await page.locator('.learn-skill-head').nth(1).click();
    await page.getByText("No linked memories yet — chat more about related topics and I'll connect the right memories to this skill.").waitFor();
    assert.equal(await page.locator('.view-frame img, .view-frame svg[onload], .view-frame script').count(), 0);
    assert.equal(await page.evaluate(() => window.__xss), undefined);

    await page.evaluate(() => window.__store.setState({ workDir: null }));
    await page.getByText('Pick a working directory first so I can take stock of what I\'ve learned there').waitFor();
  });
});
