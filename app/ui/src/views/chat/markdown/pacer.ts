// Main-thread work of the chat's rendering in small pieces: each piece (a parse, a block's first
// drawing, a slice of highlighted lines) runs only while the current task has spent less than
// its share; the rest waits for a later task, so the page is never blocked for long and frames
// get drawn between the pieces.

export const TASK_BUDGET_MS = 10;

export interface Pacer {
  // Whether the current task may still do a piece of work now.
  allows(): boolean;
  // Runs `piece` now and counts its time towards the current task.
  measure<T>(piece: () => T): T;
  // Runs `piece` in a later task, in order with the other queued pieces; answers a cancel.
  queue(piece: () => void): () => void;
}

export function createPacer(budgetMs = TASK_BUDGET_MS, now: () => number = () => performance.now()): Pacer {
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

  const armReset = () => {
    if (resetArmed) return;
    resetArmed = true;
    setTimeout(() => {
      resetArmed = false;
      used = 0;
    }, 0);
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
  const pump = () => {
    pumpArmed = false;
    used = 0;
    while (waiting.length && used < budgetMs) {
      const job = waiting.shift()!;
      if (!job.live) continue;
      try {
        measure(job.run);
      } catch (e) {
        console.error(e);
      }
    }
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

// The page's one pacer (its main thread is one).
export const pagePacer = createPacer();
