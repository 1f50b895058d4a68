// The stand-in's remote-control service: the real-time endpoint "/connection/websocket" speaking
// the Centrifugo client protocol v2 (JSON, one command or reply per line of a text frame), the
// desktop's "/v2/…" routes, pairing, the web-remote and Telegram routes, and the phone page's
// "/api/remote/*" routes. State lives in memory; a scenario's "remote" member seeds it:
//   {"devices": [{deviceToken, deviceId, userUid, accountToken?}], "tasks": [task…],
//    "ping_secs": 25, "token_ttl_secs": 3600}
import crypto from 'node:crypto';
import { WebSocketServer } from 'ws';

const WS_PATH = '/connection/websocket';

// Centrifugo's error codes as the client reads them.
const ERR_UNAUTHORIZED = 101;
const ERR_PERMISSION_DENIED = 103;
const ERR_METHOD_NOT_FOUND = 104;
const ERR_TOKEN_EXPIRED = 109;

export function createRemote() {
  let config = {};
  let devices = []; // {deviceToken, deviceId, userUid, accountToken}
  let tokens = new Map(); // real-time token -> {userUid, deviceId, expiresAt, expired}
  let tasks = new Map(); // id -> task record
  let pairCodes = new Map(); // pairCode -> {deviceName, userUid, paired, device}
  let webRemote = new Map(); // sid -> {deviceId, passHash, revoked}
  let metrics = [];
  let frames = [];
  let wsLog = []; // {event, client, userUid, channel?, code?}
  let taskSeq = 0;
  const connections = new Set();
  const wss = new WebSocketServer({ noServer: true });

  function reset(scenarioRemote) {
    config = scenarioRemote && typeof scenarioRemote === 'object' ? scenarioRemote : {};
    devices = (config.devices ?? []).map((d) => ({ ...d }));
    tokens = new Map();
    tasks = new Map();
    for (const t of config.tasks ?? []) addTask(t);
    pairCodes = new Map();
    webRemote = new Map();
    metrics = [];
    frames = [];
    wsLog = [];
    taskSeq = 0;
    for (const c of connections) c.ws.terminate();
    connections.clear();
  }

  function addTask(t) {
    taskSeq += 1;
    const task = {
      id: t.id ?? `rt_${taskSeq}`,
      user_message: t.user_message ?? '',
      user_uid: t.user_uid ?? devices[0]?.userUid ?? '',
      image_urls: t.image_urls ?? [],
      file_urls: t.file_urls ?? [],
      location: t.location ?? null,
      permission_mode: t.permission_mode ?? null,
      status: t.status ?? 'pending',
      steps: [],
      result: null,
      error: null,
      events: [],
      permissions: {},
      source: t.source ?? 'stand-in',
    };
    tasks.set(task.id, task);
    return task;
  }

  const deviceOf = (headers) => devices.find((d) => d.deviceToken && d.deviceToken === headers['x-device-token']) ?? null;
  const accountOf = (headers) => {
    const m = /^Bearer (.+)$/.exec(String(headers.authorization ?? ''));
    return m ? devices.find((d) => d.accountToken && d.accountToken === m[1]) ?? null : null;
  };
  const channelOf = (userUid) => `desk:user:${userUid}`;

  function publish(channel, data) {
    let delivered = 0;
    for (const c of connections) {
      if (!c.subs.has(channel)) continue;
      c.ws.send(JSON.stringify({ push: { channel, pub: { data } } }));
      delivered += 1;
    }
    return delivered;
  }

  function pushTask(task) {
    return publish(channelOf(task.user_uid), { type: 'new_task', taskId: task.id });
  }

  // --- the real-time endpoint --------------------------------------------------------------

  function upgrade(req, socket, head) {
    const path = new URL(req.url, 'http://stand-in').pathname;
    if (path !== WS_PATH) {
      socket.destroy();
      return;
    }
    wss.handleUpgrade(req, socket, head, (ws) => accept(ws, req));
  }

  function accept(ws, req) {
    const c = { ws, client: crypto.randomUUID(), userUid: null, connected: false, subs: new Set(), origin: req.headers.origin ?? null, pinger: null };
    connections.add(c);
    wsLog.push({ event: 'open', client: c.client, origin: c.origin });
    const reply = (obj) => ws.readyState === ws.OPEN && ws.send(JSON.stringify(obj));
    ws.on('message', (raw, isBinary) => {
      if (isBinary) {
        ws.close(3501, 'bad request');
        return;
      }
      for (const line of raw.toString('utf8').split('\n')) {
        if (!line.trim()) continue;
        let cmd;
        try {
          cmd = JSON.parse(line);
        } catch {
          ws.close(3501, 'bad request');
          return;
        }
        handleCommand(c, cmd, reply);
      }
    });
    ws.on('close', (code) => {
      clearInterval(c.pinger);
      connections.delete(c);
      wsLog.push({ event: 'close', client: c.client, userUid: c.userUid, code });
    });
  }

  function handleCommand(c, cmd, reply) {
    const id = cmd.id;
    const fail = (code, message) => reply({ id, error: { code, message } });
    if (!cmd || typeof cmd !== 'object' || Object.keys(cmd).length === 0) return; // the client's pong
    if (cmd.connect) {
      const entry = tokens.get(cmd.connect.token ?? '');
      if (!entry) {
        wsLog.push({ event: 'connect_refused', client: c.client, code: ERR_UNAUTHORIZED });
        return fail(ERR_UNAUTHORIZED, 'unauthorized');
      }
      if (entry.expired || Date.now() >= entry.expiresAt) {
        wsLog.push({ event: 'connect_refused', client: c.client, code: ERR_TOKEN_EXPIRED });
        return fail(ERR_TOKEN_EXPIRED, 'token expired');
      }
      c.userUid = entry.userUid;
      c.connected = true;
      const ping = config.ping_secs ?? 25;
      wsLog.push({ event: 'connect', client: c.client, userUid: c.userUid });
      reply({ id, connect: { client: c.client, version: '0.0.0 stand-in', ping, pong: true } });
      c.pinger = setInterval(() => c.ws.readyState === c.ws.OPEN && c.ws.send('{}'), ping * 1000);
      return;
    }
    if (!c.connected) {
      c.ws.close(3501, 'bad request');
      return;
    }
    if (cmd.subscribe) {
      const channel = cmd.subscribe.channel;
      if (channel !== channelOf(c.userUid)) {
        wsLog.push({ event: 'subscribe_refused', client: c.client, channel });
        return fail(ERR_PERMISSION_DENIED, 'permission denied');
      }
      c.subs.add(channel);
      wsLog.push({ event: 'subscribe', client: c.client, userUid: c.userUid, channel });
      return reply({ id, subscribe: {} });
    }
    if (cmd.unsubscribe) {
      c.subs.delete(cmd.unsubscribe.channel);
      return reply({ id, unsubscribe: {} });
    }
    if (cmd.refresh) {
      const entry = tokens.get(cmd.refresh.token ?? '');
      if (!entry || entry.expired) return fail(ERR_TOKEN_EXPIRED, 'token expired');
      return reply({ id, refresh: { client: c.client, version: '0.0.0 stand-in' } });
    }
    if (id) fail(ERR_METHOD_NOT_FOUND, 'method not found');
  }

  // --- HTTP routes -------------------------------------------------------------------------

  const ok = (body = {}) => ({ status: 200, body });
  const err = (status, message) => ({ status, body: { error: message } });
  const taskView = (t) => ({
    id: t.id, user_message: t.user_message, user_uid: t.user_uid, image_urls: t.image_urls, file_urls: t.file_urls,
    location: t.location, permission_mode: t.permission_mode,
  });

  // The desktop's routes (device header), pairing and the phone page's routes; null for others.
  function route(method, path, query, body, headers) {
    const b = body && typeof body === 'object' ? body : {};
    if (method === 'POST' && path === '/v2/desktop/pair/generate') {
      const pairCode = crypto.randomBytes(6).toString('hex').toUpperCase();
      pairCodes.set(pairCode, { deviceName: b.deviceName ?? null, userUid: b.userUid ?? null, machineInfo: b.machineInfo ?? null, paired: false, device: null });
      return ok({ qrContent: `orvanta://pair?code=${pairCode}`, pairCode, expiresIn: config.pair_expires_in ?? 120 });
    }
    if (method === 'GET' && path === '/v2/desktop/pair/status') {
      const p = pairCodes.get(query.get('pairCode') ?? '');
      if (!p) return err(404, 'unknown pair code');
      if (!p.paired) return ok({ paired: false });
      return ok({ paired: true, deviceToken: p.device.deviceToken, deviceId: p.device.deviceId, userUid: p.device.userUid, deviceName: p.deviceName ?? 'My Computer' });
    }
    if (method === 'GET' && path === '/v2/im/telegram/status') {
      const t = config.telegram ?? { configured: true, botUsername: 'OrvantaStandInBot' };
      return ok({ success: true, ...t });
    }
    if (path.startsWith('/api/remote/')) return phoneRoute(method, path, query, b, headers);
    // Other "/v2/…" paths (payment codes) belong to other routes.
    const TASK_PATH = /^\/v2\/desktop\/task\/([^/]+)\/(step|result|error|event|permission|frame)(?:\/([^/]+))?$/;
    const own = ['/v2/centrifugo/token', '/v2/desktop/heartbeat', '/v2/desktop/metric', '/v2/desktop/tasks/pending', '/v2/desktop/task',
      '/v2/desktop/web-remote/register', '/v2/desktop/web-remote/revoke'];
    if (!own.includes(path) && !TASK_PATH.test(path)) return null;

    const device = deviceOf(headers);
    if (!device) return err(401, 'unknown device');
    if (method === 'POST' && path === '/v2/centrifugo/token') {
      if (config.token_status) return err(config.token_status, 'token endpoint failure');
      const token = `rt-${crypto.randomBytes(12).toString('hex')}`;
      const ttl = config.token_ttl_secs ?? 3600;
      const expiresAt = Date.now() + ttl * 1000;
      tokens.set(token, { userUid: device.userUid, deviceId: device.deviceId, expiresAt, expired: false });
      return ok({ token, expires_at: Math.floor(expiresAt / 1000) });
    }
    if (method === 'POST' && path === '/v2/desktop/heartbeat') return ok({ ok: true });
    if (method === 'POST' && path === '/v2/desktop/metric') {
      if (!Array.isArray(b.events)) return err(400, 'events required');
      metrics.push(...b.events);
      return ok({ ok: true });
    }
    if (method === 'GET' && path === '/v2/desktop/tasks/pending') {
      const list = [...tasks.values()].filter((t) => t.status === 'pending' && t.user_uid === device.userUid).map(taskView);
      return ok({ tasks: list });
    }
    if (method === 'POST' && path === '/v2/desktop/task') {
      if (typeof b.message !== 'string') return err(400, 'message required');
      const t = addTask({ user_message: b.message, user_uid: device.userUid, status: 'mirror', source: 'desktop' });
      return ok({ taskId: t.id });
    }
    if (method === 'POST' && path === '/v2/desktop/web-remote/register') {
      if (typeof b.passHash !== 'string' || !b.passHash) return err(400, 'passHash required');
      const sid = `wr_${crypto.randomBytes(8).toString('hex')}`;
      webRemote.set(sid, { deviceId: device.deviceId, passHash: b.passHash, name: b.name ?? null, revoked: false });
      return ok({ success: true, sid });
    }
    if (method === 'POST' && path === '/v2/desktop/web-remote/revoke') {
      if (config.revoke_status) return err(config.revoke_status, 'revoke failure');
      for (const w of webRemote.values()) if (w.deviceId === device.deviceId) w.revoked = true;
      return ok({ success: true });
    }
    const m = TASK_PATH.exec(path);
    if (!m) return err(404, `no route ${method} ${path}`);
    const task = tasks.get(decodeURIComponent(m[1]));
    if (!task || task.user_uid !== device.userUid) return err(404, 'no such task');
    const [, , kind, requestId] = m;
    if (method === 'GET' && kind === 'permission' && requestId) {
      const p = task.permissions[decodeURIComponent(requestId)];
      if (!p) return err(404, 'no such request');
      return ok({ reply: p.reply ?? null });
    }
    if (method !== 'POST' || requestId) return err(404, `no route ${method} ${path}`);
    if (kind === 'step') task.steps.push(b);
    else if (kind === 'result') {
      if (config.result_status) return err(config.result_status, 'result report failure');
      task.result = b;
      task.status = 'done';
    } else if (kind === 'error') {
      task.error = b.message ?? '';
      if (task.status !== 'done') task.status = 'error';
    } else if (kind === 'event') task.events.push(b);
    else if (kind === 'permission') {
      if (typeof b.requestId !== 'string' || !b.requestId) return err(400, 'requestId required');
      const auto = config.auto_reply;
      task.permissions[b.requestId] = { request: b, reply: null, asked_at: Date.now(), asks: (task.permissions[b.requestId]?.asks ?? 0) + 1 };
      if (auto) setTimeout(() => { if (task.permissions[b.requestId]) task.permissions[b.requestId].reply = auto.reply; }, auto.after_ms ?? 0);
    } else if (kind === 'frame') {
      if (typeof b.data !== 'string' || !b.data) return err(400, 'data required');
      frames.push({ taskId: task.id, at: Date.now(), data: b.data });
    }
    return ok({ ok: true });
  }

  // The vendor's phone page calls, with the account token.
  function phoneRoute(method, path, query, b, headers) {
    const device = accountOf(headers);
    if (!device) return err(401, 'sign in first');
    if (method === 'GET' && path === '/api/remote/status') {
      const online = [...connections].some((c) => c.connected && c.userUid === device.userUid);
      return ok({ online });
    }
    if (method === 'POST' && path === '/api/remote/send') {
      if (typeof b.message !== 'string' || !b.message.trim()) return err(400, 'message required');
      const t = addTask({ user_message: b.message, user_uid: device.userUid, source: 'phone-page' });
      t.agentId = typeof b.agentId === 'string' ? b.agentId : null;
      pushTask(t);
      return ok({ requestId: t.id });
    }
    if (method === 'GET' && path === '/api/remote/result') {
      const t = tasks.get(query.get('requestId') ?? '');
      if (!t) return err(404, 'no such request');
      if (t.status === 'done') return ok({ ready: true, content: t.result?.text ?? '' });
      if (t.status === 'error') return ok({ ready: true, content: t.error ?? '' });
      return ok({ ready: false });
    }
    return err(404, `no route ${method} ${path}`);
  }

  // Test control: "/__remote/…".
  function control(method, path, b) {
    if (path === '/__remote/state' && method === 'GET') {
      return ok({
        devices,
        tasks: [...tasks.values()],
        metrics,
        frames: frames.map(({ data, ...f }) => ({ ...f, bytes: Buffer.from(data, 'base64').length })),
        connections: [...connections].map((c) => ({ client: c.client, userUid: c.userUid, connected: c.connected, subs: [...c.subs], origin: c.origin })),
        ws: wsLog,
        pairCodes: [...pairCodes.entries()].map(([code, p]) => ({ code, ...p })),
        webRemote: [...webRemote.entries()].map(([sid, w]) => ({ sid, ...w })),
      });
    }
    if (method !== 'POST') return null;
    if (path === '/__remote/frames') return ok({ frames });
    if (path === '/__remote/device') {
      devices.push({ ...b });
      return ok({ ok: true });
    }
    if (path === '/__remote/config') {
      config = { ...config, ...b };
      return ok({ ok: true });
    }
    if (path === '/__remote/task') {
      const t = addTask(b);
      const delivered = b.push === false ? 0 : pushTask(t);
      return ok({ id: t.id, delivered });
    }
    if (path === '/__remote/push') {
      const t = tasks.get(b.taskId);
      return t ? ok({ delivered: pushTask(t) }) : err(404, 'no such task');
    }
    if (path === '/__remote/publish') return ok({ delivered: publish(b.channel, b.data) });
    if (path === '/__remote/close') {
      let n = 0;
      for (const c of connections) {
        c.ws.close(b.code ?? 3001, b.reason ?? 'shutdown');
        n += 1;
      }
      return ok({ closed: n });
    }
    if (path === '/__remote/expire-tokens') {
      for (const t of tokens.values()) t.expired = true;
      return ok({ expired: tokens.size });
    }
    if (path === '/__remote/approve') {
      const t = tasks.get(b.taskId);
      const p = t?.permissions[b.requestId];
      if (!p) return err(404, 'no such request');
      p.reply = b.reply;
      return ok({ ok: true });
    }
    if (path === '/__remote/pair/confirm') {
      const p = pairCodes.get(b.pairCode);
      if (!p) return err(404, 'unknown pair code');
      const device = { deviceToken: `dt-${crypto.randomBytes(8).toString('hex')}`, deviceId: `dev-${crypto.randomBytes(4).toString('hex')}`, userUid: b.userUid ?? p.userUid ?? 'u-stand-in', accountToken: b.accountToken };
      devices.push(device);
      p.paired = true;
      p.device = device;
      if (b.deviceName) p.deviceName = b.deviceName;
      return ok(device);
    }
    return null;
  }

  reset({});
  return { reset, route, control, upgrade, close: () => { for (const c of connections) c.ws.terminate(); wss.close(); } };
}
