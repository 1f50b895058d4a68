// The stand-in's remote-control service against the real Centrifugo client (npm "centrifuge"):
// token check, subscription, publications, reconnect with resubscribe after close 3001, and a
// refused expired token (109) answered by a fresh token; then the desktop, pairing and phone-page
// routes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Centrifuge } from 'centrifuge';
import WebSocket from 'ws';

const script = path.join(path.dirname(fileURLToPath(import.meta.url)), 'vendor.mjs');
const DEVICE = { deviceToken: 'dev-tok', deviceId: 'dev-1', userUid: 'u1', accountToken: 'acct-tok' };

async function startVendor(scenario) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'orv-remote-'));
  const file = path.join(dir, 'scenario.json');
  fs.writeFileSync(file, JSON.stringify(scenario));
  const child = spawn(process.execPath, [script, '--scenario', file], { stdio: ['ignore', 'pipe', 'inherit'] });
  const [line] = await once(child.stdout, 'data');
  const { origin } = JSON.parse(line.toString().split('\n')[0]);
  return { origin, ws: origin.replace(/^http/, 'ws') + '/connection/websocket', stop: () => { child.kill('SIGTERM'); fs.rmSync(dir, { recursive: true, force: true }); } };
}

const call = async (origin, method, p, body, headers = {}) => {
  const r = await fetch(origin + p, { method, headers: { 'content-type': 'application/json', ...headers }, body: body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body) });
  return { status: r.status, body: await r.json() };
};
const device = (origin, method, p, body) => call(origin, method, p, body, { 'x-device-token': DEVICE.deviceToken });
const control = (origin, p, body = {}) => call(origin, 'POST', p, body);

// Resolves with the n-th emitted value of an event (counting from the moment of the call).
function nth(emitter, event, n = 1) {
  return new Promise((resolve) => {
    let seen = 0;
    const on = (ctx) => {
      seen += 1;
      if (seen === n) {
        emitter.removeListener(event, on);
        resolve(ctx);
      }
    };
    emitter.on(event, on);
  });
}

test('real centrifuge client: connect, publication, reconnect after 3001, token expiry 109', async () => {
  const v = await startVendor({ remote: { devices: [DEVICE] } });
  const tokenCalls = [];
  const client = new Centrifuge(v.ws, {
    websocket: WebSocket,
    minReconnectDelay: 50,
    maxReconnectDelay: 200,
    getToken: async () => {
      const r = await device(v.origin, 'POST', '/v2/centrifugo/token', '{}');
      tokenCalls.push(r.status);
      return r.body.token;
    },
  });
  try {
    const sub = client.newSubscription('desk:user:u1');
    const subscribed = nth(sub, 'subscribed');
    const connected = nth(client, 'connected');
    sub.subscribe();
    client.connect();
    await connected;
    await subscribed;
    assert.deepEqual(tokenCalls, [200]);

    const pub = nth(sub, 'publication');
    const sent = await control(v.origin, '/__remote/publish', { channel: 'desk:user:u1', data: { type: 'new_task', taskId: 't1' } });
    assert.equal(sent.body.delivered, 1);
    assert.deepEqual((await pub).data, { type: 'new_task', taskId: 't1' });

    // The server shuts the connection: the client reconnects and subscribes again by itself.
    const disconnected = nth(client, 'connecting');
    const again = nth(client, 'connected');
    const resub = nth(sub, 'subscribed');
    await control(v.origin, '/__remote/close', { code: 3001, reason: 'shutdown' });
    const why = await disconnected;
    assert.equal(why.code, 3001);
    await again;
    await resub;
    const pub2 = nth(sub, 'publication');
    await control(v.origin, '/__remote/publish', { channel: 'desk:user:u1', data: { type: 'device_offline' } });
    assert.deepEqual((await pub2).data, { type: 'device_offline' });

    // An expired token is refused with 109; the client fetches a new one and gets in.
    await control(v.origin, '/__remote/expire-tokens');
    const errored = nth(client, 'error');
    const third = nth(client, 'connected');
    await control(v.origin, '/__remote/close', { code: 3001, reason: 'shutdown' });
    assert.equal((await errored).error.code, 109);
    await third;
    assert.ok(tokenCalls.length >= 2, `token fetched again (${tokenCalls.length})`);
    const state = (await call(v.origin, 'GET', '/__remote/state')).body;
    assert.deepEqual(state.ws.filter((e) => e.event === 'connect_refused').map((e) => e.code), [109]);
    assert.equal(state.ws.filter((e) => e.event === 'subscribe').length, 3);
  } finally {
    client.disconnect();
    v.stop();
  }
});

test('unknown tokens and foreign channels are refused', async () => {
  const v = await startVendor({ remote: { devices: [DEVICE, { deviceToken: 'other', deviceId: 'dev-2', userUid: 'u2' }] } });
  const client = new Centrifuge(v.ws, { websocket: WebSocket, token: 'forged' });
  try {
    const disconnected = nth(client, 'disconnected');
    client.connect();
    assert.equal((await disconnected).code, 101);
    assert.equal((await call(v.origin, 'POST', '/v2/centrifugo/token', '{}')).status, 401);

    const { token } = (await device(v.origin, 'POST', '/v2/centrifugo/token', '{}')).body;
    const c2 = new Centrifuge(v.ws, { websocket: WebSocket, token });
    const sub = c2.newSubscription('desk:user:u2');
    const refused = nth(sub, 'unsubscribed');
    sub.subscribe();
    c2.connect();
    assert.equal((await refused).code, 103);
    c2.disconnect();
  } finally {
    client.disconnect();
    v.stop();
  }
});

