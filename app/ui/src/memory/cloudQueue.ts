// The upload queue of the account copy of the facts: at most 500, flushed 50 at a time, at once
// when 50 wait, else 5 s after the first; every 5 minutes while anything waits.
import { authHeaders } from '../api/auth';
import { httpFetch } from '../api/http';
import { errorMessage } from '../platform/log';
import { apiBase } from '../platform/vendor';
import { clock } from './clock';
import type { Fact } from './facts';

export const QUEUE_LIMIT = 500;
export const FLUSH_BATCH = 50;
export const FLUSH_DELAY_MS = 5_000;
export const LOOP_MS = 5 * 60_000;

let queue: Fact[] = [];
let flushTimer: unknown = null;
let flushing: Promise<void> | null = null;
let loopStarted = false;

export function queuedFacts(): readonly Fact[] {
  return queue;
}

export function resetCloudForTests(): void {
  if (flushTimer !== null) clock().clearTimeout(flushTimer);
  queue = [];
  flushTimer = null;
  flushing = null;
  loopStarted = false;
}

export function queueFactForCloud(fact: Fact): void {
  queue.push(fact);
  if (queue.length >= FLUSH_BATCH) {
    void flushQueue();
    return;
  }
  if (flushTimer === null) {
    flushTimer = clock().setTimeout(() => {
      flushTimer = null;
      void flushQueue();
    }, FLUSH_DELAY_MS);
  }
}

// One flush at a time; a second call while one runs joins it.
export function flushQueue(): Promise<void> {
  if (flushing) return flushing;
  flushing = (async () => {
    let again = false;
    try {
      const batch = queue.splice(0, FLUSH_BATCH);
      if (!batch.length) return;
      const ok = await pushFactsToCloud(batch);
      if (!ok) queue = [...batch, ...queue].slice(0, QUEUE_LIMIT);
      else if (queue.length >= FLUSH_BATCH) again = true;
    } finally {
      flushing = null;
    }
    if (again) await flushQueue();
  })();
  return flushing;
}

export async function pushFactsToCloud(facts: Fact[]): Promise<boolean> {
  if (!facts.length) return true;
  try {
    const r = await httpFetch(`${apiBase()}/memory/facts`, {
      method: 'POST',
      headers: authHeaders({ 'Content-Type': 'application/json' }),
      body: JSON.stringify({ facts }),
    });
    if (!r.ok) {
      console.warn(`[memory-cloud] 推送失败 HTTP ${r.status}`);
      return false;
    }
    return true;
  } catch (e) {
    console.warn(`[memory-cloud] 推送异常: ${errorMessage(e)}`);
    return false;
  }
}

export function startCloudSyncLoop(): void {
  if (loopStarted) return;
  loopStarted = true;
  clock().setInterval(() => {
    if (queue.length) void flushQueue();
  }, LOOP_MS);
}
