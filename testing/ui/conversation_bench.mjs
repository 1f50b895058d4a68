// Opening a long conversation (not a test): a stored conversation of 1,000 messages (short
// questions and answers of about 2 KB with headings, lists, a table and code; 0.5 MB of Markdown)
// shown in the chat, beside the same texts drawn once with react-markdown in Chromium — one run,
// rounds interleaved.
//
//   node testing/ui/conversation_bench.mjs [--rounds 3] [--json out.json]
//
// Reports per row the time from the call that shows the conversation (or the render call) to the
// first frame after the last message is drawn, and the growth of the page's process (resident
// memory, from /proc) and, in Chromium, of the JavaScript heap after a collection.
//
// With ORV_UI_DIST, ORV_UI_POLICY and ORV_BRIDGE_SCRIPT set (as for the browser tests) a row runs
// the whole interface in Chromium over the rig's bridge; with ORV_APP set (and a display, e.g.
// under xvfb-run) a row runs the real window (WebKitGTK; its web process's resident memory).
import { writeFileSync } from 'node:fs';
import { chromium } from 'playwright-core';
import { conversationTexts } from '../../app/ui/bench/stream/answer.mjs';
import { programProcesses, rssMiB } from '../host/e2e/harness.mjs';
import { serveStreamPage } from './stream_page.mjs';

const arg = (name, fallback) => {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? process.argv[i + 1] : fallback;
};
const rounds = Number(arg('rounds', 3));
const texts = conversationTexts();
const MODES = ['react-markdown once'];
const CHAT = Boolean(process.env.ORV_UI_DIST && process.env.ORV_UI_POLICY && process.env.ORV_BRIDGE_SCRIPT);
if (CHAT) MODES.push('whole chat');
if (process.env.ORV_APP) MODES.push('real window');

const streamPage = await serveStreamPage();
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium', headless: true,
  args: ['--no-sandbox', '--enable-precise-memory-info', '--js-flags=--expose-gc'],
});
const cdp = await browser.newBrowserCDPSession();
const renderers = async () => new Set((await cdp.send('SystemInfo.getProcessInfo')).processInfo.filter((p) => p.type === 'renderer').map((p) => p.id));
const residentBytes = (pid) => rssMiB(pid) * 1048576;
// A new page at `url`; `rss()` sums the resident memory of the browser's renderer processes (one
// page is open at a time, so its growth is the page's).
async function newPage(context, url) {
  const page = await context.newPage();
  await page.goto(url);
  const rss = async () => [...(await renderers())].reduce((sum, pid) => sum + residentBytes(pid), 0);
  return { page, rss };
}
const settle = () => new Promise((r) => setTimeout(r, 1500));
const heap = (page) => page.evaluate(() => {
  window.gc?.();
  return performance.memory?.usedJSHeapSize ?? null;
});

async function runPeer() {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  try {
    const { page, rss } = await newPage(context, `${streamPage.origin}/index.html?mode=conversation`);
    await page.waitForFunction(() => window.__drawConversation);
    await settle();
    const before = { rss: await rss(), heap: await heap(page) };
    const paintMs = await page.evaluate(() => window.__drawConversation());
    await settle();
    return { paintMs, rssGrowth: (await rss()) - before.rss, heapGrowth: (await heap(page)) - before.heap };
  } finally {
    await context.close();
  }
}

// The task the conversation opens into, as openSession makes it.
function conversationTask() {
  const now = Date.now();
  return {
    id: 'task_long', sessionId: 's-long', agentId: 'general', streaming: false, lastResult: 'done', createdAt: now, updatedAt: now,
    ocSessionId: null, goal: '', longTaskId: null, deliverables: [], timeline: [],
    messages: texts.map((content, i) => ({ id: `m${i}`, role: i % 2 ? 'assistant' : 'user', content, timestamp: now - (texts.length - i) * 1000 })),
  };
}

