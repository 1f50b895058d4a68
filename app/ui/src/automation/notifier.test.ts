import { afterEach, describe, expect, it, vi } from 'vitest';
import type { ScheduledTask } from '../state/types';
import { notifyTask } from './notifier';

// The shell's notification plugin as the page sees it: permission answers and shown notices.
function shell(granted: boolean, state: string, requestAnswer: string) {
  const calls: [string, unknown][] = [];
  window.__ORV__ = {
    invoke: async (cmd: string, args?: unknown) => {
      calls.push([cmd, args]);
      if (cmd === 'plugin:notification|is_permission_granted') return granted;
      if (cmd === 'plugin:notification|permission_state') return state;
      if (cmd === 'plugin:notification|request_permission') return requestAnswer;
      return null;
    },
    listen: () => () => {},
    Channel: class {} as never,
  };
  return calls;
}

const task: ScheduledTask = { id: 't', name: 'Report', spentFen: 0, roundsRun: 0 };

describe('notice permission', () => {
  afterEach(() => {
    delete window.__ORV__;
    vi.restoreAllMocks();
  });

  it.each([
    ['granted: shown at once', true, 'granted', 'granted', false, true],
    ['never decided: asked, shown when granted', false, 'default', 'granted', true, true],
    ['never decided: asked, refused', false, 'default', 'denied', true, false],
    ['denied: never asked, never shown', false, 'denied', 'granted', false, false],
  ] as const)('%s', async (_name, granted, state, answer, asked, shown) => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const calls = shell(granted, state, answer);
    await notifyTask(task, 'success');
    const names = calls.map((c) => c[0]);
    expect(names.includes('plugin:notification|request_permission')).toBe(asked);
    const notify = calls.find((c) => c[0] === 'plugin:notification|notify');
    expect(!!notify).toBe(shown);
    if (notify) expect(notify[1]).toEqual({ options: { title: '✅ Scheduled task completed: Report', body: 'Your AI employee finished this task in the background — click to view the result' } });
  });

  it('a silenced outcome asks nothing', async () => {
    const calls = shell(true, 'granted', 'granted');
    await notifyTask({ ...task, notifySuccess: false }, 'success');
    expect(calls).toEqual([]);
  });
});