test('desktop routes: pending list, reports, permission replies, mirror tasks, metrics', async () => {
  const v = await startVendor({ remote: { devices: [DEVICE], tasks: [{ id: 'rt-a', user_message: 'hello', image_urls: ['http://x/1.png'] }] } });
  try {
    assert.equal((await call(v.origin, 'GET', '/v2/desktop/tasks/pending')).status, 401);
    let r = await device(v.origin, 'GET', '/v2/desktop/tasks/pending');
    assert.deepEqual(r.body.tasks.map((t) => [t.id, t.user_message, t.image_urls]), [['rt-a', 'hello', ['http://x/1.png']]]);
    assert.equal((await device(v.origin, 'POST', '/v2/desktop/task/rt-a/step', { stepId: 'step-1', status: 'running', output: 'read', progress: 30 })).status, 200);
    assert.equal((await device(v.origin, 'POST', '/v2/desktop/task/rt-a/permission', { requestId: 'q1', permission: 'bash', patterns: [], tool: null, metadata: {} })).status, 200);
    assert.deepEqual((await device(v.origin, 'GET', '/v2/desktop/task/rt-a/permission/q1')).body, { reply: null });
    await control(v.origin, '/__remote/approve', { taskId: 'rt-a', requestId: 'q1', reply: 'always' });
    assert.deepEqual((await device(v.origin, 'GET', '/v2/desktop/task/rt-a/permission/q1')).body, { reply: 'always' });
    assert.equal((await device(v.origin, 'POST', '/v2/desktop/task/rt-a/result', { text: 'done', files: [], charged_fen: 12 })).status, 200);
    r = await device(v.origin, 'GET', '/v2/desktop/tasks/pending');
    assert.deepEqual(r.body.tasks, []);
    assert.equal((await device(v.origin, 'POST', '/v2/desktop/task/nope/step', {})).status, 404);
    r = await device(v.origin, 'POST', '/v2/desktop/task', { message: 'mirror' });
    assert.match(r.body.taskId, /^rt_/);
    assert.equal((await device(v.origin, 'POST', '/v2/desktop/metric', { events: [{ event: 'bridge.connect.ok' }] })).status, 200);
    assert.equal((await device(v.origin, 'POST', '/v2/desktop/heartbeat', {})).status, 200);
    const state = (await call(v.origin, 'GET', '/__remote/state')).body;
    assert.deepEqual(state.metrics, [{ event: 'bridge.connect.ok' }]);
    assert.deepEqual(state.tasks.find((t) => t.id === 'rt-a').steps, [{ stepId: 'step-1', status: 'running', output: 'read', progress: 30 }]);
  } finally {
    v.stop();
  }
});

test('pairing, web remote, Telegram and the phone page routes', async () => {
  const v = await startVendor({ remote: { devices: [DEVICE] } });
  try {
    const gen = (await call(v.origin, 'POST', '/v2/desktop/pair/generate', { deviceName: 'Desk', machineInfo: { os: 'Linux' } })).body;
    assert.equal(gen.expiresIn, 120);
    const q = `/v2/desktop/pair/status?pairCode=${encodeURIComponent(gen.pairCode)}`;
    assert.deepEqual((await call(v.origin, 'GET', q)).body, { paired: false });
    const paired = (await control(v.origin, '/__remote/pair/confirm', { pairCode: gen.pairCode, userUid: 'u9' })).body;
    const st = (await call(v.origin, 'GET', q)).body;
    assert.deepEqual(st, { paired: true, deviceToken: paired.deviceToken, deviceId: paired.deviceId, userUid: 'u9', deviceName: 'Desk' });

    const reg = await device(v.origin, 'POST', '/v2/desktop/web-remote/register', { passHash: 'h', name: null, appVersion: null });
    assert.equal(reg.body.success, true);
    assert.equal((await device(v.origin, 'POST', '/v2/desktop/web-remote/revoke', '{}')).status, 200);
    assert.deepEqual((await call(v.origin, 'GET', '/v2/im/telegram/status')).body, { success: true, configured: true, botUsername: 'OrvantaStandInBot' });

    const phone = (method, p, body) => call(v.origin, method, p, body, { authorization: `Bearer ${DEVICE.accountToken}` });
    assert.equal((await call(v.origin, 'GET', '/api/remote/status')).status, 401);
    assert.deepEqual((await phone('GET', '/api/remote/status')).body, { online: false });
    const sent = (await phone('POST', '/api/remote/send', { message: 'sum up sales' })).body;
    assert.deepEqual((await phone('GET', `/api/remote/result?requestId=${sent.requestId}`)).body, { ready: false });
    await device(v.origin, 'POST', `/v2/desktop/task/${sent.requestId}/result`, { text: 'sales are up', files: [] });
    assert.deepEqual((await phone('GET', `/api/remote/result?requestId=${sent.requestId}`)).body, { ready: true, content: 'sales are up' });
  } finally {
    v.stop();
  }
});
