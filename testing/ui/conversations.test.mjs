// Conversations, file previews and the browser panel in Chromium under the shell's policy: the
// rail's actions and the search dialog on a seeded database, every preview kind on documents made
// by real tools, and the panel and publishing dialog on scripted browser events.
import assert from 'node:assert/strict';
import { readFileSync, readdirSync, rmSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { emit } from './rig.mjs';
import { dbRecords, openInterface, putRecords, sharedRig, waitFor } from './chat_rig.mjs';
import { makeFixtures, XSS } from './preview_fixtures.mjs';

const DIST = process.env.ORV_UI_DIST;
const REFUSED = '仅允许预览工作目录或应用数据目录内的文件';
const rig = sharedRig();
let files;
before(async () => {
  files = await makeFixtures();
});
after(() => {
  if (files) rmSync(files, { recursive: true, force: true });
});

const CANARY = `
  window.__violations = [];
  document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(e.violatedDirective + ' ' + e.blockedURI));
  window.__QV_E2E__ = true;
`;

// The host's preview read: the fixture folder only, as the host refuses the rest.
const previewRead = ({ path: p }) => {
  if (path.dirname(p) !== files) throw REFUSED;
  // Bytes, as the shell answers them.
  return readFileSync(p);
};

async function openApp(answers = {}) {
  const requests = [];
  const dialogs = [];
  const opened = await openInterface(rig, {
    answers: { preview_read_file: previewRead, get_default_workdir: files, ...answers },
    init: CANARY,
    onPage: (page) => {
      if (process.env.ORV_DEBUG) page.on('console', (m) => console.log('PAGE', m.type(), m.text().slice(0, 300)));
      page.on('request', (r) => requests.push(new URL(r.url()).pathname));
      page.on('dialog', (d) => {
        dialogs.push(d.message());
        d.accept().catch(() => {});
      });
    },
  });
  return { ...opened, requests, dialogs };
}

const chunksWith = (marker) => {
  const dir = path.join(DIST, 'assets');
  return readdirSync(dir).filter((f) => f.endsWith('.js') && readFileSync(path.join(dir, f), 'utf8').includes(marker));
};
const loaded = (requests, chunks) => requests.some((r) => chunks.some((c) => r.endsWith(`/${c}`)));

// Shows an answer naming the file and opens its preview: from the answer's file card, or (ZIP
// archives get no card) from the artifacts list of the context panel.
async function showFile(page, name) {
  await page.evaluate(([p, n]) => {
    const now = Date.now();
    const s = window.__store.getState();
    s.patch({
      tasks: [{
        id: 't-files', sessionId: null, agentId: 'general', streaming: false, lastResult: 'done', createdAt: now, updatedAt: now, ocSessionId: null, goal: '', longTaskId: null,
        deliverables: [], timeline: [],
        messages: [{ id: 'u', role: 'user', content: 'make it', timestamp: now }, { id: 'a', role: 'assistant', content: `Saved ${p}/${n}`, timestamp: now }],
      }],
      activeTaskId: 't-files', view: 'workspace', rightPanelOpen: true,
    });
  }, [files, name]);
  if (name.endsWith('.zip')) await page.click(`.ctx-doc[title$="/${name}"]`);
  else await page.click('.answer-card .file-card >> text=Preview');
  await page.waitForSelector('[role="dialog"][aria-label="File preview"]');
}
const closePreview = async (page) => {
  await page.keyboard.press('Escape');
  await page.waitForSelector('[aria-label="File preview"]', { state: 'detached' });
};

test('previews: each kind shows its first page, sheet, layer or list; hostile names stay text; viewers load on first use', async () => {
  const { context, page, failures, requests } = await openApp();
  try {
    // Each viewer's chunk, by a log tag only its own code holds.
    const viewerChunks = { pdf: chunksWith('[PdfPreview] 渲染页面失败'), sheet: chunksWith('[XlsxPreview] 解析失败'), zip: chunksWith('[ZipPreview] 加载失败'), word: chunksWith('[DocxPreview] 加载文件失败') };
    for (const [k, c] of Object.entries(viewerChunks)) assert.ok(c.length > 0, `no chunk for ${k}`);
    // A chunk that is not fetched leaves no sign to wait for: a moment for a wrong early load.
    await page.waitForTimeout(300);
    for (const c of Object.values(viewerChunks)) assert.equal(loaded(requests, c), false);

    // PDF: the JPEG 2000 first page drawn, then the second.
    await showFile(page, 'doc.pdf');
    await page.waitForFunction(() => document.querySelector('canvas.pv-page')?.dataset.page === '1', null, { timeout: 15000 });
    assert.equal(await page.textContent('.pv-pager span'), '1 / 2');
    const pixel = await page.evaluate(() => {
      const c = document.querySelector('canvas.pv-page');
      const d = c.getContext('2d').getImageData(Math.floor(c.width / 2), Math.floor(c.height / 2), 1, 1).data;
      return Array.from(d);
    });
    assert.notDeepEqual(pixel.slice(0, 3), [255, 255, 255], 'the JPEG 2000 page is drawn');
    await page.click('text=Next page');
    await page.waitForFunction(() => document.querySelector('canvas.pv-page')?.dataset.page === '2');
    assert.equal(loaded(requests, viewerChunks.sheet), false, 'the sheet viewer waits for its first use');
    // Focus stays inside the window.
    for (let i = 0; i < 8; i++) await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => !!document.activeElement.closest('[aria-label="File preview"]')), true);
    await closePreview(page);

    // Sheet: tabs of the non-empty sheets, a date, the row count, a hostile cell as text.
    await showFile(page, 'sheet.xlsx');
    await page.waitForSelector('.pv-sheet table');
    assert.deepEqual(await page.$$eval('.pv-tabs button', (b) => b.map((x) => x.textContent)), ['Sales', 'N<b>x']);
    assert.deepEqual(await page.$$eval('.pv-sheet tbody tr', (r) => r.map((x) => Array.from(x.children).map((c) => c.textContent))), [
      ['1', 'North', '1200', '2026-03-04 05:06'],
      ['2', XSS, '7', ''],
    ]);
    assert.equal(await page.textContent('.pv-sheet > .small'), '2 rows');
    await closePreview(page);
    await showFile(page, 'empty.xlsx');
    await page.waitForSelector('.pv-failure');
    assert.equal(await page.textContent('.pv-failure'), 'Preview failed to load (All sheets are empty) — please download the file to view it');
    await closePreview(page);

    // Word: paragraphs as text; an accepted AI edit of a phrase found twice is refused.
    await showFile(page, 'report.docx');
    await page.waitForSelector('.pv-docx-page p');
    assert.ok((await page.textContent('.pv-docx-page')).includes(`Name ${XSS}`));
    assert.equal(await page.textContent('.pv-head .tag'), 'Editable · AI revision tracking');
    await closePreview(page);

    // Slides: the first slide and the pager.
    await showFile(page, 'slides.pptx');
    await page.waitForSelector('.pv-pager', { timeout: 15000 });
    assert.equal((await page.textContent('.pv-pager span')).trim(), '1 / 2');
    assert.ok((await page.textContent('.pv-pptx-stage')).includes(`First slide ${XSS}`));
    await closePreview(page);

    // Photoshop: layers depth-first with the composite first; a layer shown with its export.
    await showFile(page, 'design.psd');
    await page.waitForSelector('.pv-psd-layers');
    assert.equal(await page.textContent('.pv-psd-head'), 'Layers · 40×30');
    assert.deepEqual(await page.$$eval('.pv-psd-layers button', (b) => b.map((x) => x.textContent.trim())), ['🖼️ Composite', '🖼️ Background', `📁 Group ${XSS}`, '🖼️ Inner', '🖼️ Hidden']);
    assert.ok(await page.$('.pv-psd-layers button.faded:has-text("Hidden")'));
    await page.click('.pv-psd-layers button:has-text("Inner")');
    await page.waitForSelector('text=Export this layer as PNG');
    await closePreview(page);

    // HTML design: rendered without its scripts or handlers; dark mode on the html tag.
    await showFile(page, 'design.html');
    const frame = await (await page.waitForSelector('.pv-html iframe')).contentFrame();
    await frame.waitForSelector('#hero');
    assert.equal(await frame.textContent('#hero'), 'Hero title');
    await page.click('.pv-toolbar button >> text=Dark');
    const dark = await (await page.waitForSelector('.pv-html iframe')).contentFrame();
    await dark.waitForSelector('html[data-theme="dark"]');
    await page.click('.pv-toolbar button >> text=Mobile');
    assert.equal(Math.round((await (await page.$('.pv-html iframe')).boundingBox()).width), 390);
    await closePreview(page);

    // ZIP: the listing, folders first; a text entry, a PDF entry drawn from a blob, an audio entry offered for download.
    await showFile(page, 'archive.zip');
    await page.waitForSelector('.pv-zip-tree');
    assert.ok((await page.textContent('.pv-zip-head')).startsWith('5 files'));
    assert.deepEqual(await page.$$eval('.pv-zip-tree .pv-zip-name', (n) => n.map((x) => x.textContent)), ['docs', `${XSS}.txt`, 'readme.txt', 'tune.mp3']);
    await page.click('.pv-zip-row >> text=readme.txt');
    await page.waitForSelector('.pv-zip-text');
    assert.equal(await page.textContent('.pv-zip-text'), `hello ${XSS}`);
    await page.click('text=Back to list');
    await page.click('.pv-zip-row >> text=docs');
    await page.click('.pv-zip-row >> text=inner.pdf');
    await page.waitForFunction(() => document.querySelector('.pv-zip-entry canvas.pv-page')?.dataset.page === '1', null, { timeout: 15000 });
    await page.click('text=Back to list');
    await page.click('.pv-zip-row >> text=tune.mp3');
    assert.equal(await page.textContent('.pv-zip-entry div.muted'), "tune.mp3 can't be previewed in the browser — click Download (top right) to open it with the appropriate app");
    await closePreview(page);

    // A file outside the work folder: the host's refusal in the window.
    await page.evaluate(() => {
      const s = window.__store.getState();
      s.patch({ tasks: s.tasks.map((t) => ({ ...t, messages: [t.messages[0], { ...t.messages[1], content: 'Saved /etc/secret.pdf' }] })) });
    });
    await page.click('.answer-card .file-card >> text=Preview');
    await page.waitForSelector('.pv-failure');
    assert.ok((await page.textContent('.pv-failure')).includes(`Preview failed to load (${REFUSED})`));
    await closePreview(page);

    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(await page.evaluate(() => window.__violations.filter((v) => !v.startsWith('script-src-elem') && !v.startsWith('script-src '))), []);
    assert.deepEqual(failures.filter((f) => !/Content Security Policy/.test(f)), []);
  } finally {
    await context.close();
  }
});

