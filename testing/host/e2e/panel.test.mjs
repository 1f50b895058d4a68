// End to end in the real window over the real back end and the stand-in vendor, in a network
// namespace of its own (the browser bridge's port 9300 is fixed): files in the work folder open in
// the preview window through the host's preview_read_file and one outside gets the host's refusal;
// a model's browser call finds no browser, the back end asks the interface for it
// ("capability_enabled" for webhand) and the interface launches Debian's chromium, whose frames,
// console lines and navigations reach the browser panel and whose address bar drives it; undo and
// delete for good reach the back end's session store; "Fill only" fills a local editor page
// (checked inside it with browser_eval); a deep-research turn leaves its Word report in the work
// folder.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { AppSession, freePort, startVendor, reloadPage, waitFor } from './harness.mjs';

const REFUSED = '仅允许预览工作目录或应用数据目录内的文件';

const PAGES = {
  '/hello.html': `<!doctype html><html><head><meta charset="utf-8"><title>hello</title></head>
<body style="background:#2a6"><h1>Hello</h1><script>console.log('hello from the page', 42)</script></body></html>`,
  '/second.html': '<!doctype html><html><head><meta charset="utf-8"><title>second</title></head><body><h1>Second</h1></body></html>',
  '/editor.html': `<!doctype html><html><head><meta charset="utf-8"><title>editor</title></head>
<body><input id="title"><div contenteditable="true" style="min-height:40px"></div></body></html>`,
};

