// The chat in Chromium: the interface over the rig's stand-in bridge, with agent_run answered by
// scripted AgentEvent streams, the shell's HTTP plugin answered by a small scripted vendor, and
// the page's own clock under the test's control.
import assert from 'node:assert/strict';
import { after, before } from 'node:test';
import { launchBrowser, startServer, startVendor, watchFailures } from './rig.mjs';

// What a test file shares: one static server of the build, one Chromium and, when asked, the
// stand-in vendor (`vendor`: true, or its scenario), started and stopped by the file's before and
// after hooks (the fields are set once the first test runs). `browserArgs` are added to Chromium's
// flags.
export function sharedRig({ vendor = false, browserArgs = [] } = {}) {
  const rig = { server: null, chrome: null, vendor: null };
  before(async () => {
    [rig.server, rig.chrome, rig.vendor] = await Promise.all([startServer(), launchBrowser(browserArgs), vendor ? startVendor(vendor === true ? {} : vendor) : null]);
  });
  after(async () => {
    await rig.chrome?.close();
    await rig.vendor?.stop();
    await rig.server?.close();
  });
  return rig;
}

export const PAUSED_CLOCK_START = Date.UTC(2026, 0, 5, 9, 0, 0);

// Opens the interface in a browser context of its own: `answers` script the stand-in bridge (none
// with `bridge: false`), `init` runs before the page's own scripts, `onPage(page, failures)` sees
// the page before it loads (listeners), `clock` installs the page clock (true, or its start in ms:
// it runs with real time; 'paused': it stands at PAUSED_CLOCK_START from before the page loads and
// moves only when the test runs it), `fixedTime` fixes the page's Date while its timers keep
// running; answers once the rail shows.
export async function openInterface(rig, { answers = {}, bridge = true, init = '', onPage, clock = false, fixedTime = null, contextOptions = {}, query = '' } = {}) {
  const fresh = await rig.chrome.freshPage({ contextOptions, bridgeOrigin: bridge ? rig.server.origin : null });
  const { context, page } = fresh;
  fresh.bridge?.useAnswers(answers);
  const calls = fresh.bridge?.calls ?? [];
  if (init) await context.addInitScript(init);
  const failures = watchFailures(page);
  await onPage?.(page, failures);
  await installClock(page, { clock, fixedTime });
  await page.goto(`${rig.server.origin}/index.html${query}`);
  await page.waitForSelector('.rail');
  return { context, page, failures, calls };
}

// The page clock before the page loads, as `openInterface`'s `clock` and `fixedTime` ask.
export async function installClock(page, { clock = false, fixedTime = null } = {}) {
  if (clock === 'paused') {
    // Installed early: the clock runs until paused, and a loaded machine can take seconds between
    // the two steps.
    await page.clock.install({ time: PAUSED_CLOCK_START - 60_000 });
    await page.clock.pauseAt(PAUSED_CLOCK_START);
  } else if (clock === true) await page.clock.install();
  else if (typeof clock === 'number') await page.clock.install({ time: clock });
  if (fixedTime !== null) await page.clock.setFixedTime(fixedTime);
}

