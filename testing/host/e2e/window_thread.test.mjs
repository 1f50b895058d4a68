// End-to-end: work that grows with the user's data never holds the window thread.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { AppSession, waitFor } from './harness.mjs';

test('write_agent_md runs its first data-root check, with the legacy migration, off the window thread', async (t) => {
  // A legacy folder worth migrating: the first data-root check copies all of it.
  const app = await AppSession.start({
    beforeStart: (s) => {
      const legacy = path.join(s.env.XDG_CONFIG_HOME, 'com.calvane.desktop');
      mkdirSync(path.join(legacy, 'sidecar'), { recursive: true });
      writeFileSync(path.join(legacy, 'sidecar', 'opencode.db'), 'db');
      for (let d = 0; d < 50; d++) {
        const dir = path.join(legacy, 'files', String(d));
        mkdirSync(dir, { recursive: true });
        for (let f = 0; f < 100; f++) writeFileSync(path.join(dir, `${f}.txt`), 'x');
      }
    },
  });
  t.after(() => app.close());
  // A quick command sent right after it is answered first: the window thread is not held.
  const order = await app.driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const order = [];
    const md = window.__ORV__.invoke('write_agent_md', { name: 'a/b c.d', description: 'x', prompt: 'y' })
      .then((p) => order.push('write_agent_md ' + p.split('/').pop()), (e) => order.push('error ' + e));
    const quick = window.__ORV__.invoke('get_remote_online').then(() => order.push('get_remote_online'));
    Promise.all([md, quick]).then(() => done(order));`);
  assert.deepEqual(order, ['get_remote_online', 'write_agent_md a_b_c_d.md']);
  assert.ok(existsSync(path.join(app.env.QV_DATA_ROOT, 'files', '49', '99.txt')), 'the legacy folder was migrated');
  // The tray icon lives in one fixed runtime folder, not one per run.
  assert.deepEqual(readdirSync(app.env.XDG_RUNTIME_DIR).filter((n) => n.startsWith('orvanta')), ['orvanta']);
});

test('a second launch while the first is stopped never becomes a second instance', async (t) => {
  const app = await AppSession.start();
  t.after(() => app.close());
  const pid = Number(readFileSync(app.pidFile, 'utf8'));
  process.kill(pid, 'SIGSTOP');
  let status;
  try {
    status = app.launchAgain();
  } finally {
    process.kill(pid, 'SIGCONT');
  }
  assert.equal(status, 0);
  // The queued wake-up reaches the page once the first runs again.
  await waitFor('headless-wake', async () => (await app.events()).some(([e, p]) => e === 'headless-wake' && p === null));
});

// The processes below `pid` whose name starts with `prefix`.
function descendants(pid, prefix) {
  const parents = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      parents.set(Number(entry), { ppid, name });
    } catch {
      // gone already
    }
  }
  const below = (p) => {
    for (let q = parents.get(p)?.ppid; q; q = parents.get(q)?.ppid) if (q === pid) return true;
    return false;
  };
  return [...parents].filter(([p, { name }]) => name.startsWith(prefix) && below(p)).map(([p]) => p);
}

test('a killed web process is logged and the page is loaded again in a new one', async (t) => {
  const app = await AppSession.start();
  t.after(() => app.close());
  const pid = Number(readFileSync(app.pidFile, 'utf8'));
  const [web] = descendants(pid, 'WebKitWebProces');
  assert.ok(web, 'the web process');
  process.kill(web, 'SIGKILL');
  const logFile = path.join(app.env.QV_DATA_ROOT, 'calvane.log');
  await waitFor('the log line', () => readFileSync(logFile, 'utf8').includes('[webview] 页面进程crashed，重新加载页面'));
  // (The driver's session does not follow the page into its new process; the program does.)
  await waitFor('a new web process', () => descendants(pid, 'WebKitWebProces').some((p) => p !== web));
  assert.equal(app.exitStatus(), null);
});
