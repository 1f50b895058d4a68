// End-to-end: the real program, its window and page, driven through WebKitWebDriver.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import net from 'node:net';
import { APP, AppSession, freePort, saveArtifact, sleep, waitBriefly, waitFor } from './harness.mjs';

test('the page calls commands, streams a channel, gets events, and quit exits 0', async (t) => {
  const app = await AppSession.start();
  t.after(() => app.close());
  const { driver } = app;

  // The page's own listeners, through the bridge's listen (as the interface subscribes).
  await driver.executeScript(`
    window.__heard = [];
    for (const name of ['headless-wake', 'global-hotkey', 'log://log']) {
      window.__ORV__.listen(name, (payload) => window.__heard.push([name, payload]));
    }
    return true;`);

  // A success, a state change, an argument error and an unknown command.
  assert.deepEqual(await app.invoke('get_remote_online'), { ok: true, value: false });
  assert.deepEqual(await app.invoke('set_remote_online', { online: true }), { ok: true, value: null });
  assert.deepEqual(await app.invoke('get_remote_online'), { ok: true, value: true });
  assert.deepEqual(await app.invoke('set_remote_online', {}), {
    ok: false,
    error: 'invalid args `online` for command `set_remote_online`: command set_remote_online missing required key online',
  });
  assert.deepEqual(await app.invoke('Get_remote_online'), { ok: false, error: 'Command Get_remote_online not found' });
  assert.deepEqual(await app.invoke('orv_selftest_echo', { value: { a: [1, 'é', null] } }), {
    ok: true,
    value: { a: [1, 'é', null] },
  });

  // The browser control's state is registered from the start.
  assert.deepEqual(await app.invoke('orv_selftest_state', { name: 'BrowserState' }), { ok: true, value: true });

  // The agent database opened: the record commands answer.
  assert.deepEqual(await app.invoke('agent_list_resumable'), { ok: true, value: [] });

  // A line from the page reaches the log file and comes back to the page as "log://log".
  assert.deepEqual(await app.invoke('js_perf_log', { content: 'hello from the page', level: 'WARN' }), {
    ok: true,
    value: null,
  });
  await waitFor('log://log', async () =>
    (await app.events()).some(([e, p]) => e === 'log://log' && p.message === '[js] hello from the page' && p.level === 4),
  );
  const logFile = path.join(app.env.QV_DATA_ROOT, 'calvane.log');
  await waitFor('calvane.log', () => existsSync(logFile) && readFileSync(logFile, 'utf8').includes('[WARN][app_lib] [js] hello from the page'));

  // A channel stream: every text arrives whole and in order, before the caller looks.
  const stream = await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const got = [];
    const ch = new window.__ORV__.Channel((text) => got.push(text));
    window.__ORV__.invoke('orv_selftest_stream', { count: 3000, onEvent: ch }).then((n) => {
      const wait = () => (got.length >= n ? done({ n, got }) : setTimeout(wait, 10));
      wait();
    }, (error) => done({ error }));`);
  assert.equal(stream.n, 3000);
  assert.deepEqual(stream.got, Array.from({ length: 3000 }, (_, i) => String(i)));
  // A command's answer (or its failure) reaches the page after every message it sent first,
  // however the messages are batched: a turn's Error event always comes before its rejection.
  const order = await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    (async () => {
      const out = [];
      for (let i = 0; i < 40; i++) {
        const count = 1 + (i % 4) * 7;
        let got = 0;
        const ch = new window.__ORV__.Channel(() => { got++; });
        const seen = await window.__ORV__.invoke('orv_selftest_stream', { count, onEvent: ch, fail: i % 2 === 1 })
          .then(() => got, () => got);
        if (seen !== count) out.push({ i, count, seen });
      }
      return out;
    })().then(done, (e) => done(String(e)));`);
  assert.deepEqual(order, []);
  assert.deepEqual(await app.invoke('orv_selftest_stream', { count: 1, onEvent: 'channel:1' }), {
    ok: false,
    error:
      'invalid args `onEvent` for command `orv_selftest_stream`: invalid channel value `channel:1`, expected a string in the `__CHANNEL__:ID` format',
  });

  // The page's own origin, served with the content security policy; other sites never load in
  // the view.
  assert.equal(await driver.executeScript('return location.origin'), 'orvanta://app');
  const csp = await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    fetch('/index.html').then((r) => done(r.headers.get('content-security-policy')), (e) => done(String(e)));`);
  // script-src admits the interface's scripts and the page's inline theme script by their hashes.
  assert.match(String(csp), /^default-src 'self'; script-src 'self'( 'sha256-[A-Za-z0-9+/]{43}=')+; worker-src .*frame-src 'none'/);
  assert.match(String(csp), /style-src 'self' 'unsafe-inline';/);
  await driver.executeScript("location.assign('https://example.invalid/'); return true;");
  await sleep(500);
  assert.equal(await driver.executeScript('return location.href'), 'orvanta://app/index.html');
  assert.equal(await driver.executeScript('return typeof window.__QV_E2E__'), 'undefined');

  // A second launch hands over and exits 0; the page hears "headless-wake".
  assert.equal(app.launchAgain(['--headless']), 0);
  await waitFor('headless-wake', async () => (await app.events()).some(([e, p]) => e === 'headless-wake' && p === null));

  // Hidden to the tray, the shortcut brings the window back and the page hears "global-hotkey".
  assert.deepEqual(await app.invoke('minimize_to_tray'), { ok: true, value: null });
  await waitFor('the window to hide', () => driver.executeScript('return document.visibilityState === "hidden"'));
  // The key grab can miss a press made in the same instant the window hides: press again if needed.
  const sawHotkey = async () => (await app.events()).some(([e, p]) => e === 'global-hotkey' && p === null);
  for (let attempt = 0; attempt < 3 && !(await sawHotkey()); attempt++) {
    const key = spawnSync('xdotool', ['key', 'ctrl+shift+space']);
    assert.equal(key.status, 0, String(key.stderr));
    await waitBriefly('global-hotkey', sawHotkey, 3000).catch(() => {});
  }
  assert.ok(await sawHotkey(), 'the page heard global-hotkey');
  await waitFor('the window to show', () => driver.executeScript('return document.visibilityState === "visible"'));

  // The interface's frame is up; the page's own listeners heard the events. Let it paint before
  // the screenshot.
  await waitFor('the interface', () => driver.executeScript("return !!document.querySelector('.titlebar') && !!document.querySelector('.rail')"));
  await waitFor('the page listeners', () =>
    driver.executeScript(
      "return ['headless-wake', 'global-hotkey', 'log://log'].every((n) => window.__heard.some(([e]) => e === n))",
    ),
  );
  await driver.executeAsyncScript(
    'const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done()));',
  );
  const png = await driver.takeScreenshot();
  assert.ok(Buffer.from(png, 'base64').subarray(1, 4).toString() === 'PNG');
  saveArtifact('shell-main-window.png', png);

  // quit_application ends the program with exit status 0.
  await driver.executeScript("setTimeout(() => window.__ORV__.invoke('quit_application'), 100); return true;");
  await waitFor('the program to exit', () => app.exitStatus() !== null, 45000);
  assert.equal(app.exitStatus(), 0);
});

test('--headless starts hidden, and an unopenable data folder leaves the program running', async (t) => {
  // No data root, and a plain file where the app data folder would be; test mode on.
  const app = await AppSession.start({
    args: ['--headless'],
    dataRoot: 'not-absolute',
    beforeStart: (s) => {
      s.env.QV_E2E_CDP_PORT = '9';
      mkdirSync(s.env.XDG_CONFIG_HOME, { recursive: true });
      writeFileSync(path.join(s.env.XDG_CONFIG_HOME, 'com.orvanta.desktop'), 'in the way');
    },
  });
  t.after(() => app.close());
  await waitFor('the window to stay hidden', () =>
    app.driver.executeScript('return document.visibilityState === "hidden"'),
  );
  assert.equal(await app.driver.executeScript('return window.__QV_E2E__'), true);
  assert.deepEqual(await app.invoke('agent_list_resumable'), {
    ok: false,
    error: 'state not managed for field `state` on command `agent_list_resumable`',
  });
  assert.deepEqual(await app.invoke('get_autostart'), { ok: true, value: false });
  assert.deepEqual(await app.invoke('set_autostart', { enabled: true }), { ok: true, value: true });
  assert.deepEqual(await app.invoke('get_autostart'), { ok: true, value: true });
  assert.deepEqual(await app.invoke('set_autostart', { enabled: false }), { ok: true, value: false });
  await app.driver.executeScript("setTimeout(() => window.__ORV__.invoke('quit_application'), 100); return true;");
  await waitFor('the program to exit', () => app.exitStatus() !== null, 45000);
  assert.equal(app.exitStatus(), 0);
});

test('QV_E2E_CDP_PORT opens the remote inspector on 127.0.0.1', async (t) => {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'orv-e2e-cdp-'));
  const port = await freePort();
  const env = {
    ...process.env,
    HOME: dir,
    XDG_CONFIG_HOME: path.join(dir, '.config'),
    XDG_DATA_HOME: path.join(dir, '.local', 'share'),
    XDG_CACHE_HOME: path.join(dir, '.cache'),
    QV_DATA_ROOT: path.join(dir, 'data'),
    ORV_DRIVE_LIST: '',
    ORV_INSTANCE_KEY: `e2e-cdp-${process.pid}`,
    NO_AT_BRIDGE: '1',
    QV_E2E_CDP_PORT: String(port),
  };
  const child = spawn(APP, [], { env, stdio: 'ignore' });
  t.after(async () => {
    child.kill('SIGKILL');
    // Its web processes may still be writing their caches for a moment.
    for (let i = 0; i < 20; i++) {
      try {
        rmSync(dir, { recursive: true, force: true });
        return;
      } catch {
        await sleep(100);
      }
    }
  });
  await waitFor('the remote inspector on 127.0.0.1', () =>
    new Promise((resolve) => {
      const socket = net.connect(port, '127.0.0.1', () => {
        socket.destroy();
        resolve(true);
      });
      socket.on('error', () => resolve(false));
    }),
  45000);
});

test('the interface boots under its policy; window, fs, shell open and the vendor origin through the plugins', async (t) => {
  const app = await AppSession.start({
    beforeStart: (s) => {
      // A recording opener first on PATH: links and shell open go through xdg-open.
      const bin = path.join(s.dir, 'bin');
      mkdirSync(bin, { recursive: true });
      s.opened = path.join(s.dir, 'opened.txt');
      writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\necho "$1" >> '${s.opened}'\n`, { mode: 0o755 });
      s.env.PATH = `${bin}:${process.env.PATH}`;
      s.env.QV_VENDOR_ORIGIN = 'http://127.0.0.1:4242';
    },
  });
  t.after(() => app.close());
  const { driver } = app;

  // The frame is up and its inline theme script ran under the policy (it set data-theme before
  // the bundle); the vendor origin came with the bridge.
  await waitFor('the interface', () => driver.executeScript("return !!document.querySelector('.rail')"));
  assert.equal(await driver.executeScript("return document.documentElement.getAttribute('data-theme')"), 'dark');
  assert.equal(await driver.executeScript('return window.__ORV_VENDOR_ORIGIN__'), 'http://127.0.0.1:4242');
  const csp = await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    fetch('/index.html').then((r) => done(r.headers.get('content-security-policy')), (e) => done(String(e)));`);
  assert.match(String(csp), /connect-src 'self' http:\/\/ipc\.localhost http:\/\/127\.0\.0\.1:4242 ws:\/\/127\.0\.0\.1:4242 http:\/\/127\.0\.0\.1:\*;/);
  assert.deepEqual(await app.invoke('plugin:app|version'), { ok: true, value: '1.0.2' });

  // The skill documents ship inside the program: a page asking for one gets its Markdown text,
  // exactly the file of the interface folder.
  const listing = await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    fetch('/skills/listing.md').then(async (r) => done({ status: r.status, type: r.headers.get('content-type'), text: await r.text() }), (e) => done({ error: String(e) }));`);
  assert.equal(listing.status, 200, JSON.stringify(listing));
  assert.match(String(listing.type), /^text\/markdown/);
  assert.equal(listing.text, readFileSync(fileURLToPath(new URL('../../../app/ui/public/skills/listing.md', import.meta.url)), 'utf8'));
  assert.match(listing.text, /^---\nname: 商品上架指南\n[\s\S]*\ncategory: listing\n---\n/);

  // Window plugin: the title bar's queries and actions answer; close hides the window.
  const maximized = await app.invoke('plugin:window|is_maximized', { label: 'main' });
  assert.equal(typeof maximized.value, 'boolean');
  assert.deepEqual(await app.invoke('plugin:window|toggle_maximize', { label: 'main' }), { ok: true, value: null });
  assert.deepEqual(await app.invoke('plugin:window|minimize', { label: 'main' }), { ok: true, value: null });
  assert.deepEqual(await app.invoke('plugin:window|unminimize', { label: 'main' }), { ok: true, value: null });
  assert.deepEqual(await app.invoke('plugin:window|close', { label: 'main' }), { ok: true, value: null });
  await waitFor('the window to hide', () => driver.executeScript('return document.visibilityState === "hidden"'));
  assert.deepEqual(await app.invoke('plugin:window|show', { label: 'main' }), { ok: true, value: null });
  await waitFor('the window to show', () => driver.executeScript('return document.visibilityState === "visible"'));
  assert.equal((await app.invoke('plugin:window|set_title', { title: 'x' })).ok, false);
  assert.deepEqual(await app.invoke('window_start_move'), { ok: true, value: null });

  // fs: the declared work directory is read and written; outside it and through a link, refused.
  const work = path.join(app.dir, 'home', 'work');
  const outside = path.join(app.dir, 'outside');
  mkdirSync(work, { recursive: true });
  mkdirSync(outside, { recursive: true });
  writeFileSync(path.join(outside, 'secret.txt'), 'secret');
  spawnSync('ln', ['-s', outside, path.join(work, 'out')]);
  assert.deepEqual(await app.invoke('fs_declare_work_dirs', { dirs: [work] }), { ok: true, value: [work] });
  assert.deepEqual(await app.invoke('plugin:fs|write_text_file', { path: path.join(work, 'MEMORY.md'), data: '# memory' }), {
    ok: true,
    value: null,
  });
  assert.equal(readFileSync(path.join(work, 'MEMORY.md'), 'utf8'), '# memory');
  assert.deepEqual(await app.invoke('plugin:fs|read_text_file', { path: path.join(work, 'MEMORY.md') }), { ok: true, value: '# memory' });
  assert.equal((await app.invoke('plugin:fs|write_text_file', { path: path.join(outside, 'x.md'), data: 'x' })).ok, false);
  assert.equal((await app.invoke('plugin:fs|write_text_file', { path: path.join(work, 'out', 'x.md'), data: 'x' })).ok, false);
  assert.equal((await app.invoke('plugin:fs|read_text_file', { path: path.join(work, 'out', 'secret.txt') })).ok, false);
  assert.equal(existsSync(path.join(outside, 'x.md')), false);

  // shell open reaches the one opener for the vendor's pages only.
  // (With a loopback vendor origin its host is 127.0.0.1: the open list admits its https pages.)
  assert.deepEqual(await app.invoke('plugin:shell|open', { path: 'https://127.0.0.1/desk/oauth/google' }), { ok: true, value: null });
  await waitFor('the opener', () => existsSync(app.opened) && readFileSync(app.opened, 'utf8') === 'https://127.0.0.1/desk/oauth/google\n');
  assert.equal((await app.invoke('plugin:shell|open', { path: 'https://example.com/' })).ok, false);

  // The web view's data folders are the user's alone.
  const appData = path.join(app.env.XDG_CONFIG_HOME, 'com.orvanta.desktop');
  for (const sub of ['webview', 'webview-cache']) {
    assert.equal(statSync(path.join(appData, sub)).mode & 0o777, 0o700, sub);
  }
});

