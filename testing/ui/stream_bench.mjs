// Streaming benchmark (not a test): the same 5,000 Text events (about 100 KB of Markdown with
// code, lists and tables) 2 ms apart, rendered in Chromium by the chat's streaming Markdown, by
// react-markdown re-rendering the whole text each frame, and by streamdown — one browser, the
// same run, each renderer on a fresh page, rounds interleaved.
//
//   taskset -c 2-7 node testing/ui/stream_bench.mjs [--rounds 3] [--only ours,streamdown] [--json out.json]
//   [--answer big]
//
// Reports per renderer: frame time p50 / p95 / max, long tasks (count, total), the longest stall
// (the longest gap of a message-channel loop on the page: an upper bound of its longest task,
// measured the same way in every row, the real window included), last event to the final DOM (all
// headings and tables drawn and the last words shown), the JavaScript heap at the end, and for ours
// the characters handed to the parser.
//
// `--answer big`: the 1 MB answer (the same sections around one 360 KB code block), 5,000 events;
// beside ours, react-markdown drawing the whole text once after the last event
// ("react-markdown-once"; re-rendering 1 MB every frame would not end).
//
// With ORV_UI_DIST, ORV_UI_POLICY and ORV_BRIDGE_SCRIPT set (as for the browser tests) a further
// row runs the whole interface: a send, then the same events as the back end's AgentEvents over
// the rig's stand-in bridge through the chat driver (batcher, store, conversation view), counting
// the writes of "qv-workspace" too. With ORV_APP set (and a display, e.g. under xvfb-run) one
// more row runs the real window: the real back end streams the stand-in vendor's chunks (the same
// pieces, 2 ms apart) through agent_run into WebKitGTK (no long-task or heap figures there; in
// their place the main threads' time on a CPU and waiting for one, from /proc).
//
// The platform's own cost, in Chromium ("bare page") and in the real window ("bare page, real
// window", the same window after its streamed answer): a plain page grows the final DOM of the
// answer (ours, as it ends a stream) in document order at the same pace, one commit per
// frame, with the chat's styles and no script of ours (bare_growth.mjs); "peer layout" is the
// time of its DOM change, style and layout in each frame.
import { writeFileSync } from 'node:fs';
import { chromium } from 'playwright-core';
import { answerShape, benchAnswer, bigAnswer, pieces } from '../../app/ui/bench/stream/answer.mjs';
import { BARE_GROWTH } from './bare_growth.mjs';
import { schedstat, serveStreamPage } from './stream_page.mjs';

const arg = (name, fallback) => {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? process.argv[i + 1] : fallback;
};
const rounds = Number(arg('rounds', 3));
const BIG = arg('answer', 'standard') === 'big';
const MODES = BIG ? ['ours', 'react-markdown-once', 'bare page'] : ['ours', 'react-markdown', 'streamdown', 'bare page'];

const streamPage = await serveStreamPage();
const origin = streamPage.origin;

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium', headless: true,
  args: ['--no-sandbox', '--enable-precise-memory-info', '--js-flags=--expose-gc'],
});

const pct = (list, p) => {
  const s = [...list].sort((a, b) => a - b);
  return s.length ? s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))] : 0;
};

// The final DOM the plain-page peers grow: ours at the end of a stream (code in slices of lines,
// not highlighted out of view; the same as react-markdown's drawing of the whole text but for
// those).
let finalHtml = null;
async function answerHtml() {
  if (finalHtml) return finalHtml;
  const page = await browser.newPage({ viewport: { width: 900, height: 900 } });
  try {
    await page.goto(`${origin}/index.html?mode=ours${BIG ? '&answer=big' : ''}`);
    await page.waitForFunction(() => window.__benchResult, null, { timeout: 180_000, polling: 200 });
    finalHtml = await page.evaluate(() => document.querySelector('#root .markdown').innerHTML);
    return finalHtml;
  } finally {
    await page.close();
  }
}

