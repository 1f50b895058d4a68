// End-to-end: the conversation view in the real window over the real back end and the stand-in
// vendor — an answer typed for, drawn with highlighted code and a diagram after the turn, its link
// opened through xdg-open, "Copy" on the X clipboard, the export saved in the download folder
// (never over a file there), a "!" command run, Verify answered by the back end, and a rating
// that comes back after a reload; in "ask" mode a write shows its change above the composer and
// Accept lets it run.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { AppSession, reloadPage, startVendor, waitFor } from './harness.mjs';

const ANSWER = [
  'Here is the sum:',
  '',
  '```ts',
  'const total: number = 1 + 2;',
  '```',
  '',
  '```mermaid',
  'flowchart TD',
  '  A[Start] --> B[Done]',
  '```',
  '',
  'Read the [docs](https://example.com/docs) for more.',
].join('\n');

const REPORT = { verdict: 'passed', summary: 'The arithmetic holds.', points: [{ level: 'info', text: '1 + 2 is 3' }] };

const SCENARIO = {
  // Local turns by the turn model; the cloud route ('*': the page's title requests, which may
  // come at any time after a turn) gets titles only, so none of them takes a turn's reply.
  replies: {
    'deepseek-v4-flash': [
      { text: ANSWER },
      { tool_calls: [{ id: 'w1', name: 'write', arguments: JSON.stringify({ path: 'note.md', content: 'hello\nworld\n' }) }] },
      { text: 'Written.' },
    ],
    'deepseek-v4-pro': [{ text: JSON.stringify(REPORT) }],
    '*': Array.from({ length: 8 }, () => ({ text: 'Sum and note' })),
  },
  routes: { 'GET /desk/api/auth/me': { body: { id: 'u-e2e', email: 'e2e@example.com', name: 'E2E', plan: 'free', token_balance: 100 } } },
};

