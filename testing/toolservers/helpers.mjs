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

// Starts a program with piped streams; `done` resolves to {code, signal, stdout (Buffer), stderr (text)}.
export function startRaw(command, args, env) {
  const child = spawn(command, args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
  const out = [];
  let err = '';
  child.stdout.on('data', (c) => out.push(c));
  child.stderr.on('data', (c) => { err += c.toString('utf8'); });
  child.stdin.on('error', () => {});
  const done = new Promise((resolve) => {
    child.on('close', (code, signal) => resolve({ code, signal, stdout: Buffer.concat(out), stderr: err }));
  });
  return { child, done, stdoutSoFar: () => Buffer.concat(out).toString('utf8') };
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

export async function waitFor(predicate, timeoutMs = 10000, stepMs = 20) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await predicate();
    if (value) return value;
    if (Date.now() > end) throw new Error('timed out waiting');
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
