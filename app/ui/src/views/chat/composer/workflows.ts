// Suggesting a team workflow for typed text: keywords, the workflow's name and words of its
// description add to a score; the best few are offered.
import type { Workflow } from './pickers';
import { WORKFLOW_KEYWORDS } from './workflowKeywords';

export function workflowScore(text: string, w: Workflow): number {
  const t = text.toLowerCase();
  let score = 0;
  for (const k of WORKFLOW_KEYWORDS[w.name] ?? []) if (t.includes(k)) score += k.length >= 4 ? 10 : 5;
  const short = w.name.replace(/ Team$/, '').toLowerCase();
  if (short && t.includes(short)) score += 15;
  if (t.length > 6 && w.description) {
    const desc = w.description.toLowerCase();
    for (const word of t.split(/\s+/)) if (word.length >= 3 && desc.includes(word)) score += 1;
  }
  return score;
}

// The best workflows for the text (at most 3), none below 3 typed characters.
export function rankWorkflows(text: string, workflows: Workflow[]): Workflow[] {
  if (text.trim().length < 3) return [];
  return workflows
    .map((w) => ({ w, s: workflowScore(text, w) }))
    .filter((x) => x.s > 0)
    .sort((a, b) => b.s - a.s)
    .slice(0, 3)
    .map((x) => x.w);
}