async function runBare() {
  const html = await answerHtml();
  const page = await browser.newPage({ viewport: { width: 900, height: 900 } });
  try {
    await page.goto(`${origin}/index.html?mode=bare`);
    await page.evaluate((h) => (window.__answerHtml = h), html);
    await page.evaluate(STALLS);
    const r = await page.evaluate(`(${BARE_GROWTH})(window.__answerHtml, ${JSON.stringify({ ...BARE_OPTIONS, width: 860 })})`);
    return { ...r, mode: 'bare page', events: events.length, bytes: new TextEncoder().encode(answer).length, longTasks: null, heapBytes: null, parserChars: null, finalTextOk: true };
  } finally {
    await page.close();
  }
}

async function runOnce(mode) {
  const page = await browser.newPage({ viewport: { width: 900, height: 900 } });
  try {
    await page.goto(`${origin}/index.html?mode=${mode}${BIG ? '&answer=big' : ''}`);
    await page.waitForFunction(() => window.__benchResult, null, { timeout: 180_000, polling: 200 });
    return await page.evaluate(() => window.__benchResult);
  } finally {
    await page.close();
  }
}

// The whole interface: the driver's own path from the bridge's channel to the conversation view.
const CHAT = Boolean(process.env.ORV_UI_DIST && process.env.ORV_UI_POLICY && process.env.ORV_BRIDGE_SCRIPT);
let chatServer = null;
let scriptedBackend = null;
if (CHAT) {
  ({ scriptedBackend } = await import('./chat_rig.mjs'));
  const { startServer } = await import('./rig.mjs');
  chatServer = await startServer();
  MODES.push('whole chat');
}
const answer = BIG ? bigAnswer() : benchAnswer();
const events = pieces(answer);
const shape = answerShape(answer);
const BARE_OPTIONS = { events: events.length, interval: 2, className: 'markdown' };

// Page script: a message-channel loop that keeps the gaps over 50 ms in window.__stalls (the page
// ran something else that long), and window.__drawn(el): el shows the whole answer.
const STALLS = `
  window.__stalls = [];
  window.__pinging = true;
  { const ping = new MessageChannel(); let last = performance.now();
    ping.port1.onmessage = () => { const now = performance.now(); if (now - last > 50) window.__stalls.push(now - last); last = now;
      if (window.__pinging) setTimeout(() => ping.port2.postMessage(0), 0); };
    ping.port2.postMessage(0); }
  window.__drawn = (el, shape, tail) => !!el && el.querySelectorAll('h2').length === shape.h2 && el.querySelectorAll('table').length === shape.tables && el.textContent.includes(tail);
`;

