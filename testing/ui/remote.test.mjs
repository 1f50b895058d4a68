// Remote control in Chromium: the bridge's real-time link to the stand-in vendor's Centrifugo
// endpoint, service tasks run as scripted local turns, reports, phone approvals, live frames,
// pairing, and the phone page served by the stand-in.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { imageSize } from 'image-size';
import jsQR from 'jsqr';
import { emit, httpPlugin, installBridge, launchBrowser, startServer, startVendor, watchFailures } from './rig.mjs';
import { emitEvents, ev, scriptedBackend, waitFor } from './chat_rig.mjs';

const DEVICE = { deviceToken: 'dev-tok', deviceId: 'dev-1', userUid: 'u1', accountToken: 'acct-tok' };
let chrome;
let vendor;
let server;

before(async () => {
  vendor = await startVendor({ remote: { devices: [DEVICE] } }, ['--static', process.env.ORV_UI_DIST]);
  // The page policy for this vendor origin (its ws:// entry included).
  process.env.QV_VENDOR_ORIGIN = vendor.origin;
  server = await startServer();
  chrome = await launchBrowser();
});
after(async () => {
  await chrome?.close();
  await server?.close();
  await vendor?.stop();
});

const control = (path, body = {}) => fetch(`${vendor.origin}${path}`, { method: 'POST', body: JSON.stringify(body) }).then((r) => r.json());
const remoteState = () => fetch(`${vendor.origin}/__remote/state`).then((r) => r.json());
const posts = async (suffix) => (await vendor.requests()).filter((r) => r.method === 'POST' && r.path.endsWith(suffix));

// The desktop page, paired (or not) and signed in, over the stand-in vendor.
async function openDesktop({ paired = true, scenario = { remote: { devices: [DEVICE] } } } = {}) {
  await fetch(`${vendor.origin}/__scenario`, { method: 'POST', body: JSON.stringify(scenario) });
  const backend = scriptedBackend({ set_remote_online: null, set_keep_awake_enabled: null, agent_permission_reply: null });
  const { context, page, bridge: rig } = await chrome.freshPage({ bridgeOrigin: server.origin });
  Object.assign(backend.answers, httpPlugin(() => page));
  rig.useAnswers(backend.answers);
  const seed = paired ? `localStorage.setItem('rv-desktop-device-token', 'dev-tok'); localStorage.setItem('rv-desktop-device-id', 'dev-1'); localStorage.setItem('rv-desktop-user-uid', 'u1');` : '';
  await context.addInitScript(`window.__QV_E2E__ = true; window.__ORV_VENDOR_ORIGIN__ = ${JSON.stringify(vendor.origin)};
    if (!sessionStorage.getItem('seeded')) { sessionStorage.setItem('seeded', '1'); localStorage.setItem('qv-token', 'tok-1'); ${seed} }`);
  const failures = watchFailures(page);
  await page.goto(`${server.origin}/index.html`);
  await page.waitForSelector('.rail');
  return { context, page, backend, calls: rig.calls, failures };
}

const commands = (calls, name) => calls.filter((c) => c.name === name).map((c) => c.args);