const isoDay = (d) => `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;

const js = (driver, script, ...args) => driver.executeScript(script, ...args);
// Clicks once the element can take it (the conversation may still be scrolling to its end).
const click = (driver, locator) => waitFor(`a click on ${locator}`, async () => (await (await driver.findElement(locator)).click(), true), 10000);
const text = (driver, selector) => js(driver, 'const e = document.querySelector(arguments[0]); return e ? e.textContent : null', selector);

test('an answer in the real window: drawn after the turn, link, copy, export, "!" command, verify, rating across a reload', async (t) => {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'orv-chat-view-e2e-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const vendor = await startVendor(dir, SCENARIO);
  t.after(() => vendor.child.kill('SIGTERM'));
  let downloads;
  let opened;
  const today = `orvanta-chat_${isoDay(new Date())}`;
  const app = await AppSession.start({
    testHooks: true,
    beforeStart: (s) => {
      s.env.QV_VENDOR_ORIGIN = vendor.origin;
      // A recording opener first on PATH: outside links go through xdg-open.
      const bin = path.join(s.dir, 'bin');
      mkdirSync(bin, { recursive: true });
      opened = path.join(s.dir, 'opened.txt');
      writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\necho "$1" >> '${opened}'\n`, { mode: 0o755 });
      s.env.PATH = `${bin}:${process.env.PATH}`;
      // The download folder as the desktop names it; an export of today is already there.
      downloads = path.join(s.env.HOME, 'Downloads');
      mkdirSync(downloads, { recursive: true });
      mkdirSync(s.env.XDG_CONFIG_HOME, { recursive: true });
      writeFileSync(path.join(s.env.XDG_CONFIG_HOME, 'user-dirs.dirs'), 'XDG_DOWNLOAD_DIR="$HOME/Downloads"\n');
      writeFileSync(path.join(downloads, `${today}.md`), 'an older export');
    },
  });
  t.after(() => app.close());
  const { driver } = app;

  // Signed in (the token in local storage, read at start).
  await waitFor('the interface', () => js(driver, 'return !!(window.__store && document.querySelector(".composer textarea"))'), 20000);
  await reloadPage(driver, 'window.__store && document.querySelector(".composer textarea")', { before: 'localStorage.setItem("qv-token", "tok-e2e");' });
  await js(driver, 'window.__store.getState().patch({ permissionMode: "auto", useLocalEngine: true })');

  // 1. A turn through the real back end: code highlighted and the diagram drawn once it is over.
  const box = await driver.findElement(By.css('.composer textarea'));
  await box.sendKeys('What is 1 + 2?', Key.ENTER);
  await waitFor('the answer', async () => (await text(driver, '.answer-card'))?.includes('Read the docs for more.'), 30000);
  await waitFor('the turn to end', () => js(driver, 'const s = window.__store.getState(); return !s.tasks.find((t) => t.id === s.activeTaskId).streaming'), 30000);
  // The first code block loads the highlighter and builds its grammar's expressions in the worker
  // while the diagram is drawn on the page: about 2 s alone, 6-13 s with the test's two cores
  // shared with six busy processes, and past 30 s in a loaded CI run.
  await waitFor('highlighted code', () => js(driver, 'return !!document.querySelector(".answer-card .code-block pre.highlighted span[style]")'), 90000);
  await waitFor('the diagram', () => js(driver, 'return !!document.querySelector(".answer-card .diagram-card img.diagram-image")'), 20000);
  assert.equal(await js(driver, 'return document.querySelectorAll(".answer-card .code-block").length'), 1, 'the mermaid block is no code block');

  // 2. The link opens in the system browser (the recording xdg-open), the view stays.
  await click(driver, By.css('.answer-card a[href="https://example.com/docs"]'));
  await waitFor('xdg-open', () => existsSync(opened) && readFileSync(opened, 'utf8').includes('https://example.com/docs'), 10000);
  assert.ok((await driver.getCurrentUrl()).startsWith('orvanta://app/'));

  // 3. Copy puts the answer on the X clipboard.
  await js(driver, 'document.querySelector(".answer-card .answer-actions").style.visibility = "visible"');
  const copyLocator = By.xpath('//div[contains(@class,"answer-actions")]/button[text()="Copy"]');
  const copyButton = await driver.findElement(copyLocator);
  // "Copied" shows for 1.5 s only, less than one probe may take on a loaded machine: the page
  // notes that it showed.
  await js(driver, `const b = arguments[0]; window.__copiedShown = false;
    new MutationObserver(() => { if (b.textContent === 'Copied') window.__copiedShown = true; }).observe(b, { childList: true, characterData: true, subtree: true });`, copyButton);
  await click(driver, copyLocator);
  await waitFor('"Copied"', () => js(driver, 'return window.__copiedShown'), 5000);
  const clip = spawnSync('xclip', ['-o', '-selection', 'clipboard'], { env: app.env, encoding: 'utf8', timeout: 5000 });
  assert.equal(clip.stdout, ANSWER);

  // 4. Export conversation lands in the download folder beside today's older export.
  await click(driver, By.css('.chat-header button[title="More"]'));
  await click(driver, By.xpath('//button[text()="Export conversation"]'));
  const exported = path.join(downloads, `${today} (2).md`);
  await waitFor('the export', () => existsSync(exported) && readFileSync(exported, 'utf8').includes('## 👤 Me'), 10000);
  assert.equal(readFileSync(path.join(downloads, `${today}.md`), 'utf8'), 'an older export');
  assert.ok(readFileSync(exported, 'utf8').includes(ANSWER));

  // 5. A "!" line runs in the work folder: exit 0 and its output.
  await box.sendKeys('!echo hi', Key.ENTER);
  await waitFor('the command result', async () => (await text(driver, '.bang-card'))?.includes('exit 0'), 15000).catch(async (e) => {
    throw new Error(`${e.message}; box ${JSON.stringify(await js(driver, 'return document.querySelector(".composer textarea").value'))}; page ${(await text(driver, 'body')).slice(-600)}`);
  });
  assert.ok((await text(driver, '.bang-card')).includes('hi'));

  // 6. Verify: the back end's report (the verification model of the stand-in vendor).
  await click(driver, By.xpath('//button[text()="Verify answer"]'));
  await waitFor('the report', async () => (await text(driver, '.verify-report'))?.includes('The arithmetic holds.'), 20000);
  assert.ok((await text(driver, '.verify-title')).startsWith('Independent verification passed'));

  // 7. Helpful, then a reload: the rating comes back from the back end.
  await click(driver, By.xpath('//div[contains(@class,"answer-actions")]/button[text()="Helpful"]'));
  await waitFor('the rating stored', async () => {
    const id = await js(driver, 'const s = window.__store.getState(); return s.tasks.find((t) => t.id === s.activeTaskId).messages.at(-1).id');
    const row = await app.invoke('agent_get_feedback', { messageId: id });
    return row.ok && row.value && row.value.rating === 'up';
  }, 10000);
  await js(driver, 'window.__oldPage = true; location.reload()');
  // A start opens a fresh task; the answered one is still there to switch back to (once the new
  // page has its store and its saved tasks).
  const backToAnswer = `
    if (window.__oldPage || !window.__store) return false;
    const s = window.__store.getState();
    const t = s.tasks.find((x) => x.messages.length === 2);
    if (t && s.activeTaskId !== t.id) s.switchTask(t.id);
    const card = document.querySelector('.answer-card');
    return !!card && card.textContent.includes('Read the docs for more.');`;
  // The new page starts its worker and parses the answer afresh: as slow under load as the first
  // highlighting above.
  await waitFor('the answer after the reload', () => js(driver, backToAnswer), 90000).catch(async (e) => {
    const held = await js(driver, `const s = window.__store?.getState(); return JSON.stringify(s && { active: s.activeTaskId,
      tasks: s.tasks.map((t) => [t.id, t.messages.length]), card: document.querySelector('.answer-card')?.textContent.slice(0, 80) ?? null })`).catch(() => null);
    throw new Error(`${e.message}; the page held ${held}`);
  });
  await waitFor('Helpful restored', () => js(driver, 'const b = [...document.querySelectorAll(".answer-actions button")].find((x) => x.textContent === "Helpful"); return !!b && b.classList.contains("on")'), 10000);
  // 8. In "ask" mode the back end's write question shows the change above the composer; Accept
  // answers "once", the file is written and the context panel lists the change.
  await js(driver, 'window.__store.getState().patch({ permissionMode: "ask", rightPanelOpen: true })');
  const input = await driver.findElement(By.css('.composer textarea'));
  await input.sendKeys('Write a note', Key.ENTER);
  await waitFor('the pending change', async () => (await text(driver, '.pending-changes .diff-card'))?.includes('note.md'), 30000).catch(async (e) => {
    // What the page holds and which scripted reply each model request took.
    const state = await js(driver, `const s = window.__store.getState(); const t = s.tasks.find((x) => x.id === s.activeTaskId);
      return JSON.stringify({ pending: s.pendingPermission, mode: s.permissionMode, streaming: t.streaming, messages: t.messages.map((m) => [m.role, String(m.content).slice(0, 80)]) })`);
    const requests = await vendor.requests();
    const models = requests.filter((r) => /chat\/(completions|stream)$/.test(r.path)).map((r) => `${r.seq} ${r.path} ${r.key}#${r.index}`);
    throw new Error(`${e.message}; ${state}; model requests: ${models.join(', ')}`);
  });
  assert.ok((await text(driver, '.pending-changes .diff-card')).includes('+2'));
  await click(driver, By.xpath('//div[contains(@class,"pending-changes")]//button[text()="Accept changes"]'));
  const workDir = await js(driver, 'return window.__store.getState().workDir');
  await waitFor('the written note', () => existsSync(path.join(workDir, 'note.md')) && readFileSync(path.join(workDir, 'note.md'), 'utf8') === 'hello\nworld\n', 30000);
  await click(driver, By.css('.ctx-tabs button[data-tab="changes"]'));
  await waitFor('the change in the panel', async () => (await text(driver, '.ctx-body'))?.includes('note.md'), 10000);
});