async function runChat() {
  const backend = scriptedBackend();
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const { installBridge } = await import('./rig.mjs');
  await installBridge(context, chatServer.origin, backend.answers);
  await context.addInitScript(`window.__QV_E2E__ = true; localStorage.setItem('qv-token', 'tok-1');
    window.__qvWrites = 0;
    const setItem = Storage.prototype.setItem;
    Storage.prototype.setItem = function (k, v) { if (k === 'qv-workspace') window.__qvWrites++; return setItem.call(this, k, v); };`);
  const page = await context.newPage();
  try {
    await page.goto(`${chatServer.origin}/index.html`);
    await page.waitForFunction(() => !!window.__store?.getState().workDir);
    await page.evaluate(() => {
      window.__store.setState({ input: 'Write the quarterly review', pendingImages: [] });
      void window.__store.getState().send();
    });
    const run = await backend.run(1);
    await page.evaluate((ch) => window.__ORV__._deliver([[0, ch, JSON.stringify({ type: 'TurnStarted', data: { session_id: 's-bench', turn_id: 't1', input: '' } })]]), run.channel);
    await page.waitForSelector('.answer-card');
    await page.evaluate(STALLS);
    return await page.evaluate(({ channel, events, interval, shape }) => new Promise((resolve) => {
      const frames = [];
      const longTasks = [];
      try {
        new PerformanceObserver((l) => l.getEntries().forEach((e) => longTasks.push(e.duration))).observe({ type: 'longtask' });
      } catch {
        // no long-task timing
      }
      let prev = performance.now();
      let raf = 0;
      const frame = (now) => {
        frames.push(now - prev);
        prev = now;
        raf = requestAnimationFrame(frame);
      };
      raf = requestAnimationFrame(frame);
      const writesBefore = window.__qvWrites;
      const text = events.join('');
      const tail = text.trim().split('\n').pop().replace(/^> /, '').slice(-30);
      const start = performance.now();
      let next = 0;
      let lastAt = 0;
      const pump = new MessageChannel();
      const check = () => {
        const cards = document.querySelectorAll('.answer-card');
        const card = cards[cards.length - 1];
        if (window.__drawn(card, shape, tail)) {
          const end = performance.now();
          cancelAnimationFrame(raf);
          window.__ORV__._deliver([[0, channel, JSON.stringify({ type: 'TurnComplete', data: { cost: 0, tokens: { input: 0, output: 0, reasoning: 0, total: 0 }, duration_ms: 5 } })]]);
          window.__pinging = false;
          setTimeout(() => resolve({ stalls: window.__stalls,
            mode: 'whole chat', events: events.length, bytes: new TextEncoder().encode(text).length, frames: frames.slice(1), longTasks,
            lastEventToFinalDom: end - lastAt, streamMs: lastAt - start, heapBytes: performance.memory?.usedJSHeapSize ?? null,
            parserChars: null, finalTextOk: true, qvWrites: window.__qvWrites - writesBefore,
          }), 50);
          return;
        }
        requestAnimationFrame(check);
      };
      pump.port1.onmessage = () => {
        const due = Math.min(events.length, Math.floor((performance.now() - start) / interval) + 1);
        const batch = [];
        while (next < due) batch.push([0, channel, JSON.stringify({ type: 'Text', data: { content: events[next++] } })]);
        if (batch.length) window.__ORV__._deliver(batch);
        if (next < events.length) pump.port2.postMessage(0);
        else {
          lastAt = performance.now();
          requestAnimationFrame(check);
        }
      };
      pump.port2.postMessage(0);
    }), { channel: run.channel, events, interval: 2, shape });
  } finally {
    await context.close();
  }
}

// --only a,b: just those renderers.
const only = arg('only', null);
if (only) MODES.splice(0, MODES.length, ...MODES.filter((m) => only.split(',').includes(m)));
// The real window over the real back end and the stand-in vendor.
const WINDOW = Boolean(process.env.ORV_APP);
if (WINDOW) MODES.push('real window');
// ORV_APP_BEFORE: another build of the program (the one before a change) as one more row.
const BEFORE = 'real window, ORV_APP_BEFORE';
if (WINDOW && process.env.ORV_APP_BEFORE) MODES.push(BEFORE);
const BARE_WINDOW = 'bare page, real window';
if (WINDOW && MODES.includes('bare page')) MODES.push(BARE_WINDOW);

