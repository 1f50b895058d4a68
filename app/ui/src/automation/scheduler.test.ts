// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ScheduledTask } from '../state/types';
import { zoneCalendar } from './calendar';
import { readGoalBlocks } from './goal';
import { noticeFor } from './notifier';
import { Scheduler, TICK_MS } from './scheduler';
import { appendTask, MAX_SCHEDULED_TASKS } from './slice';

const CAL = zoneCalendar('Asia/Shanghai');
const T0 = CAL.at(2025, 6, 10, 10, 0);

function deferred() {
  let resolve!: () => void;
  const promise = new Promise<void>((r) => (resolve = r));
  return { promise, resolve };
}

function setup(tasks: ScheduledTask[], goalText: Record<string, string> = {}) {
  let list = tasks;
  const runs: string[] = [];
  const gates = new Map<string, ReturnType<typeof deferred>>();
  const notices: [string, string][] = [];
  const stops: [string, string][] = [];
  const scheduler = new Scheduler({ now: () => Date.now(), calendar: CAL, readGoal: async (t) => readGoalBlocks(goalText[t.id] ?? null) });
  scheduler.setTaskRunner(async (t) => {
    runs.push(t.id);
    const g = deferred();
    gates.set(t.id, g);
    await g.promise;
    list = list.map((x) => (x.id === t.id ? { ...x, lastRunAt: Date.now(), lastStatus: t.id.startsWith('fail') ? 'failed' : 'success' } : x));
  });
  scheduler.setTaskNotifier((t, outcome) => void notices.push([t.id, outcome]));
  scheduler.setTaskStopper((id, reason) => {
    stops.push([id, reason]);
    list = list.map((x) => (x.id === id ? { ...x, enabled: false, stoppedReason: reason } : x));
  });
  return { scheduler, runs, gates, notices, stops, tasks: () => list, start: () => scheduler.startScheduler(() => list) };
}

const daily = (id: string, extra: Partial<ScheduledTask> = {}): ScheduledTask => ({ id, name: id, enabled: true, rule: { type: 'daily', time: '09:00' }, spentFen: 0, roundsRun: 0, ...extra });