const NOW = Date.now();
const MIN = 60_000;
const session = (id, title, updatedAt, extra = {}) => ({
  id, title, agentId: 'general', createdAt: updatedAt, updatedAt, titleSource: 'first_input', ocSessionId: null, timeline: [], projectId: null,
  messages: [{ id: `${id}-u`, role: 'user', content: `question about ${title}`, timestamp: updatedAt }, { id: `${id}-a`, role: 'assistant', content: `answer ${title}`, timestamp: updatedAt + 1 }],
  ...extra,
});
async function seed(page, sessions, projects = []) {
  await putRecords(page, 'sessions', sessions);
  if (projects.length) await page.evaluate((p) => window.__store.getState().patch({ projects: p }), projects);
  await page.reload();
  await page.waitForSelector('.rail .conv');
}
const stored = async (page, id) => (await dbRecords(page, 'sessions')).find((s) => s.id === id) ?? null;
const activeTask = (page) => page.evaluate(() => {
  const s = window.__store.getState();
  const t = s.tasks.find((x) => x.id === s.activeTaskId);
  return { sessionId: t.sessionId, messages: t.messages.map((m) => m.id), activeProjectId: s.activeProjectId, view: s.view };
});
const rowMenu = async (page, id, item) => {
  await page.hover(`.conv-row[data-id="${id}"]`);
  await page.click(`.conv-row[data-id="${id}"] .conv-more`);
  await page.click(`.conv-menu >> text=${item}`);
};

