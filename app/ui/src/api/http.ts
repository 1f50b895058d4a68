// The vendor client's HTTP layer: fetch with a time-out (through the shell's HTTP plugin inside
// the desktop shell, the page's own fetch outside), and the retry helper.
import { isShell } from '../platform/bridge';
import { shellFetch } from '../platform/http';

export const DEFAULT_TIMEOUT_MS = 30_000;
export const RETRYABLE_STATUSES = [502, 503, 504];

export class TimeoutError extends Error {
  readonly url: string;
  constructor(ms: number, url: string) {
    super(`Request timeout (${ms}ms): ${url}`);
    this.name = 'TimeoutError';
    this.url = url;
  }
}

export interface HttpInit extends RequestInit {
  timeout?: number;
}

// The fetch the client uses (replaceable in tests).
type FetchFn = (input: string, init?: RequestInit) => Promise<Response>;
let fetchOverride: FetchFn | null = null;
export function setFetchForTests(f: FetchFn | null): void {
  fetchOverride = f;
}

function transport(): FetchFn {
  if (fetchOverride) return fetchOverride;
  return isShell() ? shellFetch : (input, init) => fetch(input, init);
}

export async function httpFetch(url: string, init: HttpInit = {}): Promise<Response> {
  const { timeout, signal: callerSignal, ...rest } = init;
  const ms = timeout ?? DEFAULT_TIMEOUT_MS;
  const controller = new AbortController();
  let timedOut = false;
  const onCallerAbort = () => controller.abort(callerSignal?.reason);
  if (callerSignal) {
    if (callerSignal.aborted) controller.abort(callerSignal.reason);
    else callerSignal.addEventListener('abort', onCallerAbort, { once: true });
  }
  const timeoutError = new TimeoutError(ms, url);
  if (ms > 0) {
    setTimeout(() => {
      timedOut = true;
      controller.abort(timeoutError);
    }, ms);
  }
  try {
    // The timer stays armed after the headers arrive: a body still being read when it fires
    // fails with the time-out error too (aborting a finished request does nothing).
    return await transport()(url, { ...rest, signal: controller.signal });
  } catch (e) {
    if (timedOut) throw timeoutError;
    throw e;
  }
}

export class RetryableStatusError extends Error {
  readonly status: number;
  readonly retryable = true;
  constructor(status: number, attempts: number) {
    super(`retryable status after ${attempts} attempts`);
    this.name = 'RetryableStatusError';
    this.status = status;
  }
}

export interface RetryOptions {
  retries?: number;
  delayMs?: number;
  isRetryableStatus?: (status: number) => boolean;
  onRetrying?: (attempt: number) => void;
}

// A time limit over a whole exchange, headers and body: pass `signal` to the request and ask
// `expired()` on failure (a body cut off by it fails in the page as a plain network error, which
// cannot tell a time-out from a dropped connection). Always `clear()` it.
export function deadline(ms: number): { signal: AbortSignal; expired(): boolean; clear(): void } {
  const controller = new AbortController();
  let fired = false;
  const timer = setTimeout(() => {
    fired = true;
    controller.abort();
  }, ms);
  return { signal: controller.signal, expired: () => fired, clear: () => clearTimeout(timer) };
}

export function isTimeoutError(e: unknown): boolean {
  return e instanceof TimeoutError || (e instanceof Error && e.name === 'TimeoutError');
}

export function isNetworkError(e: unknown): boolean {
  return e instanceof TypeError;
}

function isMarkedRetryable(e: unknown): boolean {
  return !!e && typeof e === 'object' && (e as { retryable?: unknown }).retryable === true;
}

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

// Runs attempt up to retries + 1 times; waits delayMs × 1.6^(n−1) before retry n.
export async function withRetry(attempt: () => Promise<Response>, options: RetryOptions = {}): Promise<Response> {
  const retries = options.retries ?? 2;
  const delayMs = options.delayMs ?? 1200;
  const retryable = options.isRetryableStatus ?? ((s: number) => RETRYABLE_STATUSES.includes(s));
  for (let n = 0; ; n++) {
    let response: Response;
    try {
      response = await attempt();
    } catch (e) {
      if (n < retries && (isTimeoutError(e) || isNetworkError(e) || isMarkedRetryable(e))) {
        options.onRetrying?.(n + 1);
        await sleep(delayMs * Math.pow(1.6, n));
        continue;
      }
      throw e;
    }
    if (!retryable(response.status)) return response;
    if (n >= retries) {
      response.body?.cancel().catch(() => {});
      throw new RetryableStatusError(response.status, retries + 1);
    }
    response.body?.cancel().catch(() => {});
    options.onRetrying?.(n + 1);
    await sleep(delayMs * Math.pow(1.6, n));
  }
}
