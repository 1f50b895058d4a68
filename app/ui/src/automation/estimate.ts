// The monthly cost estimate of the creation form.

export type ScheduleKind = 'daily' | 'weekly' | 'interval' | 'once';

export interface EstimateInput {
  kind: ScheduleKind;
  weekdays: number;
  intervalMinutes: number;
  depth: string;
}

export function estimateLine({ kind, weekdays, intervalMinutes, depth }: EstimateInput): string {
  const deeper = depth === 'deeper';
  const price = deeper ? 0.3 : 0.1;
  const days = Math.max(weekdays, 1);
  const minutes = Math.max(intervalMinutes, 1);
  const runs = kind === 'daily' ? 30 : kind === 'weekly' ? 4.3 * days : kind === 'interval' ? Math.round((1440 / minutes) * 30) : 1;
  const cadence = kind === 'daily' ? 'every day' : kind === 'weekly' ? `${days}x/week` : kind === 'interval' ? `every ${intervalMinutes}min` : 'once';
  const tier = deeper ? 'Deeper $0.30' : 'Deep $0.10';
  return `Estimated cost: ~$${(runs * price).toFixed(2)}/mo at ${cadence} × ${tier}/run${kind === 'once' ? ' (one-time)' : ''} · charges from your balance`;
}
