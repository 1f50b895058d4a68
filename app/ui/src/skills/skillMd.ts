// SKILL.md as the interface reads and writes it: a front matter of one "key: value" per line
// between "---" lines, then the markdown body.
export type SkillState = 'active' | 'draft' | 'deprecated';

export interface SkillRecord {
  name: string;
  // The skill's folder under .opencode/skills (from list_skills); writes, counts and deletes
  // address it, since a front-matter name may differ from it.
  folder: string;
  description: string;
  prompt: string;
  rawContent: string;
  state: SkillState;
  createdBy: string;
  pinned: boolean;
  related: string[];
  usageCount: number;
  modifiedAt: number | null;
}

export interface SkillFields {
  name: string;
  description: string;
  prompt: string;
  state?: SkillState;
  createdBy?: string;
  pinned?: boolean;
  usageCount?: number;
  related?: string[];
}

const FRONT = /^---[ \t]*\r?\n([\s\S]*?)\r?\n---[ \t]*(?:\r?\n)?([\s\S]*)$/;
const STATES: SkillState[] = ['active', 'draft', 'deprecated'];

function lineValue(lines: string[], key: string): { value: string; index: number } | null {
  const index = lines.findIndex((l) => l.startsWith(`${key}:`));
  if (index < 0) return null;
  return { value: lines[index].slice(key.length + 1).trim(), index };
}

function parseRelated(lines: string[]): string[] {
  const at = lineValue(lines, 'related');
  if (!at) return [];
  const block: string[] = [];
  for (let i = at.index + 1; i < lines.length; i++) {
    const m = /^\s*-\s+(.*)$/.exec(lines[i]);
    if (!m) break;
    const item = m[1].trim();
    if (item) block.push(item);
  }
  if (block.length) return block;
  const inline = /\[(.*)\]/.exec(at.value);
  if (!inline) return [];
  return inline[1]
    .split(',')
    .map((s) => s.trim())
    .filter((s) => s);
}

export function parseSkillMd(text: string, folder = ''): SkillRecord {
  const base: SkillRecord = {
    name: '',
    folder,
    description: '',
    prompt: text.trim(),
    rawContent: text,
    state: 'active',
    createdBy: '',
    pinned: false,
    related: [],
    usageCount: 0,
    modifiedAt: null,
  };
  const m = FRONT.exec(text);
  if (!m) return base;
  const lines = m[1].split(/\r?\n/);
  const stateWord = (lineValue(lines, 'state')?.value.split(/\s+/)[0] ?? '').toLowerCase();
  const pinned = lineValue(lines, 'pinned')?.value.toLowerCase();
  const count = /^\d+/.exec(lineValue(lines, 'usage_count')?.value ?? '');
  return {
    ...base,
    name: lineValue(lines, 'name')?.value ?? '',
    description: lineValue(lines, 'description')?.value ?? '',
    prompt: m[2].trim(),
    state: (STATES as string[]).includes(stateWord) ? (stateWord as SkillState) : 'active',
    createdBy: lineValue(lines, 'created_by')?.value ?? '',
    pinned: pinned === 'true',
    related: parseRelated(lines),
    usageCount: count ? Number(count[0]) : 0,
  };
}

export function skillToMarkdown(f: SkillFields): string {
  const lines = [`name: ${f.name}`, `description: ${f.description}`];
  const state = f.state ?? 'active';
  if (state !== 'active') lines.push(`state: ${state}`);
  if (f.createdBy) lines.push(`created_by: ${f.createdBy}`);
  if (f.pinned) lines.push('pinned: true');
  if (f.usageCount && f.usageCount > 0) lines.push(`usage_count: ${f.usageCount}`);
  if (f.related && f.related.length) lines.push('related:', ...f.related.map((r) => `  - ${r}`));
  return `---\n${lines.join('\n')}\n---\n\n${f.prompt}\n`;
}
