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

// The folder a new skill is written to. The back end's folder rule admits only ASCII letters,
// digits, "-", "_", "." and "/", while names may hold CJK ideographs: the folder keeps the
// name's ASCII part and, when the name has other characters, a short hash of the whole name (so
// "周报" and "月报" get folders of their own). A folder already taken gets "-2", "-3", … so that a
// new skill never overwrites another one's SKILL.md.
export function skillFolderFor(name: string, taken: Iterable<string> = [], now = Date.now()): string {
  const slug = slugifySkillName(name, now);
  const ascii = slug.replace(/[^a-z0-9_-]/g, '-').replace(/-+/g, '-').replace(/^-+|-+$/g, '');
  let base = ascii;
  if (ascii !== slug) base = `${(ascii || 'skill').slice(0, 55)}-${fnv1a(slug)}`;
  const used = new Set(Array.from(taken, (f) => f.toLowerCase()));
  if (!used.has(base)) return base;
  for (let n = 2; ; n++) {
    const candidate = `${base}-${n}`;
    if (!used.has(candidate)) return candidate;
  }
}

function fnv1a(text: string): string {
  let h = 0x811c9dc5;
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 0x01000193) >>> 0;
  }
  return h.toString(16).padStart(8, '0');
}
