// Usage counts of pinned skills, raised in SKILL.md in place after every successful turn, and the
// milestones worth a note.
import { files, trimDir } from '../memory/files';
import { errorMessage } from '../platform/log';

export const USAGE_MILESTONES = [10, 50, 100, 500];

const FRONT = /^(---[ \t]*\r?\n)([\s\S]*?)(\r?\n---[ \t]*(?:\r?\n|$))/;

// The file with its usage_count raised by one (the line replaced in place, else added as the
// last front-matter line), or null when it has no front matter.
export function bumpUsageCount(text: string): { text: string; count: number } | null {
  const m = FRONT.exec(text);
  if (!m) return null;
  const front = m[2];
  const lines = front.split(/\r?\n/);
  const nl = front.includes('\r\n') ? '\r\n' : '\n';
  const i = lines.findIndex((l) => l.startsWith('usage_count:'));
  let count: number;
  if (i >= 0) {
    const n = /^\d+/.exec(lines[i].slice('usage_count:'.length).trim());
    count = (n ? Number(n[0]) : 0) + 1;
    lines[i] = `usage_count: ${count}`;
  } else {
    count = 1;
    lines.push('usage_count: 1');
  }
  return { text: m[1] + lines.join(nl) + m[3] + text.slice(m[0].length), count };
}

export function skillFilePath(workDir: string, folder: string): string {
  return `${trimDir(workDir)}/.opencode/skills/${folder}/SKILL.md`;
}

// One skill at a time; a skill whose file cannot be read or has no front matter is skipped.
export async function incrementSkillUsageBatch(workDir: string, skills: { name: string; folder: string }[]): Promise<{ name: string; newCount: number }[]> {
  const f = files();
  const out: { name: string; newCount: number }[] = [];
  for (const s of skills) {
    try {
      const path = skillFilePath(workDir, s.folder || s.name);
      const text = await f.read(path);
      const bumped = bumpUsageCount(text);
      if (!bumped) continue;
      await f.write(path, bumped.text);
      out.push({ name: s.name, newCount: bumped.count });
    } catch (e) {
      console.warn(`[skill-usage] ${s.name} 计数失败: ${errorMessage(e)}`);
    }
  }
  if (out.length) console.info(`[skill-usage] ${out.length} pinned skills usage_count+1`);
  return out;
}

export function findMilestoneCrossings(list: { name: string; newCount: number }[]): { name: string; milestone: number }[] {
  return list.filter((x) => USAGE_MILESTONES.includes(x.newCount)).map((x) => ({ name: x.name, milestone: x.newCount }));
}

export function milestoneNote(name: string, m: number): string {
  return `"${name}" has now done this for you ${m} times — it's second nature by now`;
}

export function learnedNote(names: string[]): string | null {
  if (!names.length) return null;
  if (names.length === 1) return `Learned a new skill "${names[0]}" — I'll be sharper on similar work next time`;
  const more = names.length > 2 ? ', etc.' : '';
  return `Learned ${names.length} new skills (${names.slice(0, 2).join(', ')}${more}) — I'll handle similar problems automatically next time`;
}