test('paired: link, heartbeat and pull; a pushed task runs once as an ask turn and reports; reconnect re-reports, never re-runs', async () => {
  const d = await openDesktop();
  try {
    await waitFor('the socket', async () => (await remoteState()).connections.some((c) => c.connected && c.subs.includes('desk:user:u1')), 20_000);
    const token = (await posts('/v2/centrifugo/token'))[0];
    assert.deepEqual(token.body, {});
    assert.equal(token.headers['x-device-token'], 'dev-tok');
    await waitFor('online', () => commands(d.calls, 'set_remote_online').some((a) => a.online === true));
    assert.ok(commands(d.calls, 'set_keep_awake_enabled').some((a) => a.enabled === true));
    await waitFor('heartbeat and pull', async () => (await posts('/v2/desktop/heartbeat')).length >= 1 && (await vendor.requests()).some((r) => r.path === '/v2/desktop/tasks/pending'));

    // A task that is not pending: nothing runs, nothing is reported.
    await control('/__remote/publish', { channel: 'desk:user:u1', data: { type: 'new_task', taskId: 'nope' } });
    // A real task pushed twice: one run.
    const { id } = await control('/__remote/task', { user_message: 'Summarise sales', push: true });
    await control('/__remote/push', { taskId: id });
    const run = await d.backend.run(1);
    assert.equal(run.args.message, 'Summarise sales');
    assert.equal(run.args.permissionMode, 'ask');
    assert.equal(run.args.depth, 'deep');
    assert.equal(run.args.agentId, null);
    assert.equal(run.args.sessionId, null);
    assert.equal(run.args.permissionWaitSecs, 280);
    assert.match(run.args.agentPrompt, /\[Hard data rules\]/);
    await emitEvents(d.page, run, [ev.started('s-remote'), ev.toolCall('read', 'c1'), ev.toolResult('read', 'c1', 'completed', 'file text'), ev.text('Sales are '), ev.text('up.'), ev.complete(0.126, 42)]);
    run.resolve(null);
    await waitFor('the result', async () => (await posts(`/task/${id}/result`)).length === 1);
    const result = (await posts(`/task/${id}/result`))[0].body;
    assert.equal(result.text, 'Sales are up.');
    assert.equal(result.charged_fen, 13);
    assert.deepEqual(result.files, []);
    assert.equal(typeof result.traceId, 'string');
    assert.deepEqual((await posts(`/task/${id}/step`)).map((r) => [r.body.stepId, r.body.status, r.body.progress]), [['step-1', 'running', 30], ['step-1', 'completed', 45]]);
    assert.equal(d.backend.runs.length, 1);
    assert.deepEqual((await vendor.requests()).filter((r) => r.path.includes('/task/nope/')), []);

    // The result report fails, so the task stays pending: after close 3001 the client reconnects,
    // pulls, and posts the same result again without running the task.
    const { id: id2 } = await control('/__remote/task', { user_message: 'Second', push: false });
    await control('/__remote/config', { result_status: 503 });
    await control('/__remote/push', { taskId: id2 });
    const run2 = await d.backend.run(2);
    await emitEvents(d.page, run2, [ev.started('s2'), ev.text('Done twice?'), ev.complete(0, 1)]);
    run2.resolve(null);
    await waitFor('the failed result', async () => (await posts(`/task/${id2}/result`)).length === 1);
    await control('/__remote/config', { result_status: 0 });
    const pullsBefore = (await vendor.requests()).filter((r) => r.path === '/v2/desktop/tasks/pending').length;
    await control('/__remote/close', { code: 3001, reason: 'shutdown' });
    await waitFor('the re-report', async () => (await posts(`/task/${id2}/result`)).length === 2, 15_000);
    assert.ok((await vendor.requests()).filter((r) => r.path === '/v2/desktop/tasks/pending').length > pullsBefore);
    assert.equal(d.backend.runs.length, 2);
    assert.equal((await posts(`/task/${id2}/result`))[1].body.text, 'Done twice?');

    // device_offline: an immediate heartbeat.
    const beats = (await posts('/v2/desktop/heartbeat')).length;
    await control('/__remote/publish', { channel: 'desk:user:u1', data: { type: 'device_offline' } });
    await waitFor('the heartbeat', async () => (await posts('/v2/desktop/heartbeat')).length > beats);

    // Metrics went up scrubbed; stop leaves no timer and says offline.
    await d.page.evaluate(() => window.__remote().metrics.flush());
    await d.page.evaluate(() => window.__remote().track('probe', { token: 'x', note: 'Bearer abc', n: 3 }));
    await d.page.evaluate(() => window.__remote().metrics.flush());
    await waitFor('metrics', async () => (await remoteState()).metrics.some((m) => m.event === 'probe'));
    const state = await remoteState();
    assert.deepEqual(state.metrics.find((m) => m.event === 'probe').props, { n: 3 });
    assert.ok(state.metrics.some((m) => m.event === 'bridge.connect.ok'));
    assert.equal(JSON.stringify(state.metrics).includes('dev-tok'), false);
    // Sign-out stops the bridge (no timer left, offline, the socket closed); the next sign-in
    // completion starts it again (the pairing stays).
    const stopped = await d.page.evaluate(() => {
      window.__store.getState().doLogout();
      return window.__remote().timersActive || window.__remote().hasClient;
    });
    assert.equal(stopped, false);
    assert.equal(commands(d.calls, 'set_remote_online').at(-1).online, false);
    await waitFor('the socket closed', async () => !(await remoteState()).connections.some((c) => c.connected), 10_000);
    await d.page.evaluate(() => localStorage.setItem('qv-token', 'tok-2'));
    await d.page.evaluate(() => window.__store.getState().finishAuth());
    await waitFor('the socket again', async () => (await remoteState()).connections.some((c) => c.connected), 20_000);
    assert.deepEqual(d.failures, []);
  } finally {
    await d.context.close();
  }
});

