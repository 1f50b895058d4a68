// @vitest-environment node
import { describe, expect, it } from 'vitest';
import type { ScheduleRule, ScheduledTask } from '../state/types';
import { zoneCalendar, type Calendar } from './calendar';
import { estimateLine } from './estimate';
import { capStopReason, goalStopReason, readGoalBlocks } from './goal';
import { isDue, isMissed, ruleLabel, ruleProblem, sharedTimeFor } from './rules';

const SHANGHAI = zoneCalendar('Asia/Shanghai');
const BERLIN = zoneCalendar('Europe/Berlin');

// A local wall time of the zone, "YYYY-MM-DD HH:MM[:SS]".
function local(cal: Calendar, text: string): number {
  const [d, t] = text.split(' ');
  const [y, mo, day] = d.split('-').map(Number);
  const [h, mi, s = 0] = t.split(':').map(Number);
  return cal.at(y, mo, day, h, mi) + s * 1000;
}
const utc = (text: string) => Date.parse(text.replace(' ', 'T') + 'Z');

const task = (rule: ScheduleRule, lastRunAt?: number): ScheduledTask => ({ id: 't', rule, spentFen: 0, roundsRun: 0, ...(lastRunAt !== undefined ? { lastRunAt } : {}) });

describe('local calendar of a named zone', () => {
  it('reads wall time and weekday across zones and clock changes', () => {
    expect(SHANGHAI.parts(utc('2025-06-15 20:00'))).toEqual({ year: 2025, month: 6, day: 16, weekday: 1, hour: 4, minute: 0 });
    expect(BERLIN.parts(utc('2025-06-15 20:00'))).toEqual({ year: 2025, month: 6, day: 15, weekday: 0, hour: 22, minute: 0 });
    // Spring: 02:30 does not exist and reads as 03:30 summer time; autumn: 02:30 is its first occurrence.
    expect(local(BERLIN, '2025-03-30 02:30')).toBe(utc('2025-03-30 01:30'));
    expect(local(BERLIN, '2025-10-26 02:30')).toBe(utc('2025-10-26 00:30'));
    expect(local(BERLIN, '2025-10-26 03:30')).toBe(utc('2025-10-26 02:30'));
    expect(local(SHANGHAI, '2025-03-30 02:30')).toBe(utc('2025-03-29 18:30'));
  });
});

