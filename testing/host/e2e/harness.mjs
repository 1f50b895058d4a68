// Starts the real desktop program under WebKitWebDriver (inside the caller's Xvfb) with its own
// temporary home, data root and single-instance key, and calls commands through the page's bridge.
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { Builder } from 'selenium-webdriver';

const here = path.dirname(fileURLToPath(import.meta.url));
export const APP = process.env.ORV_APP;
export const ARTIFACTS = process.env.ORV_ARTIFACT_DIR || os.tmpdir();

export function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

// Polls until fn gives a truthy value. A probe that throws counts as "not yet" (a script run
// while the page navigates fails with the unload); the last error is reported at the time-out.
// A passing run never waits the bound out, so it is at least 30 s whatever the caller asks: a
// loaded two-core machine takes that long for a step that takes a second alone (a start of WebKit
// under load takes seconds). `waitBriefly` keeps the caller's bound, for a wait that may miss on
// purpose.
export async function waitFor(what, fn, timeoutMs = 30000) {
  return waitBriefly(what, fn, Math.max(timeoutMs, 30000));
}

export async function waitBriefly(what, fn, timeoutMs) {
  const end = Date.now() + timeoutMs;
  let lastError = null;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      lastError = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${lastError ? `: ${lastError.message}` : ''}`);
    await sleep(50);
  }
}

// Reloads the page and waits for the NEW page to satisfy `ready` (a script expression).
// location.reload() only schedules the navigation: a check made right after it can still pass on
// the old page, and the next step then runs on a page that has not started yet.
export async function reloadPage(driver, ready, { before = '', timeoutMs = 30000 } = {}) {
  await driver.executeScript(`${before}\n window.__oldPage = true; location.reload();`);
  return waitFor('the reloaded page', () => driver.executeScript(`return !window.__oldPage && !!(${ready})`), timeoutMs);
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`${what} took longer than ${ms} ms`)), ms);
    }),
  ]).finally(() => clearTimeout(timer));
}

// The interface's default work folder (~/Documents/Orvanta) of a session about to start, made.
export function makeWorkFolder(session) {
  const work = path.join(session.env.HOME, 'Documents', 'Orvanta');
  mkdirSync(work, { recursive: true });
  return work;
}

// One program under one driver.
export class AppSession {
  // `app`: another program to run in place of ORV_APP (benchmarks); `bridge: false` waits only for
  // the page to load (a program without the bridge).
  // `dir`: the folder of an earlier session (kept with close({ keep: true })), for a restart with
  // the same home and data.
  // `testHooks`: an inspector port for the page, which also hands the page its test hooks (the
  // store as window.__store).
  // `vendorOrigin`: the vendor service the program talks to (a stand-in's origin).
  static async start({ args = [], dataRoot, beforeStart, app = APP, bridge = true, dir, testHooks = false, vendorOrigin } = {}) {
    const s = new AppSession();
    s.dir = dir ?? mkdtempSync(path.join(os.tmpdir(), 'orv-e2e-'));
    const home = path.join(s.dir, 'home');
    mkdirSync(home, { recursive: true });
    s.exitFile = path.join(s.dir, 'exit');
    s.pidFile = path.join(s.dir, 'pid');
    s.env = {
      ...process.env,
      HOME: home,
      XDG_CONFIG_HOME: path.join(home, '.config'),
      XDG_DATA_HOME: path.join(home, '.local', 'share'),
      XDG_CACHE_HOME: path.join(home, '.cache'),
      XDG_RUNTIME_DIR: path.join(s.dir, 'run'),
      QV_DATA_ROOT: dataRoot ?? path.join(s.dir, 'data'),
      ORV_DRIVE_LIST: '',
      ORV_INSTANCE_KEY: `e2e-${process.pid}-${path.basename(s.dir)}`,
      NO_AT_BRIDGE: '1',
      ORV_APP: app,
      ORV_EXIT_FILE: s.exitFile,
      ORV_PID_FILE: s.pidFile,
    };
    mkdirSync(s.env.XDG_RUNTIME_DIR, { recursive: true, mode: 0o700 });
    // The interface installs the watchdog at start (its switch is on by default): a recording
    // `systemctl` first on PATH keeps the user's real service manager out of every test.
    s.systemctlLog = installSystemctl(s.dir, s.env);
    rmSync(s.exitFile, { force: true });
    if (testHooks) s.env.QV_E2E_CDP_PORT = String(await freePort());
    if (vendorOrigin) s.env.QV_VENDOR_ORIGIN = vendorOrigin;
    if (beforeStart) beforeStart(s);
    s.port = await freePort();
    s.driverProcess = spawn('WebKitWebDriver', [`--port=${s.port}`, '--host=127.0.0.1'], {
      env: s.env,
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    s.driverLog = '';
    s.driverProcess.stderr.on('data', (d) => (s.driverLog += d));
    await waitFor('the WebDriver server', async () => {
      try {
        const r = await fetch(`http://127.0.0.1:${s.port}/status`);
        return r.ok;
      } catch {
        return false;
      }
    });
    const capabilities = {
      browserName: 'Orvanta',
      'webkitgtk:browserOptions': { binary: path.join(here, 'app-wrapper.sh'), args: ['--automation', ...args] },
    };
    s.startedAt = Date.now();
    s.driver = await withTimeout(
      new Builder().usingServer(`http://127.0.0.1:${s.port}`).withCapabilities(capabilities).build(),
      60000,
      'starting the WebDriver session',
    );
    await waitFor(bridge ? 'the page bridge' : 'the page', () =>
      s.driver.executeScript(`return !!(${bridge ? 'window.__ORV__ && ' : ''}document.readyState === "complete")`),
    );
    return s;
  }

  // Calls a command through the page's bridge: {ok, value} or {ok: false, error}.
  invoke(cmd, args) {
    return this.driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       window.__ORV__.invoke(arguments[0], arguments[1]).then(
         (value) => done({ ok: true, value: value === undefined ? null : value }),
         (error) => done({ ok: false, error }));`,
      cmd,
      args ?? {},
    );
  }

  events() {
    return this.driver.executeScript('return window.__ORV__.recentEvents.map((e) => [e.event, e.payload])');
  }

  // A later launch of the program with the same environment; its exit status.
  launchAgain(args = []) {
    const r = spawnSync(APP, args, { env: this.env, timeout: 60000 });
    return r.status;
  }

  exitStatus() {
    return existsSync(this.exitFile) ? Number(readFileSync(this.exitFile, 'utf8').trim()) : null;
  }

  async close({ keep = false } = {}) {
    try {
      if (this.driver) await withTimeout(this.driver.quit(), 20000, 'ending the session');
    } catch {
      // the program may be gone already
    }
    // A restart wants the program's own ending (its storage written), not a kill.
    if (keep) await waitFor('the program to end', () => this.exitStatus() !== null, 30000).catch(() => {});
    try {
      if (existsSync(this.pidFile) && this.exitStatus() === null) {
        process.kill(Number(readFileSync(this.pidFile, 'utf8')), 'SIGKILL');
      }
    } catch {
      // already ended
    }
    this.driverProcess?.kill('SIGTERM');
    if (keep) return;
    // The web processes may still be writing their caches for a moment.
    for (let i = 0; i < 20; i++) {
      try {
        rmSync(this.dir, { recursive: true, force: true });
        return;
      } catch {
        await sleep(100);
      }
    }
  }
}

// A stand-in `systemctl`: each call's arguments go to a log line; "enable" and "disable" of a
// unit keep a marker that "is-enabled" answers from.
function installSystemctl(dir, env) {
  const bin = path.join(dir, 'bin');
  mkdirSync(bin, { recursive: true });
  const log = path.join(dir, 'systemctl.log');
  const state = path.join(dir, 'systemctl-enabled');
  mkdirSync(state, { recursive: true });
  writeFileSync(
    path.join(bin, 'systemctl'),
    `#!/bin/sh
echo "$*" >> ${JSON.stringify(log)}
[ "$1" = "--user" ] && shift
unit=""
for a in "$@"; do case "$a" in -*) ;; *) unit="$a" ;; esac; done
case "$1" in
  enable) touch ${JSON.stringify(state)}/"$unit" ;;
  disable) rm -f ${JSON.stringify(state)}/"$unit" ;;
  is-enabled) [ -e ${JSON.stringify(state)}/"$unit" ] || exit 1 ;;