test('phone approval, images, phone files and live frames', async () => {
  const d = await openDesktop({ scenario: { remote: { devices: [DEVICE], auto_reply: { reply: 'always', after_ms: 300 } } } });
  try {
    await waitFor('the socket', async () => (await remoteState()).connections.some((c) => c.connected));
    const images = [1, 2, 3, 4, 5, 6].map((i) => `${vendor.origin}/img/${i}.png`);
    const { id } = await control('/__remote/task', { user_message: 'Look', image_urls: images, push: true });
    const run = await d.backend.run(1);
    // 6 image URLs: the first 4 were fetched (they fail here: text only).
    assert.equal((await vendor.requests()).filter((r) => r.path.startsWith('/img/')).length, 4);
    assert.equal(run.args.images, null);

    // A question repeated by the back end is asked on the phone once; the answer reaches the turn.
    await emitEvents(d.page, run, [ev.started('s-ap'), ev.ask('q1', 'bash'), ev.ask('q1', 'bash')]);
    await waitFor('the reply', () => commands(d.calls, 'agent_permission_reply').length === 1, 10_000);
    assert.deepEqual(commands(d.calls, 'agent_permission_reply')[0], { requestId: 'q1', reply: 'always' });
    assert.equal((await posts(`/task/${id}/permission`)).length, 1);

    // Live frames at 10/s: at most one POST per 800 ms, each a 480×270 JPEG.
    const png = await d.page.evaluate(() => {
      const c = document.createElement('canvas');
      c.width = 1920;
      c.height = 1080;
      const g = c.getContext('2d');
      g.fillStyle = '#3a6';
      g.fillRect(0, 0, 1920, 1080);
      return c.toDataURL('image/png');
    });
    // Offered every 100 ms for 3 s, and on until two frames arrived: a loaded machine may take
    // longer than 3 s to encode and pass on the first two.
    const framesSent = async () => (await fetch(`${vendor.origin}/__remote/frames`, { method: 'POST' }).then((r) => r.json())).frames.length;
    const started = Date.now();
    while (Date.now() - started < 3000 || (await framesSent()) < 2) {
      if (Date.now() - started > 60_000) throw new Error(`only ${await framesSent()} frames reached the vendor in 60 s`);
      await emit(d.page, 'browser-frame', { data: png });
      await new Promise((r) => setTimeout(r, 100));
    }
    await emitEvents(d.page, run, [ev.text('ok'), ev.complete(0, 1)]);
    run.resolve(null);
    await waitFor('the result', async () => (await posts(`/task/${id}/result`)).length === 1);
    // Frames were offered from `started` until the result: a loaded machine stretches that span
    // past the loop's 3 s, so the bound is one post per 800 ms of it.
    const offeredMs = Date.now() - started;
    const frames = (await fetch(`${vendor.origin}/__remote/frames`, { method: 'POST' }).then((r) => r.json())).frames;
    assert.ok(frames.length >= 2 && frames.length <= Math.floor(offeredMs / 800) + 1, `frames: ${frames.length} in ${offeredMs} ms`);
    // The relay spaces its sends 800 ms apart; the stand-in stamps arrivals, which a loaded machine
    // shifts by the trip through the page, the rig's HTTP plugin and the socket. Half the interval
    // still tells a throttled relay from one that passes the 10/s feed on (100 ms apart); the count
    // above bounds the spacing on average.
    for (let i = 1; i < frames.length; i++) assert.ok(frames[i].at - frames[i - 1].at >= 400, `gap ${frames[i].at - frames[i - 1].at}`);
    for (const f of frames) {
      const size = imageSize(Buffer.from(f.data, 'base64'));
      assert.deepEqual([size.type, size.width, size.height], ['jpg', 480, 270]);
    }
    // No frames after the task ended.
    const count = frames.length;
    await emit(d.page, 'browser-frame', { data: png });
    // The relay's 800 ms spacing runs on real time here (the stand-in stamps the frames' arrival
    // above, so the page clock is not installed): a relay still running would send within this.
    await new Promise((r) => setTimeout(r, 900));
    await emit(d.page, 'browser-frame', { data: png });
    await new Promise((r) => setTimeout(r, 200));
    assert.equal((await fetch(`${vendor.origin}/__remote/frames`, { method: 'POST' }).then((r) => r.json())).frames.length, count);
  } finally {
    await d.context.close();
  }
});

