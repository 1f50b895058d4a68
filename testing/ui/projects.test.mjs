// Projects and the work directory's project notes in Chromium: the file-system plugin answered from
// a real temporary folder, the Projects view driven by clicks and keys.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, symlinkSync, lstatSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { dbRecords, openInterface, putRecords, sharedRig } from './chat_rig.mjs';

const rig = sharedRig();
let root;
before(() => {
  root = mkdtempSync(path.join(tmpdir(), 'orv-projects-'));
});
after(() => {
  if (root) rmSync(root, { recursive: true, force: true });
});

// The shell's fs plugin over a real folder: listing and reading, failures as the plugin's texts.
function fsAnswers(reads) {
  return {
    'plugin:fs|read_dir': ({ path: dir }) =>
      readdirSync(dir).map((name) => {
        const st = lstatSync(path.join(dir, name));
        return { name, isDirectory: st.isDirectory(), isFile: st.isFile(), isSymlink: st.isSymbolicLink() };
      }),
    'plugin:fs|read_text_file': ({ path: file }) => {
      reads?.push({ file, at: Date.now() });
      try {
        return readFileSync(file, 'utf8');
      } catch (e) {
        throw `failed to read ${file}: ${e.code}`;
      }
    },
  };
}

async function openPage(workDir, { answers = {}, clock } = {}) {
  const logs = [];
  const opened = await openInterface(rig, {
    answers: { get_default_workdir: workDir, ...fsAnswers(), ...answers },
    init: 'window.__QV_E2E__ = true;',
    fixedTime: clock ?? null,
    onPage: (page) => page.on('console', (m) => logs.push(m.text())),
  });
  return { ...opened, logs };
}

const folder = (name, files) => {
  const dir = path.join(root, name);
  mkdirSync(dir, { recursive: true });
  for (const [f, text] of Object.entries(files)) writeFileSync(path.join(dir, f), text);
  return dir;
};
const projectContext = (page) => page.evaluate(() => window.__store.getState().projectContext);

test('project notes: README beside a 5-character AGENTS.md, the cut, none, an unreadable file, a work-directory change', async () => {
  const readme = `# Tea shop\n${'We sell loose-leaf tea online. '.repeat(66)}`;
  const a = folder('a', { 'AGENTS.md': '12345', 'README.md': readme });
  const { context, page, failures, logs } = await openPage(a);
  try {
    await page.waitForFunction(() => window.__store.getState().projectContext !== null);
    assert.equal(await projectContext(page), readme.trim());
    assert.ok(logs.includes(`[projectContext] Loaded README.md (${readme.trim().length} chars)`));

    const long = folder('long', { 'CLAUDE.md': 'c'.repeat(3200) });
    const none = folder('none', { 'AGENTS.md': 'tiny', 'notes.txt': 'not a notes file name at all' });
    const broken = folder('broken', { 'README.md': 'a readable readme that would qualify' });
    symlinkSync(path.join(broken, 'missing-target.md'), path.join(broken, 'AGENTS.md'));

    const changeTo = async (dir) => {
      await page.evaluate((d) => window.__store.getState().setWorkDir(d), dir);
      await page.waitForFunction((d) => window.__store.getState().workDir === d, dir);
    };
    await changeTo(long);
    await page.waitForFunction(() => (window.__store.getState().projectContext ?? '').startsWith('ccc'));
    assert.equal(await projectContext(page), `${'c'.repeat(3000)}\n...(project description truncated; see the original file for the full content)`);

    await changeTo(none);
    await page.waitForFunction(() => window.__store.getState().projectContext === null);

    await changeTo(a);
    await page.waitForFunction(() => window.__store.getState().projectContext !== null);
    await changeTo(broken);
    await page.waitForFunction(() => window.__store.getState().projectContext === null);
    assert.ok(logs.some((l) => l.startsWith('[projectContext] Read failed (non-blocking):')), logs.join('\n'));
    assert.deepEqual(failures, []);
  } finally {
    await context.close();
  }
});

test('the reload waits 100 ms after the change', async () => {
  const reads = [];
  const a = folder('timing-a', { 'README.md': 'first project description' });
  const b = folder('timing-b', { 'README.md': 'second project description' });
  const { context, page } = await openPage(a, { answers: fsAnswers(reads) });
  try {
    await page.waitForFunction(() => window.__store.getState().projectContext === 'first project description');
    const at = await page.evaluate((d) => (window.__store.getState().setWorkDir(d), Date.now()), b);
    await page.waitForFunction(() => window.__store.getState().projectContext === 'second project description');
    const read = reads.find((r) => r.file === path.join(b, 'README.md'));
    assert.ok(read.at - at >= 95, `read ${read.at - at} ms after the change`);
  } finally {
    await context.close();
  }
});

