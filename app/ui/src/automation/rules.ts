// Schedule rules: when a task is due at a tick, when a catch-up scan counts it as missed, and the
// label a task shows. Pure: the clock and the calendar are the caller's.
import type { ScheduleRule, ScheduledTask } from '../state/types';
import { systemCalendar, type Calendar } from './calendar';

export const DAY_NAMES = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'] as const;

// "HH:MM" (also "H:MM") as hours and minutes; null when it is no time of day.
export function parseTime(time: unknown): [number, number] | null {
  if (typeof time !== 'string') return null;
  const m = /^\s*(\d{1,2}):(\d{2})\s*$/.exec(time);
  if (!m) return null;
  const h = Number(m[1]);
  const min = Number(m[2]);
  return h < 24 && min < 60 ? [h, min] : null;
}

// A date-and-time input's value "YYYY-MM-DDTHH:MM" (seconds allowed) as a moment; null otherwise.
export function parseLocalDateTime(at: unknown, cal: Calendar = systemCalendar): number | null {
  if (typeof at !== 'string') return null;
  const m = /^(\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2})(?::\d{2}(?:\.\d+)?)?$/.exec(at.trim());
  if (!m) return null;
  const [y, mo, d, h, min] = m.slice(1).map(Number);
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || min > 59) return null;
  return cal.at(y, mo, d, h, min);
}

export const clampMonthDay = (day: number) => Math.min(28, Math.max(1, Math.trunc(day)));

const hasWeekday = (rule: ScheduleRule, weekday: number) => Array.isArray(rule.weekdays) && rule.weekdays.includes(weekday);
const positive = (n: unknown): n is number => typeof n === 'number' && Number.isFinite(n) && n > 0;

interface Moments {
  now: number;
  last: number;
  today: ReturnType<Calendar['parts']>;
  todayAt: (time: unknown) => number | null;
  sameMonth: (a: number) => boolean;
  sameDay: (a: number) => boolean;
}

function moments(task: ScheduledTask, now: number, cal: Calendar): Moments {
  const today = cal.parts(now);
  const last = typeof task.lastRunAt === 'number' && Number.isFinite(task.lastRunAt) ? task.lastRunAt : 0;
  return {
    now,
    last,
    today,
    todayAt: (time) => {
      const t = parseTime(time);
      return t ? cal.at(today.year, today.month, today.day, t[0], t[1]) : null;
    },
    sameMonth: (a) => {
      const p = cal.parts(a);
      return p.year === today.year && p.month === today.month;
    },
    sameDay: (a) => {
      const p = cal.parts(a);
      return p.year === today.year && p.month === today.month && p.day === today.day;
    },
  };
}

// Whether the tick fires the task now (lastRunAt missing counts as 0).
export function isDue(task: ScheduledTask, now: number, cal: Calendar = systemCalendar): boolean {
  const rule = task.rule;
  if (!rule || typeof rule !== 'object') return false;
  const m = moments(task, now, cal);
  switch (rule.type) {
    case 'daily': {
      const t = m.todayAt(rule.time);
      return t !== null && now >= t && m.last < t;
    }
    case 'weekly': {
      const t = m.todayAt(rule.time);
      return t !== null && hasWeekday(rule, m.today.weekday) && now >= t && m.last < t;
    }
    case 'interval':
      return positive(rule.intervalMinutes) && now - m.last >= rule.intervalMinutes * 60_000;
    case 'monthly': {
      const t = m.todayAt(rule.time);
      if (t === null || typeof rule.monthDay !== 'number' || !Number.isFinite(rule.monthDay)) return false;
      return m.today.day === clampMonthDay(rule.monthDay) && now >= t && !m.sameMonth(m.last);
    }
    case 'once': {
      const t = parseLocalDateTime(rule.at, cal);
      return t !== null && now >= t && m.last < t;
    }
    default:
      return false;
  }
}

// Whether a catch-up scan runs the task: an occurrence of today (this month for monthly) has
// passed without a run. Once tasks are left to the tick.
export function isMissed(task: ScheduledTask, now: number, cal: Calendar = systemCalendar): boolean {
  const rule = task.rule;
  if (!rule || typeof rule !== 'object') return false;
  const m = moments(task, now, cal);
  switch (rule.type) {
    case 'daily':
    case 'weekly': {
      const t = m.todayAt(rule.time);
      if (t === null || m.sameDay(m.last) || now < t) return false;
      return rule.type === 'daily' || hasWeekday(rule, m.today.weekday);
    }
    case 'monthly': {
      const time = parseTime(rule.time);
      if (!time || typeof rule.monthDay !== 'number' || !Number.isFinite(rule.monthDay) || m.sameMonth(m.last)) return false;
      return now >= cal.at(m.today.year, m.today.month, clampMonthDay(rule.monthDay), time[0], time[1]);
    }
    case 'interval':
      return positive(rule.intervalMinutes) && now - m.last >= rule.intervalMinutes * 60_000;
    default:
      return false;
  }
}

export function ruleLabel(rule: ScheduleRule | null | undefined): string {
  if (!rule || typeof rule !== 'object') return 'Unknown';
  switch (rule.type) {
    case 'daily':
      return `Daily at ${rule.time ?? ''}`;
    case 'weekly': {
      const days = (Array.isArray(rule.weekdays) ? rule.weekdays : []).map((d) => DAY_NAMES[d] ?? String(d));
      return `Weekly on ${days.join(', ')} at ${rule.time ?? ''}`;
    }
    case 'interval':
      return `Every ${rule.intervalMinutes} min`;
    case 'monthly':
      return `Monthly on day ${rule.monthDay ?? 1} at ${rule.time || '09:00'}`;
    case 'once':
      return `Once at ${String(rule.at ?? '').replace('T', ' ').slice(0, 16)}`;
    default:
      return 'Unknown';
  }
}

// Why a rule made in the creation form could never fire (null when it can). A daily or weekly
// time must be a time of day, a one-time run needs a date and a time, a weekly run at least one day.
export function ruleProblem(rule: ScheduleRule): string | null {
  switch (rule.type) {
    case 'daily':
    case 'weekly':
      if (!parseTime(rule.time)) return 'Pick a time of day (HH:MM) for this schedule';
      if (rule.type === 'weekly' && !(Array.isArray(rule.weekdays) && rule.weekdays.length)) return 'Pick at least one day of the week';
      return null;
    case 'once':
      return parseLocalDateTime(rule.at) === null ? 'Pick the date and time of the one-time run' : null;
    case 'interval':
      return positive(rule.intervalMinutes) ? null : 'Set how many minutes apart the runs are';
    default:
      return null;
  }
}

// The form's time field is shared by the time input and the date-and-time input: leaving "once"
// keeps the time of day of a picked date-time, so that a daily or weekly rule gets "HH:MM".
export function sharedTimeFor(kind: string, time: string): string {
  if (kind === 'once') return time;
  const m = /^\d{4}-\d{2}-\d{2}[T ](\d{2}:\d{2})/.exec(time);
  return m ? m[1] : time;
}