test('pairing dialog: the QR decodes to the pair content; confirming pairs, starts the bridge and closes', async () => {
  const d = await openDesktop({ paired: false });
  try {
    await d.page.locator('button[title="Phone pairing"]').click();
    await d.page.getByText('Connect your computer').waitFor();
    await d.page.locator('.pair-countdown').waitFor();
    assert.match(await d.page.locator('.pair-countdown').innerText(), /Waiting for scan confirmation… (2:00|1:59) left/);
    const qr = d.page.locator('img.pair-qr');
    await qr.waitFor();
    const content = await qr.getAttribute('data-qr');
    const pixels = await qr.evaluate(async (img) => {
      const c = document.createElement('canvas');
      c.width = img.naturalWidth;
      c.height = img.naturalHeight;
      const g = c.getContext('2d');
      g.drawImage(img, 0, 0);
      return { w: c.width, h: c.height, data: Array.from(g.getImageData(0, 0, c.width, c.height).data) };
    });
    assert.equal(jsQR(Uint8ClampedArray.from(pixels.data), pixels.w, pixels.h)?.data, content);
    const { pairCodes } = await remoteState();
    assert.equal(content, `orvanta://pair?code=${pairCodes[0].code}`);
    assert.equal(await d.page.locator('.pair-left .pair-code').innerText(), pairCodes[0].code.slice(0, 12).match(/.{4}/g).join(' '));

    // Telegram shows the same code.
    await d.page.locator('[data-channel="telegram"] button').click();
    await d.page.getByText('Open @OrvantaStandInBot in the Telegram app').waitFor();
    await d.page.getByText('← Back').click();

    await control('/__remote/pair/confirm', { pairCode: pairCodes[0].code, userUid: 'u1', deviceName: 'Studio PC' });
    await d.page.getByText('Paired successfully').waitFor({ timeout: 30_000 });
    await d.page.waitForFunction(() => window.__store.getState().devicePaired === true && window.__store.getState().pairedDeviceName === 'Studio PC');
    await d.page.waitForFunction(() => window.__store.getState().pairingOpen === false, null, { timeout: 30_000 });
    assert.ok(await d.page.evaluate(() => !!localStorage.getItem('rv-desktop-device-token') && localStorage.getItem('rv-desktop-user-uid') === 'u1'));
    await waitFor('the socket', async () => (await remoteState()).connections.some((c) => c.connected && c.userUid === 'u1'));
  } finally {
    await d.context.close();
  }
});

test('the phone page: token out of the address, status, a command run on the desktop, texts as text', async () => {
  const XSS = '<img src=x onerror="window.__pwned=1">';
  const d = await openDesktop();
  const phoneContext = await chrome.browser.newContext();
  try {
    await waitFor('the socket', async () => (await remoteState()).connections.some((c) => c.connected));
    const phone = await phoneContext.newPage();
    const failures = watchFailures(phone);
    await phone.goto(`${vendor.origin}/remote.html?token=acct-tok`);
    await phone.getByText('桌面端在线').waitFor();
    assert.equal(new URL(phone.url()).search, '');
    assert.equal(await phone.evaluate(() => localStorage.getItem('qv-token')), 'acct-tok');
    assert.equal(await phone.locator('meta[name="referrer"]').getAttribute('content'), 'no-referrer');

    await phone.fill('textarea', `Report ${XSS}`);
    await phone.getByText('派给 AI 员工').click();
    await phone.getByText('AI 员工执行中…').waitFor();
    const run = await d.backend.run(1);
    assert.equal(run.args.message, `Report ${XSS}`);
    await emitEvents(d.page, run, [ev.started('s-ph'), ev.text(`Answer ${XSS}`), ev.complete(0, 1)]);
    run.resolve(null);
    await phone.getByText('完成').waitFor({ timeout: 30_000 });
    assert.equal(await phone.locator('.rp-result').innerText(), `Answer ${XSS}`);
    assert.equal(await phone.locator('.rp-cmd').first().innerText(), `Report ${XSS}`.slice(0, 40) + '…');
    assert.equal(await phone.evaluate(() => window.__pwned), undefined);
    assert.equal(await phone.locator('#remote-root img').count(), 0);
    assert.deepEqual(failures, []);
  } finally {
    await phoneContext.close();
    await d.context.close();
  }
});