describe('scheduler', () => {
  beforeEach(() => {
    vi.spyOn(console, 'info').mockImplementation(() => {});
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    vi.useFakeTimers();
    vi.setSystemTime(T0);
  });
  afterEach(() => vi.useRealTimers());

  it('fires due tasks on the 30 s tick, not twice while running, and notifies the outcome', async () => {
    const s = setup([daily('a'), daily('fail-b'), daily('off', { enabled: false }), daily('later', { rule: { type: 'daily', time: '11:00' } })]);
    s.start();
    s.start(); // a second start does nothing
    await vi.advanceTimersByTimeAsync(TICK_MS);
    expect(s.runs).toEqual(['a', 'fail-b']);
    await vi.advanceTimersByTimeAsync(TICK_MS);
    expect(s.runs).toEqual(['a', 'fail-b']);
    s.gates.get('a')!.resolve();
    s.gates.get('fail-b')!.resolve();
    await vi.advanceTimersByTimeAsync(0);
    expect(s.notices).toEqual([['a', 'success'], ['fail-b', 'failed']]);
    await vi.advanceTimersByTimeAsync(TICK_MS);
    expect(s.runs).toEqual(['a', 'fail-b']);
  });

  it('never starts a pass while the previous one is still reading goal files', async () => {
    let reads = 0;
    const slow = deferred();
    const scheduler = new Scheduler({
      calendar: CAL,
      readGoal: async () => {
        reads++;
        await slow.promise;
        return { loop: null, verify: null };
      },
    });
    scheduler.setTaskRunner(async () => {});
    scheduler.startScheduler(() => [daily('g', { goal: 'x' })]);
    await vi.advanceTimersByTimeAsync(TICK_MS * 3);
    expect(reads).toBe(1);
    slow.resolve();
    await vi.advanceTimersByTimeAsync(TICK_MS);
    expect(reads).toBe(2);
  });

  it('stops a goal loop at the rounds cap, notifies, and stops it again after re-enabling', async () => {
    const s = setup([daily('g', { goal: 'Find 5', maxRounds: 3, roundsRun: 3, rule: { type: 'interval', intervalMinutes: 5 } })]);
    s.start();
    await vi.advanceTimersByTimeAsync(TICK_MS);
    expect(s.stops).toEqual([['g', 'budget_exhausted']]);
    expect(s.notices).toEqual([['g', 'budget_exhausted']]);
    expect(s.runs).toEqual([]);
    // Re-enabling clears neither the reason nor the counters.
    const reenabled = s.tasks().map((t) => ({ ...t, enabled: true }));
    s.scheduler.startScheduler(() => reenabled); // ignored: already started
    (s.tasks() as ScheduledTask[]).splice(0, 1, reenabled[0]);
    await vi.advanceTimersByTimeAsync(TICK_MS);
    expect(s.stops.length).toBe(2);
    expect(s.runs).toEqual([]);
  });

  it('goal files: achieved without verify runs on; passed stops as goal_achieved; blocked as goal_blocked', async () => {
    const interval = { type: 'interval', intervalMinutes: 5 };
    const s = setup(
      [daily('runs', { goal: 'g', rule: interval }), daily('done', { goal: 'g', rule: interval }), daily('stuck', { goal: 'g', rule: interval })],
      {
        runs: '<!-- goal-loop -->\ngoal_status: achieved\n<!-- /goal-loop -->',
        done: '<!-- goal-loop -->\ngoal_status: achieved\n<!-- /goal-loop -->\n<!-- goal-verify -->\nverify_status: passed\n<!-- /goal-verify -->',
        stuck: '<!-- goal-loop -->\ngoal_status: blocked\n<!-- /goal-loop -->',
      },
    );
    s.start();
    await vi.advanceTimersByTimeAsync(TICK_MS);
    expect(s.runs).toEqual(['runs']);
    expect(s.stops).toEqual([['done', 'goal_achieved'], ['stuck', 'goal_blocked']]);
  });

  it('catch-up: missed tasks one at a time, each once however many days, once tasks left to the tick', async () => {
    vi.setSystemTime(CAL.at(2025, 6, 10, 12, 0));
    const two = CAL.at(2025, 6, 8, 9, 0);
    const s = setup([
      daily('a', { lastRunAt: two }),
      { ...daily('once'), rule: { type: 'once', at: '2025-06-10T09:00' } },
      daily('b', { lastRunAt: two }),
      daily('today', { lastRunAt: CAL.at(2025, 6, 10, 9, 0) }),
    ]);
    s.start();
    const scan = s.scheduler.runCatchUp();
    await vi.advanceTimersByTimeAsync(0);
    expect(s.runs).toEqual(['a']);
    // A wake during the scan starts another scan that skips the task still running.
    const second = s.scheduler.runCatchUp();
    await vi.advanceTimersByTimeAsync(0);
    expect(s.runs).toEqual(['a', 'b']);
    s.gates.get('a')!.resolve();
    s.gates.get('b')!.resolve();
    await second;
    await vi.advanceTimersByTimeAsync(0);
    await scan;
    expect(s.runs).toEqual(['a', 'b']);
    expect(s.notices.map((n) => n[0]).sort()).toEqual(['a', 'b']);
    // The once task fires at the tick.
    await vi.advanceTimersByTimeAsync(TICK_MS);
    expect(s.runs).toEqual(['a', 'b', 'once']);
  });

  it('a catch-up stop is not notified; a skipped system trigger notifies nothing', async () => {
    const s = setup([daily('g', { goal: 'x', budgetFen: 100, spentFen: 100 })]);
    s.start();
    await s.scheduler.runCatchUp();
    expect(s.stops).toEqual([['g', 'budget_exhausted']]);
    expect(s.notices).toEqual([]);

    const sch = new Scheduler({ calendar: CAL });
    const notices: string[] = [];
    sch.setTaskRunner(async () => 'skipped');
    sch.setTaskNotifier((_t, o) => void notices.push(o));
    sch.startScheduler(() => [daily('system_dept_goal_followup')]);
    await sch.runCatchUp();
    await vi.advanceTimersByTimeAsync(TICK_MS);
    expect(notices).toEqual([]);
  });

  it('a run that throws is notified as failed and leaves the running set', async () => {
    const sch = new Scheduler({ calendar: CAL });
    const notices: string[] = [];
    sch.setTaskRunner(async () => {
      throw new Error('boom');
    });
    sch.setTaskNotifier((_t, o) => void notices.push(o));
    sch.startScheduler(() => [daily('x')]);
    await vi.advanceTimersByTimeAsync(TICK_MS);
    expect(notices).toEqual(['failed']);
    expect(sch.running.size).toBe(0);
  });
});