describe('due and missed', () => {
  const S = (t: string) => local(SHANGHAI, t);
  // [name, calendar, rule, lastRunAt, now, due at the tick, missed at a catch-up scan]
  const rows: [string, Calendar, ScheduleRule, number | undefined, number, boolean, boolean][] = [
    ['daily 09:00 made at 10:00 fires at the first tick', SHANGHAI, { type: 'daily', time: '09:00' }, undefined, S('2025-06-10 10:00'), true, true],
    ['… and not again that day', SHANGHAI, { type: 'daily', time: '09:00' }, S('2025-06-10 10:00:30'), S('2025-06-10 23:59'), false, false],
    ['daily before its time', SHANGHAI, { type: 'daily', time: '09:00' }, S('2025-06-09 09:00'), S('2025-06-10 08:59'), false, false],
    ['daily on time', SHANGHAI, { type: 'daily', time: '09:00' }, S('2025-06-09 09:00'), S('2025-06-10 09:00'), true, true],
    ['daily without a time', SHANGHAI, { type: 'daily' }, undefined, S('2025-06-10 10:00'), false, false],
    ['daily with a broken time', SHANGHAI, { type: 'daily', time: '25:00' }, undefined, S('2025-06-10 10:00'), false, false],
    ['two missed days give one catch-up', SHANGHAI, { type: 'daily', time: '09:00' }, S('2025-06-08 09:00'), S('2025-06-10 12:00'), true, true],
    ['… none after that run', SHANGHAI, { type: 'daily', time: '09:00' }, S('2025-06-10 12:00'), S('2025-06-10 12:05'), false, false],
    ['weekly with no weekdays never fires', SHANGHAI, { type: 'weekly', time: '09:00', weekdays: [] }, undefined, S('2025-06-10 10:00'), false, false],
    ['weekly on its day (Tuesday)', SHANGHAI, { type: 'weekly', time: '09:00', weekdays: [1, 2] }, undefined, S('2025-06-10 10:00'), true, true],
    ['weekly on another day', SHANGHAI, { type: 'weekly', time: '09:00', weekdays: [1, 3] }, undefined, S('2025-06-10 10:00'), false, false],
    ['weekly: the day is the zone\'s (Monday in Shanghai)', SHANGHAI, { type: 'weekly', time: '03:00', weekdays: [1] }, undefined, utc('2025-06-15 20:00'), true, true],
    ['weekly: the day is the zone\'s (Sunday in Berlin)', BERLIN, { type: 'weekly', time: '21:00', weekdays: [0] }, undefined, utc('2025-06-15 20:00'), true, true],
    ['monthly 31 fires on the 28th', SHANGHAI, { type: 'monthly', monthDay: 31, time: '09:00' }, S('2025-05-28 09:00'), S('2025-06-28 09:00'), true, true],
    ['monthly 31 not on the 30th (caught up though)', SHANGHAI, { type: 'monthly', monthDay: 31, time: '09:00' }, S('2025-05-28 09:00'), S('2025-06-30 09:00'), false, true],
    ['monthly 0 fires on the 1st', SHANGHAI, { type: 'monthly', monthDay: 0, time: '09:00' }, undefined, S('2025-06-01 09:00'), true, true],
    ['monthly already run this month', SHANGHAI, { type: 'monthly', monthDay: 1, time: '09:00' }, S('2025-06-01 09:01'), S('2025-06-01 10:00'), false, false],
    ['monthly before this month\'s day', SHANGHAI, { type: 'monthly', monthDay: 5, time: '09:00' }, S('2025-05-05 09:00'), S('2025-06-04 09:00'), false, false],
    ['monthly without monthDay', SHANGHAI, { type: 'monthly', time: '09:00' }, undefined, S('2025-06-01 09:00'), false, false],
    ['interval without lastRunAt fires at once', SHANGHAI, { type: 'interval', intervalMinutes: 60 }, undefined, S('2025-06-10 10:00'), true, true],
    ['interval one minute early', SHANGHAI, { type: 'interval', intervalMinutes: 60 }, S('2025-06-10 09:01'), S('2025-06-10 10:00'), false, false],
    ['interval on the minute', SHANGHAI, { type: 'interval', intervalMinutes: 60 }, S('2025-06-10 09:00'), S('2025-06-10 10:00'), true, true],
    ['interval of 0 never fires', SHANGHAI, { type: 'interval', intervalMinutes: 0 }, undefined, S('2025-06-10 10:00'), false, false],
    ['once "09:00" (no date) never fires', SHANGHAI, { type: 'once', at: '09:00' }, undefined, S('2025-06-10 10:00'), false, false],
    ['once after its moment; left to the tick', SHANGHAI, { type: 'once', at: '2025-06-10T09:00' }, undefined, S('2025-06-10 10:00'), true, false],
    ['once before its moment', SHANGHAI, { type: 'once', at: '2025-06-10T09:00' }, undefined, S('2025-06-10 08:59'), false, false],
    ['once already run', SHANGHAI, { type: 'once', at: '2025-06-10T09:00' }, S('2025-06-10 09:00:20'), S('2025-06-10 10:00'), false, false],
    ['unknown type', SHANGHAI, { type: 'hourly', time: '09:00' }, undefined, S('2025-06-10 10:00'), false, false],
    // Berlin, spring day: 02:00-03:00 does not exist.
    ['spring day: skipped 02:30 is not due at 01:59 winter time', BERLIN, { type: 'daily', time: '02:30' }, utc('2025-03-29 01:30'), utc('2025-03-30 00:59'), false, false],
    ['spring day: skipped 02:30 is due at 03:30 summer time', BERLIN, { type: 'daily', time: '02:30' }, utc('2025-03-29 01:30'), utc('2025-03-30 01:30'), true, true],
    ['spring day: 09:00 summer time', BERLIN, { type: 'daily', time: '09:00' }, utc('2025-03-29 08:00'), utc('2025-03-30 07:00'), true, true],
    ['spring day: 08:59 summer time', BERLIN, { type: 'daily', time: '09:00' }, utc('2025-03-29 08:00'), utc('2025-03-30 06:59'), false, false],
    // Berlin, autumn day: 02:00-03:00 happens twice.
    ['autumn day: 02:30 fires at its first occurrence', BERLIN, { type: 'daily', time: '02:30' }, utc('2025-10-25 00:30'), utc('2025-10-26 00:30'), true, true],
    ['autumn day: and not at the second', BERLIN, { type: 'daily', time: '02:30' }, utc('2025-10-26 00:30:10'), utc('2025-10-26 01:30'), false, false],
    ['autumn day: interval counts real minutes', BERLIN, { type: 'interval', intervalMinutes: 60 }, utc('2025-10-26 00:30'), utc('2025-10-26 01:30'), true, true],
    ['autumn day: monthly on the 26th', BERLIN, { type: 'monthly', monthDay: 26, time: '02:30' }, utc('2025-09-26 00:30'), utc('2025-10-26 00:31'), true, true],
  ];
  it.each(rows)('%s', (_name, cal, rule, last, now, due, missed) => {
    expect(isDue(task(rule, last), now, cal)).toBe(due);
    expect(isMissed(task(rule, last), now, cal)).toBe(missed);
  });

  it('a task without a rule is never due', () => {
    expect(isDue({ id: 'x', spentFen: 0, roundsRun: 0 }, Date.now(), SHANGHAI)).toBe(false);
    expect(isMissed({ id: 'x', spentFen: 0, roundsRun: 0, rule: null as never }, Date.now(), SHANGHAI)).toBe(false);
  });
});

