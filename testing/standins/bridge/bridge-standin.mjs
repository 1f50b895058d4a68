// Stand-in for app's local browser bridge: a loopback HTTP/1.1 server with the bridge's checks
// (Host, bearer token, content type), its routes and its reply form, recording every request's
// raw bytes. The real bridge arrives with browser control.
//
//   import { startBridge } from './bridge-standin.mjs';
//   const bridge = await startBridge({ token, port: 9300, respond });
//   bridge.requests  -> [Buffer, ...] every request as received
//
// `respond(path, fields)` may return {raw: Buffer|string} (sent as it is), {close: true} (closed
// without a reply) or {ok, data, error} (the JSON body), or undefined for the default page action.
// Run as a program: node bridge-standin.mjs --port 9300 --token <token>
import net from 'node:net';

const REASONS = { 200: 'OK', 400: 'Bad Request', 401: 'Unauthorized', 403: 'Forbidden', 404: 'Not Found', 415: 'Unsupported Media Type' };
const MAX_HEAD = 2 * 1024 * 1024;

function reply(socket, status, body) {
  const payload = Buffer.from(body, 'utf8');
  socket.end(Buffer.concat([
    Buffer.from(`HTTP/1.1 ${status} ${REASONS[status] ?? 'Internal Server Error'}\r\n`
      + 'Content-Type: application/json; charset=utf-8\r\n'
      + `Content-Length: ${payload.length}\r\nConnection: close\r\n\r\n`),
    payload,
  ]));
}

const ROUTES = {
  '/navigate': { fields: ['url'], act: (f) => ({ navigated: f.url }) },
  '/click': { fields: ['selector'], act: () => ({ clicked: true, x: 10, y: 20 }) },
  '/type': { fields: ['selector', 'text'], act: () => ({ typed: true }) },
  '/eval': { fields: ['js'], act: (f) => f.js },
  '/screenshot': { fields: [], act: () => ({ data: 'iVBORw0KGgo=' }) },
  '/status': { fields: [], act: () => ({ ok: true }) },
};

function handle(socket, request, options) {
  const headEnd = request.indexOf('\r\n\r\n');
  const [requestLine, ...headerLines] = request.subarray(0, headEnd).toString('utf8').split('\r\n');
  const path = requestLine.split(' ')[1] ?? '';
  const headers = new Map();
  for (const line of headerLines) {
    const colon = line.indexOf(':');
    if (colon > 0) headers.set(line.slice(0, colon).trim().toLowerCase(), line.slice(colon + 1).trim());
  }
  const host = headers.get('host') ?? '';
  if (host.length < 9 || !(host.startsWith('127.0.0.1') || host.startsWith('localhost'))) return reply(socket, 403, 'forbidden: bad host');
  if (headers.get('authorization') !== `Bearer ${options.token}`) return reply(socket, 401, 'unauthorized');
  if (!(headers.get('content-type') ?? '').startsWith('application/json')) return reply(socket, 415, 'unsupported media type');
  const route = ROUTES[path];
  if (!route) return reply(socket, 404, 'not found');
  let body;
  try {
    body = JSON.parse(request.subarray(headEnd + 4).toString('utf8') || 'null');
  } catch (e) {
    return reply(socket, 400, `bad request: ${e.message}`);
  }
  const fields = {};
  for (const name of route.fields) {
    if (typeof body?.[name] !== 'string') return socket.destroy();  // a missing field gets no reply
    fields[name] = body[name];
  }
  const custom = options.respond?.(path, fields);
  if (custom?.close) return socket.destroy();
  if (custom?.raw !== undefined) return socket.end(custom.raw);
  const answer = custom ?? { ok: true, data: route.act(fields) };
  return reply(socket, 200, JSON.stringify(answer));
}

export function startBridge({ token, port = 9300, respond } = {}) {
  const requests = [];
  const options = { token, respond };
  const server = net.createServer((socket) => {
    let received = Buffer.alloc(0);
    let done = false;
    socket.on('error', () => {});
    socket.on('data', (chunk) => {
      if (done) return;
      received = Buffer.concat([received, chunk]);
      const headEnd = received.indexOf('\r\n\r\n');
      if (headEnd < 0) {
        if (received.length > MAX_HEAD) { done = true; reply(socket, 400, 'bad request'); }
        return;
      }
      const match = /\r\ncontent-length:\s*(\d+)/i.exec(received.subarray(0, headEnd).toString('latin1'));
      const length = match ? Number(match[1]) : 0;
      if (received.length < headEnd + 4 + length) return;
      done = true;
      requests.push(received);
      handle(socket, received, options);
    });
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => resolve({
      requests,
      port: server.address().port,
      close: () => new Promise((r) => server.close(() => r())),
    }));
  });
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const arg = (name, fallback) => {
    const i = process.argv.indexOf(name);
    return i > 0 ? process.argv[i + 1] : fallback;
  };
  const bridge = await startBridge({ token: arg('--token', ''), port: Number(arg('--port', 9300)) });
  process.stderr.write(`[bridge-standin] listening on 127.0.0.1:${bridge.port}\n`);
}
