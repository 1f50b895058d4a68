// The Skills screen in Chromium: the stand-in bridge answers the file-system plugin and the skill
// commands over real temporary work folders, the HTTP plugin goes to the stand-in vendor. Checks
// the built-in seeding and switches, the catalogue's debounce and installs, link and ZIP imports
// (packages made by `zip` and Python's zipfile), the generator, the distill form, skill health,
// and hostile names rendered as text.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, utimesSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { launchBrowser, startServer, startVendor, watchFailures } from './rig.mjs';
import { installClock, pauseClockAhead, putRecords, waitFor } from './chat_rig.mjs';
import { skillFolderAnswers, skillsDir, treeOf } from './skill_rig.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const BUILTIN_SLUGS = ['report-generator', 'meeting-notes', 'competitor-analysis', 'ecommerce-ops-diagnosis', 'cross-border-ppc', 'anti-ai-writing', 'copywriting', 'code-review', 'security-audit', 'spec-driven-dev', 'ecommerce-design', 'ui-design-draft', 'contract-review', 'data-analysis', 'translation'];

let server;
let chrome;
let vendor;
let zips;
const temps = [];
before(async () => {
  server = await startServer();
  chrome = await launchBrowser();
  vendor = await startVendor({});
  zips = mkdtempSync(path.join(os.tmpdir(), 'orv-skill-zips-'));
  temps.push(zips);
  execFileSync('python3', [path.join(HERE, 'skill_zips.py'), zips]);
});
after(async () => {
  await chrome?.close();
  await server?.close();
  await vendor?.stop();
  for (const d of temps) rmSync(d, { recursive: true, force: true });
});

const scenario = (s) => fetch(`${vendor.origin}/__scenario`, { method: 'POST', body: JSON.stringify(s) });
const vendorCalls = async (p) => (await vendor.requests()).filter((r) => r.path === `/desk/api${p}`);

// A work folder inside a folder of its own, so that nothing may appear beside it.
function workFolder() {
  const outer = mkdtempSync(path.join(os.tmpdir(), 'orv-skills-'));
  temps.push(outer);
  const wd = path.join(outer, 'work');
  mkdirSync(wd);
  return wd;
}

function putSkill(wd, folder, text, daysOld = null, now = Date.now()) {
  mkdirSync(path.join(skillsDir(wd), folder), { recursive: true });
  const file = path.join(skillsDir(wd), folder, 'SKILL.md');
  writeFileSync(file, text);
  if (daysOld !== null) {
    const t = (now - daysOld * 86_400_000 - 3_600_000) / 1000;
    utimesSync(file, t, t);
  }
}

// Opens Settings → Skills signed in, over the work folder; `disabled` is the built-in list the
// page starts with (all of them unless given).
async function openSkills(wd, { disabled = BUILTIN_SLUGS, answers = {}, clock = false, fixedTime = null } = {}) {
  const { context, page, bridge: rig } = await chrome.freshPage({ bridgeOrigin: server.origin });
  const installs = [];
  const dialogs = [];
  rig.useAnswers({
    ...skillFolderAnswers(wd, { installs }),
    'plugin:dialog|message': (a) => (dialogs.push(a.message), 'OK'),
    ...answers,
  });
  await context.addInitScript(
    `window.__QV_E2E__ = true; window.__ORV_VENDOR_ORIGIN__ = ${JSON.stringify(vendor.origin)};` +
      `if (!localStorage.getItem('qv-token')) localStorage.setItem('qv-token', 'tok-skills');` +
      `if (localStorage.getItem('qv_builtin_skills_disabled') === null) localStorage.setItem('qv_builtin_skills_disabled', ${JSON.stringify(JSON.stringify(disabled))});`,
  );
  const failures = watchFailures(page);
  await installClock(page, { clock, fixedTime });
  await page.goto(`${server.origin}/index.html`);
  await page.waitForSelector('.rail');
  await page.waitForFunction(() => !!window.__store?.getState().workDir);
  await page.evaluate(() => {
    window.__store.getState().setSettingsSection('_skills');
    window.__store.getState().setView('settings');
  });
  await page.waitForSelector('.skills-tabs');
  return { context, page, failures, calls: rig.calls, installs, dialogs };
}

async function withSkills(wd, options, body) {
  const s = await openSkills(wd, options);
  try {
    await body(s);
    assert.deepEqual(s.failures, []);
    assert.equal(await s.page.evaluate(() => window.__pwned ?? 0), 0);
  } finally {
    await s.context.close();
  }
}

