// The memory area's clock and timers, replaceable in tests.
export interface MemoryClock {
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  setInterval(fn: () => void, ms: number): unknown;
}

const realClock: MemoryClock = {
  now: () => Date.now(),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
  setInterval: (fn, ms) => setInterval(fn, ms),
};

let current: MemoryClock = realClock;

export function clock(): MemoryClock {
  return current;
}

export function setMemoryClockForTests(c: Partial<MemoryClock> | null): void {
  current = c ? { ...realClock, ...c } : realClock;
}
