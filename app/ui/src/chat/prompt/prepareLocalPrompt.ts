// Everything a local turn needs from the prompt assembly, in one call made just before the
// stream starts: the context, the department rules, the composer's goal and budget (taken once),
// the prompt itself and the matched collaboration script.
import { toast } from '../../state/toast';
import { vendorOrigin } from '../../platform/vendor';
import { expertBlock, projectBlock } from '../../projects/blocks';
import { getSession, loadSessions, type ChatSession, type CostEntry } from '../../state/sessions';
import type { WorkspaceStore } from '../../state/store';
import { cutUnits } from '../../state/text';
import type { ChatTask, Depth } from '../../state/types';
import { buildAgentPrompt, employeeKind } from './buildAgentPrompt';
import type { MemoryDocs } from './blocks';
import { collaborationScript } from './collab';
import { gatherContext } from './context';
import { defaultPromptSources, type PromptSources } from './sources';

export interface PreparedPrompt {
  agentPrompt: string | null;
  depth: Depth;
  budgetUsd: number | null;
  collabTemplateId: string | null;
  // The department-budget stop text put in front of the prompt, when there is one.
  warning: string | null;
}

export const DEPT_EXHAUSTED_TOAST =
  "This employee's department has used up its monthly budget — the Chief of Staff has been asked to stop and check with you";

const MEMORY_DOC_LIMITS: [keyof MemoryDocs, string, number][] = [
  ['user', 'USER.md', 2000],
  ['memory', 'MEMORY.md', 2000],
  ['lessons', 'LESSONS.md', 1500],
];

// The three notes files of the work directory; any failure leaves all three out.
async function readMemoryDocs(workDir: string | null, sources: PromptSources): Promise<MemoryDocs | null> {
  if (!workDir) return null;
  try {
    const texts = await Promise.all(MEMORY_DOC_LIMITS.map(([, name]) => sources.readMemoryDoc(workDir, name)));
    const docs: MemoryDocs = { user: null, memory: null, lessons: null };
    MEMORY_DOC_LIMITS.forEach(([key, , limit], i) => {
      const t = texts[i];
      docs[key] = typeof t === 'string' ? cutUnits(t, limit) : null;
    });
    return docs;
  } catch (e) {
    console.warn('[memory-docs] Read failed (non-blocking):', e);
    return null;
  }
}

interface DeptData {
  text: string | null;
  warning: string | null;
  throttle: string | null;
  remaining: number | null;
}

function departmentData(s: ReturnType<WorkspaceStore['getState']>, agentId: string, ledger: CostEntry[], sources: PromptSources): DeptData {
  const out: DeptData = { text: null, warning: null, throttle: null, remaining: null };
  try {
    const parts = [
      sources.serializeOrgForChief(s.orgChart, s.agents),
      sources.serializeDeptKnowledgeGuide(s.orgChart),
      sources.serializeDeptBudgetForChief(s.orgChart, ledger),
    ].filter((p): p is string => typeof p === 'string' && p.trim() !== '');
    out.text = parts.length ? parts.join('\n\n') : null;
    out.warning = sources.checkDeptBudgetForDispatch(s.orgChart, ledger, agentId);
    out.throttle = sources.getDeptBudgetThrottle(s.orgChart, ledger, agentId)?.warnText ?? null;
    out.remaining = sources.getDeptRemainingYuanForAgent(s.orgChart, ledger, agentId);
  } catch (e) {
    console.warn('[dept-budget] Budget check failed (non-blocking):', e);
  }
  return out;
}

function smallerBudget(a: number | null, b: number | null): number | null {
  if (a === null) return b;
  if (b === null) return a;
  return Math.min(a, b);
}

export async function prepareLocalPrompt(
  task: ChatTask,
  text: string,
  store: WorkspaceStore,
  sources: PromptSources = defaultPromptSources,
  now: () => Date = () => new Date(),
): Promise<PreparedPrompt> {
  const s = store.getState();
  const agentId = task.agentId || 'general';
  const employee = s.agents.find((a) => a.id === agentId) ?? null;
  const { kind } = employeeKind(agentId, employee);

  // The project of the turn: the saved conversation's, else the active one.
  let saved: ChatSession | null = null;
  if (task.sessionId) saved = await getSession(task.sessionId).catch(() => null);
  const projectId = saved ? (saved.projectId ?? null) : s.activeProjectId;

  const memoryText = await gatherContext(
    {
      taskId: task.id,
      text,
      agentId,
      projectId,
      sessionId: task.sessionId,
      workDir: s.workDir,
      priorUserMessages: Math.max(0, task.messages.filter((m) => m.role === 'user').length - 1),
    },
    store,
    sources,
  );

  // Department rules.
  let ledger: CostEntry[] = [];
  if (s.orgChart) ledger = await sources.loadCostEntries().catch(() => []);
  const dept = departmentData(store.getState(), agentId, ledger, sources);
  let depth: Depth = store.getState().depth;
  if (dept.throttle && depth === 'deeper') {
    console.info(`[dept-budget] ${dept.throttle} (original tier ${depth} → deep)`);
    toast.info(dept.throttle);
    depth = 'deep';
  }
  if (dept.warning) toast.error(DEPT_EXHAUSTED_TOAST);

  // The composer's goal and budget are taken once; the goal stays on the task.
  const st = store.getState();
  const current = st.tasks.find((t) => t.id === task.id) ?? task;
  const composerGoal = st.taskGoal.trim();
  const goal = current.goal || composerGoal || null;
  const budgetUsd = smallerBudget(typeof st.taskBudgetUsd === 'number' ? st.taskBudgetUsd : null, dept.remaining);
  store.setState((x) => ({
    taskGoal: '',
    taskBudgetUsd: null,
    tasks: x.tasks.map((t) => (t.id === task.id && !t.goal && composerGoal ? { ...t, goal: composerGoal } : t)),
  }));

  const memoryDocs = await readMemoryDocs(st.workDir, sources);
  const expertSlug = st.expertSlug && st.expertSlug !== 'chief' ? st.expertSlug : null;
  let projectText: string | null = null;
  if (kind === 'chief' && st.activeProjectId) {
    const project = st.projects.find((p) => p.id === st.activeProjectId);
    if (project) projectText = projectBlock(project, await loadSessions().catch(() => []));
  }

  let prompt = buildAgentPrompt({
    employeeId: agentId,
    employee,
    text,
    depth,
    mode: st.permissionMode,
    nickname: st.userNickname,
    deptText: dept.text,
    goal,
    budgetUsd,
    projectContext: st.projectContext,
    projectBlock: projectText,
    expertBlock: kind === 'chief' ? expertBlock(expertSlug) : null,
    expertFocused: !!expertSlug,
    memoryDocs,
    vendorOrigin: vendorOrigin(),
    now: now(),
  });
  if (dept.warning) prompt = prompt ? `${dept.warning}\n\n${prompt}` : dept.warning;
  if (memoryText) prompt = prompt ? `${prompt}\n\n[Long-term memory]\n${memoryText}` : `[Long-term memory]\n${memoryText}`;

  const script = kind === 'chief' && !expertSlug ? collaborationScript(text) : null;
  return { agentPrompt: prompt, depth, budgetUsd, collabTemplateId: script?.id ?? null, warning: dept.warning };
}
