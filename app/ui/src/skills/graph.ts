// Links between skills and remembered facts by shared tokens (the Learning Review view).
import { tokenize } from '../memory/tokenize';
import type { SkillRecord } from './skillMd';

export interface GraphFact {
  id: string;
  content: string;
  keywords?: string[];
}

export interface SkillFactEdge {
  skillName: string;
  factId: string;
  overlap: number;
  similarity: number;
  matchedTokens: string[];
}

export interface SkillNode {
  skill: SkillRecord;
  factCount: number;
  totalOverlap: number;
  topFacts: { factId: string; content: string; similarity: number }[];
}

const usable = (s: SkillRecord) => !!s.name && s.state !== 'deprecated';

export function buildSkillMemoryGraph(skills: SkillRecord[], facts: GraphFact[], minOverlap = 2): SkillFactEdge[] {
  const factTokens = facts.map((f) => new Set([...tokenize(f.content), ...(f.keywords ?? []).map((k) => k.toLowerCase())]));
  const edges: SkillFactEdge[] = [];
  for (const s of skills.filter(usable)) {
    const st = new Set(tokenize(`${s.name} ${s.description}`));
    facts.forEach((f, i) => {
      const ft = factTokens[i];
      const matched = [...st].filter((t) => ft.has(t));
      if (matched.length < minOverlap) return;
      const union = st.size + ft.size - matched.length;
      edges.push({ skillName: s.name, factId: f.id, overlap: matched.length, similarity: union ? matched.length / union : 0, matchedTokens: matched });
    });
  }
  return edges.sort((a, b) => b.similarity - a.similarity || b.overlap - a.overlap);
}

export function aggregateSkillNodes(skills: SkillRecord[], edges: SkillFactEdge[], facts: GraphFact[], top = 3): SkillNode[] {
  const byId = new Map(facts.map((f) => [f.id, f]));
  const out: SkillNode[] = [];
  for (const s of skills.filter(usable)) {
    const mine = edges.filter((e) => e.skillName === s.name);
    if (!mine.length) continue;
    out.push({
      skill: s,
      factCount: new Set(mine.map((e) => e.factId)).size,
      totalOverlap: mine.reduce((n, e) => n + e.overlap, 0),
      topFacts: mine.slice(0, top).map((e) => ({ factId: e.factId, content: byId.get(e.factId)?.content ?? '', similarity: e.similarity })),
    });
  }
  return out.sort((a, b) => b.totalOverlap - a.totalOverlap);
}