async function runWindow(mode = 'real window') {
  const { AppSession, freePort, programProcesses, waitFor } = await import('../host/e2e/harness.mjs');
  const { startVendor } = await import('./rig.mjs');
  const vendor = await startVendor({
    replies: { '*': [{ events: events.map((content) => ({ content })), delay_ms: 2 }] },
    routes: { 'GET /desk/api/auth/me': { body: { id: 'u-bench', email: 'bench@example.com', name: 'Bench', plan: 'free', token_balance: 100 } } },
  });
  const inspector = String(await freePort());
  const app = await AppSession.start({
    app: mode === BEFORE ? process.env.ORV_APP_BEFORE : process.env.ORV_APP,
    beforeStart: (x) => {
      x.env.QV_E2E_CDP_PORT = inspector;
      x.env.QV_VENDOR_ORIGIN = vendor.origin;
    },
  });
  const js = (script, ...args) => app.driver.executeScript(script, ...args);
  try {
    await waitFor('the interface', () => js('return !!(window.__store && document.querySelector(".composer textarea"))'), 30000);
    await js('localStorage.setItem("qv-token", "tok-bench"); window.__oldPage = true; location.reload();');
    await waitFor('the interface again', () => js('return !window.__oldPage && !!(window.__store && document.querySelector(".composer textarea"))'), 30000);
    // A window that is not shown gets its animation frames throttled: show and focus it.
    await app.invoke('plugin:window|show', { label: 'main' });
    await app.invoke('plugin:window|set_focus', { label: 'main' });
    const procs = programProcesses(app);
    const before = { app: schedstat(procs.app), web: procs.web && schedstat(procs.web) };
    await js(STALLS);
    await js(`
      const [answer, shape] = arguments;
      const s = window.__store;
      s.getState().patch({ permissionMode: 'auto', useLocalEngine: true });
      const r = (window.__bench = { frames: [], writes: 0, lastAt: 0, end: 0 });
      const setItem = Storage.prototype.setItem;
      Storage.prototype.setItem = function (k, v) { if (k === 'qv-workspace') r.writes++; return setItem.call(this, k, v); };
      let prev = performance.now();
      const frame = (now) => { r.frames.push(now - prev); prev = now; if (!r.end) requestAnimationFrame(frame); };
      requestAnimationFrame(frame);
      const tail = answer.trim().split('\\n').pop().replace(/^> /, '').slice(-30);
      const unsub = s.subscribe((st) => {
        const t = st.tasks.find((x) => x.id === st.activeTaskId);
        const m = t && t.messages[t.messages.length - 1];
        if (m && m.role === 'assistant' && m.content.length >= answer.length && !r.lastAt) { r.lastAt = performance.now(); unsub(); }
      });
      const check = () => {
        const cards = document.querySelectorAll('.answer-card');
        const card = cards[cards.length - 1];
        if (r.lastAt && window.__drawn(card, shape, tail)) { r.end = performance.now(); window.__pinging = false; r.stalls = window.__stalls; return; }
        requestAnimationFrame(check);
      };
      requestAnimationFrame(check);
      r.start = performance.now();
      s.setState({ input: 'Write the quarterly review', pendingImages: [] });
      void s.getState().send();`, answer, shape);
    const r = await waitFor('the streamed answer', () => js('return window.__bench.end ? window.__bench : null'), 180_000);
    const after = { app: schedstat(procs.app), web: procs.web && schedstat(procs.web) };
    if (mode === 'real window' && MODES.includes(BARE_WINDOW)) {
      // The same window, the same growth of the final DOM without the interface's script.
      const width = await js('const m = [...document.querySelectorAll(".answer-card .markdown")].pop(); return m ? m.getBoundingClientRect().width : 760;');
      const html = await answerHtml();
      await js(STALLS);
      await js(`window.__bare = null; (${BARE_GROWTH})(arguments[0], arguments[1]).then((r) => { window.__bare = r; });`, html, { ...BARE_OPTIONS, width });
      const bare = await waitFor('the plain page grown', () => js('return window.__bare'), 180_000);
      results[BARE_WINDOW].push({ ...bare, mode: BARE_WINDOW, events: events.length, bytes: new TextEncoder().encode(answer).length, longTasks: null, heapBytes: null, parserChars: null, finalTextOk: true });
    }
    const ms = (k, f) => (before[k] && after[k] ? (after[k][f] - before[k][f]) / 1e6 : null);
    // The main threads' own time over the stream: on a CPU, and ready but waiting for one (a
    // loaded machine), beside the stream's wall time.
    const threads = { webCpuMs: ms('web', 'cpu'), webWaitMs: ms('web', 'wait'), appCpuMs: ms('app', 'cpu'), appWaitMs: ms('app', 'wait') };
    return {
      ...threads,
      stalls: r.stalls, mode, events: events.length, bytes: new TextEncoder().encode(answer).length, frames: r.frames.slice(1), longTasks: null,
      lastEventToFinalDom: r.end - r.lastAt, streamMs: r.lastAt - r.start, heapBytes: null, parserChars: null, finalTextOk: true, qvWrites: r.writes,
    };
  } finally {
    await app.close();
    await vendor.stop();
  }
}