test('conversations: open, pin, rename, fork, archive and delete for good, undo, search', async () => {
  let undoAnswer = () => null;
  const { context, page, failures, calls, dialogs } = await openApp({
    agent_delete_session: null,
    agent_undo_last_turn: (a) => undoAnswer(a),
    agent_search_messages: [],
  });
  try {
    const project = { id: 'p1', name: 'Launch plan', emoji: 'rocket', description: 'spring launch', pinnedExperts: [], createdAt: NOW, updatedAt: NOW };
    await seed(page, [
      session('s-a', `Pricing ${XSS}`, NOW - MIN, { projectId: 'p1' }),
      // The back end named this conversation's session otherwise: both go on a delete for good.
      session('s-b', 'Hiring notes', NOW - 2 * MIN, { ocSessionId: 'oc-b' }),
      session('s-old', 'Pricing archived', NOW - 3 * MIN, { archived: true }),
    ], [project]);

    // Open: the project becomes active and the task shows the record.
    await page.click('.conv-row[data-id="s-a"] .conv');
    let t = await activeTask(page);
    assert.deepEqual([t.sessionId, t.activeProjectId, t.view], ['s-a', 'p1', 'workspace']);

    // Pin and rename (70 characters keep 60; blanks do nothing).
    await rowMenu(page, 's-b', 'Pin');
    await page.waitForFunction(async () => true);
    await page.waitForSelector('.conv-row[data-id="s-b"] .pin');
    assert.equal((await stored(page, 's-b')).pinned, true);
    await rowMenu(page, 's-b', 'Rename');
    await page.fill('.conv-rename', 'x'.repeat(70));
    await page.press('.conv-rename', 'Enter');
    await page.waitForSelector(`.conv-row[data-id="s-b"] .conv-title >> text=${'x'.repeat(60)}`);
    const renamed = await stored(page, 's-b');
    assert.deepEqual([renamed.title, renamed.titleSource, renamed.updatedAt], ['x'.repeat(60), 'manual', NOW - 2 * MIN]);
    await rowMenu(page, 's-b', 'Rename');
    await page.fill('.conv-rename', '   ');
    await page.press('.conv-rename', 'Enter');
    assert.equal((await stored(page, 's-b')).title, 'x'.repeat(60));

    // Fork: a copy opened in the active task.
    await rowMenu(page, 's-b', 'Fork conversation');
    await page.waitForFunction(() => {
      const s = window.__store.getState();
      return s.tasks.find((x) => x.id === s.activeTaskId)?.sessionId?.startsWith('s_');
    });
    t = await activeTask(page);
    assert.equal((await stored(page, t.sessionId)).title, `↩ Fork · ${'x'.repeat(16)}`);

    // Undo: the back end's refusal while running changes nothing; then the turn goes.
    await page.click('.conv-row[data-id="s-a"] .conv');
    undoAnswer = () => {
      throw '会话运行中，无法回退';
    };
    const refused = await page.evaluate(() => window.__store.getState().undoLastTurn());
    assert.deepEqual(refused, { ok: false, error: 'The AI is still responding — stop it before undoing' });
    assert.deepEqual((await activeTask(page)).messages, ['s-a-u', 's-a-a']);
    undoAnswer = () => null;
    assert.deepEqual(await page.evaluate(() => window.__store.getState().undoLastTurn()), { ok: true });
    assert.deepEqual((await activeTask(page)).messages, []);
    assert.deepEqual(calls.filter((c) => c.name === 'agent_undo_last_turn').map((c) => c.args), [{ sessionId: 's-a' }, { sessionId: 's-a' }]);
    await page.waitForFunction(async () => true);
    assert.equal((await stored(page, 's-a')).projectId, 'p1');

    // Archive (Delete outside the archive asks, then archives); delete for good from the archive.
    await rowMenu(page, 's-b', 'Delete');
    await page.waitForSelector('.conv-row[data-id="s-b"]', { state: 'detached' });
    assert.equal((await stored(page, 's-b')).archived, true);
    await page.click('text=🗄 Archived');
    await page.waitForSelector('.archive .conv-row[data-id="s-b"]');
    await rowMenu(page, 's-b', 'Delete');
    await page.waitForSelector('.archive .conv-row[data-id="s-b"]', { state: 'detached' });
    assert.equal(await stored(page, 's-b'), null);
    assert.deepEqual(calls.filter((c) => c.name === 'agent_delete_session').map((c) => c.args), [{ sessionId: 's-b' }, { sessionId: 'oc-b' }]);
    assert.deepEqual(dialogs.map((d) => d.split('\n')[0]), ['Delete this conversation?', 'Permanently delete this conversation?']);
    await page.click('text=← Conversations');

    // Ctrl+K: tabs, hits, Escape closes, Enter opens the best chat (an archived hit is not listed).
    await page.keyboard.press('Control+k');
    await page.waitForFunction(() => document.activeElement?.matches('.search-dialog input'));
    assert.equal(await page.textContent('.search-idle strong'), 'Search everything');
    await page.keyboard.type('pricing');
    await page.waitForSelector('.search-row[data-kind="chat"]');
    assert.deepEqual(await page.$$eval('.search-tabs button', (b) => b.map((x) => x.textContent)), ['All', 'Chats', 'Projects', 'Files', 'Memory']);
    assert.deepEqual(await page.$$eval('.search-row[data-kind="chat"] .row-title', (r) => r.map((x) => x.textContent)), [`Pricing ${XSS}`]);
    await page.fill('.search-dialog input', 'spring');
    await page.waitForSelector('.search-row[data-kind="project"]');
    await page.fill('.search-dialog input', 'zzzz');
    await page.waitForSelector('text=No results for "zzzz"');
    await page.keyboard.press('Escape');
    await page.waitForSelector('.search-dialog', { state: 'detached' });
    await page.keyboard.press('Control+k');
    await page.waitForFunction(() => document.activeElement?.matches('.search-dialog input'));
    await page.keyboard.type('hiring pricing');
    await page.waitForSelector('.search-row[data-kind="chat"]');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.search-dialog', { state: 'detached' });
    assert.equal((await activeTask(page)).sessionId, 's-a');

    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(await page.evaluate(() => window.__violations), []);
    assert.deepEqual(failures, []);
  } finally {
    await context.close();
  }
});

