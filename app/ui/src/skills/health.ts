// Skill health: skills left untouched for long enough that they dilute what gets injected. Drafts
// idle for 60 days are offered for removal, active skills idle for 30 days for archiving; pinned
// and deprecated skills are never listed.
import type { SkillRecord } from './skillMd';

export const DRAFT_STALE_DAYS = 60;
export const ACTIVE_STALE_DAYS = 30;
const DAY_SECONDS = 86_400;

export interface SkillHealthEntry {
  name: string;
  // The skill's folder, which updates and deletes address.
  folder: string;
  action: 'remove' | 'deprecate';
  reason: 'draft-stale' | 'stale';
  daysSince: number;
  // Unix seconds, as list_skills gives them.
  lastModifiedAt: number;
}

// Whole days since the file was last changed; null when it has no (or a future) time.
export function daysSinceModified(s: Pick<SkillRecord, 'modifiedAt'>, nowMs: number): number | null {
  if (typeof s.modifiedAt !== 'number' || !(s.modifiedAt > 0)) return null;
  const days = Math.floor((nowMs / 1000 - s.modifiedAt) / DAY_SECONDS);
  return days < 0 ? null : days;
}

export function skillHealth(skills: SkillRecord[], nowMs = Date.now()): SkillHealthEntry[] {
  const out: SkillHealthEntry[] = [];
  for (const s of skills) {
    if (s.pinned || s.state === 'deprecated') continue;
    const days = daysSinceModified(s, nowMs);
    if (days === null) continue;
    const base = { name: s.name, folder: s.folder, daysSince: days, lastModifiedAt: s.modifiedAt as number };
    if (s.state === 'draft') {
      if (days >= DRAFT_STALE_DAYS) out.push({ ...base, action: 'remove', reason: 'draft-stale' });
    } else if (days >= ACTIVE_STALE_DAYS) {
      out.push({ ...base, action: 'deprecate', reason: 'stale' });
    }
  }
  return out.sort((a, b) => b.daysSince - a.daysSince);
}