test('a context that cannot be built ends start-up with one line and status 101', () => {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'orv-e2e-ctx-'));
  try {
    const r = spawnSync(APP, [], {
      env: { ...process.env, HOME: dir, XDG_CONFIG_HOME: path.join(dir, 'c'), QV_DATA_ROOT: path.join(dir, 'd'), QV_VENDOR_ORIGIN: 'ftp://vendor.example' },
      timeout: 60000,
      encoding: 'utf8',
    });
    assert.equal(r.status, 101);
    const lines = r.stderr.trim().split('\n');
    assert.equal(lines.length, 1, r.stderr);
    assert.match(lines[0], /^orvanta: the application context panicked during creation: the vendor origin is unusable: /);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test('http through the plugin reaches the stand-in vendor, streams its body and refuses other hosts', async (t) => {
  const scenario = path.join(os.tmpdir(), `orv-e2e-scenario-${process.pid}.json`);
  writeFileSync(scenario, JSON.stringify({ replies: { '*': [{ text: 'hello from the vendor', chunk_chars: 4 }] } }));
  const vendor = spawn('node', [fileURLToPath(new URL('../../standins/vendor/vendor.mjs', import.meta.url)), '--scenario', scenario], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  t.after(() => {
    vendor.kill('SIGTERM');
    rmSync(scenario, { force: true });
  });
  const origin = await new Promise((resolve, reject) => {
    vendor.stdout.once('data', (d) => resolve(JSON.parse(String(d).split('\n')[0]).origin));
    vendor.once('exit', () => reject(new Error('the stand-in vendor ended')));
  });
  const app = await AppSession.start({ beforeStart: (s) => (s.env.QV_VENDOR_ORIGIN = origin) });
  t.after(() => app.close());
  const fetchThrough = (url, init = {}) =>
    app.driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       const orv = window.__ORV__;
       const [url, init] = [arguments[0], arguments[1]];
       (async () => {
         const rid = await orv.invoke('plugin:http|fetch', { clientConfig: { method: init.method || 'GET', url, headers: init.headers || [], data: init.body ? Array.from(new TextEncoder().encode(init.body)) : null } });
         const head = await orv.invoke('plugin:http|fetch_send', { rid });
         const chunks = [];
         let ended = false;
         let finish;
         const over = new Promise((r) => (finish = r));
         // The body's pieces come as bytes; the end or an error as text.
         const ch = new orv.Channel((m) => {
           if (m instanceof Uint8Array) { let s = ''; for (const b of m) s += String.fromCharCode(b); chunks.push(s); return; }
           m = JSON.parse(m);
           if (m.end) ended = true;
           if (m.end || m.error) finish();
         });
         await orv.invoke('plugin:http|fetch_read_body', { rid, streamChannel: ch });
         // The body's messages reach the page on their channel after the call's own answer.
         await Promise.race([over, new Promise((r) => setTimeout(r, 10000))]);
         return { status: head.status, body: chunks.join(''), pieces: chunks.length, ended };
       })().then(done, (error) => done({ error: String(error) }));`,
      url,
      init,
    );
  const health = await fetchThrough(`${origin}/__health`);
  assert.deepEqual({ status: health.status, body: health.body, ended: health.ended }, { status: 200, body: '{"ok":true}', ended: true });
  const stream = await fetchThrough(`${origin}/desk/api/llm/v1/chat/completions`, {
    method: 'POST',
    headers: [['content-type', 'application/json']],
    body: JSON.stringify({ model: 'm', stream: true, messages: [{ role: 'user', content: 'hi' }] }),
  });
  assert.equal(stream.status, 200);
  assert.match(stream.body, /data: \[DONE\]/);
  assert.ok(stream.body.includes('"content":"hell"'), stream.body.slice(0, 300));
  assert.deepEqual(await fetchThrough('https://example.com/'), { error: 'url not allowed on the configured scope: https://example.com/' });
  const otherPort = origin.replace(/:(\d+)$/, (_, p) => `:${Number(p) + 1}`);
  assert.match((await fetchThrough(`${otherPort}/__health`)).error, /not allowed/);
});

// A message bus of the test's own with the stand-in notification service on it; its address.
async function startBusWithNotifications(t) {
  const daemon = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'], { stdio: ['ignore', 'pipe', 'ignore'] });
  t.after(() => daemon.kill('SIGTERM'));
  const address = await new Promise((resolve, reject) => {
    daemon.stdout.once('data', (d) => resolve(String(d).split('\n')[0]));
    daemon.once('exit', () => reject(new Error('dbus-daemon ended')));
  });
  const service = spawn(process.env.ORV_DBUS_STANDIN, ['--address', address, 'notifications'], { stdio: ['ignore', 'pipe', 'inherit'] });
  t.after(() => service.kill('SIGTERM'));
  const lines = [];
  let rest = '';
  service.stdout.on('data', (d) => {
    const parts = (rest + d).split('\n');
    rest = parts.pop();
    lines.push(...parts.map((l) => JSON.parse(l)));
  });
  await waitFor('the notification service', () => lines.some((l) => l.ready));
  return { address, lines };
}

test('dialogs show as GTK dialogs and their picks become readable; notifications reach the desktop service', async (t) => {
  const bus = await startBusWithNotifications(t);
  const app = await AppSession.start({ beforeStart: (s) => (s.env.DBUS_SESSION_BUS_ADDRESS = bus.address) });
  t.after(() => app.close());
  const { driver } = app;
  // Starts a call that waits for a dialog, without waiting for it here.
  const begin = (cmd, args) =>
    driver.executeScript(
      `window.__dialogResult = undefined;
       window.__ORV__.invoke(arguments[0], arguments[1]).then(
         (value) => (window.__dialogResult = { ok: true, value }), (error) => (window.__dialogResult = { ok: false, error }));`,
      cmd,
      args,
    );
  const result = () => waitFor('the dialog call to answer', () => driver.executeScript('return window.__dialogResult'));
  const showing = () =>
    waitFor('a dialog to show', async () => {
      const r = await app.invoke('orv_selftest_dialog', {});
      return r.ok && r.value && r.value.visible ? r.value : null;
    });

  // The interface's confirmation: a message dialog with its two buttons.
  await begin('plugin:dialog|message', { title: '【Confirm】rm -rf build', message: 'Confirm this action?', kind: 'warning', buttons: { OkCancelCustom: ['OK', 'Cancel'] } });
  const message = await showing();
  assert.deepEqual(message, { kind: 'message', title: '【Confirm】rm -rf build', visible: true, buttons: ['OK', 'Cancel'] });
  await app.invoke('orv_selftest_dialog', { answer: { button: 0 } });
  assert.deepEqual(await result(), { ok: true, value: 'OK' });

  // The work folder picker: the folder's direct files are readable from then on, deeper ones not.
  const picked = path.join(app.dir, 'picked');
  mkdirSync(path.join(picked, 'deeper'), { recursive: true });
  writeFileSync(path.join(picked, 'AGENTS.md'), '# agents');
  writeFileSync(path.join(picked, 'deeper', 'x.md'), 'x');
  assert.equal((await app.invoke('plugin:fs|read_text_file', { path: path.join(picked, 'AGENTS.md') })).ok, false);
  await begin('plugin:dialog|open', { options: { directory: true, title: 'Choose the work folder' } });
  assert.equal((await showing()).kind, 'open');
  await app.invoke('orv_selftest_dialog', { answer: { paths: [picked] } });
  assert.deepEqual(await result(), { ok: true, value: picked });
  assert.deepEqual(await app.invoke('plugin:fs|read_text_file', { path: path.join(picked, 'AGENTS.md') }), { ok: true, value: '# agents' });
  assert.equal((await app.invoke('plugin:fs|read_text_file', { path: path.join(picked, 'deeper', 'x.md') })).ok, false);

  // Cancelling the save dialog answers null.
  await begin('plugin:dialog|save', { options: { defaultPath: path.join(picked, 'report.docx') } });
  assert.equal((await showing()).kind, 'save');
  await app.invoke('orv_selftest_dialog', { answer: { cancel: true } });
  assert.deepEqual(await result(), { ok: true, value: null });
  assert.deepEqual(await app.invoke('orv_selftest_dialog', {}), { ok: true, value: null });

  // A desktop notification reaches the service on the session bus.
  assert.deepEqual(await app.invoke('plugin:notification|is_permission_granted'), { ok: true, value: true });
  assert.deepEqual(await app.invoke('plugin:notification|notify', { options: { title: 'Orvanta · Task completed', body: 'done' } }), { ok: true, value: null });
  await waitFor('the notification', () => bus.lines.find((l) => l.method === 'Notify'));
  const shown = bus.lines.find((l) => l.method === 'Notify');
  assert.equal(shown.summary, 'Orvanta · Task completed');
  assert.equal(shown.app_name, 'Orvanta');
});

test('without a session bus, notify rejects and permission is denied', async (t) => {
  const app = await AppSession.start({ beforeStart: (s) => delete s.env.DBUS_SESSION_BUS_ADDRESS });
  t.after(() => app.close());
  assert.deepEqual(await app.invoke('plugin:notification|request_permission'), { ok: true, value: 'denied' });
  const sent = await app.invoke('plugin:notification|notify', { options: { title: 't', body: 'b' } });
  assert.equal(sent.ok, false);
  assert.match(String(sent.error), /no desktop notification service/);
});

test('the interface state and its database survive a restart', async (t) => {
  const first = await AppSession.start();
  const dir = first.dir;
  let second = null;
  // The second session removes the folder when it closes.
  t.after(async () => (second ? second.close() : rmSync(dir, { recursive: true, force: true })));
  // Hydration has run (the interface's database is open and the work directory stored).
  await waitFor('hydration', () => first.driver.executeScript("return !!JSON.parse(localStorage.getItem('qv-workspace') || '{}').state?.workDir"));
  await waitFor('the interface database', () =>
    first.driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
      indexedDB.databases().then((l) => done(l.some((d) => d.name === 'calvane' && d.version === 5)), () => done(false));`),
  );
  // A conversation in the database, and the rail collapsed in the stored state.
  const put = await first.driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const open = indexedDB.open('calvane', 5);
    open.onsuccess = () => {
      let tx;
      try { tx = open.result.transaction('sessions', 'readwrite'); } catch (e) { return done(String(e)); }
      const now = Date.now();
      tx.objectStore('sessions').put({ id: 's_restart', title: 'Kept across restarts', messages: [], agentId: 'general', createdAt: now, updatedAt: now, titleSource: 'manual', ocSessionId: null, timeline: [] });
      tx.oncomplete = () => done(true);
      tx.onerror = () => done(String(tx.error));
    };
    open.onerror = () => done(String(open.error));`);
  assert.equal(put, true);
  await first.driver.executeScript("window.dispatchEvent(new KeyboardEvent('keydown', { key: 'b', ctrlKey: true, bubbles: true }))");
  await waitFor('the stored state', () =>
    first.driver.executeScript("return JSON.parse(localStorage.getItem('qv-workspace') || '{}').state?.railCollapsed === true"),
  );
  await first.close({ keep: true });
  assert.equal(first.exitStatus(), 0);

  second = await AppSession.start({ dir });
  // Ctrl+B as soon as the collapsed rail shows: the shortcuts listen from the first drawing.
  await waitFor('the collapsed rail', () => second.driver.executeScript("return !!document.querySelector('.rail.collapsed')"));
  await second.driver.executeScript("window.dispatchEvent(new KeyboardEvent('keydown', { key: 'b', ctrlKey: true, bubbles: true }))");
  await waitFor('the kept conversation in the rail', () =>
    second.driver.executeScript("return document.querySelector('.rail')?.textContent.includes('Kept across restarts')"),
  ).catch(async (e) => {
    const stored = await second.driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
      const open = indexedDB.open('calvane');
      open.onsuccess = () => { const r = open.result.transaction('sessions').objectStore('sessions').getAll(); r.onsuccess = () => done(JSON.stringify(r.result.map((s) => [s.id, s.title]))); r.onerror = () => done('read failed'); };
      open.onerror = () => done('open failed');`);
    const rail = await second.driver.executeScript("return document.querySelector('.rail')?.textContent");
    throw new Error(`${e.message}; stored sessions: ${stored}; rail: ${rail}`);
  });
});
