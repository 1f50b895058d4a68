// The data behind the Learning Review view: the work directory's skills, all remembered facts and
// the links between them.
import { longTermMemory, type Fact } from '../memory/facts';
import { aggregateSkillNodes, buildSkillMemoryGraph, type SkillNode } from './graph';
import { scanLocalSkills } from './library';
import type { SkillRecord } from './skillMd';

export interface LearningData {
  skills: SkillRecord[];
  facts: Fact[];
  nodes: SkillNode[];
}

// Reads the facts afresh: Refresh shows what the database holds now.
export async function loadLearning(workDir: string | null): Promise<LearningData> {
  longTermMemory.invalidateCache();
  const [skills, facts] = await Promise.all([scanLocalSkills(workDir), longTermMemory.getAll()]);
  const edges = buildSkillMemoryGraph(skills, facts);
  return { skills, facts, nodes: aggregateSkillNodes(skills, edges, facts) };
}

// Pinned first, then by usage count, highest first.
export function orderSkills(skills: SkillRecord[]): SkillRecord[] {
  return [...skills].sort((a, b) => Number(b.pinned) - Number(a.pinned) || b.usageCount - a.usageCount);
}

export function linkedLabel(k: number): string {
  return k === 1 ? '1 linked memory' : `${k} linked memories`;
}
