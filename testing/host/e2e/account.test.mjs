// Sign-in in the real window: the remembered password in a real Secret Service (gnome-keyring on
// a private bus, unlocked by a test password, so nothing prompts), the same dialog without one,
// and Google sign-in through the recording opener and the host's loopback listener, against the
// stand-in vendor.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, readlinkSync, rmSync, statSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { AppSession, startVendor as startStandinVendor, waitFor } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const ACCOUNT = { id: 'u7', email: 'kim@example.com', display_name: 'Kim', subscription_plan: 'plus_cn', token_balance: 250, subscription_balance: 0 };
const MARKET = { agent_id: 'mk-7', name: 'Shop Helper', description: 'Runs the shop', capability_summary: 'Answers customers' };

async function startVendor(t, routes) {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'orv-e2e-vendor-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const vendor = await startStandinVendor(dir, {});
  t.after(() => vendor.child.kill('SIGTERM'));
  // `routes` may depend on the stand-in's own origin.
  const scenario = typeof routes === 'function' ? routes(vendor.origin) : routes;
  await fetch(`${vendor.origin}/__scenario`, { method: 'POST', body: JSON.stringify({ routes: scenario }) });
  return vendor;
}

// A bus of the test's own (activating nothing) with gnome-keyring's secrets component unlocked.
async function startKeyring(t, dir) {
  const daemon = spawn('dbus-daemon', ['--config-file', path.join(here, '..', 'keyring_bus.conf'), '--nofork', '--print-address=1'], {
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  t.after(() => daemon.kill('SIGTERM')); // the keyring daemon leaves with its bus
  const address = await new Promise((resolve, reject) => {
    daemon.stdout.once('data', (d) => resolve(String(d).split('\n')[0]));
    daemon.once('exit', () => reject(new Error('dbus-daemon ended')));
  });
  const home = path.join(dir, 'keyring-home');
  mkdirSync(path.join(home, 'run'), { recursive: true, mode: 0o700 });
  const env = { ...process.env, DBUS_SESSION_BUS_ADDRESS: address, HOME: home, XDG_DATA_HOME: path.join(home, 'share'), XDG_RUNTIME_DIR: path.join(home, 'run') };
  spawnSync('gnome-keyring-daemon', ['--unlock', '--components=secrets', '--daemonize'], { env, input: 'orvanta-test-keyring', timeout: 10000 });
  await waitFor('the Secret Service on the bus', () => {
    const r = spawnSync('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus.NameHasOwner', 'string:org.freedesktop.secrets'], { env, encoding: 'utf8' });
    return /boolean true/.test(r.stdout);
  });
  const lookup = () => spawnSync('secret-tool', ['lookup', 'application', 'com.orvanta.desktop'], { env, encoding: 'utf8' }).stdout;
  return { address, lookup };
}

// Files below `dir` holding `needle` (as UTF-8 or UTF-16, as web storage keeps text).
function filesHolding(dir, needle) {
  const forms = [Buffer.from(needle, 'utf8'), Buffer.from(needle, 'utf16le')];
  const found = [];
  const walk = (d) => {
    for (const e of readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      if (e.isDirectory()) walk(p);
      else if (e.isFile() && forms.some((f) => readFileSync(p).includes(f))) found.push(p);
    }
  };
  if (existsSync(dir)) walk(dir);
  return found;
}

function page(app) {
  const { driver } = app;
  const run = (script, ...args) => driver.executeScript(script, ...args);
  return {
    run,
    exists: (css) => run('return !!document.querySelector(arguments[0])', css),
    click: (css) => run('document.querySelector(arguments[0]).click()', css),
    clickText: (text) => run(`const b = [...document.querySelectorAll('.login-dialog button')].find((x) => x.textContent.trim() === arguments[0]); b.click();`, text),
    // Types like a user: React sees each key.
    type: async (css, text) => {
      const el = await driver.findElement({ css });
      await el.clear();
      await el.sendKeys(text);
    },
    value: (css) => run('return document.querySelector(arguments[0])?.value', css),
    local: (key) => run('return localStorage.getItem(arguments[0])', key),
  };
}

async function openEmailTab(p) {
  await waitFor('the sign-in button', () => p.exists('.sign-in'), 20000);
  await p.click('.sign-in');
  await waitFor('the dialog', () => p.exists('.login-dialog'));
  await p.clickText('Use email instead');
  await waitFor('the e-mail tab', () => p.exists('[aria-label="Password"]'));
}

async function signIn(p, password, remember) {
  await p.type('[aria-label="Email address"]', 'kim@example.com');
  await p.type('[aria-label="Password"]', password);
  if (remember !== undefined) {
    await waitFor('the keyring answer', () => p.run('return !document.querySelector(".remember input").disabled'));
    if ((await p.run('return document.querySelector(".remember input").checked')) !== remember) await p.click('.remember input');
  }
  await p.click('.login-form button[type=submit]');
  await waitFor('the dialog to close', async () => !(await p.exists('.login-dialog')), 20000);
}

// `dir`: the folder of an earlier run of the test (a restart on the same home and data).
// `program`: another copy of the program to run; `env`: more of its environment.
async function start(t, { vendor, bus, opener = false, dir = mkdtempSync(path.join(os.tmpdir(), 'orv-e2e-')), program, env = {} }) {
  const keyring = bus === 'keyring' ? await startKeyring(t, dir) : null;
  const app = await AppSession.start({
    dir,
    ...(program ? { app: program } : {}),
    beforeStart: (s) => {
      Object.assign(s.env, env);
      s.env.QV_VENDOR_ORIGIN = vendor.origin;
      s.env.DBUS_SESSION_BUS_ADDRESS = keyring ? keyring.address : `unix:path=${path.join(dir, 'no-bus-here')}`;
      if (opener) {
        const bin = path.join(dir, 'bin');
        mkdirSync(bin, { recursive: true });
        s.opened = path.join(dir, 'opened.txt');
        writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\necho "$1" >> '${s.opened}'\n`, { mode: 0o755 });
        s.env.PATH = `${bin}:${process.env.PATH}`;
      }
    },
  });
  t.after(() => app.close());
  await waitFor('the interface', () => app.driver.executeScript("return !!document.querySelector('.rail')"), 20000);
  return { app, keyring, p: page(app) };
}

test('a ticked sign-in keeps the password in the keyring only; the next dialog prefills it; unticked, it is gone', async (t) => {
  const vendor = await startVendor(t, { 'GET /desk/api/auth/me': { body: ACCOUNT } });
  const { app, keyring, p } = await start(t, { vendor, bus: 'keyring' });
  const password = 'kim-Pässwort-4711';

  await openEmailTab(p);
  await signIn(p, password, true);
  assert.equal(await p.local('qv-token'), 'tok-login');
  assert.equal(await p.local('qv_remember_pwd'), '1');
  assert.equal(keyring.lookup(), password);
  const appData = path.join(app.env.XDG_CONFIG_HOME, 'com.orvanta.desktop');
  // Local storage is written out shortly after a change.
  await new Promise((r) => setTimeout(r, 1500));
  assert.ok(existsSync(path.join(appData, 'webview')));
  for (const dir of [path.join(appData, 'webview'), path.join(appData, 'webview-cache'), app.env.XDG_CACHE_HOME, app.env.XDG_DATA_HOME, app.env.QV_DATA_ROOT]) {
    assert.deepEqual(filesHolding(dir, password), [], dir);
  }

  await p.click('.account-btn');
  await p.run(`[...document.querySelectorAll('.menu button')].find((b) => b.textContent === 'Sign out').click()`);
  await waitFor('the signed-out rail', () => p.exists('.sign-in'));
  await openEmailTab(p);
  await waitFor('the remembered password', async () => (await p.value('[aria-label="Password"]')) === password);
  assert.equal(await p.run('return document.querySelector(".remember input").checked'), true);
  assert.equal(await p.value('[aria-label="Email address"]'), 'kim@example.com');

  await p.click('.remember input');
  await p.click('.login-form button[type=submit]');
  await waitFor('the dialog to close', async () => !(await p.exists('.login-dialog')), 20000);
  await waitFor('the keyring item to go', () => keyring.lookup() === '');
  assert.equal(await p.local('qv_remember_pwd'), null);
});

test('without a Secret Service the box is disabled with its reason, and sign-in works', async (t) => {
  const vendor = await startVendor(t, { 'GET /desk/api/auth/me': { body: ACCOUNT } });
  const { p } = await start(t, { vendor, bus: 'none' });
  await openEmailTab(p);
  await waitFor('the keyring answer', () => p.run('return document.querySelector(".remember").title !== ""'));
  assert.equal(await p.run('return document.querySelector(".remember input").disabled'), true);
  assert.equal(await p.run('return document.querySelector(".remember").title'), "No system keyring (Secret Service) is running — the password can't be remembered");
  assert.equal(
    (await p.run(`return window.__ORV__.invoke('plugin:credentials|get').then(() => 'answered', (e) => e)`)).startsWith('Secret Service unavailable: '),
    true,
  );
  await signIn(p, 'no-keyring-pw');
  assert.equal(await p.local('qv-token'), 'tok-login');
  assert.equal(await p.local('qv_remember_pwd'), null);
  await waitFor('the account', () => p.exists('.balance'));
});

test('Google sign-in: the browser gets the vendor page, the loopback redirect brings the code, a hired market employee gets its persona file', async (t) => {
  const vendor = await startVendor(t, {
    'GET /desk/api/auth/me': { body: ACCOUNT },
    'GET /desk/api/market/callable': { body: { hired_ids: ['mk-7'], trialing_ids: [], hired_expires: { 'mk-7': '2027-01-01T00:00:00Z' } } },
    'GET /desk/api/market/detail/mk-7': { body: MARKET },
  });
  const { app, p } = await start(t, { vendor, bus: 'none', opener: true });
  await openEmailTab(p);
  await waitFor('the Google button', () => p.run('return !document.querySelector(".oauth-google").disabled'));
  await p.click('.oauth-google');
  await waitFor('the waiting button', () => p.run('return document.querySelector(".oauth-google").textContent === "Waiting for Google…"'));
  assert.equal(await p.run('return document.querySelector(".oauth-apple").disabled'), true);
  const opened = await waitFor('the opener', () => existsSync(app.opened) && readFileSync(app.opened, 'utf8').trim(), 15000).catch(async (e) => {
    throw new Error(`${e.message}; dialog error: ${await p.run('return document.querySelector(".login-error")?.textContent ?? null')}`);
  });
  const url = new URL(opened);
  assert.equal(`${url.origin}${url.pathname}`, `${vendor.origin}/desk/oauth/google`);
  const state = url.searchParams.get('state');
  assert.match(state, /^[0-9a-f]{32}$/);
  const port = url.searchParams.get('port');
  // The browser comes back to the host's loopback listener.
  const back = await fetch(`http://127.0.0.1:${port}/oauth/callback?code=c1&state=${state}`);
  assert.equal(back.status, 200);
  assert.match(await back.text(), /Sign-in complete/);
  await waitFor('the account', () => p.exists('.balance'), 20000);
  const exchange = (await vendor.requests()).find((r) => r.path === '/desk/api/auth/oauth/exchange');
  assert.deepEqual(exchange.body, { code: 'c1', state });
  assert.equal(await p.local('qv-token'), 'tok-oauth');
  // The hydration after sign-in restores the hired market employee and writes its persona.
  const agentDir = path.join(app.env.QV_DATA_ROOT, 'opencode-config', 'agent');
  const persona = await waitFor(
    'the persona file',
    () => existsSync(agentDir) && readdirSync(agentDir).find((f) => f.startsWith('mk-7') && readFileSync(path.join(agentDir, f), 'utf8').includes('Shop Helper')),
    15000,
  );
  assert.ok(statSync(path.join(agentDir, persona)).size > 0);

  // At the next start the stored token restores the hired employee again: its persona file is
  // written anew.
  rmSync(path.join(agentDir, persona));
  await app.close({ keep: true });
  const again = await start(t, { vendor, bus: 'none', dir: app.dir });
  await waitFor('the account after the restart', () => again.p.exists('.balance'), 20000);
  await waitFor('the persona file after the restart', () => existsSync(path.join(agentDir, persona)) && readFileSync(path.join(agentDir, persona), 'utf8').includes('Shop Helper'), 20000);
});

test("the host's update check against the stand-in shows the badge; installing this build is refused with the host's reason after the retries", async (t) => {
  const vendor = await startVendor(t, (origin) => ({
    'GET /desk/api/desktop/update/*': {
      body: { version: '1.0.3', url: `${origin}/downloads/orvanta-1.0.3.zip`, signature: Buffer.from('not checked before a download').toString('base64'), notes: 'Faster start' },
    },
  }));
  const { app, p } = await start(t, { vendor, bus: 'none' });
  // The first probe runs 5 s after start.
  await waitFor('the update badge', () => p.exists('.update-badge'), 30000).catch(async (e) => {
    throw new Error(`${e.message}; the host's check answers ${JSON.stringify(await app.invoke('check_for_update'))}`);
  });
  assert.equal(await p.run('return document.querySelector(".update-badge").getAttribute("aria-label")'), 'New version v1.0.3 available — click to view');
  const asked = (await vendor.requests()).filter((r) => r.path.startsWith('/desk/api/desktop/update/'));
  assert.equal(asked[0].path, `/desk/api/desktop/update/linux/${process.arch === 'arm64' ? 'aarch64' : 'x86_64'}/1.0.2`);

  await p.click('.update-badge');
  await waitFor('the panel', () => p.exists('.update-panel'));
  assert.equal(await p.run('return document.querySelector(".update-version").textContent'), 'v1.0.3 · December 1, 2026');
  assert.deepEqual(await p.run('return [...document.querySelectorAll(".update-section-label")].map((e) => e.textContent.trim())'), ['✨ New features', '🛠 Fixes']);

  // This build was not installed from an update package: the host refuses to replace it, the
  // page retries twice and then shows the host's reason.
  await p.click('.update-now');
  const text = await waitFor('the final error toast', () => p.run('return [...document.querySelectorAll(".toast")].map((e) => e.textContent).find((x) => x.startsWith("Update failed (retried 2 times): ")) ?? null'), 30000);
  assert.match(text, /was not installed from an update package/);
  assert.equal(await p.exists('.update-badge'), true);
});

// An installed copy of `source` (the marker says it came from an update package) at version
// 1.0.2, and the package of "1.0.3" (the same program, its marker and a version file) signed with
// a key pair made here (no password), served by a stand-in vendor.
async function signedUpdate(t, source) {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'orv-e2e-'));
  const run = (cmd, args, opts = {}) => {
    const r = spawnSync(cmd, args, { encoding: 'utf8', ...opts });
    assert.equal(r.status, 0, `${cmd} ${args.join(' ')}: ${r.stderr}`);
  };
  const installDir = path.join(dir, 'opt', 'orvanta');
  const program = path.join(installDir, 'app');
  mkdirSync(installDir, { recursive: true });
  copyFileSync(source, program);
  run('chmod', ['755', program]);
  writeFileSync(path.join(installDir, '.orvanta-install'), '');
  writeFileSync(path.join(installDir, 'version.txt'), '1.0.2');
  const pkgDir = path.join(dir, 'pkg');
  mkdirSync(pkgDir);
  copyFileSync(program, path.join(pkgDir, 'app'));
  run('chmod', ['755', path.join(pkgDir, 'app')]);
  writeFileSync(path.join(pkgDir, '.orvanta-install'), '');
  writeFileSync(path.join(pkgDir, 'version.txt'), '1.0.3');
  const pkg = path.join(dir, 'orvanta-1.0.3.zip');
  run('zip', ['-q', '-0', '-r', pkg, '.'], { cwd: pkgDir });
  const [pub, sec, sig] = ['test.pub', 'test.key', 'orvanta-1.0.3.zip.minisig'].map((n) => path.join(dir, n));
  run('minisign', ['-G', '-W', '-f', '-p', pub, '-s', sec]);
  run('minisign', ['-S', '-s', sec, '-m', pkg, '-x', sig]);
  rmSync(sec);
  const vendor = await startVendor(t, (origin) => ({
    'GET /desk/api/desktop/update/*': {
      body: { version: '1.0.3', url: `${origin}/downloads/orvanta-1.0.3.zip`, signature: readFileSync(sig).toString('base64'), notes: 'New build' },
    },
    'GET /downloads/orvanta-1.0.3.zip': { body_file: pkg, pieces: 4 },
  }));
  return { dir, installDir, program, vendor, signerKey: readFileSync(pub).toString('base64') };
}

test('the shipped program keeps its own release key: ORV_UPDATER_PUBKEY in its environment does not let another signer in', async (t) => {
  const { dir, installDir, program, vendor, signerKey } = await signedUpdate(t, process.env.ORV_APP);
  const { app } = await start(t, { vendor, bus: 'none', dir, program, env: { ORV_UPDATER_PUBKEY: signerKey } });
  const answer = await app.invoke('install_update');
  assert.equal(answer.ok, false);
  assert.match(String(answer.error), /^安装失败：the update package's signature does not verify: /);
  assert.equal(readFileSync(path.join(installDir, 'version.txt'), 'utf8'), '1.0.2');
});

test('an update signed with a key pair made for the test installs into an installed copy, and the program restarts into it', async (t) => {
  // The program built for tests that sign their own packages takes the key from ORV_UPDATER_PUBKEY.
  const { dir, installDir, program, vendor, signerKey } = await signedUpdate(t, process.env.ORV_APP_TEST_SIGNER);
  const { app, p } = await start(t, { vendor, bus: 'none', dir, program, env: { ORV_UPDATER_PUBKEY: signerKey } });
  const pid = Number(readFileSync(app.pidFile, 'utf8'));
  const before = statSync(`/proc/${pid}/exe`).ino;

  await waitFor('the update badge', () => p.exists('.update-badge'), 30000);
  await p.click('.update-badge');
  await waitFor('the panel', () => p.exists('.update-now'));
  await p.click('.update-now');
  // The new version takes the installed copy's place, and the same process becomes it.
  await waitFor('the new version in place', () => readFileSync(path.join(installDir, 'version.txt'), 'utf8') === '1.0.3', 60000);
  await waitFor('the restart into the new program', () => {
    try {
      return statSync(`/proc/${pid}/exe`).ino === statSync(program).ino && statSync(program).ino !== before;
    } catch {
      return false;
    }
  }, 30000).catch((e) => {
    let exe;
    try {
      exe = `${readlinkSync(`/proc/${pid}/exe`)} ino ${statSync(`/proc/${pid}/exe`).ino}`;
    } catch (err) {
      exe = String(err);
    }
    throw new Error(`${e.message}; the process's program: ${exe}; installed ino ${statSync(program).ino}, first ${before}; exit ${app.exitStatus()}`);
  });
  assert.deepEqual(readdirSync(path.join(dir, 'opt')), ['orvanta']);
  const asked = (await vendor.requests()).filter((r) => r.path === '/downloads/orvanta-1.0.3.zip');
  assert.equal(asked.length, 1);
});