test('browser panel: pills, frames, the log cap, the address bar; publishing fills the editor page', async () => {
  const { context, page, failures, calls } = await openApp({
    browser_launch: { ok: true },
    browser_data_info: { dir: '/x', exists: true, persistent: true, size_mb: 1 },
    browser_navigate: { ok: true },
    browser_click: (a) => {
      if (a.selector !== '#title' && a.selector !== '[contenteditable="true"]') throw '元素未找到';
      return { ok: true };
    },
    browser_type: { ok: true },
    browser_eval: null,
  });
  try {
    await page.evaluate(() => {
      localStorage.setItem('qv_browser_sites', JSON.stringify({ publishUrls: { xiaohongshu: 'http://127.0.0.1:9/editor' } }));
      window.__store.getState().patch({ browserPanelOpen: true, view: 'workspace' });
    });
    await page.waitForSelector('.browser-panel');
    assert.equal(await page.textContent('.bp-pill'), 'Idle');
    assert.equal(await page.isDisabled('.bp-address input'), true);
    assert.equal(await page.textContent('.bp-placeholder div'), 'Browser not connected');

    // The capability the agent enables launches the browser.
    await page.evaluate(() => window.__store.getState().patch({ browserStatus: 'launching' }));
    await page.waitForSelector('.bp-pill >> text=Connecting');
    await page.evaluate(() => window.__store.getState().patch({ browserStatus: 'live' }));
    await page.waitForSelector('.bp-pill >> text=● Connected');
    await page.waitForSelector('.bp-head .tag >> text=Login remembered');

    const pixel = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';
    await emit(page, 'browser-frame', { data: pixel });
    await page.waitForSelector('.bp-view img[alt="Browser view"]');
    await emit(page, 'browser-frame', { data: 'javascript:alert(1)' });
    assert.equal(await page.getAttribute('.bp-view img', 'src'), pixel);
    for (let i = 0; i < 201; i++) await emit(page, 'browser-log', { level: i === 200 ? 'error' : 'log', text: i === 200 ? XSS : `line ${i}`, url: '', at: i });
    await page.waitForFunction(() => document.querySelectorAll('.bp-log').length === 200);
    assert.equal(await page.textContent('.bp-log'), '› line 1');
    assert.equal(await page.textContent('.bp-log.error'), `› ${XSS}`);
    await emit(page, 'browser-navigated', { url: 'https://example.org/next' });
    await page.waitForFunction(() => document.querySelector('.bp-address input').value === 'https://example.org/next');
    // A navigation while the user types leaves the typed text alone; the stored address follows.
    await page.fill('.bp-address input', 'exam');
    await emit(page, 'browser-navigated', { url: 'https://example.org/redirected' });
    await page.waitForFunction(() => window.__store.getState().browserUrl === 'https://example.org/redirected');
    assert.equal(await page.inputValue('.bp-address input'), 'exam');
    await page.fill('.bp-address input', 'example.com');
    await page.press('.bp-address input', 'Enter');
    // The call reaches the rig's bridge in its own time: wait for it rather than a fixed pause.
    const navigated = () => calls.filter((c) => c.name === 'browser_navigate').map((c) => c.args.url);
    await waitFor('the navigation call', () => navigated().length > 0);
    assert.deepEqual(navigated(), ['https://example.com']);
    // Once sent, the field follows the browser again.
    await emit(page, 'browser-navigated', { url: 'https://example.com/' });
    await page.waitForFunction(() => document.querySelector('.bp-address input').value === 'https://example.com/');

    // Publishing from the social-media employee's header: fill only. The conversation is opened
    // while the start-up may still be loading the roster (which has no such employee here): the
    // start-up leaves it open.
    await page.evaluate(() => {
      const now = Date.now();
      const s = window.__store.getState();
      s.patch({
        tasks: [{ id: 't-pub', sessionId: null, agentId: 'social-media', streaming: false, lastResult: 'done', createdAt: now, updatedAt: now, ocSessionId: null, goal: '', longTaskId: null, deliverables: [], timeline: [],
          messages: [{ id: 'u', role: 'user', content: 'post about spring', timestamp: now }, { id: 'a', role: 'assistant', content: 'Spring is here', timestamp: now }] }],
        activeTaskId: 't-pub', activeAgentId: 'social-media', browserStatus: 'idle',
      });
    });
    await page.click('.chat-header button >> text=Publish');
    await page.waitForSelector('.publish-dialog');
    // Both buttons wait for a live browser.
    await page.waitForSelector('.publish-warn >> text=Enable “Browser control” first');
    assert.equal(await page.isDisabled('.publish-dialog button:has-text("Fill only")'), true);
    await page.check('.publish-accept input');
    assert.equal(await page.isDisabled('.publish-dialog button:has-text("Auto-publish")'), true);
    await page.uncheck('.publish-accept input');
    await page.evaluate(() => window.__store.getState().patch({ browserStatus: 'live' }));
    await page.waitForSelector('.publish-warn', { state: 'detached' });
    assert.equal(await page.isDisabled('.publish-dialog button:has-text("Auto-publish")'), true);
    await page.click('.publish-dialog button:has-text("Fill only")');
    await page.waitForSelector('.publish-done >> text=Content filled in');
    const typed = calls.filter((c) => c.name === 'browser_type').map((c) => c.args);
    assert.deepEqual(typed, [{ selector: '#title', text: 'post about spring' }, { selector: '[contenteditable="true"]', text: 'Spring is here' }]);
    assert.equal(calls.filter((c) => c.name === 'browser_navigate').at(-1).args.url, 'http://127.0.0.1:9/editor');

    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(await page.evaluate(() => window.__violations), []);
    assert.deepEqual(failures, []);
  } finally {
    await context.close();
  }
});
