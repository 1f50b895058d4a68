// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { httpFetch, setFetchForTests, TimeoutError, withRetry } from './http';
import { isRetriable } from './retryPolicy';

const respond = (status: number) => new Response(status === 204 ? null : 'x', { status });

describe('withRetry', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('waits 1,200 ms then 1,920 ms between attempts and returns the first non-retryable answer', async () => {
    const statuses = [503, 503, 200];
    const calls: number[] = [];
    const retries: number[] = [];
    const p = withRetry(
      async () => {
        calls.push(Date.now());
        return respond(statuses.shift()!);
      },
      { onRetrying: (n) => retries.push(n) },
    );
    await vi.runAllTimersAsync();
    const r = await p;
    expect(r.status).toBe(200);
    expect(retries).toEqual([1, 2]);
    expect([calls[1] - calls[0], calls[2] - calls[1]]).toEqual([1200, 1920]);
  });

  it('fails after the last retryable status with status and retryable set', async () => {
    const p = withRetry(async () => respond(503));
    const caught = p.catch((e) => e);
    await vi.runAllTimersAsync();
    const e = await caught;
    expect(e.message).toBe('retryable status after 3 attempts');
    expect(e.status).toBe(503);
    expect(e.retryable).toBe(true);
  });

  it.each([
    ['a network error (TypeError)', new TypeError('Failed to fetch'), 3],
    ['a time-out error', new TimeoutError(10, 'u'), 3],
    ['an error marked retryable', Object.assign(new Error('x'), { retryable: true }), 3],
    ['any other error', new Error('boom'), 1],
  ])('%s is tried %i time(s)', async (_name, error, expected) => {
    let n = 0;
    const p = withRetry(async () => {
      n++;
      throw error;
    }).catch((e) => e);
    await vi.runAllTimersAsync();
    expect(await p).toBe(error);
    expect(n).toBe(expected);
  });

  it('does not retry a 500 by default', async () => {
    let n = 0;
    const p = withRetry(async () => {
      n++;
      return respond(500);
    });
    await vi.runAllTimersAsync();
    expect((await p).status).toBe(500);
    expect(n).toBe(1);
  });
});

describe('httpFetch time-outs', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    vi.useRealTimers();
    setFetchForTests(null);
  });

  // A transport that never answers until its signal aborts.
  const hanging = (_url: string, init?: RequestInit) =>
    new Promise<Response>((_resolve, reject) => {
      init?.signal?.addEventListener('abort', () => reject(init.signal!.reason));
    });

  it('fails with the time-out error after 30 s by default', async () => {
    setFetchForTests(hanging);
    const p = httpFetch('https://v.example/x').catch((e) => e);
    await vi.advanceTimersByTimeAsync(29_999);
    await vi.advanceTimersByTimeAsync(1);
    const e = await p;
    expect(e).toBeInstanceOf(TimeoutError);
    expect(e.name).toBe('TimeoutError');
    expect(e.message).toBe('Request timeout (30000ms): https://v.example/x');
    expect(e.url).toBe('https://v.example/x');
  });

  it('never times out with timeout 0', async () => {
    setFetchForTests(hanging);
    let settled = false;
    httpFetch('https://v.example/x', { timeout: 0 }).finally(() => (settled = true)).catch(() => {});
    await vi.advanceTimersByTimeAsync(10 * 60_000);
    expect(settled).toBe(false);
  });

  it('times out a body that is still arriving', async () => {
    setFetchForTests(async (_url, init) => {
      const body = new ReadableStream<Uint8Array>({
        start(c) {
          c.enqueue(new TextEncoder().encode('data: 1\n'));
          init?.signal?.addEventListener('abort', () => c.error(init.signal!.reason));
        },
      });
      return new Response(body, { status: 200 });
    });
    const r = await httpFetch('https://v.example/s', { timeout: 5000 });
    const reading = r.text().catch((e) => e);
    await vi.advanceTimersByTimeAsync(5000);
    expect(await reading).toBeInstanceOf(TimeoutError);
  });

  it('lets the caller abort, which is not a time-out', async () => {
    setFetchForTests(hanging);
    const ac = new AbortController();
    const p = httpFetch('https://v.example/x', { signal: ac.signal }).catch((e) => e);
    ac.abort(new DOMException('stop', 'AbortError'));
    const e = await p;
    expect(e).not.toBeInstanceOf(TimeoutError);
    expect(e.name).toBe('AbortError');
  });
});

describe('isRetriable', () => {
  it.each([
    [null, false, true],
    ['', false, true],
    ['', true, false],
    ['网络错误: reset', true, true],
    ['请求超时', false, true],
    ['Network Error', true, true],
    ['TIMEOUT after 30s', true, true],
    ['TypeError: Failed to fetch', true, true],
    ['Server returned 502', true, true],
    ['upstream 503 (bad gateway)', false, true],
    ['status 5000', false, false],
    ['Server returned 401', false, false],
    ['429 rate limited 503', false, false],
    ['余额不足', false, false],
    ['Insufficient Balance', false, false],
    ['request rejected', false, false],
    ['Budget limit reached', false, false],
    ['已达预算上限', false, false],
    ['用户取消', false, false],
    ['something odd', false, false],
  ])('%j (output %s) → %s', (text, hadOutput, expected) => {
    expect(isRetriable(text, hadOutput)).toBe(expected);
  });
});