// A scripted back end for one page: every agent_run waits until the test ends it.
export function scriptedBackend(overrides = {}) {
  const runs = [];
  const http = [];
  let nextRid = 1;
  const bodies = new Map();
  const vendor = { handler: (req) => ({ status: 404, body: '{}' }) };
  const waiters = [];
  const answers = {
    agent_run: (args) =>
      new Promise((resolve, reject) => {
        runs.push({ args, channel: Number(String(args.onEvent).split(':')[1]), resolve, reject });
        for (const w of waiters.splice(0)) w();
      }),
    agent_abort: null,
    agent_interject: true,
    agent_undo_last_turn: null,
    agent_permission_reply: null,
    snapshot_create: 'snap',
    'plugin:http|fetch': (a) => {
      const rid = nextRid++;
      const c = a.clientConfig;
      const body = c.data ? Buffer.from(c.data).toString('utf8') : '';
      const req = { method: c.method, url: c.url, headers: Object.fromEntries(c.headers), body };
      http.push(req);
      bodies.set(rid, req);
      return rid;
    },
    'plugin:http|fetch_send': async (a) => {
      const req = bodies.get(a.rid);
      const res = await vendor.handler(req);
      req.response = res;
      return { status: res.status ?? 200, statusText: 'OK', url: req.url, headers: [['content-type', res.type ?? 'application/json']], rid: a.rid };
    },
    // The body goes to the page that asked for it.
    'plugin:http|fetch_read_body': (a, page) => {
      const req = bodies.get(a.rid);
      const pieces = Array.isArray(req.response.body) ? req.response.body : [req.response.body ?? ''];
      // Over the byte path (no channel) the body is the answer itself.
      if (a.streamChannel === undefined) return new Uint8Array(Buffer.concat(pieces.map((p) => Buffer.from(p))));
      const ch = Number(String(a.streamChannel).split(':')[1]);
      setTimeout(async () => {
        const batch = pieces.map((p) => [0, ch, JSON.stringify({ chunk: Buffer.from(p).toString('base64') })]);
        batch.push([0, ch, JSON.stringify({ end: true })]);
        await page.evaluate((b) => window.__ORV__._deliver(b), batch).catch(() => {});
      }, 0);
      return null;
    },
    'plugin:http|fetch_cancel': null,
    'plugin:http|fetch_cancel_body': null,
    ...overrides,
  };
  return {
    answers,
    runs,
    http,
    vendor,
    // Waits until the n-th (1-based) agent_run arrived (the bound as `waitFor`'s: a loaded
    // two-core machine can take more than 10 s for a page step).
    async run(n) {
      const end = Date.now() + 30_000;
      while (runs.length < n) {
        if (Date.now() > end) throw new Error(`agent_run #${n} never came (${runs.length} so far)`);
        await new Promise((r) => {
          waiters.push(r);
          setTimeout(r, 50);
        });
      }
      return runs[n - 1];
    },
  };
}

// Sends AgentEvents on a run's channel (objects are sent as JSON text, as the shell does).
export function emitEvents(page, run, events) {
  const batch = events.map((e) => [0, run.channel, typeof e === 'string' ? e : JSON.stringify(e)]);
  return page.evaluate((b) => window.__ORV__._deliver(b), batch);
}

export const ev = {
  started: (session_id) => ({ type: 'TurnStarted', data: { session_id, turn_id: 't1', input: '' } }),
  text: (content) => ({ type: 'Text', data: { content } }),
  complete: (cost = 0, total = 0) => ({ type: 'TurnComplete', data: { cost, tokens: { input: total, output: 0, reasoning: 0, total }, duration_ms: 5 } }),
  error: (message) => ({ type: 'Error', data: { message, recoverable: false } }),
  toolCall: (name, callID, extra = {}) => ({ type: 'ToolCall', data: { content: JSON.stringify({ type: 'tool_call', name, tool: name, callID, args: { input: 'x' }, ...extra }) } }),
  toolResult: (name, callID, status = 'completed', output = 'ok') => ({ type: 'ToolResult', data: { content: JSON.stringify({ type: 'tool_result', name, ...(callID ? { callID } : {}), status, output }) } }),
  ask: (requestId, permission, patterns = [], callID = 'c1') => ({ type: 'PermissionAsk', data: { content: JSON.stringify({ requestId, permission, patterns, tool: { callID }, metadata: {} }) } }),
};

// The test hooks on and a signed-in user (a token the page keeps once set).
export const SIGNED_IN = `window.__QV_E2E__ = true; if (!localStorage.getItem('qv-token')) localStorage.setItem('qv-token', 'tok-1');`;

// The built-in skills are switched off unless a test seeds them: their fifteen writes would
// otherwise fill every work folder the chat tests use.
const BUILTIN_SLUGS = ['report-generator', 'meeting-notes', 'competitor-analysis', 'ecommerce-ops-diagnosis', 'cross-border-ppc', 'anti-ai-writing', 'copywriting', 'code-review', 'security-audit', 'spec-driven-dev', 'ecommerce-design', 'ui-design-draft', 'contract-review', 'data-analysis', 'translation'];
const INIT = `${SIGNED_IN} if (localStorage.getItem('qv_builtin_skills_disabled') === null) localStorage.setItem('qv_builtin_skills_disabled', ${JSON.stringify(JSON.stringify(BUILTIN_SLUGS))});`;

