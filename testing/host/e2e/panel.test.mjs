// End to end in the real window over the real back end, in a network namespace of its own (the
// browser bridge's port 9300 is fixed): files in the work folder open in the preview window
// through the host's preview_read_file and one outside gets the host's refusal; the automation
// browser (Debian's chromium) launched by the program sends its frames, console lines and
// navigations to the browser panel, whose address bar drives it; "Fill only" fills a local
// editor page, checked inside that page with browser_eval.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { test } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { AppSession, freePort, waitFor } from './harness.mjs';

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

test('previews, the browser panel and publishing in the real window', { timeout: 200_000 }, async (t) => {
  const pages = await startPages();
  t.after(() => pages.close());
  const origin = `http://127.0.0.1:${pages.address().port}`;
  // The inspector port also hands the page its test hooks (the store as window.__store).
  const inspector = String(await freePort());
  const app = await AppSession.start({ beforeStart: (s) => (s.env.QV_E2E_CDP_PORT = inspector) });
  t.after(async () => {
    await app.invoke('browser_close', {}).catch(() => {});
    await app.close();
  });
  const { driver } = app;
  await waitFor('the interface', () => js(driver, 'return !!(window.__store && window.__store.getState().workDir)'), 30000);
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

  // 2. The browser as the "webhand" capability starts it: the panel opens, the program launches
  // Chromium, and its frames and console lines reach the panel.
  await js(driver, "window.__store.getState().patch({ browserControlEnabled: true, browserPanelOpen: true, browserStatus: 'launching', view: 'workspace' })");
  await waitFor('the panel', () => js(driver, "return document.querySelector('.bp-pill')?.dataset.status === 'launching'"));
  const launched = await app.invoke('browser_launch', {});
  assert.ok(launched.ok, JSON.stringify(launched));
  await js(driver, "window.__store.getState().patch({ browserStatus: 'live' })");
  await waitFor('the live pill', () => js(driver, "return document.querySelector('.bp-pill')?.textContent === '● Connected'"));
  await waitFor('a frame in the panel', () => js(driver, "return document.querySelector('.bp-view img[alt=\"Browser view\"]')?.src.startsWith('data:image/')"), 30000);

  // The address bar drives the browser; its console line shows in the panel.
  const input = await driver.findElement(By.css('.bp-address input'));
  await input.clear();
  await input.sendKeys(`${origin}/hello.html`, Key.ENTER);
  await waitFor('the page in the browser', async () => (await app.invoke('browser_eval', { js: 'location.href' })).value === `${origin}/hello.html`, 20000);
  await waitFor('the console line', () => js(driver, "return [...document.querySelectorAll('.bp-log')].some((e) => e.textContent.includes('hello from the page 42'))"), 20000);
  // A navigation the page makes itself: the address bar follows "browser-navigated".
  assert.ok((await app.invoke('browser_eval', { js: "location.href = '/second.html'" })).ok);
  await waitFor('the address bar following', () => js(driver, "return document.querySelector('.bp-address input').value === arguments[0]", `${origin}/second.html`), 20000);

  // 3. Publishing from the social-media employee: "Fill only" fills the editor page (with texts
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
});