const NOW = new Date('2026-12-14T12:00:00Z').getTime();
const MIN = 60_000;

// Sessions written into the interface's own database, picked up by the next start.
const seedSessions = (page, sessions) => putRecords(page, 'sessions', sessions);
const session = (id, title, updatedAt, projectId = null, extra = {}) => ({
  id, title, messages: [{ id: `${id}-m`, role: 'user', content: title || 'hello', timestamp: updatedAt }], agentId: 'general',
  createdAt: updatedAt, updatedAt, titleSource: 'first_input', ocSessionId: null, timeline: [], projectId, ...extra,
});
const storeState = (page) => page.evaluate(() => {
  const s = window.__store.getState();
  return { projects: s.projects, activeProjectId: s.activeProjectId, view: s.view };
});
const storedSessions = async (page) =>
  Object.fromEntries((await dbRecords(page, 'sessions')).map((s) => [s.id, { projectId: s.projectId ?? null, updatedAt: s.updatedAt }]));
const texts = (page, selector) => page.$$eval(selector, (els) => els.map((e) => e.textContent.trim()));

test('Projects view: create with an icon, rename, pin experts, move to Inbox, delete, ages', async () => {
  const work = folder('view', {});
  const { context, page, failures } = await openPage(work, { clock: NOW });
  try {
    await seedSessions(page, [
      session('s-now', 'Just now chat', NOW - 30_000),
      session('s-min', 'Minutes chat', NOW - 5 * MIN),
      session('s-hour', '', NOW - 3 * 60 * MIN),
      session('s-day', 'Days chat', NOW - 2 * 24 * 60 * MIN),
      session('s-old', 'Old chat', new Date('2026-10-03T12:00:00Z').getTime()),
      session('s-arch', 'Archived chat', NOW - MIN, null, { archived: true }),
    ]);
    await page.reload();
    await page.waitForSelector('.rail');
    await page.click('button.rail-item:has-text("Projects")');
    await page.waitForSelector('.proj-layout');
    assert.equal(await page.textContent('.view-titles h1'), 'Projects');
    assert.equal(await page.textContent('.view-titles p'), 'Organize chats, memory and deliverables by project');

    // The Inbox: non-archived chats without a project, newest first, with their ages.
    assert.equal(await page.textContent('.proj-inbox .proj-count'), '5');
    assert.deepEqual(await texts(page, '.proj-chat-title'), ['Just now chat', 'Minutes chat', 'Untitled', 'Days chat', 'Old chat']);
    assert.deepEqual(await texts(page, '.proj-chat-age'), ['now', '5m', '3h', '2d', '10-03']);
    assert.equal(await page.textContent('.proj-chat-count'), '5 chats');
    assert.equal(await page.locator('.proj-move-out').count(), 0);

    // Create with an icon; Enter creates and the new project becomes active.
    await page.click('button.proj-new');
    await page.fill('.proj-new-form input', 'Spring launch');
    await page.click('.proj-icon-choices button[title="rocket"]');
    await page.press('.proj-new-form input', 'Enter');
    let s = await storeState(page);
    assert.equal(s.projects.length, 1);
    assert.deepEqual([s.projects[0].name, s.projects[0].emoji], ['Spring launch', 'rocket']);
    assert.equal(s.activeProjectId, s.projects[0].id);
    const pid = s.projects[0].id;
    assert.equal(await page.textContent('.proj-title'), 'Spring launch');
    assert.equal(await page.textContent('.proj-empty p'), 'No chats in this project yet');
    // A blank name cannot be created; Escape cancels the form.
    await page.click('button.proj-new');
    assert.equal(await page.isDisabled('.proj-new-form button[title="Create"]'), true);
    await page.press('.proj-new-form input', 'Escape');
    assert.equal(await page.locator('.proj-new-form').count(), 0);

    // Inline rename: Enter saves, Escape cancels.
    const rename = async (name, key) => {
      await page.click(`.proj-row[data-project="${pid}"] .proj-menu-btn`);
      await page.click('.proj-menu button:has-text("Rename")');
      await page.fill('.proj-row.renaming input', name);
      await page.press('.proj-row.renaming input', key);
    };
    await rename('Spring range launch', 'Enter');
    assert.equal((await storeState(page)).projects[0].name, 'Spring range launch');
    await rename('Not this', 'Escape');
    assert.equal((await storeState(page)).projects[0].name, 'Spring range launch');
    await rename('   ', 'Enter');
    assert.equal((await storeState(page)).projects[0].name, 'Spring range launch');

    // Pin experts up to five.
    assert.equal(await page.textContent('.proj-pin-note'), "0/5 — these specialists are preferred when routing this project's chats");
    for (const name of ['Research', 'Writing', 'Design', 'Finance', 'Sales']) {
      await page.click('.proj-pin > button');
      await page.click(`.proj-pin-menu button:has(b:text-is("${name}"))`);
    }
    assert.equal(await page.textContent('.proj-pin-note'), "5/5 — these specialists are preferred when routing this project's chats");
    assert.equal(await page.locator('.proj-pin').count(), 0);
    assert.deepEqual((await storeState(page)).projects[0].pinnedExperts, ['research', 'writing', 'design', 'finance', 'sales']);
    await page.click('button[title="Unpin Writing"]');
    assert.equal(await page.textContent('.proj-pin-note'), "4/5 — these specialists are preferred when routing this project's chats");

    // Move two chats into the project (through the store's action), then one back with the hover button.
    await page.evaluate((id) => Promise.all([window.__store.getState().setSessionProject('s-min', id), window.__store.getState().setSessionProject('s-old', id)]), pid);
    await page.waitForFunction(() => document.querySelectorAll('.proj-chat').length === 2);
    assert.equal(await page.textContent('.proj-chat-count'), '2 chats');
    await page.hover('.proj-chat[data-chat="s-min"]');
    await page.click('.proj-chat[data-chat="s-min"] .proj-move-out');
    await page.waitForFunction(() => document.querySelectorAll('.proj-chat').length === 1);
    let stored = await storedSessions(page);
    assert.deepEqual(stored['s-min'], { projectId: null, updatedAt: NOW - 5 * MIN });
    assert.equal(stored['s-old'].projectId, pid);

    // Delete: the dialog's texts; the chats go back to the Inbox with order and updatedAt kept.
    await page.click(`.proj-row[data-project="${pid}"] .proj-menu-btn`);
    await page.click('.proj-menu button:has-text("Delete")');
    assert.equal(await page.textContent('.modal h2'), 'Delete this project?');
    assert.equal(await page.textContent('.modal p'), 'Chats in this project move back to Inbox. Project files on disk are not touched.');
    assert.deepEqual(await texts(page, '.modal-actions button'), ['Cancel', 'Delete']);
    await page.click('.modal-actions button:has-text("Delete")');
    await page.waitForFunction(() => window.__store.getState().projects.length === 0);
    s = await storeState(page);
    assert.equal(s.activeProjectId, null);
    await page.waitForFunction(() => document.querySelector('.proj-inbox .proj-count')?.textContent === '5');
    assert.deepEqual(await texts(page, '.proj-chat-title'), ['Just now chat', 'Minutes chat', 'Untitled', 'Days chat', 'Old chat']);
    stored = await storedSessions(page);
    assert.deepEqual(stored['s-old'], { projectId: null, updatedAt: new Date('2026-10-03T12:00:00Z').getTime() });

    // A click opens the chat in the workspace.
    await page.click('.proj-chat[data-chat="s-day"] .proj-chat-open');
    await page.waitForFunction(() => window.__store.getState().view === 'workspace');
    const opened = await page.evaluate(() => {
      const st = window.__store.getState();
      return st.tasks.find((t) => t.id === st.activeTaskId)?.sessionId;
    });
    assert.equal(opened, 's-day');
    assert.deepEqual(failures, []);
  } finally {
    await context.close();
  }
});

test('opening a saved chat from the side rail opens it and makes its project active', async () => {
  const work = folder('rail', {});
  const { context, page, failures } = await openPage(work, { clock: NOW });
  try {
    const pid = await page.evaluate(() => window.__store.getState().createProject({ name: 'Rail project' }));
    await seedSessions(page, [session('s-rail', 'Chat in a project', NOW - MIN, pid), session('s-inbox', 'Inbox chat', NOW - 2 * MIN)]);
    await page.reload();
    await page.waitForSelector('button.conv[title="Chat in a project"]');
    await page.click('button.conv[title="Chat in a project"]');
    await page.waitForFunction((id) => window.__store.getState().activeProjectId === id, pid);
    const active = () => page.evaluate(() => {
      const st = window.__store.getState();
      return st.tasks.find((t) => t.id === st.activeTaskId)?.sessionId;
    });
    assert.equal(await active(), 's-rail');
    await page.click('button.conv[title="Inbox chat"]');
    await page.waitForFunction(() => window.__store.getState().activeProjectId === null);
    assert.equal(await active(), 's-inbox');
    assert.deepEqual(failures, []);
  } finally {
    await context.close();
  }
});
