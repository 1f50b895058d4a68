// The interface in Chromium: serves the built interface under the policy the shell sends, and
// stands in for the shell's bridge with the shell's own bridge script over a scripted message
// handler (answers, recorded calls, events, channels).
import { execFileSync } from 'node:child_process';
import { readFileSync, existsSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const DIST = process.env.ORV_UI_DIST;
const POLICY_TOOL = process.env.ORV_UI_POLICY;
const BRIDGE_SCRIPT = process.env.ORV_BRIDGE_SCRIPT;

const TYPES = { html: 'text/html', js: 'text/javascript', mjs: 'text/javascript', css: 'text/css', svg: 'image/svg+xml', png: 'image/png', md: 'text/markdown', json: 'application/json' };

export function policyFor(page) {
  return execFileSync(POLICY_TOOL, [page], { encoding: 'utf8' }).trim();
}

// A static server of the build; `tamper` changes one byte of index.html's inline script.
// `api`, when given, may answer "/api/…" requests (answers true when it did).
export async function startServer({ api } = {}) {
  const policies = { '/index.html': policyFor('/index.html'), '/remote.html': policyFor('/remote.html'), other: policyFor('/favicon.svg') };
  const apiCalls = [];
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    if (url.pathname.startsWith('/api/')) {
      apiCalls.push({ method: req.method, path: url.pathname });
      if (api) {
        let body = '';
        req.on('data', (d) => (body += d));
        req.on('end', () => {
          apiCalls[apiCalls.length - 1].body = body;
          if (!api(url.pathname, body, res)) res.writeHead(404, { 'content-type': 'application/json' }).end('{"error":"not here"}');
        });
        return;
      }
      res.writeHead(404, { 'content-type': 'application/json' }).end('{"error":"not here"}');
      return;
    }
    const key = url.pathname === '/' ? '/index.html' : url.pathname;
    const file = path.join(DIST, path.normalize(key));
    if (!file.startsWith(DIST) || !existsSync(file)) {
      res.writeHead(404).end('not found');
      return;
    }
    let body = readFileSync(file);
    const ext = key.split('.').pop();
    if (key === '/index.html' && url.searchParams.has('tamper')) {
      body = Buffer.from(String(body).replace("var t='dark'", "var t='dark' "));
    }
    res.writeHead(200, {
      'content-type': TYPES[ext] ?? 'application/octet-stream',
      'content-security-policy': policies[key] ?? policies.other,
      'cache-control': 'no-cache',
    });
    res.end(body);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return { origin, apiCalls, close: () => new Promise((r) => server.close(r)) };
}

export const CHROMIUM_FLAGS = [
  '--no-sandbox', '--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

// Each launch gets a fresh profile folder of its own (playwright makes and removes it); `args`
// are added to the common flags.
//
// `freshPage({ contextOptions, bridgeOrigin })` answers a new browser context (options as for
// `newContext`) with its first page and, given `bridgeOrigin`, the stand-in bridge for that origin
// (see `installBridge`; its answers are given later with `bridge.useAnswers`). Each test gets a
// context of its own, but one is made ahead while the previous test runs: making a context, its
// bridge and its page's renderer is most of what a short test waits for on a loaded machine.
export async function launchBrowser(args = []) {
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: [...CHROMIUM_FLAGS, ...args] });
  const make = async (contextOptions, bridgeOrigin) => {
    const context = await browser.newContext(contextOptions);
    const bridge = bridgeOrigin ? await installBridge(context, bridgeOrigin) : null;
    return { context, page: await context.newPage(), bridge };
  };
  let spare = null;
  const freshPage = ({ contextOptions = {}, bridgeOrigin = null } = {}) => {
    if (Object.keys(contextOptions).length > 0) return make(contextOptions, bridgeOrigin);
    const taken = spare?.bridgeOrigin === bridgeOrigin ? spare.made : make({}, bridgeOrigin);
    spare = { bridgeOrigin, made: make({}, bridgeOrigin) };
    // Taken by the next test, or lost when the browser closes first.
    spare.made.catch(() => {});
    return taken;
  };
  return { browser, freshPage, close: () => browser.close() };
}

