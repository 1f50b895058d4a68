// Skill names: the check a user-given name must pass, and the folder slug made from a name.
const NAME_RULE = /^[A-Za-z\u4e00-\u9fa5][A-Za-z0-9\u4e00-\u9fa5_-]*$/;

export function validateSkillName(name: string): string | null {
  const t = (name ?? '').trim();
  if (!t) return 'Skill name is required';
  if (Array.from(t).length > 64) return 'Skill name must be at most 64 characters';
  if (!NAME_RULE.test(t)) return 'Skill name may only contain letters (incl. CJK), digits, hyphens and underscores, and must start with a letter';
  return null;
}

export function slugifySkillName(name: string, now = Date.now()): string {
  const slug = (name ?? '')
    .trim()
    .replace(/\s+/g, '-')
    .toLowerCase()
    .replace(/[^a-z0-9\u4e00-\u9fa5_-]/g, '')
    .replace(/-+/g, '-')
    .replace(/^-+|-+$/g, '')
    .slice(0, 64);
  return slug || `skill-${now}`;
}
