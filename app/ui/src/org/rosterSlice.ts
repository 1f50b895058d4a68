// The store's employee actions and the roster's start-up step.
import {
  createPrivateAgent, fetchCallableAgents, fetchEmployeeTypes, fetchMarketDetail, fetchMyEmployees, fetchWorkflows,
  savePrivateAgent,
} from '../api/employees';
import { getAuthToken } from '../api/auth';
import { platformCapabilities } from '../chat/prompt/blocks';
import { invoke, isShell } from '../platform/bridge';
import type { RosterActions } from '../state/slices';
import type { Agent, MarketBookmark } from '../state/types';
import { getDisplayName } from './catalogue';
import {
  CHIEF_ID, cleanMarketDescription, customEmployee, isAgentCallable, marketBookmark, marketEmployee, rosterFromJobs,
  routingPersonaPrompt, upsertAgent,
} from './employees';
import { mergeWorkflows, type WorkflowTemplate } from './workflows';

export interface RosterState {
  agents: Agent[];
  activeAgentId: string;
  activeTaskId: string;
  marketAgentBookmarks: Record<string, MarketBookmark>;
  customAgents: Agent[];
  workflows: unknown[];
  userNickname: string;
  view: string;
  input: string;
  tasks: { id: string; agentId: string }[];
  newTask(agentId?: string): string;
}

type Get = () => RosterState;
type Set = (p: Partial<RosterState> | ((s: RosterState) => Partial<RosterState>)) => void;

// Writes the persona file that lets the runtime route to a market employee. Never fails visibly.
export async function writeMarketPersona(agentId: string, name: string, summary: string, description: string): Promise<void> {
  if (!isShell()) return;
  try {
    await invoke('write_agent_md', {
      name: agentId,
      description: `${name} — AI employee from the Agent Marketplace`,
      prompt: routingPersonaPrompt(name, summary, description, platformCapabilities()),
    });
    console.info(`[agent-utils] 市场员工路由占位已写入（经验留服务器）：${agentId}`);
  } catch (e) {
    console.warn(`[agent-utils] 市场员工注入失败 ${agentId}：`, e);
  }
}

export function rosterActions(set: Set, get: Get): RosterActions {
  return {
    setActiveAgent: (id) => {
      get().newTask(id);
      set({ view: 'workspace', input: '' });
      const a = get().agents.find((x) => x.id === id);
      if (a && typeof document !== 'undefined') document.title = `Orvanta · ${a.name}`;
    },
    createCustomAgent: async (description) => {
      const created = await createPrivateAgent(description);
      if (!created.ok) return { ok: false, error: created.error };
      const saved = await savePrivateAgent(created.agent);
      if (!saved.ok) return { ok: false, error: saved.error };
      if (!saved.agent_id) return { ok: false, error: 'Save failed — please try again' };
      const employee = customEmployee(saved.agent_id, created.agent);
      set((s) => ({
        agents: upsertAgent(s.agents, employee),
        customAgents: [...s.customAgents.filter((a) => a.id !== employee.id), employee],
      }));
      return { ok: true };
    },
    addMarketAgent: async (m, options = {}) => {
      const trialing = !!options.trialing;
      const employee = marketEmployee(m, trialing);
      set((s) => ({
        agents: upsertAgent(s.agents, employee),
        marketAgentBookmarks: {
          ...s.marketAgentBookmarks,
          [m.agent_id]: marketBookmark(m, trialing, s.marketAgentBookmarks[m.agent_id]),
        },
      }));
      const summary = typeof m.capability_summary === 'string' ? m.capability_summary : '';
      await writeMarketPersona(m.agent_id, employee.name, summary, cleanMarketDescription(m.description));
    },
    rehydrateHiredAgents: async () => {
      const { agents } = get();
      const market = agents.filter((a) => a.source === 'market' && isAgentCallable(agents, a));
      if (market.length) console.info(`[opencode] Rewriting agent.md for ${market.length} hired market agents`);
      await Promise.all(market.map((a) => writeMarketPersona(a.id, a.name, a.systemPrompt, a.description)));
    },
    setUserNickname: (name) => set({ userNickname: name.trim() || 'boss' }),
    isAgentCallable: (profile) => isAgentCallable(get().agents, profile),
    getDisplayName: (roleName, slug) => getDisplayName(roleName, slug),
  };
}

// The roster part of the start-up step: the vendor's role list, the user's market employees and
// their expiries, and the fallback to the chief when the employee remembered from the last run is
// gone. A conversation or employee the user opens while the vendor answers is the user's choice:
// the fallback leaves it as it is, as it would had the user opened it a moment after the start.
export async function hydrateRoster(get: Get, set: Set): Promise<void> {
  const remembered = { agentId: get().activeAgentId, taskId: get().activeTaskId };
  const [types, mine, vendorWorkflows] = await Promise.all([
    fetchEmployeeTypes().then((v) => ({ ok: true as const, v }), (e: unknown) => ({ ok: false as const, e })),
    fetchMyEmployees(),
    fetchWorkflows().catch((): WorkflowTemplate[] => []),
  ]);
  if (types.ok && types.v.jobs.length > 0) {
    const ids = new Set(mine.map((e) => e.id));
    const agents = rosterFromJobs(types.v.jobs, ids, vendorWorkflows, get().agents);
    const workflows = mergeWorkflows(vendorWorkflows);
    set(workflows.length ? { agents, workflows } : { agents });
  } else {
    if (!types.ok) console.warn('[store] Failed to load server jobs — falling back to the local 31-role roster:', types.e);
    set((s) => ({ agents: s.agents.map((a) => (a.id === CHIEF_ID || a.price === 0 ? { ...a, hired: true } : a)) }));
  }

  if (getAuthToken()) {
    try {
      const callable = await fetchCallableAgents();
      const trialing = new Set(callable.trialing_ids);
      const missing = [...new Set([...callable.hired_ids, ...callable.trialing_ids])].filter(
        (id) => !get().agents.some((a) => a.id === id),
      );
      const details = await Promise.all(missing.map((id) => fetchMarketDetail(id)));
      const add = rosterActions(set, get).addMarketAgent;
      for (const d of details) if (d) await add(d, { trialing: trialing.has(d.agent_id) });
      if (Object.keys(callable.hired_expires).length > 0 || callable.hired_ids.length > 0) {
        const hired = new Set(callable.hired_ids);
        const until = (id: string) => (Object.hasOwn(callable.hired_expires, id) ? callable.hired_expires[id] : null);
        set((s) => {
          const marks = { ...s.marketAgentBookmarks };
          for (const id of hired) if (marks[id]) marks[id] = { ...marks[id], hiredUntil: until(id) };
          return {
            agents: s.agents.map((a) => (a.source === 'market' && hired.has(a.id) ? { ...a, hiredUntil: until(a.id) } : a)),
            marketAgentBookmarks: marks,
          };
        });
      }
    } catch (e) {
      console.warn('[store] Failed to rehydrate market employees:', e);
    }
  }

  const chosenMeanwhile = get().activeAgentId !== remembered.agentId || get().activeTaskId !== remembered.taskId;
  if (!chosenMeanwhile && !get().agents.some((a) => a.id === get().activeAgentId)) {
    set((s) => ({
      activeAgentId: CHIEF_ID,
      tasks: s.tasks.map((t) => (t.id === s.activeTaskId ? { ...t, agentId: CHIEF_ID } : t)),
    }));
  }
}
