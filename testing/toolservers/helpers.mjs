// Shared helpers of the tool-server tests: temporary folders, raw child processes, polling.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export function requireEnv(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set (run through ctest)`);
  return value;
}

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// An environment that keeps the program away from the real home and data root.
export function isolatedEnv(dir, extra = {}) {
  const env = { ...process.env, HOME: dir, XDG_CONFIG_HOME: path.join(dir, 'config'), ORV_DRIVE_LIST: '', ...extra };
  if (!('QV_DATA_ROOT' in extra)) env.QV_DATA_ROOT = path.join(dir, 'data');
  return env;
}

// Limits a wait that has none of its own, so a hang fails here with its name rather than at the
// test runner's limit. Limits are generous: a passing run never waits them out.
export function within(promise, ms, what) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`${what}: no answer within ${ms} ms`)), ms);
    }),
  ]).finally(() => clearTimeout(timer));
}

// Starts a program with piped streams; `done` resolves to {code, signal, stdout (Buffer), stderr (text)}
// within 60 s. `seen(needle)` says whether standard output has held `needle` so far; each call
// reads only what arrived since the last one (outputs of many megabytes are polled cheaply).
export function startRaw(command, args, env) {
  const child = spawn(command, args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
  const out = [];
  let err = '';
  child.stdout.on('data', (c) => out.push(c));
  child.stderr.on('data', (c) => { err += c.toString('utf8'); });
  child.stdin.on('error', () => {});
  const ended = new Promise((resolve) => {
    child.on('close', (code, signal) => resolve({ code, signal, stdout: Buffer.concat(out), stderr: err }));
  });
  const searches = new Map();
  const seen = (needle) => {
    const state = searches.get(needle) ?? { next: 0, tail: Buffer.alloc(0), found: false };
    searches.set(needle, state);
    while (!state.found && state.next < out.length) {
      const chunk = Buffer.concat([state.tail, out[state.next++]]);
      state.found = chunk.includes(needle);
      state.tail = chunk.subarray(Math.max(0, chunk.length - Buffer.byteLength(needle) + 1));
    }
    return state.found;
  };
  return { child, done: within(ended, 60000, `${path.basename(command)} to end`), seen };
}

// Runs a program with the given standard input and waits for it to end.
export async function runRaw(command, args, env, input = '') {
  const run = startRaw(command, args, env);
  run.child.stdin.end(input);
  return run.done;
}

export function outputLines(buffer) {
  return buffer.toString('utf8').split('\n').filter((l) => l.length > 0);
}

// Polls until `predicate` gives a truthy value. A probe that throws counts as "not yet" (a file
// read while it is being written); the last error is reported at the time-out.
export async function waitFor(predicate, timeoutMs = 30000, stepMs = 20) {
  const end = Date.now() + timeoutMs;
  let lastError = null;
  for (;;) {
    try {
      const value = await predicate();
      if (value) return value;
    } catch (e) {
      lastError = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting${lastError ? `: ${lastError.message}` : ''}`);
    await new Promise((r) => setTimeout(r, stepMs));
  }
}

// True while a process with this id exists and is not a zombie.
export function processAlive(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const state = stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3);
    return state !== 'Z' && state !== 'X';
  } catch {
    return false;
  }
}