// Opens the interface with the scripted back end (signed in, test hooks on); options as for
// `openInterface`.
export async function openChat(rig, { backend = scriptedBackend(), init = '', ...options } = {}) {
  const opened = await openInterface(rig, { ...options, answers: backend.answers, init: INIT + init });
  await opened.page.waitForFunction(() => !!window.__store?.getState().workDir);
  return { ...opened, backend };
}

// Runs body on an opened chat (as `openChat`); the page must have logged no failure, and it is
// closed either way.
export async function withChat(rig, options, body) {
  const chat = await openChat(rig, options);
  try {
    await body(chat);
    assert.deepEqual(chat.failures, []);
  } finally {
    await chat.context.close();
  }
}

// Pauses the running page clock `ms` ahead of the page's time now. The clock runs on while the
// step travels, and a loaded machine can take longer than `ms` for it: then the pause is set
// ahead of a fresh reading.
export async function pauseClockAhead(page, ms) {
  for (let tries = 1; ; tries++) {
    const now = await page.evaluate(() => Date.now());
    try {
      return await page.clock.pauseAt(now + ms);
    } catch (error) {
      if (tries >= 20 || !String(error.message).includes('fast-forward to the past')) throw error;
    }
  }
}

// Reads the store (a JSON-safe projection chosen by fn).
export const state = (page, fn) => page.evaluate(`(${fn})(window.__store.getState())`);

export const activeTask = (page) =>
  state(page, (s) => {
    const t = s.tasks.find((x) => x.id === s.activeTaskId);
    return JSON.parse(JSON.stringify({ ...t, cancel: undefined }));
  });

// Waits until `fn` answers truthy, for at least 30 s whatever the caller asks: a passing run never
// waits the bound out, and a loaded two-core machine takes that long for a step of a second.
export async function waitFor(what, fn, ms = 30_000) {
  const end = Date.now() + Math.max(ms, 30_000);
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

// The texts of the toasts showing now.
export const toastTexts = (page) => page.evaluate(() => [...document.querySelectorAll('.toast')].map((t) => t.textContent));

// Waits until a toast with exactly this text shows (a toast renders after the store changes,
// so a single read can come too early); the error lists the toasts last seen.
export async function waitToast(page, text) {
  let shown = [];
  try {
    await waitFor(`the toast "${text}"`, async () => (shown = await toastTexts(page)).includes(text));
  } catch {
    throw new Error(`timed out waiting for the toast "${text}"; showing: ${shown.join(' | ')}`);
  }
}

export async function typeAndSend(page, text, images = []) {
  await page.evaluate(([t, im]) => {
    window.__store.setState({ input: t, pendingImages: im });
    window.__sendDone = window.__store.getState().send();
  }, [text, images]);
}

// The records of one object store of the interface's database.
export function dbRecords(page, storeName) {
  return page.evaluate(
    (name) =>
      new Promise((resolve, reject) => {
        const open = indexedDB.open('calvane');
        open.onerror = () => reject(open.error);
        open.onsuccess = () => {
          const tx = open.result.transaction(name);
          const req = tx.objectStore(name).getAll();
          req.onsuccess = () => {
            open.result.close();
            resolve(req.result);
          };
          req.onerror = () => reject(req.error);
        };
      }),
    storeName,
  );
}

// Records written into one object store of the interface's database (put: an id already there is replaced).
export async function putRecords(page, storeName, records) {
  await page.evaluate(
    async ([name, list]) => {
      const db = await new Promise((res, rej) => {
        const r = indexedDB.open('calvane');
        r.onsuccess = () => res(r.result);
        r.onerror = () => rej(r.error);
      });
      const tx = db.transaction(name, 'readwrite');
      for (const x of list) tx.objectStore(name).put(x);
      await new Promise((res) => (tx.oncomplete = res));
      db.close();
    },
    [storeName, records],
  );
}