describe('notices', () => {
  const t = (extra: Partial<ScheduledTask> = {}): ScheduledTask => ({ id: 'x', name: 'Daily <b>report</b>', spentFen: 250, roundsRun: 3, ...extra });
  it.each([
    [t(), 'success', '✅ Scheduled task completed: Daily <b>report</b>', 'Your AI employee finished this task in the background — click to view the result'],
    [t({ notifySuccess: false }), 'success', null, null],
    [t({ notifySuccess: false }), 'failed', '❌ Scheduled task failed: Daily <b>report</b>', 'The task hit an error — open Orvanta for details'],
    [t({ notifyFail: false }), 'failed', null, null],
    [t({ budgetFen: 500 }), 'budget_exhausted', '⚠️ Task paused: Daily <b>report</b>', 'Budget exhausted (spent $2.50 / $5.00 over 3 rounds) — auto-paused. Open Orvanta to check progress'],
    [t(), 'budget_exhausted', '⚠️ Task paused: Daily <b>report</b>', 'Budget exhausted (spent $2.50 over 3 rounds) — auto-paused. Open Orvanta to check progress'],
    [t({ goal: 'Find 5 directions' }), 'goal_achieved', '🎯 Goal achieved: Find 5 directions', 'Your AI employee reports the goal is achieved — the task has been auto-paused. Open Orvanta to view the result'],
    [t(), 'goal_blocked', '❓ Your input is needed: Daily <b>report</b>', 'Your AI employee reports the goal is blocked and needs your help. Open Orvanta to see why'],
  ] as [ScheduledTask, Parameters<typeof noticeFor>[1], string | null, string | null][])('%j %s', (task, outcome, title, body) => {
    const n = noticeFor(task, outcome);
    expect(n?.title ?? null).toBe(title);
    expect(n?.body ?? null).toBe(body);
  });
});

describe('the task list cap', () => {
  it('drops the oldest user task, never a system task', () => {
    const system = ['system_dreaming', 'system_dept_monthly_report', 'system_dept_goal_followup'].map((id) => ({ id, system: true as const, spentFen: 0, roundsRun: 0 }));
    let list: ScheduledTask[] = [...system];
    for (let i = 0; i < 97; i++) list = appendTask(list, { id: `u${i}`, spentFen: 0, roundsRun: 0 });
    expect(list.length).toBe(MAX_SCHEDULED_TASKS);
    list = appendTask(list, { id: 'u97', spentFen: 0, roundsRun: 0 });
    expect(list.length).toBe(MAX_SCHEDULED_TASKS);
    expect(list.slice(0, 3).map((t) => t.id)).toEqual(system.map((t) => t.id));
    expect(list.some((t) => t.id === 'u0')).toBe(false);
    expect(list[3].id).toBe('u1');
  });
});
