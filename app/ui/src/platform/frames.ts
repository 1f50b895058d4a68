// One scheduler for work that belongs to the next drawn frame: every callback asked for before
// the frame runs once, together, in it. A page that is not shown gets no animation frames
// (WebKit stops them for a hidden or unmapped window), so there a short timer stands in for
// them. While the page shows, a slow frame is waited for — a timer beside it would run the work
// between frames, where it takes their time — and a long timer only covers frames that never
// come.

export const HIDDEN_FALLBACK_MS = 100;
export const SHOWN_FALLBACK_MS = 1000;

export interface FrameScheduler {
  // Runs `cb` in the next frame (once, however often it is asked); answers a cancel.
  request(cb: () => void): () => void;
}

export interface FrameClock {
  requestFrame: ((cb: () => void) => number) | null;
  cancelFrame: (id: number) => void;
  hidden: () => boolean;
}

const pageClock = (): FrameClock => ({
  requestFrame: typeof requestAnimationFrame === 'function' ? (cb) => requestAnimationFrame(() => cb()) : null,
  cancelFrame: (id) => {
    if (typeof cancelAnimationFrame === 'function') cancelAnimationFrame(id);
  },
  hidden: () => typeof document !== 'undefined' && document.visibilityState === 'hidden',
});

export function createFrameScheduler(clock: () => FrameClock = pageClock): FrameScheduler {
  const waiting = new Set<() => void>();
  let frame: number | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let microtask = false;

  const disarm = (c: FrameClock) => {
    if (frame !== null) c.cancelFrame(frame);
    frame = null;
    if (timer !== null) clearTimeout(timer);
    timer = null;
  };
  const run = () => {
    microtask = false;
    disarm(clock());
    const due = [...waiting];
    waiting.clear();
    for (const cb of due) {
      try {
        cb();
      } catch (e) {
        console.error(e);
      }
    }
  };
  const arm = () => {
    const c = clock();
    if (!c.requestFrame) {
      if (!microtask) queueMicrotask(run);
      microtask = true;
      return;
    }
    frame ??= c.requestFrame(run);
    timer ??= setTimeout(run, c.hidden() ? HIDDEN_FALLBACK_MS : SHOWN_FALLBACK_MS);
  };

  return {
    request(cb) {
      waiting.add(cb);
      arm();
      return () => {
        waiting.delete(cb);
        if (waiting.size === 0) disarm(clock());
      };
    },
  };
}

// The page's own scheduler (one per page: its frames are one).
export const pageFrames = createFrameScheduler();