describe('ruleLabel', () => {
  it.each([
    [{ type: 'daily', time: '09:00' }, 'Daily at 09:00'],
    [{ type: 'weekly', time: '09:30', weekdays: [1, 3, 5] }, 'Weekly on Mon, Wed, Fri at 09:30'],
    [{ type: 'weekly', time: '09:30', weekdays: [] }, 'Weekly on  at 09:30'],
    [{ type: 'interval', intervalMinutes: 45 }, 'Every 45 min'],
    [{ type: 'monthly', monthDay: 1, time: '09:00' }, 'Monthly on day 1 at 09:00'],
    [{ type: 'monthly' }, 'Monthly on day 1 at 09:00'],
    [{ type: 'once', at: '2026-01-02T08:15' }, 'Once at 2026-01-02 08:15'],
    [{ type: 'once', at: '2026-01-02T08:15:59.123' }, 'Once at 2026-01-02 08:15'],
    [{ type: 'once', at: '09:00' }, 'Once at 09:00'],
    [{ type: 'yearly' }, 'Unknown'],
    [null, 'Unknown'],
  ] as [ScheduleRule | null, string][])('%j → %s', (rule, label) => {
    expect(ruleLabel(rule)).toBe(label);
  });
});

describe('goal blocks and the stop check', () => {
  const goal = (extra: Partial<ScheduledTask> = {}): ScheduledTask => ({ id: 'g', goal: 'Find 5 directions', spentFen: 0, roundsRun: 0, ...extra });
  const state = (loop: string, verify = '') =>
    `# State\n\n<!--  goal-loop  -->\n${loop}\n<!-- / goal-loop -->\n${verify ? `<!--goal-verify-->\n${verify}\n<!--/goal-verify-->\n` : ''}`;

  it('reads keys with blanks around key and colon, values trimmed', () => {
    const b = readGoalBlocks(state('  goal_status :  in_progress  \ngoal: Find 5: product directions\n next_action:read more', 'verify_status: failed\nmissing : 2 sources'));
    expect(b.loop).toEqual({ goalStatus: 'in_progress', goal: 'Find 5: product directions', achieved: undefined, nextAction: 'read more', lastRoundAt: undefined });
    expect(b.verify).toMatchObject({ verifyStatus: 'failed', missing: '2 sources' });
  });

  it.each([
    ['blocked stops as goal_blocked', state('goal_status: blocked'), 'goal_blocked'],
    ['achieved without verify runs on', state('goal_status: achieved'), null],
    ['achieved with verify failed runs on', state('goal_status: achieved', 'verify_status: failed'), null],
    ['achieved and passed stops', state('goal_status: achieved', 'verify_status: passed'), 'goal_achieved'],
    ['unknown status counts as no block', state('goal_status: done', 'verify_status: passed'), null],
    ['unknown verify status counts as none', state('goal_status: achieved', 'verify_status: ok'), null],
    ['unclosed block', '<!-- goal-loop -->\ngoal_status: blocked\n', null],
    ['no file', null, null],
  ] as [string, string | null, string | null][])('%s', (_name, text, expected) => {
    expect(goalStopReason(goal(), readGoalBlocks(text))).toBe(expected);
  });

  it('caps: rounds are a hard stop, spend a soft one; zero caps are unset', () => {
    expect(capStopReason(goal({ maxRounds: 3, roundsRun: 2 }))).toBeNull();
    expect(capStopReason(goal({ maxRounds: 3, roundsRun: 3 }))).toBe('budget_exhausted');
    expect(capStopReason(goal({ budgetFen: 500, spentFen: 500 }))).toBe('budget_exhausted');
    expect(capStopReason(goal({ budgetFen: 500, spentFen: 499 }))).toBeNull();
    expect(capStopReason(goal({ maxRounds: 0, budgetFen: 0, roundsRun: 9, spentFen: 9 }))).toBeNull();
    // The caps come before the file: an achieved goal over budget still reads "budget_exhausted".
    expect(goalStopReason(goal({ maxRounds: 1, roundsRun: 1 }), readGoalBlocks(state('goal_status: blocked')))).toBe('budget_exhausted');
  });
});

