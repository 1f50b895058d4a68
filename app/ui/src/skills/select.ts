// The skills a chat turn brings into its prompt: the best two by shared tokens, pinned first, and
// a one-time notice for a skill that has been used before.
import { tokenize } from '../memory/tokenize';
import { cutChars } from '../state/text';
import { scanLocalSkills } from './library';
import type { SkillRecord } from './skillMd';

export interface SkillMatch {
  skill: SkillRecord;
  overlap: number;
  similarity: number;
}

export function matchSkillsForQuery(message: string, skills: SkillRecord[], minOverlap = 2): SkillMatch[] {
  const q = new Set(tokenize(message));
  if (!q.size) return [];
  const out: SkillMatch[] = [];
  for (const skill of skills) {
    if (!skill.name || skill.state === 'deprecated') continue;
    const st = new Set(tokenize(`${skill.name} ${skill.description}`));
    let shared = 0;
    for (const t of st) if (q.has(t)) shared++;
    if (shared < minOverlap) continue;
    out.push({ skill, overlap: shared, similarity: shared / (q.size + st.size - shared) });
  }
  return out.sort((a, b) => b.similarity - a.similarity || b.overlap - a.overlap);
}

export const SKILLS_HEADING = '## Relevant skills (use the matching one\'s steps when this task is in scope)';

// Pinned first, then similarity, then overlap; the first two, less those with a blank body.
export function chooseSkills(matches: SkillMatch[]): SkillRecord[] {
  const ordered = [...matches].sort((a, b) => Number(b.skill.pinned) - Number(a.skill.pinned) || b.similarity - a.similarity || b.overlap - a.overlap);
  return ordered
    .slice(0, 2)
    .map((m) => m.skill)
    .filter((s) => s.prompt.trim() !== '');
}

export function skillsBlock(chosen: SkillRecord[]): string | null {
  if (!chosen.length) return null;
  const entries = chosen.map((s) => `### ${s.name}${s.description ? ` — ${s.description}` : ''}\n${cutChars(s.prompt.trim(), 1200)}`);
  return `${SKILLS_HEADING}\n${entries.join('\n\n')}`;
}

const announced = new Set<string>();

export function resetAnnouncedForTests(): void {
  announced.clear();
}

export function usageNotice(matches: SkillMatch[]): string | null {
  const m = matches.find((x) => x.skill.usageCount > 0 && !announced.has(x.skill.name));
  if (!m) return null;
  announced.add(m.skill.name);
  return `Used your accumulated skill "${m.skill.name}" this time — it has already done this for you ${m.skill.usageCount} times`;
}

export async function selectSkills(workDir: string, text: string): Promise<{ block: string | null; notices: string[] }> {
  const skills = await scanLocalSkills(workDir);
  const matches = matchSkillsForQuery(text, skills);
  const block = skillsBlock(chooseSkills(matches));
  const notice = usageNotice(matches);
  return { block, notices: notice ? [notice] : [] };
}
