#!/usr/bin/env node
// Benchmark (not a test): the latency deskguard adds to one tool call. Sends N sequential
// tools/call requests to the stand-in driver, once directly and once through deskguard, and
// prints p50/p99 round-trip times of both and the difference.
//
//   node testing/toolservers/deskguard_latency.mjs build/deskguard/deskguard [calls=10000]
import { spawn } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const DRIVER = path.join(here, '..', 'standins', 'driver', 'cua-driver-standin.mjs');
const [deskguard, callsArg] = process.argv.slice(2);
if (!deskguard) {
  console.error('usage: deskguard_latency.mjs <deskguard binary> [calls]');
  process.exit(2);
}
const CALLS = Number(callsArg ?? 10000);
const WARMUP = 500;

function session(command, args) {
  const child = spawn(command, args, { stdio: ['pipe', 'pipe', 'inherit'], env: { ...process.env, STANDIN_DRIVER_LOG: '' } });
  const waiting = new Map();
  let pending = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (chunk) => {
    pending += chunk;
    let nl;
    while ((nl = pending.indexOf('\n')) >= 0) {
      const line = pending.slice(0, nl);
      pending = pending.slice(nl + 1);
      const msg = JSON.parse(line);
      waiting.get(msg.id)?.(msg);
      waiting.delete(msg.id);
    }
  });
  let next = 1;
  const request = (method, params) => new Promise((resolve) => {
    const id = next++;
    waiting.set(id, resolve);
    child.stdin.write(`${JSON.stringify({ jsonrpc: '2.0', id, method, params })}\n`);
  });
  return { request, close: () => new Promise((r) => { child.on('close', r); child.stdin.end(); }) };
}

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

async function measure(label, command, args, params) {
  const s = session(command, args);
  await s.request('initialize', { protocolVersion: '2024-11-05', capabilities: {}, clientInfo: { name: 'bench', version: '0' } });
  for (let i = 0; i < WARMUP; i++) await s.request('tools/call', params);
  const times = [];
  for (let i = 0; i < CALLS; i++) {
    const t0 = process.hrtime.bigint();
    await s.request('tools/call', params);
    times.push(Number(process.hrtime.bigint() - t0) / 1000);
  }
  await s.close();
  times.sort((a, b) => a - b);
  const row = { label, p50: percentile(times, 50), p99: percentile(times, 99), mean: times.reduce((a, b) => a + b, 0) / times.length };
  console.log(`${label.padEnd(40)} p50 ${row.p50.toFixed(1).padStart(7)} µs   p99 ${row.p99.toFixed(1).padStart(7)} µs   mean ${row.mean.toFixed(1).padStart(7)} µs`);
  return row;
}

const allowed = { name: 'type_text', arguments: { text: 'hello world, an ordinary sentence to type' } };
const blocked = { name: 'hotkey', arguments: { keys: ['win', 'l'] } };
console.log(`${CALLS} sequential tools/call round trips (after ${WARMUP} warm-up calls)`);
const direct = await measure('driver directly', DRIVER, ['mcp'], allowed);
const through = await measure('through deskguard (allowed)', deskguard, [DRIVER, 'mcp'], allowed);
await measure('through deskguard (blocked, no driver)', deskguard, [DRIVER, 'mcp'], blocked);
console.log(`added by deskguard: p50 ${(through.p50 - direct.p50).toFixed(1)} µs, p99 ${(through.p99 - direct.p99).toFixed(1)} µs`);
