// Circuit breakers for calls into a dependency that may keep failing (the knowledge-base
// engine): one breaker per key, shared by every caller in the page.
export interface BreakerOptions {
  maxFailures?: number;
  cooldownMs?: number;
  probeTimeoutMs?: number;
}

export type BreakerState = 'closed' | 'open' | 'half_open';

export class CircuitBreaker {
  state: BreakerState = 'closed';
  failures = 0;
  openedAt = 0;
  readonly maxFailures: number;
  readonly cooldownMs: number;
  readonly probeTimeoutMs: number;

  constructor(
    readonly key: string,
    options: BreakerOptions = {},
  ) {
    this.maxFailures = options.maxFailures ?? 3;
    this.cooldownMs = options.cooldownMs ?? 60_000;
    this.probeTimeoutMs = options.probeTimeoutMs ?? 10_000;
  }

  // Runs the call under the breaker; `probeTimeoutMs` overrides the probe limit of this call.
  async run<T>(call: () => Promise<T>, options: { probeTimeoutMs?: number } = {}): Promise<T> {
    if (this.state === 'open') {
      if (Date.now() - this.openedAt < this.cooldownMs) {
        throw new Error(`Dependency ${this.key} is open (too many consecutive failures, cooling down)`);
      }
      this.state = 'half_open';
    }
    const probing = this.state === 'half_open';
    try {
      const result = probing ? await raceProbe(call(), options.probeTimeoutMs ?? this.probeTimeoutMs) : await call();
      if (this.state !== 'closed') console.info(`[CircuitBreaker] ${this.key} recovered`);
      this.state = 'closed';
      this.failures = 0;
      return result;
    } catch (e) {
      this.failures += 1;
      if (probing) {
        this.state = 'open';
        this.openedAt = Date.now();
        console.warn(`[CircuitBreaker] ${this.key} probe failed, open again`);
      } else if (this.failures >= this.maxFailures) {
        this.state = 'open';
        this.openedAt = Date.now();
        console.warn(`[CircuitBreaker] ${this.key} open after ${this.failures} consecutive failures, cooling down ${Math.round(this.cooldownMs / 1000)}s`);
      }
      throw e;
    }
  }
}

function raceProbe<T>(work: Promise<T>, ms: number): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const limit = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error(`Probe timed out (${ms}ms)`)), ms);
  });
  return Promise.race([work, limit]).finally(() => clearTimeout(timer));
}

const breakers = new Map<string, CircuitBreaker>();

// The page's breaker for a key (made with the options of its first caller).
export function breakerFor(key: string, options: BreakerOptions = {}): CircuitBreaker {
  let b = breakers.get(key);
  if (!b) {
    b = new CircuitBreaker(key, options);
    breakers.set(key, b);
  }
  return b;
}

// Forgets every breaker (tests).
export function resetBreakers(): void {
  breakers.clear();
}
