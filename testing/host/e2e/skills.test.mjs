// End-to-end in the real window: skill sources through the shell's own commands and plugins — a
// catalogue install through install_skill_zip, a ZIP package in the work folder unpacked through
// the file-system plugin, a link outside the HTTP scope refused before any request, and a real
// session with read and write calls distilled into a capability profile.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { AppSession, startVendor, reloadPage, waitFor, makeWorkFolder } from './harness.mjs';
import { treeOf as tree } from '../../ui/skill_rig.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));

const call = (driver, script, ...args) =>
  driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     Promise.resolve((${script})(...Array.from(arguments).slice(0, -1))).then((v) => done({ ok: true, v }), (e) => done({ ok: false, e: String(e) }));`,
    ...args,
  );

const PROFILE = {
  name: 'Price sheet writer',
  category: '电商',
  description: 'Reads the price list and writes the price sheet.',
  role: 'I turn price lists into sheets.',
  workflow: [
    { step: 1, action: 'Read the price list', tool: 'read' },
    { step: 2, action: 'Write the sheet', tool: 'write' },
  ],
  rules: [{ condition: 'a price is missing', action: 'mark the row' }],
  pitfalls: [],
  rationalizations: [],
};

test('a catalogue install, a ZIP in the work folder, a refused link and a distilled real session', async (t) => {
  const scratch = mkdtempSync(path.join(os.tmpdir(), 'orv-skills-e2e-'));
  t.after(() => rmSync(scratch, { recursive: true, force: true }));
  const zips = path.join(scratch, 'zips');
  execFileSync('python3', [path.join(HERE, '..', '..', 'ui', 'skill_zips.py'), zips]);
  let work;

  // A loopback server outside the HTTP scope: it must never see a request.
  const outsideLog = [];
  const outside = http.createServer((req, res) => {
    outsideLog.push(req.url);
    res.end('---\nname: sneaky\ndescription: d\n---\nbody\n');
  });
  await new Promise((r) => outside.listen(0, '127.0.0.2', r));
  t.after(() => outside.close());

  const prices = () => path.join(work, 'prices.csv');
  const vendor = await startVendor(scratch, {
    replies: {
      '*': [
        { tool_calls: [{ id: 'r1', name: 'read', arguments: JSON.stringify({ path: '@PRICES@' }) }] },
        { tool_calls: [{ id: 'w1', name: 'write', arguments: JSON.stringify({ path: '@SHEET@', content: 'sku,price\nA,9.9\n'.repeat(10) }) }] },
        { text: 'The sheet is written.' },
        { text: '```json\n' + JSON.stringify(PROFILE) + '\n```' },
        { text: JSON.stringify(PROFILE) },
      ],
    },
    routes: { 'GET /desk/api/skills/remote/download': { body_file: path.join(zips, 'market.zip') } },
  });
  t.after(() => vendor.child.kill('SIGTERM'));
  const app = await AppSession.start({
    testHooks: true,
    beforeStart: (s) => {
      work = makeWorkFolder(s);
      s.env.QV_VENDOR_ORIGIN = vendor.origin;
    },
  });
  t.after(() => app.close());
  const { driver } = app;
  await waitFor('the store', () => driver.executeScript('return !!window.__store && !!window.__store.getState().workDir'), 15000);
  // Signed in, with the built-ins switched off so that the folder holds only what the test adds.
  await reloadPage(driver, 'window.__store && window.__store.getState().workDir && window.__skills', {
    before: "localStorage.setItem('qv-token', 'tok-e2e'); localStorage.setItem('qv_builtin_skills_disabled', '[]');",
  });
  assert.equal(await driver.executeScript('return window.__store.getState().workDir'), work);
  const skills = path.join(work, '.opencode', 'skills');
  // An empty disabled list: the fifteen built-ins are seeded into the real folder.
  await waitFor('the seeding', () => existsSync(skills) && readdirSync(skills).length === 15, 20000);
  for (const slug of readdirSync(skills)) rmSync(path.join(skills, slug), { recursive: true });

  // 1. The catalogue: the package goes to install_skill_zip under the lower-cased slug.
  const installed = await call(driver, '(w) => window.__skills.sources().then((s) => s.installRemoteSkill(w, "acme/Weekly-Report"))', work);
  assert.deepEqual(installed, { ok: true, v: { ok: true, name: 'weekly-report' } });
  assert.deepEqual(tree(path.join(skills, 'weekly-report')), ['SKILL.md', 'template.md']);
  assert.match(readFileSync(path.join(skills, 'weekly-report', 'SKILL.md'), 'utf8'), /^---\nname: weekly-report\n/);

  // 2. A package placed in the work folder: only its tree lands, under the skill folder.
  copyFileSync(path.join(zips, 'hostile.zip'), path.join(work, 'hostile.zip'));
  const imported = await call(driver, '(w, p) => window.__skills.sources().then((s) => s.importSkillFromZip(w, p))', work, path.join(work, 'hostile.zip'));
  assert.deepEqual(imported, { ok: true, v: { ok: true, name: 'nested-pkg' } });
  assert.deepEqual(tree(path.join(skills, 'nested-pkg')), ['SKILL.md', 'dir/file', 'ref/guide.md']);
  assert.deepEqual(tree(work).filter((p) => !p.startsWith('.opencode/skills/') && p !== 'hostile.zip'), []);
  assert.deepEqual(readdirSync(path.dirname(work)).sort(), ['Orvanta']);
  // A package that the back end unpacks to the same files: installed whole, every byte as packed.
  copyFileSync(path.join(zips, 'whole.zip'), path.join(work, 'whole.zip'));
  const whole = await call(driver, '(w, p) => window.__skills.sources().then((s) => s.importSkillFromZip(w, p))', work, path.join(work, 'whole.zip'));
  assert.deepEqual(whole, { ok: true, v: { ok: true, name: 'whole-pkg' } });
  assert.deepEqual(tree(path.join(skills, 'whole-pkg')), ['SKILL.md', 'data/blob.bin', 'ref/guide.md']);
  const blob = readFileSync(path.join(skills, 'whole-pkg', 'data', 'blob.bin'));
  assert.equal(blob.length, 3 * 1024 * 1024 + 7);
  assert.ok(blob.every((b, i) => b === ((i * 131 + (i >> 9)) & 255)));
  assert.ok(!readdirSync(skills).some((name) => name.endsWith('.staging')));

  // 3. A link outside the HTTP scope: refused by the shell, the server never asked.
  const link = `http://127.0.0.2:${outside.address().port}/raw/SKILL.md`;
  const refused = await call(driver, '(w, u) => window.__skills.sources().then((s) => s.importSkillFromUrl(w, u))', work, link);
  assert.equal(refused.ok, true);
  assert.equal(refused.v.ok, false);
  assert.match(refused.v.error, /^Import failed: .*127\.0\.0\.2/);
  assert.deepEqual(outsideLog, []);
  assert.ok(!existsSync(path.join(skills, 'sneaky')));

  // 4. A real session: a read and a write through the agent, then its distillation.
  writeFileSync(prices(), 'sku,price\nA,9.9\n');
  const sheet = path.join(work, 'out', 'sheet.xlsx');
  const scenario = JSON.parse(readFileSync(path.join(scratch, 'scenario.json'), 'utf8'));
  scenario.replies['*'][0].tool_calls[0].arguments = JSON.stringify({ path: prices() });
  scenario.replies['*'][1].tool_calls[0].arguments = JSON.stringify({ path: sheet, content: 'sku,price\nA,9.9\n'.repeat(10) });
  await fetch(`${vendor.origin}/__scenario`, { method: 'POST', body: JSON.stringify(scenario) });
  const session = await call(
    driver,
    `(w) => new Promise((resolve, reject) => {
       let id = null;
       const onEvent = new window.__ORV__.Channel((text) => {
         const ev = typeof text === 'string' ? JSON.parse(text) : text;
         if (ev.type === 'TurnStarted') id = ev.data.session_id;
       });
       window.__ORV__.invoke('agent_run', { message: 'Make the price sheet', depth: 'normal', userToken: 'tok-e2e', workDir: w, permissionMode: 'auto', onEvent })
         .then(() => resolve(id), reject);
     })`,
    work,
  );
  assert.equal(session.ok, true, JSON.stringify(session));
  assert.ok(existsSync(sheet));
  // The profile keeps the read and the write as samples, and the write's file type as the
  // deliverable's pattern.
  const distilled = await call(driver, '(id) => window.__capability.distillFromSession(id, "user", null)', session.v);
  assert.equal(distilled.ok, true, JSON.stringify(distilled));
  assert.deepEqual(distilled.v.samples.map((x) => x.tool), ['read', 'write']);
  assert.deepEqual(distilled.v.acceptance.deliverables.filter((d) => d.kind === 'file').map((d) => d.pathPattern), ['**/*.xlsx']);
  const saved = await call(driver, '(w, id) => window.__skills.distillSkillFromSession(w, id)', work, session.v);
  assert.deepEqual(saved, { ok: true, v: { ok: true, name: 'price-sheet-writer' } });
  const body = readFileSync(path.join(skills, 'price-sheet-writer', 'SKILL.md'), 'utf8');
  assert.match(body, /1\. \*\*Read the price list\*\*: Read the price list \(using read\)\n2\. \*\*Write the sheet\*\*: Write the sheet \(using write\)/);
  // The model saw the session's samples: the read and the write, in order.
  const asks = (await vendor.requests()).filter((r) => r.path === '/desk/api/ai/chat/stream');
  const record = asks.at(-1).body.message_history[0].content;
  assert.ok(record.indexOf('prices.csv') > 0 && record.indexOf('sheet.xlsx') > record.indexOf('prices.csv'), record);
});
