// Main-thread work of the chat's rendering in small pieces: each piece (a parse, a block's first
// drawing, a slice of highlighted lines) runs only while the current task has spent less than
// its share; the rest waits for a later task, so the page is never blocked for long and frames
// get drawn between the pieces.

import { flushSync } from 'react-dom';

export const TASK_BUDGET_MS = 10;

export interface Pacer {
  // Whether the current task may still do a piece of work now.
  allows(): boolean;
  // Runs `piece` now and counts its time towards the current task.
  measure<T>(piece: () => T): T;
  // Runs `piece` in a later task, in order with the other queued pieces; answers a cancel.
  queue(piece: () => void): () => void;
}

// `batch` runs a task's pieces together (the page draws what they change at its end, in one go);
// how many pieces go into one task adapts to how long a batch took.
export function createPacer(budgetMs = TASK_BUDGET_MS, now: () => number = () => performance.now(), batch: (run: () => void) => void = (run) => run()): Pacer {
  let used = 0;
  let resetArmed = false;
  const waiting: Array<{ run: () => void; live: boolean }> = [];
  let pumpArmed = false;
  // A message to a channel of our own runs in the next task, unclamped (timers are not).
  const channel = typeof MessageChannel === 'function' ? new MessageChannel() : null;
  const later = (fn: () => void) => {
    if (channel) {
      const port = channel.port1;
      port.onmessage = () => fn();
      channel.port2.postMessage(0);
    } else setTimeout(fn, 0);
  };

  // The share is per task: a microtask runs once the running script is done, before any other
  // task (a timer could wait behind a stream of messages).
  const armReset = () => {
    if (resetArmed) return;
    resetArmed = true;
    queueMicrotask(() => {
      resetArmed = false;
      used = 0;
    });
  };
  const measure = <T,>(piece: () => T): T => {
    const t0 = now();
    try {
      return piece();
    } finally {
      used += now() - t0;
      armReset();
    }
  };
  let perTask = 4;
  const pump = () => {
    pumpArmed = false;
    used = 0;
    const t0 = now();
    let ran = 0;
    measure(() =>
      batch(() => {
        while (waiting.length && ran < perTask && now() - t0 < budgetMs) {
          const job = waiting.shift()!;
          if (!job.live) continue;
          ran++;
          try {
            job.run();
          } catch (e) {
            console.error(e);
          }
        }
      }),
    );
    const took = now() - t0;
    if (took > budgetMs && perTask > 1) perTask = Math.max(1, Math.floor(perTask / 2));
    else if (took < budgetMs / 2 && ran === perTask) perTask = Math.min(256, perTask * 2);
    if (waiting.length) arm();
  };
  const arm = () => {
    if (pumpArmed) return;
    pumpArmed = true;
    later(pump);
  };

  return {
    allows: () => used < budgetMs,
    measure,
    queue(run) {
      const job = { run, live: true };
      waiting.push(job);
      arm();
      return () => {
        job.live = false;
      };
    },
  };
}

// The page's one pacer (its main thread is one); a task's pieces are drawn together.
export const pagePacer = createPacer(TASK_BUDGET_MS, () => performance.now(), (run) => flushSync(run));
