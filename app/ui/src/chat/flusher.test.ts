import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { WorkspaceStore } from '../state/store';
import type { ChatTask } from '../state/types';
import { createFlusher, FRAME_FALLBACK_MS } from './flusher';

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
  });

  it('writes once per frame, the latest text', () => {
    const { store, writes } = tinyStore();
    const f = createFlusher('t1', store, 'a', () => {});
    f.setText('He');
    f.scheduleFlush();
    f.setText('Hello');
    f.scheduleFlush();
    expect(frames).toHaveLength(1);
    frames[0](0);
    expect(writes).toEqual(['Hello']);
    vi.advanceTimersByTime(FRAME_FALLBACK_MS * 2);
    expect(writes).toEqual(['Hello']);
  });

  it('writes after FRAME_FALLBACK_MS when no frame comes (a hidden or throttled view)', () => {
    const { store, writes } = tinyStore();
    const f = createFlusher('t1', store, 'a', () => {});
    f.setText('partial');
    f.scheduleFlush();
    vi.advanceTimersByTime(FRAME_FALLBACK_MS - 1);
    expect(writes).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(writes).toEqual(['partial']);
    // The late frame does not write again; the next piece waits for its own frame or time.
    frames[0](0);
    f.setText('partial more');
    f.scheduleFlush();
    vi.advanceTimersByTime(FRAME_FALLBACK_MS);
    expect(writes).toEqual(['partial', 'partial more']);
  });

  it('flushNow writes at once and cancels the waiting frame', () => {
    const { store, writes } = tinyStore();
    const f = createFlusher('t1', store, 'a', () => {});
    f.setText('end');
    f.scheduleFlush();
    f.flushNow();
    vi.advanceTimersByTime(FRAME_FALLBACK_MS);
    expect(writes).toEqual(['end']);
  });
});
