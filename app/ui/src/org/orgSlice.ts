// The store's org-chart actions. Each installs the chart the pure function in chart.ts answers and
// tells whether the chart changed; every one is a no-op while there is no chart.
import type { OrgActions } from '../state/slices';
import type { Agent } from '../state/types';
import { ROLE_SLUGS } from './catalogue';
import {
  addOrgNode, addTempAgent, getDefaultOrgChart, isOrgChart, moveOrgNode, promoteTempNode, removeOrgNode, updateOrgNode,
  type OrgChart,
} from './chart';

interface OrgState {
  orgChart: unknown | null;
  agents: Agent[];
}
type Get = () => OrgState;
type Set = (p: Partial<OrgState>) => void;

export function chartOf(s: { orgChart: unknown }): OrgChart | null {
  return isOrgChart(s.orgChart) ? s.orgChart : null;
}

export function orgActions(set: Set, get: Get): OrgActions {
  const apply = (f: (c: OrgChart) => OrgChart): boolean => {
    const chart = chartOf(get());
    if (!chart) return false;
    const next = f(chart);
    if (next === chart) return false;
    set({ orgChart: next });
    return true;
  };
  return {
    setOrgChart: (chart) => {
      if (chartOf(get())) set({ orgChart: chart });
    },
    addOrgNode: (input) => apply((c) => addOrgNode(c, input)),
    moveOrgNode: (nodeId, parentId, position) => apply((c) => moveOrgNode(c, nodeId, parentId, position)),
    removeOrgNode: (nodeId) => apply((c) => removeOrgNode(c, nodeId)),
    updateOrgNode: (nodeId, patch) => apply((c) => updateOrgNode(c, nodeId, patch)),
    addTempAgent: (agentId, name) => apply((c) => addTempAgent(c, agentId, name)),
    promoteTempNode: (nodeId, deptId) => apply((c) => promoteTempNode(c, nodeId, deptId)),
    resetOrgChart: () => set({ orgChart: getDefaultOrgChart(get().agents) }),
  };
}

// The start-up step: a default chart when the store has none (or an unreadable one).
export function ensureOrgChart(get: Get, set: Set): void {
  if (chartOf(get())) return;
  set({ orgChart: getDefaultOrgChart(get().agents) });
}

// A delegation step of a streaming turn names a role: the roster employee it names (by id, name
// or label) joins the chart as a temporary member when it is on no node yet.
export function employeeForRole(agents: readonly Agent[], role: string): Agent | null {
  const r = role.trim();
  if (!r) return null;
  const lower = r.toLowerCase();
  // A role slug (the runtime's sub-agent name) stands for its role's name.
  const roleName = ROLE_SLUGS.find(([, slug]) => slug === r)?.[0];
  return (
    agents.find((a) => a.id === r) ??
    agents.find((a) => a.name === r || a.label === r) ??
    (roleName ? agents.find((a) => a.name === roleName) : undefined) ??
    agents.find((a) => a.id.toLowerCase() === lower || a.name.toLowerCase() === lower) ??
    null
  );
}

export function addTempAgentForRole(get: () => OrgState & OrgActions, role: string): void {
  const a = employeeForRole(get().agents, role);
  if (!a || a.id === 'general') return;
  get().addTempAgent(a.id, a.name);
}

// The fields a department budget of `amount` currency units stores (in hundredths), set now.
export function budgetFields(amount: number, now = Date.now()): { budgetFen: number; budgetMonthKey: string } {
  const d = new Date(now);
  return { budgetFen: Math.round(amount * 100), budgetMonthKey: `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}` };
}
export const NO_BUDGET = { budgetFen: undefined, budgetMonthKey: undefined };

// Switches to a new chat with the chief and puts the text in the composer.
export function assignToChief(st: () => { setActiveAgent(id: string): void; patch(p: { input: string }): void }, text: string): void {
  st().setActiveAgent('general');
  st().patch({ input: text });
}
