// Local calendar time for the scheduler: the page's own time zone, or a named one (tests pin the
// zone so that rules are checked the same way on every machine).

export interface LocalParts {
  year: number;
  // 1-12
  month: number;
  day: number;
  // 0 = Sunday … 6 = Saturday
  weekday: number;
  hour: number;
  minute: number;
}

export interface Calendar {
  parts(ms: number): LocalParts;
  // The moment of a local date and time. A time skipped by a clock change is read with the offset
  // before the change (02:30 on the spring day is 03:30); a repeated time is its first occurrence.
  at(year: number, month: number, day: number, hour: number, minute: number): number;
}

export const systemCalendar: Calendar = {
  parts(ms) {
    const d = new Date(ms);
    return { year: d.getFullYear(), month: d.getMonth() + 1, day: d.getDate(), weekday: d.getDay(), hour: d.getHours(), minute: d.getMinutes() };
  },
  at(year, month, day, hour, minute) {
    return new Date(year, month - 1, day, hour, minute, 0, 0).getTime();
  },
};

const WEEKDAYS: Record<string, number> = { Sun: 0, Mon: 1, Tue: 2, Wed: 3, Thu: 4, Fri: 5, Sat: 6 };

export function zoneCalendar(timeZone: string): Calendar {
  const format = new Intl.DateTimeFormat('en-US', {
    timeZone,
    hourCycle: 'h23',
    year: 'numeric',
    month: 'numeric',
    day: 'numeric',
    weekday: 'short',
    hour: 'numeric',
    minute: 'numeric',
    second: 'numeric',
  });
  const fields = (ms: number) => {
    const out: Record<string, string> = {};
    for (const p of format.formatToParts(new Date(ms))) out[p.type] = p.value;
    return out;
  };
  const parts = (ms: number): LocalParts => {
    const f = fields(ms);
    return {
      year: Number(f.year),
      month: Number(f.month),
      day: Number(f.day),
      weekday: WEEKDAYS[f.weekday] ?? 0,
      hour: Number(f.hour) % 24,
      minute: Number(f.minute),
    };
  };
  // The zone's offset from UTC at a moment, in ms.
  const offset = (ms: number) => {
    const f = fields(ms);
    const asUtc = Date.UTC(Number(f.year), Number(f.month) - 1, Number(f.day), Number(f.hour) % 24, Number(f.minute), Number(f.second));
    return asUtc - Math.floor(ms / 1000) * 1000;
  };
  return {
    parts,
    at(year, month, day, hour, minute) {
      const wall = Date.UTC(year, month - 1, day, hour, minute);
      const DAY = 86_400_000;
      const before = offset(wall - DAY);
      const after = offset(wall + DAY);
      const valid = [before, after].map((o) => wall - o).filter((t) => offset(t) === wall - t);
      if (valid.length) return Math.min(...valid);
      return wall - before;
    },
  };
}
