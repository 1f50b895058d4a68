import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { WorkspaceStore } from '../state/store';
import type { ChatTask } from '../state/types';
import { HIDDEN_FALLBACK_MS, SHOWN_FALLBACK_MS } from '../platform/frames';
import { createFlusher } from './flusher';

// The two store calls the flusher makes, over one task with an empty answer.
function tinyStore() {
  let tasks = [{ id: 't1', messages: [{ id: 'u', role: 'user', content: 'q', timestamp: 1 }, { id: 'a', role: 'assistant', content: '', timestamp: 1 }] }] as unknown as ChatTask[];
  const writes: string[] = [];
  const store = {
    getState: () => ({ tasks }),
    setState: (fn: (s: { tasks: ChatTask[] }) => { tasks: ChatTask[] }) => {
      tasks = fn({ tasks }).tasks;
      writes.push(tasks[0].messages[1].content);
    },
  } as unknown as WorkspaceStore;
  return { store, writes };
}

describe('the flusher', () => {
  let frames: FrameRequestCallback[];
  beforeEach(() => {
    vi.useFakeTimers();
    frames = [];
    vi.stubGlobal('requestAnimationFrame', (cb: FrameRequestCallback) => frames.push(cb));
    vi.stubGlobal('cancelAnimationFrame', () => {});
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
  });

  it('writes once per frame, the latest text; a slow frame of a shown page is waited for', () => {
    const { store, writes } = tinyStore();
    const f = createFlusher('t1', store, 'a', () => {});
    f.setText('He');
    f.scheduleFlush();
    f.setText('Hello');
    f.scheduleFlush();
    expect(frames).toHaveLength(1);
    vi.advanceTimersByTime(SHOWN_FALLBACK_MS - 1);
    expect(writes).toEqual([]);
    frames[0](0);
    expect(writes).toEqual(['Hello']);
    vi.advanceTimersByTime(SHOWN_FALLBACK_MS * 2);
    expect(writes).toEqual(['Hello']);
  });

  it('writes after a short time when the page is hidden (no frames come)', () => {
    vi.spyOn(document, 'visibilityState', 'get').mockReturnValue('hidden');
    const { store, writes } = tinyStore();
    const f = createFlusher('t1', store, 'a', () => {});
    f.setText('partial');
    f.scheduleFlush();
    vi.advanceTimersByTime(HIDDEN_FALLBACK_MS - 1);
    expect(writes).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(writes).toEqual(['partial']);
    // The late frame does not write again; the next piece waits for its own frame or time.
    frames[0](0);
    f.setText('partial more');
    f.scheduleFlush();
    vi.advanceTimersByTime(HIDDEN_FALLBACK_MS);
    expect(writes).toEqual(['partial', 'partial more']);
  });

  it('the flushers of two turns write in the same frame', () => {
    const one = tinyStore();
    const two = tinyStore();
    const a = createFlusher('t1', one.store, 'a', () => {});
    const b = createFlusher('t1', two.store, 'a', () => {});
    a.setText('first');
    a.scheduleFlush();
    b.setText('second');
    b.scheduleFlush();
    expect(frames).toHaveLength(1);
    frames[0](0);
    expect([one.writes, two.writes]).toEqual([['first'], ['second']]);
  });

  it('flushNow writes at once and cancels the waiting frame', () => {
    const { store, writes } = tinyStore();
    const f = createFlusher('t1', store, 'a', () => {});
    f.setText('end');
    f.scheduleFlush();
    f.flushNow();
    vi.advanceTimersByTime(SHOWN_FALLBACK_MS);
    expect(writes).toEqual(['end']);
  });
});
