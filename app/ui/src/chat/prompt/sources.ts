// What the prompt assembly reads from other areas of the interface: long-term memory and the
// memory documents, the skill selection, the org chart's routing text and the department budget
// rules. Each is one function here; until its area lands it answers nothing, and tests hand in
// their own. Every one may fail: the caller leaves its block out.
import { readMemoryDocResult } from '../../memory/docs';
import { longTermMemory } from '../../memory/facts';
import { extractAndStoreFacts } from '../../memory/mining';
import { selectSkills } from '../../skills/select';
import { loadCostEntries, type CostEntry } from '../../state/sessions';
import type { Agent } from '../../state/types';
import { serializeOrgForChief } from '../../org/chart';
import * as deptBudget from '../../org/deptBudget';

export interface MemoryFact {
  id: string;
  category: string;
  content: string;
  confidence: number;
  useCount: number;
  projectId?: string | null;
  [extra: string]: unknown;
}

export interface SkillSelection {
  // "## Relevant skills …" with at most two skills, or null.
  block: string | null;
  // One-time usage notices for the task timeline.
  notices: string[];
}

export interface DeptThrottle {
  deptId: string;
  deptName: string;
  ratio: number;
  downgrade: true;
  warnText: string;
}

export interface PromptSources {
  retrieveFacts(query: string, n: number, options: { scope: 'project'; projectId: string | null }): Promise<MemoryFact[]>;
  extractAndStoreFacts(text: string, agentId: string, userMessageCount: number, projectId: string | null, sessionId: string | null): Promise<void>;
  moveFactsForSession(sessionId: string, projectId: string | null): Promise<void>;
  readMemoryDoc(workDir: string, name: string): Promise<string | null>;
  selectSkills(workDir: string, text: string): Promise<SkillSelection>;
  serializeOrgForChief(orgChart: unknown, agents: Agent[]): string | null;
  serializeDeptKnowledgeGuide(orgChart: unknown): string | null;
  serializeDeptBudgetForChief(orgChart: unknown, ledger: CostEntry[]): string | null;
  checkDeptBudgetForDispatch(orgChart: unknown, ledger: CostEntry[], agentId: string): string | null;
  getDeptBudgetThrottle(orgChart: unknown, ledger: CostEntry[], agentId: string): DeptThrottle | null;
  getDeptRemainingYuanForAgent(orgChart: unknown, ledger: CostEntry[], agentId: string): number | null;
  loadCostEntries(): Promise<CostEntry[]>;
}

export const defaultPromptSources: PromptSources = {
  retrieveFacts: async (query, n, options) => (await longTermMemory.retrieve(query, n, options)) as unknown as MemoryFact[],
  extractAndStoreFacts,
  moveFactsForSession: (sessionId, projectId) => longTermMemory.moveFactsForSession(sessionId, projectId),
  // A file that is missing or cannot be read leaves its block out.
  readMemoryDoc: async (workDir, name) => {
    const r = await readMemoryDocResult(workDir, name);
    return 'text' in r ? r.text : null;
  },
  selectSkills,
  serializeOrgForChief: (chart, agents) => serializeOrgForChief(chart, agents),
  serializeDeptKnowledgeGuide: (chart) => deptBudget.serializeDeptKnowledgeGuide(chart),
  serializeDeptBudgetForChief: (chart, ledger) => deptBudget.serializeDeptBudgetForChief(chart, ledger),
  checkDeptBudgetForDispatch: (chart, ledger, agentId) => deptBudget.checkDeptBudgetForDispatch(chart, ledger, agentId),
  getDeptBudgetThrottle: (chart, ledger, agentId) => deptBudget.getDeptBudgetThrottle(chart, ledger, agentId),
  getDeptRemainingYuanForAgent: (chart, ledger, agentId) => deptBudget.getDeptRemainingYuanForAgent(chart, ledger, agentId),
  loadCostEntries,
};