const tab = (page, id) => page.click(`.skills-tabs [data-tab="${id}"]`);
const waitToast = (page, text) => page.locator('.toast', { hasText: text }).first().waitFor({ timeout: 8000 });
const folders = (wd) => (existsSync(skillsDir(wd)) ? readdirSync(skillsDir(wd)).sort() : []);
const disabledList = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('qv_builtin_skills_disabled')));

test('built-ins: seeding skips disabled slugs; a switch writes or removes one and keeps the choice; deleting one in My skills disables it', async () => {
  await scenario({});
  const wd = workFolder();
  await withSkills(wd, { disabled: ['translation', 'code-review'] }, async ({ page, dialogs }) => {
    await waitFor('the seeding', () => folders(wd).length === 13);
    assert.deepEqual(folders(wd), BUILTIN_SLUGS.filter((s) => s !== 'translation' && s !== 'code-review').sort());
    assert.match(readFileSync(path.join(skillsDir(wd), 'report-generator', 'SKILL.md'), 'utf8'), /^---\nname: report-generator\ndescription: Use when writing weekly\/daily\/monthly reports[^\n]*\ncreated_by: system\n---\n\n# Weekly Report Generator\n/);

    await tab(page, 'builtin');
    await page.locator('.skills-group h3', { hasText: 'General（3）' }).waitFor();
    const sw = (slug) => page.locator(`[data-builtin="${slug}"] [role="switch"]`);
    await waitFor('the switches', async () => (await sw('report-generator').getAttribute('aria-checked')) === 'true');
    assert.equal(await sw('translation').getAttribute('aria-checked'), 'false');
    await sw('translation').click();
    await waitToast(page, '"Multilingual Translation" enabled');
    assert.ok(existsSync(path.join(skillsDir(wd), 'translation', 'SKILL.md')));
    await sw('report-generator').click();
    await waitToast(page, '"Weekly Report Generator" disabled');
    assert.ok(!existsSync(path.join(skillsDir(wd), 'report-generator')));
    assert.deepEqual((await disabledList(page)).sort(), ['code-review', 'report-generator']);

    await tab(page, 'mine');
    const row = page.locator('[data-skill="meeting-notes"]');
    await row.locator('.skills-badge', { hasText: 'Built-in' }).waitFor();
    await row.getByRole('button', { name: 'Delete' }).click();
    await waitToast(page, 'Skill "meeting-notes" deleted');
    assert.deepEqual(dialogs, ['Delete skill "meeting-notes"? This cannot be undone.']);
    assert.ok(!existsSync(path.join(skillsDir(wd), 'meeting-notes')));
    assert.ok((await disabledList(page)).includes('meeting-notes'));
  });
  // A new page over the same folder seeds nothing the user switched off, and puts back what was
  // removed by hand.
  rmSync(path.join(skillsDir(wd), 'security-audit'), { recursive: true });
  await withSkills(wd, { disabled: ['code-review', 'report-generator', 'meeting-notes'] }, async () => {
    await waitFor('the re-seeding', () => folders(wd).includes('security-audit'));
    assert.ok(!folders(wd).includes('report-generator') && !folders(wd).includes('meeting-notes') && !folders(wd).includes('code-review'));
  });
});

const item = (slug, over = {}) => ({ ref: `acme/${slug}`, slug, name: slug, version: '1.0.0', summary: `About ${slug}`, downloads: 12_345, rating: 4.67, stars: 3, namespace: 'acme', ...over });
const XSS = '<img src=x onerror="window.__pwned=1">';

test('discover: one request 350 ms after the last key, older replies dropped; install records install_skill_zip with the lower-cased slug and the package bytes', async () => {
  const market = readFileSync(path.join(zips, 'market.zip'));
  await scenario({
    routes: {
      'GET /desk/api/skills/remote/catalog': [
        { body: { items: [item('first')], total: 1, categories: [{ slug: 'office', name: `Office ${XSS}` }] } },
        { header_delay_ms: 1500, body: { items: [item('slow-reply')], total: 1 } },
        { body: { items: [item('Weekly-Report', { name: `Weekly ${XSS}`, summary: `<script>window.__pwned=1</script>`, version: '2.1.0' }), item('other', { summary: '', rating: 0 })], total: 77 } },
      ],
      'GET /desk/api/skills/remote/download': { body_base64: market.toString('base64') },
    },
  });
  const wd = workFolder();
  await withSkills(wd, { clock: true }, async ({ page, installs }) => {
    // From here only the test moves the page clock (an installed clock otherwise flows with real
    // time, and a loaded machine lets the 350 ms pass between two steps).
    await pauseClockAhead(page, 1000);
    await tab(page, 'discover');
    await page.getByText(' Loading skills…').waitFor();
    await page.clock.runFor(349);
    assert.equal((await vendorCalls('/skills/remote/catalog')).length, 0);
    await page.clock.runFor(1);
    await page.locator('[data-ref="acme/first"]').waitFor();
    const first = await vendorCalls('/skills/remote/catalog');
    assert.deepEqual(first.map((r) => r.query), ['?sort=score&page=0&size=30']);
    assert.equal(first[0].headers.authorization, 'Bearer tok-skills');
    assert.equal(await page.locator('.skills-chips [data-label="office"]').textContent(), `Office ${XSS}`);

    const search = page.getByLabel('Search skills');
    // Each key's render and effect run before the clock moves (React's scheduler posts messages,
    // which the page clock leaves alone).
    const typed = async (text) => {
      await search.pressSequentially(text);
      await waitFor('the typed text', async () => (await search.inputValue()).endsWith(text));
      for (let i = 0; i < 3; i++) await page.evaluate(() => new Promise((r) => { const c = new MessageChannel(); c.port1.onmessage = r; c.port2.postMessage(0); }));
    };
    await typed('slo');
    await page.clock.runFor(200);
    await typed('w');
    await page.clock.runFor(349);
    assert.equal((await vendorCalls('/skills/remote/catalog')).length, 1);
    await page.clock.runFor(1);
    await waitFor('the slow request', async () => (await vendorCalls('/skills/remote/catalog')).length === 2);
    await search.fill('weekly');
    await page.clock.runFor(350);
    await page.locator('[data-ref="acme/Weekly-Report"]').waitFor();
    const queries = (await vendorCalls('/skills/remote/catalog')).map((r) => r.query);
    assert.deepEqual(queries.slice(1), ['?q=slow&sort=score&page=0&size=30', '?q=weekly&sort=score&page=0&size=30']);
    // The slow reply lands after the newer one and is dropped. The stand-in vendor (another
    // process, on real time) holds it 1.5 s, and a dropped reply leaves no sign to wait for: this
    // waits out the hold and a little more (the page clock stands still meanwhile).
    await new Promise((r) => setTimeout(r, 1700));
    assert.equal(await page.locator('[data-ref="acme/slow-reply"]').count(), 0);
    const row = page.locator('[data-ref="acme/Weekly-Report"]');
    assert.equal(await row.locator('.skills-name').textContent(), `Weekly ${XSS}`);
    assert.equal(await row.locator('.skills-desc').textContent(), '<script>window.__pwned=1</script>');
    assert.deepEqual(await row.locator('.skills-meta span').allTextContents(), ['⬇ 1.2w', '★ 4.7', '@acme']);
    assert.equal(await page.locator('[data-ref="acme/other"] .skills-desc').textContent(), 'No description');
    assert.deepEqual(await page.locator('[data-ref="acme/other"] .skills-meta span').allTextContents(), ['⬇ 1.2w', '★ 3', '@acme']);
    assert.equal(await page.locator('.skills-footer').textContent(), '77 skills total, showing top 2 (by search)');

    await row.getByRole('button', { name: 'Install' }).click();
    await row.locator('.skills-installed', { hasText: 'Installed' }).waitFor();
    await waitToast(page, `Skill "Weekly ${XSS}" installed`);
    assert.equal(installs.length, 1);
    assert.equal(installs[0].slug, 'weekly-report');
    assert.equal(installs[0].workDir, wd);
    assert.equal(installs[0].expectedSha256, undefined);
    assert.ok(Buffer.from(installs[0].zipBytes).equals(market));
    assert.deepEqual(treeOf(path.join(skillsDir(wd), 'weekly-report')), ['SKILL.md', 'template.md']);
    const dl = await vendorCalls('/skills/remote/download');
    assert.deepEqual(dl.map((r) => r.query), ['?ns=acme&slug=Weekly-Report']);
  });
});

test('discover: a failed catalogue, an empty one, a link import and its refusal, and ZIP imports that write only the package tree', async () => {
  await scenario({
    routes: {
      'GET /desk/api/skills/remote/catalog': [{ status: 503, body: { error: 'down' } }, { body: { items: [], total: 0 } }],
      'GET /raw/email/SKILL.md': { body: `---\nname: email-drafter\ndescription: Use when drafting emails ${XSS}\n---\n\n# Email\n` },
      'GET /raw/plain.md': { body: '# no front matter\n' },
    },
  });
  const wd = workFolder();
  let picked = path.join(zips, 'hostile.zip');
  await withSkills(wd, { answers: { 'plugin:dialog|open': () => picked } }, async ({ page, calls }) => {
    await tab(page, 'discover');
    await page.getByText('Skill market is temporarily unavailable — please try again later').waitFor();
    await page.getByLabel('Sort').selectOption('downloads');
    await page.getByText('No matching skills').waitFor();

    const url = page.getByLabel('Skill URL');
    await page.getByRole('button', { name: 'Import', exact: true }).click();
    await waitToast(page, 'Enter a skill URL');
    await url.fill(`${vendor.origin}/raw/plain.md`);
    await page.getByRole('button', { name: 'Import', exact: true }).click();
    await waitToast(page, 'Content is not a valid SKILL.md (missing frontmatter/name)');
    await url.fill(`${vendor.origin}/raw/email/SKILL.md`);
    await page.getByRole('button', { name: 'Import', exact: true }).click();
    await waitToast(page, 'Skill imported successfully');
    assert.equal(await url.inputValue(), '');
    assert.match(readFileSync(path.join(skillsDir(wd), 'email-drafter', 'SKILL.md'), 'utf8'), /created_by: import/);

    await page.getByRole('button', { name: 'Import from zip file' }).click();
    await waitToast(page, 'Skill "nested-pkg" imported successfully');
    const open = calls.find((c) => c.name === 'plugin:dialog|open');
    assert.deepEqual(open.args.options.filters, [{ name: 'Skill package', extensions: ['zip'] }]);
    assert.deepEqual(treeOf(path.join(skillsDir(wd), 'nested-pkg')), ['SKILL.md', 'dir/file', 'ref/guide.md']);
    // Nothing beside the skill folders, nothing beside the work folder.
    assert.deepEqual(treeOf(wd).filter((p) => !p.startsWith('.opencode/skills/')), []);
    assert.deepEqual(readdirSync(path.dirname(wd)), ['work']);
    assert.ok(!calls.some((c) => c.name.startsWith('plugin:fs|write') && !c.args.path.startsWith(path.join(skillsDir(wd), 'nested-pkg') + '/')));

    picked = path.join(zips, 'nomd.zip');
    await page.getByRole('button', { name: 'Import from zip file' }).click();
    await waitToast(page, 'SKILL.md not found in zip (a skill package must contain SKILL.md)');
    picked = path.join(zips, 'plain.zip');
    await page.getByRole('button', { name: 'Import from zip file' }).click();
    await waitToast(page, 'Skill "plain" imported successfully');
    assert.deepEqual(treeOf(path.join(skillsDir(wd), 'plain')), ['SKILL.md', 'blob.bin', 'notes/a.txt']);
    assert.ok(readFileSync(path.join(skillsDir(wd), 'plain', 'blob.bin')).equals(Buffer.from(Array.from({ length: 1024 }, (_, i) => i % 256))));

    await tab(page, 'mine');
    const email = page.locator('[data-skill="email-drafter"]');
    await email.locator('.skills-badge', { hasText: 'Imported' }).waitFor();
    assert.equal(await email.locator('.skills-desc').textContent(), `Use when drafting emails ${XSS}`);
  });
});

const GENERATED = { name: 'Weekly Report', description: 'Use on Fridays to compile the weekly report.', prompt: '## When to Use\nFridays.\n\n## Standard Workflow\n1. Collect.\n\n## Iron Rules\n- Facts only.' };

test('create: the generator on a scripted stream, its 120 s time-out, the distill form, and a skill by hand', async () => {
  await scenario({
    replies: {
      '*': [
        { text: '```json\n' + JSON.stringify(GENERATED) + '\n```' },
        { events: [{ hang: true }] },
        { text: JSON.stringify({ name: 'Shop sheet writer', description: 'Writes the shop sheet', role: 'I write sheets.', workflow: [{ step: 1, action: 'Read the prices', tool: 'read' }, { step: 2, action: 'Write the sheet', tool: 'write' }], rules: [], pitfalls: [], rationalizations: [] }) },
      ],
    },
  });
  const wd = workFolder();
  const rows = [
    { role: 'user', content: 'Write the price sheet', tool_calls: null, tool_call_id: null },
    { role: 'assistant', content: '', tool_calls: JSON.stringify([{ id: 'c1', type: 'function', function: { name: 'read', arguments: JSON.stringify({ path: `${wd}/prices.csv` }) } }]), tool_call_id: null },
    { role: 'tool', content: 'sku,price', tool_calls: null, tool_call_id: 'c1' },
    { role: 'assistant', content: '', tool_calls: JSON.stringify([{ id: 'c2', type: 'function', function: { name: 'write', arguments: JSON.stringify({ file_path: `${wd}/out/sheet.xlsx`, content: 'x' }) } }]), tool_call_id: null },
    { role: 'tool', content: 'Wrote 1 byte', tool_calls: null, tool_call_id: 'c2' },
  ];
  const asked = [];
  await withSkills(wd, { clock: true, answers: { read_session_messages: (a) => (asked.push(a.sessionId), rows) } }, async ({ page }) => {
    // Only the test moves the page clock from here: the 120 s time-out counts from a request the
    // test starts, and a running clock would spend seconds of it between two steps.
    await pauseClockAhead(page, 1000);
    await tab(page, 'create');
    const field = page.getByLabel('Describe the skill');
    await page.getByRole('button', { name: 'Generate' }).click();
    await page.getByText('Describe the skill you want').waitFor();
    await field.fill('Every Friday compile my weekly report');
    await field.press('Enter');
    await waitToast(page, 'Skill "weekly-report" generated');
    await page.locator('[data-panel="mine"] [data-skill="weekly-report"]').waitFor();
    const [gen] = (await vendor.requests()).filter((r) => r.path === '/desk/api/ai/chat/stream');
    assert.equal(gen.body.depth, 'deep');
    assert.match(gen.body.message_history[0].content, /^You are a skill design expert[\s\S]*User request: Every Friday compile my weekly report$/);

    await tab(page, 'create');
    await field.fill('another one');
    await field.press('Enter');
    await page.getByRole('button', { name: 'Generating' }).waitFor();
    await waitFor('the held request', async () => (await vendor.requests()).filter((r) => r.path === '/desk/api/ai/chat/stream').length === 2);
    await page.clock.runFor(119_000);
    assert.equal(await page.getByText('Generation request failed').count(), 0);
    await page.clock.runFor(1_000);
    await page.getByText('Generation request failed: Response timed out, please retry').waitFor();

    // Two saved conversations; the form lists them newest first by their back-end ids.
    const msg = [{ id: 'm1', role: 'user', content: 'Write the price sheet' }];
    await putRecords(page, 'sessions', [
      { id: 'local-a', title: 'Price sheet <b>A</b>', messages: msg, agentId: 'general', createdAt: 1, updatedAt: 2, titleSource: 'first_input', ocSessionId: 'oc-a', timeline: [] },
      { id: 'local-b', title: '', messages: msg, agentId: 'general', createdAt: 1, updatedAt: 1, titleSource: 'first_input', ocSessionId: null, timeline: [] },
    ]);
    const form = page.locator('[data-form="distill"]');
    await form.getByRole('button', { name: 'Expand' }).click();
    const select = form.getByLabel('Conversation');
    await select.waitFor();
    assert.deepEqual(await select.locator('option').allTextContents(), ['Choose a conversation…', 'Price sheet <b>A</b>', 'local-b']);
    await form.getByRole('button', { name: 'Start distilling' }).click();
    await form.locator('.skills-error', { hasText: 'Choose a conversation' }).waitFor();
    await select.selectOption('oc-a');
    await form.getByRole('button', { name: 'Start distilling' }).click();
    await waitToast(page, 'Distilled skill "shop-sheet-writer" from the conversation');
    assert.deepEqual(asked, ['oc-a']);
    const body = readFileSync(path.join(skillsDir(wd), 'shop-sheet-writer', 'SKILL.md'), 'utf8');
    assert.match(body, /1\. \*\*Read the prices\*\*: Read the prices \(using read\)/);

    await tab(page, 'create');
    const create = page.getByRole('button', { name: 'Create skill' });
    assert.equal(await create.isDisabled(), true);
    await page.getByLabel('Skill name').fill('1bad');
    await page.getByText('Skill name may only contain letters').first().waitFor();
    await page.getByLabel('Skill name').fill('Email Drafter');
    await page.getByText('Skill name may only contain letters').first().waitFor();
    await page.getByLabel('Skill name').fill('email-drafter');
    await page.getByLabel('Description', { exact: true }).fill('Use when drafting emails');
    await page.getByLabel('Skill content').fill('# Email\n\n## When to use\nReplies.');
    await create.click();
    await waitToast(page, 'Skill "email-drafter" created');
    await page.locator('[data-panel="mine"] [data-skill="email-drafter"] .skills-badge', { hasText: 'Custom' }).waitFor();
  });
});

test('my skills: figures, health (draft 59 vs 60 days, active 30, pinned never), archive, delete draft, pin, edit, and hostile text', async () => {
  await scenario({});
  const wd = workFolder();
  const now = Date.now();
  putSkill(wd, 'old-draft', '---\nname: old-draft\ndescription: d\nstate: draft\n---\n\nbody\n', 60, now);
  putSkill(wd, 'young-draft', '---\nname: young-draft\ndescription: d\nstate: draft\n---\n\nbody\n', 59, now);
  putSkill(wd, 'pinned-draft', '---\nname: pinned-draft\ndescription: d\nstate: draft\npinned: true\n---\n\nbody\n', 400, now);
  putSkill(wd, 'stale', '---\nname: stale\ndescription: d\nusage_count: 5\n---\n\nbody\n', 30, now);
  putSkill(wd, 'evil', `---\nname: ${XSS}\ndescription: <script>window.__pwned=1</script>\nusage_count: 2\n---\n\n<img src=y onerror="window.__pwned=1">\n`, 0, now);
  await withSkills(wd, {}, async ({ page, dialogs }) => {
    const panel = page.locator('[data-panel="mine"]');
    await panel.locator('[data-skill="evil"]').waitFor();
    assert.deepEqual(await panel.locator('.skills-figures b').allTextContents(), ['5', '0', '7']);
    const health = page.locator('.skills-health');
    assert.equal(await health.locator('h3').textContent(), 'Skill health: 2 skills could use attention');
    assert.deepEqual(await health.locator('li').allTextContents(), ['old-draftDraft for 60d, never promotedDelete draft', 'staleNo updates for 30dArchive']);
    assert.equal(await panel.locator('[data-skill="stale"] .skills-badge.warn').textContent(), '30d unused');
    // Pinned first, then by uses.
    assert.deepEqual(await panel.locator('.skills-row').evaluateAll((els) => els.map((e) => e.dataset.skill)), ['pinned-draft', 'stale', 'evil', 'old-draft', 'young-draft']);

    await health.locator('[data-health="stale"]').getByRole('button', { name: 'Archive' }).click();
    await waitToast(page, '"stale" archived (kept on record, no longer auto-injected)');
    assert.match(readFileSync(path.join(skillsDir(wd), 'stale', 'SKILL.md'), 'utf8'), /\nstate: deprecated\n/);
    await health.locator('[data-health="old-draft"]').getByRole('button', { name: 'Delete draft' }).click();
    await waitToast(page, 'Draft skill "old-draft" deleted');
    assert.deepEqual(dialogs, ['"old-draft" has been a draft for 60 days. Delete it? This cannot be undone.']);
    assert.ok(!existsSync(path.join(skillsDir(wd), 'old-draft')));
    await health.waitFor({ state: 'detached' });

    const evil = panel.locator('[data-skill="evil"]');
    assert.equal(await evil.locator('.skills-name').textContent(), XSS);
    await evil.locator('.skills-row-title').click();
    assert.equal(await evil.locator('.skills-body').textContent(), '<img src=y onerror="window.__pwned=1">');
    await evil.getByRole('button', { name: 'Pin' }).click();
    await evil.getByRole('button', { name: 'Unpin' }).waitFor();
    assert.match(readFileSync(path.join(skillsDir(wd), 'evil', 'SKILL.md'), 'utf8'), /\npinned: true\n/);

    await panel.locator('[data-skill="young-draft"]').getByRole('button', { name: 'Edit' }).click();
    await page.getByText('Edit "young-draft"').waitFor();
    await page.locator('.skills-editor input').fill('new description');
    await page.locator('.skills-editor textarea').fill('new body');
    await page.getByRole('button', { name: 'Save' }).click();
    await waitToast(page, 'Saved');
    assert.equal(readFileSync(path.join(skillsDir(wd), 'young-draft', 'SKILL.md'), 'utf8'), '---\nname: young-draft\ndescription: new description\nstate: draft\n---\n\nnew body\n');
  });
});
