// End-to-end in the real window: the memory files and the skill library through the shell's own
// file-system plugin and skill commands, with the agent's turn against the stand-in vendor.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { AppSession, startVendor, reloadPage, waitFor, makeWorkFolder } from './harness.mjs';

const skill = (work, folder, text) => {
  mkdirSync(path.join(work, '.opencode', 'skills', folder), { recursive: true });
  writeFileSync(path.join(work, '.opencode', 'skills', folder, 'SKILL.md'), text);
};
const skillText = (work, folder) => readFileSync(path.join(work, '.opencode', 'skills', folder, 'SKILL.md'), 'utf8');
const call = (driver, script, ...args) =>
  driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     Promise.resolve((${script})(...Array.from(arguments).slice(0, -1))).then((v) => done({ ok: true, v }), (e) => done({ ok: false, e: String(e) }));`,
    ...args,
  );

test('a profile increment and a lesson land in real files, MEMORY.md comes down under its key, skills are addressed by folder and counted in place', async (t) => {
  let work;
  const scratch = mkdtempSync(path.join(os.tmpdir(), 'orv-memory-e2e-'));
  t.after(() => rmSync(scratch, { recursive: true, force: true }));
  const vendor = await startVendor(scratch, {
    replies: { '*': [{ text: '⏱️ This task has been running a while', chunk_chars: 200 }, { text: 'ok' }, { text: 'ok' }, { text: 'ok' }] },
    routes: { 'GET /desk/api/user-docs': { body: { doc: { value: 'account notes\n' } } } },
  });
  t.after(() => vendor.child.kill('SIGTERM'));
  const again = await AppSession.start({
    testHooks: true,
    beforeStart: (s) => {
      work = makeWorkFolder(s);
      skill(work, 'pdf-tools', '---\nname: PDF Tools\ndescription: merge pdf files\npinned: true\nusage_count: 4\n---\n\nUse the pdf tool.\n');
      skill(work, 'x-skill', '---\nname: y\ndescription: the skill named y\n---\n\nY steps.\n');
      skill(work, 'y', '---\nname: other\ndescription: another skill in folder y\n---\n\nOther steps.\n');
      s.env.QV_VENDOR_ORIGIN = vendor.origin;
    },
  });
  t.after(() => again.close());
  const { driver } = again;
  await waitFor('the store', () => driver.executeScript('return !!window.__store && !!window.__store.getState().workDir'), 15000);
  await reloadPage(driver, 'window.__store && window.__store.getState().workDir && window.__skills', { before: "localStorage.setItem('qv-token', 'tok-e2e');" });
  assert.equal(await driver.executeScript('return window.__store.getState().workDir'), work);

  // The three files are missing: each comes down, MEMORY.md under the work folder's key.
  await waitFor('the files from the account', () => ['USER.md', 'MEMORY.md', 'LESSONS.md'].every((n) => existsSync(path.join(work, n))), 15000);
  assert.equal(readFileSync(path.join(work, 'MEMORY.md'), 'utf8'), 'account notes\n');
  const gets = (await vendor.requests()).filter((r) => r.path === '/desk/api/user-docs' && r.method === 'GET').map((r) => r.query);
  const key = createHash('sha1').update(work).digest('hex').slice(0, 12);
  assert.ok(gets.includes(`?category=MEMORY.md&key=${key}`), JSON.stringify(gets));

  // A turn: the lesson from the answer's notice, the profile from the message, the pinned count.
  await driver.executeScript("const s = window.__store; s.setState({ input: '我是做电商的老板' }); window.__sent = s.getState().send();");
  await waitFor('the lesson', () => readFileSync(path.join(work, 'LESSONS.md'), 'utf8').includes('## Turn timeout'), 30000);
  assert.match(readFileSync(path.join(work, 'LESSONS.md'), 'utf8'), /^account notes\n\n## Turn timeout\n- When: \d{4}-\d\d-\d\d\n- Lesson: A long-running task/);
  await waitFor('the profile', () => readFileSync(path.join(work, 'USER.md'), 'utf8').includes('- Industry: E-commerce'), 30000);
  assert.match(readFileSync(path.join(work, 'USER.md'), 'utf8'), /^account notes\n\n<!-- Profile increment .* -->\n## Roles\/Identity\n> .*\n- Industry: E-commerce\n$/);
  await waitFor('the usage count', () => skillText(work, 'pdf-tools').includes('usage_count: 5'), 30000);
  assert.equal(skillText(work, 'pdf-tools'), '---\nname: PDF Tools\ndescription: merge pdf files\npinned: true\nusage_count: 5\n---\n\nUse the pdf tool.\n');

  // Pin, edit and delete by the front-matter name act on the skill's own folder.
  assert.deepEqual(await call(driver, '(w) => window.__skills.toggleSkillPin(w, "PDF Tools")', work), { ok: true, v: { ok: true } });
  assert.deepEqual(await call(driver, '(w) => window.__skills.updateSkill(w, "PDF Tools", { description: "merge and split" })', work), { ok: true, v: { ok: true } });
  assert.equal(skillText(work, 'pdf-tools'), '---\nname: PDF Tools\ndescription: merge and split\nusage_count: 5\n---\n\nUse the pdf tool.\n');
  assert.deepEqual(await call(driver, '(w) => window.__skills.deleteSkill(w, "y")', work), { ok: true, v: { ok: true } });
  assert.ok(!existsSync(path.join(work, '.opencode', 'skills', 'x-skill')));
  assert.equal(skillText(work, 'y'), '---\nname: other\ndescription: another skill in folder y\n---\n\nOther steps.\n');
  assert.deepEqual(await call(driver, '(w) => window.__skills.deleteSkill(w, "PDF Tools")', work), { ok: true, v: { ok: true } });
  assert.ok(!existsSync(path.join(work, '.opencode', 'skills', 'pdf-tools')));
});