test('production shape: the compiled-in https origin admits wss to the vendor host only, and the bridge connects over it', async (t) => {
  const { execFileSync } = await import('node:child_process');
  const { mkdtempSync, rmSync } = await import('node:fs');
  const os = await import('node:os');
  const path = await import('node:path');
  const HOST = 'vendor.orvanta.example';
  const dir = mkdtempSync(path.join(os.tmpdir(), 'orv-tls-'));
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', path.join(dir, 'k.pem'), '-out', path.join(dir, 'c.pem'), '-days', '1', '-subj', `/CN=${HOST}`], { stdio: 'ignore' });
  const tls = await startVendor({ remote: { devices: [DEVICE] } }, ['--tls-cert', path.join(dir, 'c.pem'), '--tls-key', path.join(dir, 'k.pem')]);
  const saved = process.env.QV_VENDOR_ORIGIN;
  delete process.env.QV_VENDOR_ORIGIN;
  const prodServer = await startServer();
  process.env.QV_VENDOR_ORIGIN = saved;
  const browser = await (await import('playwright-core')).chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [...(await import('./rig.mjs')).CHROMIUM_FLAGS, `--host-resolver-rules=MAP ${HOST} 127.0.0.1:${tls.tlsPort}`],
  });
  const savedTls = process.env.NODE_TLS_REJECT_UNAUTHORIZED;
  process.env.NODE_TLS_REJECT_UNAUTHORIZED = '0';
  t.after(async () => {
    await browser.close();
    await prodServer.close();
    await tls.stop();
    rmSync(dir, { recursive: true, force: true });
    if (savedTls === undefined) delete process.env.NODE_TLS_REJECT_UNAUTHORIZED;
    else process.env.NODE_TLS_REJECT_UNAUTHORIZED = savedTls;
  });
  const context = await browser.newContext({ ignoreHTTPSErrors: true });
  let page = null;
  // The shell's HTTP plugin reaches the same TLS listener for the vendor host.
  const plugin = httpPlugin(() => page);
  const fetchPlugin = plugin['plugin:http|fetch'];
  plugin['plugin:http|fetch'] = (a) => fetchPlugin({ clientConfig: { ...a.clientConfig, url: a.clientConfig.url.replace(`https://${HOST}`, `https://127.0.0.1:${tls.tlsPort}`) } });
  const backend = scriptedBackend({ set_remote_online: null, set_keep_awake_enabled: null, ...plugin });
  const rig = await installBridge(context, prodServer.origin, backend.answers);
  await context.addInitScript(`window.__QV_E2E__ = true; window.__ORV_VENDOR_ORIGIN__ = 'https://${HOST}';
    localStorage.setItem('qv-token', 'tok-1'); localStorage.setItem('rv-desktop-device-token', 'dev-tok'); localStorage.setItem('rv-desktop-device-id', 'dev-1'); localStorage.setItem('rv-desktop-user-uid', 'u1');`);
  page = await context.newPage();
  const policy = (await (await fetch(`${prodServer.origin}/index.html`)).headers.get('content-security-policy')) ?? '';
  assert.match(policy, new RegExp(`connect-src [^;]* wss://${HOST.replace(/\./g, '\\.')}[ ;]`));
  await page.goto(`${prodServer.origin}/index.html`);
  await page.waitForSelector('.rail');
  const probe = (url) =>
    page.evaluate(
      (u) =>
        new Promise((resolve) => {
          try {
            const ws = new WebSocket(u);
            ws.onopen = () => (ws.close(), resolve('open'));
            ws.onerror = () => resolve('error');
          } catch (e) {
            resolve(`refused: ${e.name}`);
          }
          setTimeout(() => resolve('timeout'), 15000);
        }),
      url,
    );
  assert.equal(await probe(`wss://${HOST}/connection/websocket`), 'open');
  assert.notEqual(await probe(`wss://other.example/connection/websocket`), 'open');
  // The bridge itself: token over https, the socket over wss, subscribed on the user's channel.
  await waitFor('the wss link', async () => (await (await fetch(`${tls.origin}/__remote/state`)).json()).connections.some((c) => c.connected && c.subs.includes('desk:user:u1')), 30_000);
  await waitFor('online', () => rig.calls.some((c) => c.name === 'set_remote_online' && c.args.online === true));
  assert.ok(rig.calls.some((c) => c.name === 'set_remote_online' && c.args.online === true));
});