// For the benchmarks: a blank page in Chromium running `entry` (module source importing the
// interface's TypeScript by full path, bundled by esbuild) from a loopback server. `close` stops
// both.
export async function benchPage(entry, browserArgs = []) {
  const { build } = await import('../../app/ui/node_modules/esbuild/lib/main.js');
  const here = path.dirname(fileURLToPath(import.meta.url));
  const bundle = await build({ stdin: { contents: entry, resolveDir: here, loader: 'ts' }, bundle: true, write: false, format: 'iife', target: 'es2022', logLevel: 'error' });
  const script = bundle.outputFiles[0].text;
  const server = http.createServer((req, res) => {
    if (req.url === '/bench.js') return res.writeHead(200, { 'content-type': 'text/javascript' }).end(script);
    res.writeHead(200, { 'content-type': 'text/html' }).end('<!doctype html><script src="/bench.js"></script>');
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const chrome = await launchBrowser(browserArgs);
  const page = await chrome.browser.newPage();
  await page.goto(`http://127.0.0.1:${server.address().port}/`);
  return {
    page,
    close: async () => {
      await chrome.close();
      server.close();
    },
  };
}

// Every CSP violation, page error and unhandled rejection of a page.
export function watchFailures(page) {
  const failures = [];
  page.on('pageerror', (e) => failures.push(`page error: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error' && /Content Security Policy|Uncaught/.test(m.text())) failures.push(`console: ${m.text()}`);
  });
  return failures;
}

// The shell's bridge in the page: its own script, with the key and origin it is given. `answers`
// script the commands (looked up at each call); `useAnswers` puts another table in their place.
export async function installBridge(context, origin, answers = {}) {
  const calls = [];
  const key = `rig-${Math.random().toString(36).slice(2)}`;
  const script = readFileSync(BRIDGE_SCRIPT, 'utf8').replace("'__ORV_BRIDGE_KEY__'", JSON.stringify(key)).replace("'orvanta://app'", JSON.stringify(origin));
  const http = httpPlugin();
  // One command as the shell answers it: a JSON reply text, or the bytes of a byte answer.
  const answerCall = async (name, args, page) => {
    calls.push({ name, args });
    const answer = name in answers ? answers[name] : name in http ? http[name] : DEFAULT_ANSWERS[name];
    try {
      if (answer === undefined) throw `Command ${name} not found`;
      const value = typeof answer === 'function' ? await answer(args, page) : answer;
      if (value instanceof Uint8Array) return Buffer.from(value.buffer, value.byteOffset, value.byteLength);
      return JSON.stringify({ ok: true, value: value === undefined ? null : value });
    } catch (error) {
      return JSON.stringify({ ok: false, error: typeof error === 'string' ? error : String(error.message ?? error) });
    }
  };
  const refused = JSON.stringify({ ok: false, error: "the command bridge answers only the app's own page" });
  await context.exposeBinding('__orvRigPost', async (source, message) => {
    const [k, name, rest] = [message.slice(0, message.indexOf('\n')), ...splitRest(message)];
    if (k !== key) return refused;
    // As the shell reads them: typed arrays arrive as {"$bytes": Base64} (here a Buffer), a byte
    // body as "B" and its Base64.
    const args = rest.startsWith('j')
      ? JSON.parse(rest.slice(1), bytesReviver(null))
      : { bytes: rest.startsWith('B') ? Buffer.from(rest.slice(1), 'base64') : JSON.parse(rest.slice(1)) };
    const reply = await answerCall(name, args, source.page);
    // An answer of bytes reaches the page as a Uint8Array, as from the shell.
    return typeof reply === 'string' ? reply : `b${reply.toString('base64')}`;
  });
  // The byte path: a POST of the page's own origin with the key and the arguments in headers, the
  // first typed array as the body ({"$body": true} in its place); bytes come back as the body. A
  // large body comes ahead in pieces (/__orv/part/<n>, its offset and total in headers) and the
  // call names it ("X-Orv-Body: <n>").
  const bodies = new Map();
  await context.route(`${origin}/__orv/part/**`, async (route) => {
    const request = route.request();
    const headers = request.headers();
    if (request.method() !== 'POST' || headers['x-orv-key'] !== key) {
      return route.fulfill({ status: 403, contentType: 'application/json', body: refused });
    }
    const number = new URL(request.url()).pathname.slice('/__orv/part/'.length);
    const total = Number(headers['x-orv-total']);
    if (!bodies.has(number)) bodies.set(number, Buffer.alloc(total));
    (request.postDataBuffer() ?? Buffer.alloc(0)).copy(bodies.get(number), Number(headers['x-orv-offset']));
    return route.fulfill({ status: 200, contentType: 'application/json', body: '{"ok":true,"value":null}' });
  });
  await context.route(`${origin}/__orv/call/**`, async (route) => {
    const request = route.request();
    const headers = request.headers();
    if (request.method() !== 'POST' || headers['x-orv-key'] !== key) {
      return route.fulfill({ status: 403, contentType: 'application/json', body: refused });
    }
    const name = decodeURIComponent(new URL(request.url()).pathname.slice('/__orv/call/'.length));
    const sent = headers['x-orv-body'];
    const body = sent ? bodies.get(sent) : request.postDataBuffer();
    if (sent) bodies.delete(sent);
    const args = JSON.parse(decodeURIComponent(headers['x-orv-args'] ?? '%7B%7D'), bytesReviver(body ?? Buffer.alloc(0)));
    const reply = await answerCall(name, args, request.frame().page());
    if (typeof reply === 'string') return route.fulfill({ status: 200, contentType: 'application/json', body: reply });
    return route.fulfill({ status: 200, contentType: 'application/octet-stream', body: reply });
  });
  await context.addInitScript(`window.webkit = { messageHandlers: { orv: { postMessage: (m) => window.__orvRigPost(m) } } };`);
  await context.addInitScript(script);
  return {
    calls,
    key,
    useAnswers: (table) => {
      answers = table;
    },
  };
}

// The shell's HTTP plugin over node's fetch: the request goes out for real (to the stand-in
// vendor); the body reaches the page that asked, on its channel, as pieces of bytes, then
// {"end": true} or {"error": text}. A failed request rejects like the plugin's. The bridge
// answers with it by default; a scripted back end that stands in for the vendor puts it back with
// `scriptedBackend({ ...httpPlugin() })`.
export function httpPlugin() {
  const requests = new Map();
  let next = 1;
  const sendToChannel = (page, channel, message) =>
    page.evaluate(([id, text]) => window.__ORV__._deliver([[0, id, text]]), [Number(String(channel).split(':')[1]), JSON.stringify(message)]);
  return {
    'plugin:http|fetch': ({ clientConfig: c }) => {
      const rid = next++;
      const controller = new AbortController();
      requests.set(rid, { controller, config: c });
      return rid;
    },
    'plugin:http|fetch_send': async ({ rid }) => {
      const r = requests.get(rid);
      if (!r) throw 'unknown request';
      const c = r.config;
      try {
        r.response = await fetch(c.url, { method: c.method, headers: c.headers, body: c.data ? Buffer.from(c.data) : undefined, signal: r.controller.signal, redirect: 'manual' });
      } catch (e) {
        throw String(e.cause?.message ?? e.message ?? e);
      }
      return { status: r.response.status, statusText: r.response.statusText, url: c.url, headers: [...r.response.headers.entries()], rid };
    },
    'plugin:http|fetch_read_body': async ({ rid, streamChannel }, page) => {
      const r = requests.get(rid);
      if (!r?.response) throw 'unknown request';
      // Over the byte path (no channel) the body is the answer itself.
      if (streamChannel === undefined) {
        try {
          return new Uint8Array(await r.response.arrayBuffer());
        } finally {
          requests.delete(rid);
        }
      }
      (async () => {
        try {
          // Pieces as bytes, each waited for until the page's reader has taken it, as the shell does.
          for await (const chunk of r.response.body ?? []) {
            await page.evaluate(([id, b64]) => window.__ORV__._deliver([[2, id, b64]]), [Number(String(streamChannel).split(':')[1]), Buffer.from(chunk).toString('base64')]);
          }
          await sendToChannel(page, streamChannel, { end: true });
        } catch (e) {
          await sendToChannel(page, streamChannel, { error: String(e.message ?? e) }).catch(() => {});
        } finally {
          requests.delete(rid);
        }
      })();
      return null;
    },
    // The shell saves a body into the download folder as it arrives; here into ORV_RIG_DOWNLOADS
    // (else the temporary folder) under the name asked for.
    http_save_body_download: async ({ rid, name }) => {
      const r = requests.get(rid);
      if (!r?.response) throw 'unknown request';
      try {
        const dir = process.env.ORV_RIG_DOWNLOADS ?? tmpdir();
        const target = path.join(dir, String(name));
        writeFileSync(target, Buffer.from(await r.response.arrayBuffer()), { flag: 'wx' });
        return target;
      } finally {
        requests.delete(rid);
      }
    },
    'plugin:http|fetch_cancel': ({ rid }) => requests.get(rid)?.controller.abort(),
    'plugin:http|fetch_cancel_body': ({ rid }) => requests.get(rid)?.controller.abort(),
  };
}

// Typed arrays in a call's JSON arguments: {"$bytes": Base64} and the byte path's {"$body": true}.
function bytesReviver(body) {
  return (_k, v) => {
    if (!v || typeof v !== 'object' || Object.keys(v).length !== 1) return v;
    if (typeof v.$bytes === 'string') return Buffer.from(v.$bytes, 'base64');
    if (v.$body === true && body) return body;
    return v;
  };
}

function splitRest(message) {
  const a = message.indexOf('\n');
  const b = message.indexOf('\n', a + 1);
  return [message.slice(a + 1, b), message.slice(b + 1)];
}

const DEFAULT_ANSWERS = {
  get_default_workdir: '/tmp/orv-rig-work',
  fs_declare_work_dirs: (a) => a.dirs,
  agent_set_enabled_capabilities: null,
  js_perf_log: null,
  'plugin:app|version': '1.0.2',
  'plugin:window|is_maximized': false,
  'plugin:fs|read_text_file': () => {
    throw 'forbidden path';
  },
};

// Sends host events to the page, as the shell does.
export function emit(page, event, payload) {
  return page.evaluate(([e, p]) => window.__ORV__._deliver([[1, e, JSON.stringify(p)]]), [event, payload]);
}

// The stand-in vendor as a child process; answers its origin, its request log and a stop.
// `extraArgs` go to the stand-in (--static, --tls-cert, …).
export async function startVendor(scenario = {}, extraArgs = []) {
  const { spawn } = await import('node:child_process');
  const { writeFileSync, mkdtempSync } = await import('node:fs');
  const os = await import('node:os');
  const dir = mkdtempSync(path.join(os.tmpdir(), 'orv-vendor-'));
  writeFileSync(path.join(dir, 'scenario.json'), JSON.stringify(scenario));
  const script = new URL('../standins/vendor/vendor.mjs', import.meta.url).pathname;
  const child = spawn(process.execPath, [script, '--scenario', path.join(dir, 'scenario.json'), ...extraArgs], { stdio: ['ignore', 'pipe', 'inherit'] });
  const first = await new Promise((resolve, reject) => {
    let buf = '';
    child.stdout.on('data', (d) => {
      buf += d;
      const nl = buf.indexOf('\n');
      if (nl >= 0) resolve(JSON.parse(buf.slice(0, nl)));
    });
    child.on('exit', (code) => reject(new Error(`stand-in vendor exited ${code}`)));
  });
  const { origin } = first;
  return {
    origin,
    tlsPort: first.tls_port ?? null,
    requests: () => fetch(`${origin}/__requests`).then((r) => r.json()),
    stop: () => new Promise((r) => (child.exitCode !== null ? r() : (child.once('exit', r), child.kill('SIGTERM')))),
  };
}
