// The peer of the eval benchmark: a direct DevTools client (npm `ws`) on the same page.
// Usage: node bench_ws_eval.mjs <DevTools port> <callers> <calls per caller>
// Each caller has its own connection and sends one Runtime.evaluate at a time; prints one JSON
// line {"callers", "calls", "p50_ms", "p99_ms", "calls_per_s"}.
import WebSocket from 'ws';

const [portText, callersText, callsText] = process.argv.slice(2);
const callers = Number(callersText);
const calls = Number(callsText);

function open(url) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url, { perMessageDeflate: false, maxPayload: 256 * 1024 * 1024 });
    ws.once('open', () => resolve(ws));
    ws.once('error', reject);
  });
}

async function caller(ws, samples) {
  let id = 0;
  const waiting = new Map();
  ws.on('message', (data) => {
    const message = JSON.parse(data.toString());
    const done = waiting.get(message.id);
    if (done) {
      waiting.delete(message.id);
      done(message);
    }
  });
  for (let i = 0; i < calls; i++) {
    const start = process.hrtime.bigint();
    const reply = await new Promise((resolve) => {
      waiting.set(++id, resolve);
      ws.send(JSON.stringify({ id, method: 'Runtime.evaluate', params: { expression: '1 + 1', returnByValue: true, awaitPromise: true } }));
    });
    if (reply.error || reply.result?.result?.value !== 2) throw new Error(`bad reply ${JSON.stringify(reply)}`);
    samples.push(Number(process.hrtime.bigint() - start) / 1e6);
  }
}

const targets = await (await fetch(`http://127.0.0.1:${portText}/json/list`)).json();
const address = targets.find((t) => t.type === 'page').webSocketDebuggerUrl;
const sockets = await Promise.all(Array.from({ length: callers }, () => open(address)));
const samples = [];
const begin = process.hrtime.bigint();
await Promise.all(sockets.map((ws) => caller(ws, samples)));
const seconds = Number(process.hrtime.bigint() - begin) / 1e9;
for (const ws of sockets) ws.close();
samples.sort((a, b) => a - b);
const at = (q) => samples[Math.min(samples.length - 1, Math.floor(q * samples.length))];
console.log(JSON.stringify({ callers, calls: samples.length, p50_ms: at(0.5), p99_ms: at(0.99), calls_per_s: samples.length / seconds }));