// In the page: show the task, then the first frame after its last message is drawn.
const OPEN = `
  const [task, last] = arguments.length ? arguments : [window.__benchTask, window.__benchLast];
  return new Promise((resolve) => {
    const start = performance.now();
    window.__store.getState().patch({ tasks: [task], activeTaskId: task.id });
    const check = () => {
      const shown = [...document.querySelectorAll('.message')].pop();
      if (shown && shown.textContent.includes(last)) {
        const ch = new MessageChannel();
        ch.port1.onmessage = () => resolve(performance.now() - start);
        ch.port2.postMessage(0);
        return;
      }
      requestAnimationFrame(check);
    };
    requestAnimationFrame(check);
  });`;
const LAST = texts[texts.length - 1].trim().split('\n').pop().replace(/^> /, '').slice(-30);

let chatServer = null;
async function runChat() {
  const { installBridge, startServer } = await import('./rig.mjs');
  chatServer ??= await startServer();
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  await installBridge(context, chatServer.origin, { agent_get_feedback: null });
  await context.addInitScript(`window.__QV_E2E__ = true; localStorage.setItem('qv-token', 'tok-1');`);
  try {
    const { page, rss } = await newPage(context, `${chatServer.origin}/index.html`);
    await page.waitForFunction(() => !!window.__store?.getState().workDir);
    await settle();
    const before = { rss: await rss(), heap: await heap(page) };
    const paintMs = await page.evaluate(`(function () { ${OPEN} }).apply(null, ${JSON.stringify([conversationTask(), LAST])})`);
    await settle();
    return { paintMs, rssGrowth: (await rss()) - before.rss, heapGrowth: (await heap(page)) - before.heap };
  } finally {
    await context.close();
  }
}

async function runWindow() {
  const { AppSession, freePort, waitFor } = await import('../host/e2e/harness.mjs');
  const inspector = String(await freePort());
  const app = await AppSession.start({ beforeStart: (x) => { x.env.QV_E2E_CDP_PORT = inspector; } });
  const js = (script, ...args) => app.driver.executeScript(script, ...args);
  try {
    await waitFor('the interface', () => js('return !!(window.__store && document.querySelector(".composer textarea"))'), 30000);
    await app.invoke('plugin:window|show', { label: 'main' });
    await app.invoke('plugin:window|set_focus', { label: 'main' });
    const { web: webPid } = programProcesses(app);
    await js('window.__benchTask = arguments[0]; window.__benchLast = arguments[1];', conversationTask(), LAST);
    await settle();
    const before = residentBytes(webPid);
    const paintMs = await app.driver.executeAsyncScript(`const done = arguments[arguments.length - 1]; (function () { ${OPEN} })().then(done);`);
    await settle();
    return { paintMs, rssGrowth: residentBytes(webPid) - before, heapGrowth: null };
  } finally {
    await app.close();
  }
}

const results = Object.fromEntries(MODES.map((m) => [m, []]));
for (let r = 0; r < rounds; r++) {
  for (let i = 0; i < MODES.length; i++) {
    const mode = MODES[(i + r) % MODES.length];
    results[mode].push(mode === 'whole chat' ? await runChat() : mode === 'real window' ? await runWindow() : await runPeer());
    process.stderr.write(`round ${r + 1} ${mode}: done\n`);
  }
}
await browser.close();
await chatServer?.close();
streamPage.close();

const med = (list) => {
  const s = list.filter((x) => x !== null).sort((a, b) => a - b);
  return s.length ? s[Math.floor(s.length / 2)] : null;
};
const mb = (b) => (b === null ? '—' : +(b / 1048576).toFixed(1));
const summary = MODES.map((mode) => ({
  row: mode,
  runs: results[mode].length,
  'to first frame ms': +med(results[mode].map((x) => x.paintMs)).toFixed(0),
  'process growth MB': mb(med(results[mode].map((x) => x.rssGrowth))),
  'JS heap growth MB': mb(med(results[mode].map((x) => x.heapGrowth))),
}));
console.log(`${texts.length} messages, ${texts.join('').length} characters; medians of ${rounds} rounds`);
console.table(summary);
const jsonOut = arg('json', null);
if (jsonOut) writeFileSync(jsonOut, JSON.stringify({ summary, rounds }, null, 2));
