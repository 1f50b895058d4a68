// The short-video engine's own local HTTP interface on 127.0.0.1, at the port its status reports,
// through the shell's HTTP client.
import { httpFetch } from '../api/http';
import { errorMessage } from '../platform/log';
import type { EngineStatus } from '../settings/downloaders';
import { NOT_READY, streamPath } from './logic';

export const engineOrigin = (port: number) => `http://127.0.0.1:${port}`;

// Only the engine's own loopback ports (the shell grants those beginning "180") are used.
export const isEnginePort = (port: unknown): port is number => typeof port === 'number' && Number.isInteger(port) && port > 0 && port < 65536 && String(port).startsWith('180');

export interface EngineWaitDeps {
  status(): Promise<EngineStatus>;
  sleep(ms: number): Promise<void>;
  tries?: number;
  intervalMs?: number;
}

// Any success status of the task list means the engine answers.
export async function probeEngine(port: number): Promise<boolean> {
  try {
    const r = await httpFetch(`${engineOrigin(port)}/api/v1/tasks`, { timeout: 5000 });
    r.body?.cancel().catch(() => {});
    return r.ok;
  } catch {
    return false;
  }
}

// Up to 15 tries, 2 s apart: the status's port once it answers; else the not-ready error.
export async function waitForEngine(deps: EngineWaitDeps): Promise<number> {
  const tries = deps.tries ?? 15;
  for (let i = 0; i < tries; i++) {
    const s = await deps.status();
    if (isEnginePort(s.port) && (await probeEngine(s.port))) return s.port;
    if (i < tries - 1) await deps.sleep(deps.intervalMs ?? 2000);
  }
  throw new Error(NOT_READY);
}

export async function createEngineTask(port: number, body: Record<string, unknown>): Promise<string> {
  const r = await httpFetch(`${engineOrigin(port)}/api/v1/videos`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
  let j: Record<string, unknown> = {};
  try {
    const v = (await r.json()) as unknown;
    if (v && typeof v === 'object' && !Array.isArray(v)) j = v as Record<string, unknown>;
  } catch {
    // handled below
  }
  if (!r.ok) throw new Error(typeof j.detail === 'string' && j.detail ? j.detail : `Engine HTTP ${r.status}`);
  const data = j.data && typeof j.data === 'object' ? (j.data as Record<string, unknown>) : {};
  const id = data.task_id;
  if (typeof id !== 'string' || !id) throw new Error('Engine did not return a task_id');
  return id;
}

export interface EngineTask {
  state?: number;
  progress?: number;
  videos?: string[];
  error?: string;
}

// The task's `data`, or null on any failure.
export async function fetchEngineTask(port: number, taskId: string): Promise<EngineTask | null> {
  try {
    const r = await httpFetch(`${engineOrigin(port)}/api/v1/tasks/${encodeURIComponent(taskId)}`, { timeout: 10_000 });
    if (!r.ok) return null;
    const j = (await r.json()) as Record<string, unknown>;
    const d = j && typeof j === 'object' ? j.data : null;
    return d && typeof d === 'object' ? (d as EngineTask) : null;
  } catch (e) {
    console.warn('[reelkit] task poll failed:', errorMessage(e));
    return null;
  }
}

export const engineStreamUrl = (port: number, taskId: string, produced: string) => `${engineOrigin(port)}${streamPath(taskId, produced)}`;