esac
exit 0
`,
    { mode: 0o755 },
  );
  env.PATH = `${bin}:${env.PATH ?? '/usr/bin:/bin'}`;
  return log;
}

// The recorded systemctl calls of a session, one argument line each.
export function systemctlCalls(session) {
  return existsSync(session.systemctlLog) ? readFileSync(session.systemctlLog, 'utf8').split('\n').filter(Boolean) : [];
}

export function saveArtifact(name, base64) {
  mkdirSync(ARTIFACTS, { recursive: true });
  const file = path.join(ARTIFACTS, name);
  writeFileSync(file, Buffer.from(base64, 'base64'));
  return file;
}

// The stand-in vendor service with a scenario written into `dir`: {child, origin, requests} and what
// else its first line announces (tls_port with `--tls-cert`/`--tls-key` among `args`); `requests`
// reads what it has received.
export async function startVendor(dir, scenario, args = []) {
  const file = path.join(dir, 'scenario.json');
  writeFileSync(file, JSON.stringify(scenario));
  const script = path.join(here, '..', '..', 'standins', 'vendor', 'vendor.mjs');
  const child = spawn(process.execPath, [script, '--scenario', file, ...args], { stdio: ['ignore', 'pipe', 'inherit'] });
  const first = await new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).once('line', resolve);
    child.once('exit', () => reject(new Error('the stand-in vendor ended')));
  });
  const announced = JSON.parse(first);
  return { child, ...announced, requests: () => fetch(`${announced.origin}/__requests`).then((r) => r.json()) };
}

// Starts agent_run in the page with a channel that keeps every event in window.__runs[name]
// ({ events, done, doneAt }: done is the command's answer, doneAt its time), and answers permission
// questions with `reply` (when given) through agent_permission_reply.
export function startAgentRun(driver, name, args, reply) {
  return driver.executeScript(
    `const [name, args, reply] = arguments;
     window.__runs = window.__runs || {};
     const run = { events: [], done: null, doneAt: null };
     window.__runs[name] = run;
     const onEvent = new window.__ORV__.Channel((text) => {
       const ev = typeof text === 'string' ? JSON.parse(text) : text;
       run.events.push(ev);
       if (ev.type === 'PermissionAsk' && reply) {
         const q = JSON.parse(ev.data.content);
         window.__ORV__.invoke('agent_permission_reply', { requestId: q.requestId, reply });
       }
     });
     window.__ORV__.invoke('agent_run', { ...args, onEvent }).then(
       (value) => { run.done = { ok: true, value: value ?? null }; run.doneAt = Date.now(); },
       (error) => { run.done = { ok: false, error }; run.doneAt = Date.now(); });
     return true;`,
    name,
    args,
    reply ?? null,
  );
}

// What a run started by startAgentRun has received so far.
export const agentRunState = (driver, name) => driver.executeScript('return window.__runs[arguments[0]]', name);

// Memory of a session's program and its web process (the one that runs the page's script), for
// benchmarks: peak resident sizes start again from the current size ("5" to clear_refs).
const procStatus = (pid) => {
  try {
    return readFileSync(`/proc/${pid}/status`, 'utf8');
  } catch {
    return '';
  }
};
const statusKiB = (pid, key) => Number(new RegExp(`^${key}:\\s+(\\d+) kB$`, 'm').exec(procStatus(pid))?.[1] ?? 0);
export function programProcesses(session) {
  const root = Number(readFileSync(session.pidFile, 'utf8'));
  const web = processTree(root).find((pid) => (/^Name:\s+(.*)$/m.exec(procStatus(pid))?.[1] ?? '').startsWith('WebKitWebProces'));
  return { app: root, web };
}
export function resetPeaks(pids) {
  for (const pid of pids) writeFileSync(`/proc/${pid}/clear_refs`, '5');
}
export const peaksMiB = (pids) => pids.map((pid) => statusKiB(pid, 'VmHWM') / 1024);
export const rssMiB = (pid) => statusKiB(pid, 'VmRSS') / 1024;

// A process and all its descendants (from /proc), the root first.
export function processTree(root) {
  const children = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(entry));
    } catch {
      // ended meanwhile
    }
  }
  const out = [root];
  for (let i = 0; i < out.length; i++) out.push(...(children.get(out[i]) ?? []));
  return out;
}