function startPages() {
  const server = http.createServer((req, res) => {
    const body = PAGES[new URL(req.url, 'http://x').pathname];
    res.writeHead(body ? 200 : 404, { 'content-type': 'text/html; charset=utf-8' });
    res.end(body ?? '');
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// A two-page PDF (img2pdf over two small pictures) and a Word file (python3-docx).
function makeDocuments(dir) {
  mkdirSync(dir, { recursive: true });
  const ppm = (name, rgb) => {
    const w = 200;
    const h = 260;
    const body = Buffer.alloc(w * h * 3);
    for (let i = 0; i < body.length; i += 3) body.set(rgb, i);
    writeFileSync(path.join(dir, name), Buffer.concat([Buffer.from(`P6\n${w} ${h}\n255\n`), body]));
  };
  ppm('p1.ppm', [200, 40, 40]);
  ppm('p2.ppm', [40, 40, 200]);
  execFileSync('img2pdf', ['--output', path.join(dir, 'report.pdf'), path.join(dir, 'p1.ppm'), path.join(dir, 'p2.ppm')]);
  execFileSync('/usr/bin/python3', ['-c', `import docx, sys
d = docx.Document()
d.add_heading('Quarterly plan', 1)
d.add_paragraph('Sell more tea in spring.')
d.save(sys.argv[1])`, path.join(dir, 'plan.docx')]);
}

const js = (driver, script, ...args) => driver.executeScript(script, ...args);
const click = (driver, locator) => waitFor(`a click on ${locator}`, async () => (await (await driver.findElement(locator)).click(), true), 10000);

// Shows an answer naming `file` in the active task and opens its preview.
async function preview(driver, file) {
  await js(driver, `const now = Date.now();
    window.__store.getState().patch({
      tasks: [{ id: 't-files', sessionId: null, agentId: 'general', streaming: false, lastResult: 'done', createdAt: now, updatedAt: now, ocSessionId: null, goal: '', longTaskId: null,
        deliverables: [], timeline: [],
        messages: [{ id: 'u', role: 'user', content: 'make it', timestamp: now }, { id: 'a', role: 'assistant', content: 'Saved ' + arguments[0], timestamp: now }] }],
      activeTaskId: 't-files', view: 'workspace',
    });`, file);
  await click(driver, By.xpath('//div[contains(@class,"answer-card")]//div[contains(@class,"file-card")]//button[text()="Preview"]'));
  await waitFor('the preview window', () => js(driver, 'return !!document.querySelector(\'[role="dialog"][aria-label="File preview"]\')'));
}

async function closePreview(driver) {
  await js(driver, "document.activeElement.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))");
  await waitFor('the preview to close', () => js(driver, 'return !document.querySelector(\'[aria-label="File preview"]\')'));
}

// The vendor's chat requests of the local turns (all on the "deep" model: the test keeps its texts
// free of the words that route a turn elsewhere).
const MODEL = 'deepseek-v4-flash';
const chatRequests = async (vendor) =>
  (await (await fetch(`${vendor.origin}/__requests`)).json()).filter((r) => r.method === 'POST' && r.path === '/desk/api/llm/v1/chat/completions');

const activeTask = (driver) =>
  js(driver, `const s = window.__store.getState();
    const t = s.tasks.find((x) => x.id === s.activeTaskId);
    return JSON.parse(JSON.stringify({ ...t, cancel: undefined }));`);
const answerOf = (task) => task.messages.filter((m) => m.role === 'assistant').at(-1);

async function typeAndSend(driver, text) {
  const box = await driver.findElement(By.css('.composer textarea'));
  await box.sendKeys(text);
  await waitFor('the typed text', () => js(driver, 'return window.__store.getState().input === arguments[0]', text));
  await driver.findElement(By.css('.composer button[title="Send (Enter)"]')).click();
}

const idle = (driver, what, ms = 30000) =>
  waitFor(what, async () => {
    const t = await activeTask(driver);
    return !t.streaming && t.lastResult !== null && t;
  }, ms);

// The back end's own records of a session, read from its database file (read-only).
function storedSession(dataDir, sessionId) {
  const find = (dir) => {
    for (const e of readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, e.name);
      if (e.isFile() && e.name === 'agent.db') return p;
      if (e.isDirectory()) {
        const found = find(p);
        if (found) return found;
      }
    }
    return null;
  };
  const db = find(dataDir);
  assert.ok(db, `agent.db under ${dataDir}`);
  const out = execFileSync('/usr/bin/python3', ['-c', `import sqlite3, sys, json
c = sqlite3.connect('file:' + sys.argv[1] + '?mode=ro', uri=True)
rows = c.execute('SELECT count(*) FROM session WHERE id = ?', (sys.argv[2],)).fetchone()[0]
roles = [r[0] for r in c.execute('SELECT role FROM message WHERE session_id = ? ORDER BY seq', (sys.argv[2],))]
print(json.dumps({'sessions': rows, 'roles': roles}))`, db, sessionId]);
  return JSON.parse(out);
}

test('previews, the browser panel, conversations and research in the real window', { timeout: 220_000 }, async (t) => {
  const pages = await startPages();
  t.after(() => pages.close());
  const origin = `http://127.0.0.1:${pages.address().port}`;
  const dir = mkdtempSync(path.join(os.tmpdir(), 'orv-panel-e2e-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  // One list for every local turn of the test, in order (model-made titles go to the cloud route,
  // which has no replies here and so leaves the titles alone).
  const vendor = await startVendor(dir, {
    replies: {
      [MODEL]: [
        // A browser call before any browser runs, then the answer after its result.
        { tool_calls: [{ id: 'nav1', name: 'webhand_browser_navigate', arguments: JSON.stringify({ url: `${origin}/second.html` }) }] },
        { text: 'The second page is open.' },
        { text: 'Glad to help.' },
        // Deep research: the plan, one round, the synthesis.
        { text: '```json\n{"subQuestions": ["Prices of the rival tea shops"]}\n```' },
        { text: 'Rival shops charge 15 yuan a cup.' },
        { text: '# Tea rivals\n\n## Prices\n\nRival shops charge **15 yuan** a cup.\n\n1. Lower our price\n2. Keep the quality\n\n| Shop | Price |\n| --- | --- |\n| North | 15 |\n' },
      ],
    },
  });
  t.after(() => vendor.child.kill('SIGTERM'));
  // The inspector port also hands the page its test hooks (the store as window.__store).
  const inspector = String(await freePort());
  const app = await AppSession.start({
    beforeStart: (s) => {
      s.env.QV_E2E_CDP_PORT = inspector;
      s.env.QV_VENDOR_ORIGIN = vendor.origin;
    },
  });
  t.after(async () => {
    await app.invoke('browser_close', {}).catch(() => {});
    await app.close();
  });
  const { driver } = app;
  // Signed in (a send asks for the account otherwise): the page reads its token at load.
  await waitFor('the interface', () => js(driver, 'return !!(window.__store && window.__store.getState().workDir)'), 30000);
  await reloadPage(driver, 'window.__store && document.readyState === "complete" && window.__store.getState().workDir', { before: "localStorage.setItem('qv-token', 'tok-e2e');" });
  const workDir = await js(driver, 'return window.__store.getState().workDir');
  makeDocuments(workDir);
  const outside = path.join(app.dir, 'outside');
  makeDocuments(outside);

  // 1. Files of the work folder open through the host; one outside gets its refusal.
  await preview(driver, path.join(workDir, 'report.pdf'));
  await waitFor('the first PDF page', () => js(driver, "return document.querySelector('canvas.pv-page')?.dataset.page === '1'"), 30000);
  await waitFor('the page count', () => js(driver, "return document.querySelector('.pv-pager span')?.textContent === '1 / 2'"), 10000);
  await closePreview(driver);
  await preview(driver, path.join(workDir, 'plan.docx'));
  await waitFor('the Word text', () => js(driver, "return document.querySelector('[aria-label=\"File preview\"]').textContent.includes('Sell more tea in spring.')"), 30000);
  await closePreview(driver);
  await preview(driver, path.join(outside, 'report.pdf'));
  await waitFor('the refusal', () => js(driver, "return document.querySelector('.pv-failure')?.textContent ?? ''"), 30000);
  assert.ok((await js(driver, "return document.querySelector('.pv-failure').textContent")).includes(`Preview failed to load (${REFUSED})`));
  await closePreview(driver);

  // 2. The model calls a browser tool while no browser runs: the webhand tool server (started by
  // the page's capability sync) finds no bridge, the back end sends "capability_enabled" for
  // webhand, the interface opens the panel and launches Chromium, and the waiting call goes
  // through on it. Nothing here launches the browser.
  await waitFor('the webhand tool server', async () => (await app.invoke('agent_list_mcp', {})).value?.includes('webhand'), 20000);
  assert.equal((await app.invoke('browser_eval', { js: '1' })).ok, false, 'no browser yet');
  await js(driver, `window.__toastsSeen = [];
    new MutationObserver(() => {
      for (const e of document.querySelectorAll('.toast')) if (!window.__toastsSeen.includes(e.textContent)) window.__toastsSeen.push(e.textContent);
    }).observe(document.body, { childList: true, subtree: true, characterData: true });
    const s = window.__store.getState();
    s.newTask();
    window.__store.setState({ depth: 'deep', view: 'workspace' });`);
  await typeAndSend(driver, 'Open the second test page');
  await waitFor('the panel launching', () => js(driver, "return window.__store.getState().browserPanelOpen && !!document.querySelector('.bp-pill')"), 30000);
  let task = await idle(driver, 'the browser turn', 60000);
  assert.equal(task.lastResult, 'done', JSON.stringify(answerOf(task)));
  assert.equal(answerOf(task).content, 'The second page is open.');
  assert.ok((await js(driver, 'return window.__toastsSeen')).some((x) => x.includes('capability enabled')), 'the interface took the event');
  await waitFor('the live pill', () => js(driver, "return document.querySelector('.bp-pill')?.textContent === '● Connected'"), 30000);
  // The tool's result reached the model: the navigation went through, not the launch time-out.
  const afterTool = (await chatRequests(vendor))[1];
  const toolMessage = afterTool.body.messages.find((m) => m.role === 'tool');
  assert.ok(toolMessage && !String(toolMessage.content).includes('浏览器启动超时'), JSON.stringify(toolMessage));
  assert.equal((await app.invoke('browser_eval', { js: 'location.href' })).value, `${origin}/second.html`);
  await waitFor('a frame in the panel', () => js(driver, "return document.querySelector('.bp-view img[alt=\"Browser view\"]')?.src.startsWith('data:image/')"), 30000);

  // The address bar drives the browser; its console line shows in the panel.
  const input = await driver.findElement(By.css('.bp-address input'));
  // Everything selected and typed over while the field keeps the focus: clearing blurs the field,
  // and an address event landing in between would be typed after.
  await input.click();
  await driver.actions().keyDown(Key.CONTROL).sendKeys('a').keyUp(Key.CONTROL).sendKeys(`${origin}/hello.html`, Key.ENTER).perform();
  await waitFor('the page in the browser', async () => (await app.invoke('browser_eval', { js: 'location.href' })).value === `${origin}/hello.html`, 20000);
  await waitFor('the console line', () => js(driver, "return [...document.querySelectorAll('.bp-log')].some((e) => e.textContent.includes('hello from the page 42'))"), 20000);
  // A navigation the page makes itself: the address bar follows "browser-navigated".
  assert.ok((await app.invoke('browser_eval', { js: "location.href = '/second.html'" })).ok);
  await waitFor('the address bar following', () => js(driver, "return document.querySelector('.bp-address input').value === arguments[0]", `${origin}/second.html`), 20000);

  // 3. Undo and delete for good reach the back end: a second turn, undone, leaves the back end's
  // session with the first turn only; deleting the conversation removes the session there.
  await typeAndSend(driver, 'Thanks, that is all');
  task = await idle(driver, 'the second turn');
  assert.equal(answerOf(task).content, 'Glad to help.');
  const backendId = task.ocSessionId || task.sessionId;
  const userTurns = async () => {
    const m = await app.invoke('read_session_messages', { sessionId: backendId });
    assert.ok(m.ok, JSON.stringify(m));
    return m.value.filter((x) => x.role === 'user').map((x) => x.content);
  };
  assert.deepEqual(await userTurns(), ['Open the second test page', 'Thanks, that is all']);
  assert.deepEqual(await js(driver, 'return window.__store.getState().undoLastTurn()'), { ok: true });
  assert.deepEqual(await userTurns(), ['Open the second test page']);
  task = await activeTask(driver);
  assert.deepEqual(task.messages.map((m) => m.content), ['Open the second test page', 'The second page is open.']);
  const kept = storedSession(app.dir, backendId);
  assert.equal(kept.sessions, 1);
  assert.deepEqual(kept.roles.filter((r) => r === 'user').length, 1, JSON.stringify(kept));
  await js(driver, 'return window.__store.getState().hardDeleteSession(arguments[0])', task.sessionId);
  assert.deepEqual(storedSession(app.dir, backendId), { sessions: 0, roles: [] });
  assert.deepEqual(await userTurns(), []);
  const hits = await app.invoke('agent_search_messages', { query: 'second test page', limit: 20 });
  assert.ok(hits.ok, JSON.stringify(hits));
  assert.ok(!JSON.stringify(hits.value).includes(backendId), JSON.stringify(hits.value));
  assert.equal((await activeTask(driver)).messages.length, 0, 'the task showing it is emptied');

  // 4. Publishing from the social-media employee: "Fill only" fills the editor page (with texts
  // the guard lets through without asking: its question is a native dialog out of WebDriver's reach).
  await js(driver, `localStorage.setItem('qv_browser_sites', JSON.stringify({ publishUrls: { xiaohongshu: arguments[0] } }));
    const now = Date.now();
    window.__store.getState().patch({
      tasks: [{ id: 't-pub', sessionId: null, agentId: 'social-media', streaming: false, lastResult: 'done', createdAt: now, updatedAt: now, ocSessionId: null, goal: '', longTaskId: null, deliverables: [], timeline: [],
        messages: [{ id: 'u', role: 'user', content: 'Spring tea notes', timestamp: now }, { id: 'a', role: 'assistant', content: 'Fresh leaves arrived today', timestamp: now }] }],
      activeTaskId: 't-pub', activeAgentId: 'social-media', view: 'workspace',
    });`, `${origin}/editor.html`);
  await click(driver, By.xpath('//*[contains(@class,"chat-header")]//button[contains(text(),"Publish")]'));
  await waitFor('the publishing dialog', () => js(driver, "return !!document.querySelector('.publish-dialog')"));
  await click(driver, By.xpath('//*[contains(@class,"publish-dialog")]//button[contains(text(),"Fill only")]'));
  await waitFor('the filled notice', () => js(driver, "return document.querySelector('.publish-done')?.textContent.includes('Content filled in')"), 30000).catch(async (e) => {
    const dialog = await js(driver, "return document.querySelector('.publish-dialog')?.textContent");
    const logs = await js(driver, "return [...document.querySelectorAll('.bp-log')].map((e) => e.textContent).join(' | ')");
    throw new Error(`${e.message} (dialog: ${dialog}; panel console: ${logs})`);
  });
  const filled = await app.invoke('browser_eval', { js: "[document.querySelector('#title').value, document.querySelector('[contenteditable=\"true\"]').textContent]" });
  assert.ok(filled.ok, JSON.stringify(filled));
  assert.deepEqual(filled.value, ['Spring tea notes', 'Fresh leaves arrived today']);
  await click(driver, By.xpath('//*[contains(@class,"publish-dialog")]//button[text()="Close"]'));
  await waitFor('the dialog to close', () => js(driver, "return !document.querySelector('.publish-dialog')"));

  // 5. Deep research: planning, a round and the synthesis through the back end, then the Word
  // report written into the work folder, named in the answer and readable by python-docx.
  await js(driver, "window.__store.getState().newTask(); window.__store.setState({ view: 'workspace' });");
  await typeAndSend(driver, '帮我做一份奶茶店的竞品分析');
  task = await idle(driver, 'the research', 90000);
  const report = answerOf(task).content;
  assert.ok(report.includes('✅ Deep research complete (1 sub-questions'), report);
  const exported = report.match(/📄 Research report exported: (.+\.docx)/);
  assert.ok(exported, report);
  const file = exported[1].trim();
  assert.ok(existsSync(file), file);
  assert.ok(realpathSync(file).startsWith(realpathSync(workDir) + path.sep), `${file} lies beneath ${workDir}`);
  const text = execFileSync('/usr/bin/python3', ['-c', `import docx, sys
d = docx.Document(sys.argv[1])
print('\\n'.join(p.text for p in d.paragraphs))
print(len(d.tables))`, file], { encoding: 'utf8' });
  for (const piece of ['Tea rivals', 'Prices', 'Rival shops charge 15 yuan a cup.', 'Lower our price']) assert.ok(text.includes(piece), `${piece} in ${text}`);
  assert.ok(Number(text.trim().split('\n').at(-1)) >= 1, 'the table is there');
});