describe('estimate', () => {
  it.each([
    [{ kind: 'weekly', weekdays: 5, intervalMinutes: 60, depth: 'deep' }, 'Estimated cost: ~$2.15/mo at 5x/week × Deep $0.10/run · charges from your balance'],
    [{ kind: 'weekly', weekdays: 0, intervalMinutes: 60, depth: 'deep' }, 'Estimated cost: ~$0.43/mo at 1x/week × Deep $0.10/run · charges from your balance'],
    [{ kind: 'daily', weekdays: 5, intervalMinutes: 60, depth: 'deeper' }, 'Estimated cost: ~$9.00/mo at every day × Deeper $0.30/run · charges from your balance'],
    [{ kind: 'interval', weekdays: 5, intervalMinutes: 60, depth: 'quick' }, 'Estimated cost: ~$72.00/mo at every 60min × Deep $0.10/run · charges from your balance'],
    [{ kind: 'interval', weekdays: 5, intervalMinutes: 7, depth: 'deep' }, 'Estimated cost: ~$617.10/mo at every 7min × Deep $0.10/run · charges from your balance'],
    [{ kind: 'once', weekdays: 5, intervalMinutes: 60, depth: 'deep' }, 'Estimated cost: ~$0.10/mo at once × Deep $0.10/run (one-time) · charges from your balance'],
  ] as [Parameters<typeof estimateLine>[0], string][])('%j', (input, line) => {
    expect(estimateLine(input)).toBe(line);
  });
});

describe('rules the creation form refuses', () => {
  it.each<[string, ScheduleRule, string | null]>([
    ['daily at a time', { type: 'daily', time: '09:00' }, null],
    ['daily at a date-time (kept from "once")', { type: 'daily', time: '2030-01-02T08:30' }, 'Pick a time of day (HH:MM) for this schedule'],
    ['daily without a time', { type: 'daily', time: '' }, 'Pick a time of day (HH:MM) for this schedule'],
    ['weekly with days', { type: 'weekly', time: '07:15', weekdays: [1] }, null],
    ['weekly without a day', { type: 'weekly', time: '07:15', weekdays: [] }, 'Pick at least one day of the week'],
    ['weekly at no time', { type: 'weekly', time: '25:00', weekdays: [1] }, 'Pick a time of day (HH:MM) for this schedule'],
    ['once at a date-time', { type: 'once', at: '2030-01-02T08:30' }, null],
    ['once at the shared time only', { type: 'once', at: '09:00' }, 'Pick the date and time of the one-time run'],
    ['once without a value', { type: 'once', at: '' }, 'Pick the date and time of the one-time run'],
    ['interval', { type: 'interval', intervalMinutes: 1 }, null],
  ])('%s', (_n, rule, problem) => {
    expect(ruleProblem(rule)).toBe(problem);
  });

  it.each<[string, string, string]>([
    ['daily', '2030-01-02T08:30', '08:30'],
    ['weekly', '2030-01-02T23:05', '23:05'],
    ['daily', '09:00', '09:00'],
    ['once', '09:00', '09:00'],
    ['once', '2030-01-02T08:30', '2030-01-02T08:30'],
  ])('the shared time field moving to %s from %j is %j', (kind, time, expected) => {
    expect(sharedTimeFor(kind, time)).toBe(expected);
  });
});
