// The step list's texts: header, labels, tool families, elapsed times and encouragements.
import type { TimelineEntry } from '../../../state/chatTypes';

export const KIND_BADGES: Record<string, string> = {
  plan: 'Planning', read: 'Reading', tool: 'Tool', deliverable: 'Deliverable', info: 'Info', warn: 'Warning',
};

export const ENCOURAGEMENTS = [
  'Still polishing…', 'Almost there, one moment…', 'Wrapping up…', 'Working through it…',
  'Tidying the details…', 'Making sure it’s right…', 'Delivering shortly…', 'Pushing through…',
];

// "Progress d/n" or "All done (d/n)" over the entries that are not the plan; null for one entry.
export function stepHeader(entries: TimelineEntry[]): { text: string; allDone: boolean } | null {
  const counted = entries.filter((e) => e.kind !== 'plan');
  if (entries.length <= 1) return null;
  const n = counted.length;
  const d = counted.filter((e) => e.status === 'done').length;
  const allDone = d === n;
  return { text: allDone ? `All done (${d}/${n})` : `Progress ${d}/${n}`, allDone };
}

export function stepLabel(e: TimelineEntry): string {
  return e.kind === 'plan' && e.status === 'done' && e.label.startsWith('Thinking about') ? 'Plan ready' : e.label;
}

// "Desktop", "Browser" or "Knowledge" for tools of those families, else null.
export function toolFamily(name: string): string | null {
  if (name.startsWith('cua-driver')) return 'Desktop';
  if (name.startsWith('browser_')) return 'Browser';
  if (name.includes('knowledge_base')) return 'Knowledge';
  return null;
}

// Seconds below a minute ("42s"), else minutes and seconds ("1m10s").
export function formatDuration(ms: number): string {
  const s = Math.max(0, Math.floor(ms / 1000));
  return s < 60 ? `${s}s` : `${Math.floor(s / 60)}m${s % 60}s`;
}

// The encouragement slot of an elapsed time: a new one every 10 s from the tenth on (0 = none).
export function encouragementSlot(elapsedMs: number): number {
  return Math.floor(elapsedMs / 10_000);
}

export function pickEncouragement(random: () => number = Math.random): string {
  return ENCOURAGEMENTS[Math.floor(random() * ENCOURAGEMENTS.length) % ENCOURAGEMENTS.length];
}