const results = Object.fromEntries(MODES.map((m) => [m, []]));
for (let r = 0; r < rounds; r++) {
  // Interleaved, the order turned each round, so no renderer always runs first.
  // The real window's plain page runs in runWindow, after the window's own stream.
  const rotated = MODES.filter((m) => m !== BARE_WINDOW);
  for (let i = 0; i < rotated.length; i++) {
    const mode = rotated[(i + r) % rotated.length];
    const res = mode === 'whole chat' ? await runChat() : mode === 'real window' || mode === BEFORE ? await runWindow(mode) : mode === 'bare page' ? await runBare() : await runOnce(mode);
    if (!res.finalTextOk) throw new Error(`${mode}: the streamed text differs from the answer`);
    results[mode].push(res);
    process.stderr.write(`round ${r + 1} ${mode}: done\n`);
  }
}
await browser.close();
await chatServer?.close();
streamPage.close();

const summary = MODES.map((mode) => {
  const runs = results[mode];
  const frames = runs.flatMap((x) => x.frames);
  const med = (f) => pct(runs.map(f), 50);
  return {
    renderer: mode,
    runs: runs.length,
    'frame p50 ms': +pct(frames, 50).toFixed(1),
    'frame p95 ms': +pct(frames, 95).toFixed(1),
    'frame max ms': +Math.max(...frames).toFixed(1),
    'long tasks': runs[0].longTasks === null ? '—' : med((x) => x.longTasks.length),
    'long-task ms': runs[0].longTasks === null ? '—' : +med((x) => x.longTasks.reduce((a, b) => a + b, 0)).toFixed(0),
    'longest stall ms': +Math.max(0, ...runs.flatMap((x) => x.stalls ?? [])).toFixed(0),
    'stalls > 50 ms': med((x) => (x.stalls ?? []).length),
    'last event → final DOM ms': +med((x) => x.lastEventToFinalDom).toFixed(1),
    'stream ms': +med((x) => x.streamMs).toFixed(0),
    'heap MB': runs[0].heapBytes === null ? '—' : +(med((x) => x.heapBytes ?? 0) / 1048576).toFixed(1),
    'parser chars / answer': runs[0].parserChars === null ? '—' : +(med((x) => x.parserChars) / runs[0].bytes).toFixed(2),
    'peer layout p50 / p95 ms': runs[0].layouts ? `${pct(runs.flatMap((x) => x.layouts), 50).toFixed(0)} / ${pct(runs.flatMap((x) => x.layouts), 95).toFixed(0)}` : '—',
    'qv-workspace writes': runs[0].qvWrites === undefined ? '—' : med((x) => x.qvWrites),
    ...(runs[0].webCpuMs === undefined ? {} : {
      'web main thread cpu / wait ms': `${Math.round(med((x) => x.webCpuMs))} / ${Math.round(med((x) => x.webWaitMs))}`,
      'program main thread cpu / wait ms': `${Math.round(med((x) => x.appCpuMs))} / ${Math.round(med((x) => x.appWaitMs))}`,
    }),
  };
});
console.log(`${events.length} events, ${new TextEncoder().encode(answer).length} bytes, 2 ms apart; medians of ${rounds} rounds (frame percentiles over all frames)`);
console.table(summary);
const jsonOut = arg('json', null);
if (jsonOut) writeFileSync(jsonOut, JSON.stringify({ summary, rounds }, null, 2));
