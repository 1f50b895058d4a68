// Department attribution, monthly budgets and the texts the prompt assembly puts before a turn,
// and the guide to the departments' knowledge files. Money is in integer hundredths throughout.
import type { CostEntry } from '../state/sessions';
import { isOrgChart, type Clock, type OrgChart, type OrgNode } from './chart';
import { localMonthKey } from './transfer';

export const UNGROUPED = { id: 'dept_ungrouped', name: 'Ungrouped' } as const;

export interface DeptRef {
  id: string;
  name: string;
}

export interface DeptBudgetInfo {
  deptId: string;
  deptName: string;
  budgetFen: number;
  spentFen: number;
  remainingFen: number;
  exhausted: boolean;
}

export function currentMonthKey(date: Date = new Date()): string {
  return localMonthKey(date.getTime());
}

// "12.3" from 1234 hundredths.
export function money(fen: number): string {
  return (Math.round(fen) / 100).toFixed(1);
}

// agent id → the top-level department its work accrues to.
export function buildAgentDeptMap(chartIn: unknown): Map<string, DeptRef> {
  const out = new Map<string, DeptRef>();
  if (!isOrgChart(chartIn)) return out;
  const chart = chartIn;
  const byId = new Map(chart.nodes.map((n) => [n.id, n]));
  for (const n of chart.nodes) {
    if (n.type !== 'employee' || !n.agentId) continue;
    let topLevel: OrgNode | null = null;
    let nearest: OrgNode | null = null;
    const seen = new Set<string>();
    for (let cur = byId.get(n.parentId); cur && !seen.has(cur.id); cur = byId.get(cur.parentId)) {
      seen.add(cur.id);
      if (cur.type !== 'department') continue;
      nearest ??= cur;
      if (cur.parentId === chart.rootId) {
        topLevel = cur;
        break;
      }
    }
    const dept = topLevel ?? nearest;
    out.set(n.agentId, dept ? { id: dept.id, name: dept.name } : { ...UNGROUPED });
  }
  return out;
}

export function deptForAgent(map: Map<string, DeptRef>, agentId: string): DeptRef {
  return map.get(agentId) ?? { ...UNGROUPED };
}

function monthBounds(now: number): [number, number] {
  const d = new Date(now);
  return [new Date(d.getFullYear(), d.getMonth(), 1).getTime(), new Date(d.getFullYear(), d.getMonth() + 1, 1).getTime()];
}

export function getDeptBudgetInfo(chartIn: unknown, ledger: readonly CostEntry[], deptId: string, now: Clock = Date.now): DeptBudgetInfo | null {
  if (!isOrgChart(chartIn)) return null;
  const dept = chartIn.nodes.find((n) => n.id === deptId);
  if (!dept || dept.type !== 'department') return null;
  const map = buildAgentDeptMap(chartIn);
  const [from, to] = monthBounds(now());
  let spentFen = 0;
  for (const r of ledger) {
    if (!(r.chargedFen > 0) || r.at < from || r.at >= to) continue;
    if (deptForAgent(map, r.agentId).id === deptId) spentFen += r.chargedFen;
  }
  const budgetFen = typeof dept.budgetFen === 'number' && dept.budgetFen > 0 ? dept.budgetFen : 0;
  if (!budgetFen) return { deptId, deptName: dept.name, budgetFen: 0, spentFen, remainingFen: 0, exhausted: false };
  return { deptId, deptName: dept.name, budgetFen, spentFen, remainingFen: budgetFen - spentFen, exhausted: spentFen >= budgetFen };
}

function budgetedDeptOf(chartIn: unknown, ledger: readonly CostEntry[], agentId: string, now: Clock): DeptBudgetInfo | null {
  if (!isOrgChart(chartIn)) return null;
  const dept = buildAgentDeptMap(chartIn).get(agentId);
  if (!dept) return null;
  const info = getDeptBudgetInfo(chartIn, ledger, dept.id, now);
  return info && info.budgetFen > 0 ? info : null;
}

export function serializeDeptBudgetForChief(chartIn: unknown, ledger: readonly CostEntry[], now: Clock = Date.now): string | null {
  if (!isOrgChart(chartIn)) return null;
  const lines: string[] = [];
  for (const n of chartIn.nodes) {
    if (n.type !== 'department' || !(typeof n.budgetFen === 'number' && n.budgetFen > 0)) continue;
    const info = getDeptBudgetInfo(chartIn, ledger, n.id, now) as DeptBudgetInfo;
    const state = info.exhausted ? '⚠️ Exhausted' : `Left $${money(info.remainingFen)}`;
    lines.push(`- ${n.name}: Budget $${money(info.budgetFen)}, spent $${money(info.spentFen)} (${state})`);
  }
  if (lines.length === 0) return null;
  return ['[Department Budgets for This Month (watch remaining budgets when dispatching; stop and ask me before going over)]', ...lines].join('\n');
}

export const BUDGET_EXHAUSTED_NOTICE =
  "This employee's department has used up its monthly budget — the Chief of Staff has been asked to stop and check with you";

export function checkDeptBudgetForDispatch(chartIn: unknown, ledger: readonly CostEntry[], agentId: string, now: Clock = Date.now): string | null {
  const info = budgetedDeptOf(chartIn, ledger, agentId, now);
  if (!info || !info.exhausted) return null;
  const budget = `$${money(info.budgetFen)}`;
  return [
    '[Department Budget Exhausted — Stop and Ask Me First]',
    `"${info.deptName}"'s monthly budget of ${budget} is exhausted (actually spent $${money(info.spentFen)}).`,
    'Do not keep dispatching tasks that cost money to this department.',
    `Confirm explicitly that "${info.deptName}'s monthly budget of ${budget} is exhausted", then ask me whether to:`,
    "① Add to the department's budget (I'll raise it on the department page); ② Switch to a department or bench employee that hasn't exceeded budget; ③ Pause this work.",
    "Until I reply, don't decide on your own to continue with tasks that will be charged.",
  ].join('\n');
}

// The remainder in whole currency units, rounded up to one decimal (integer arithmetic: 70 of 100
// hundredths spent leaves 0.3, not 0.4).
export function getDeptRemainingYuanForAgent(chartIn: unknown, ledger: readonly CostEntry[], agentId: string, now: Clock = Date.now): number | null {
  const info = budgetedDeptOf(chartIn, ledger, agentId, now);
  if (!info || info.remainingFen <= 0) return null;
  const tenths = Math.max(1, Math.ceil(Math.round(info.remainingFen) / 10));
  return tenths / 10;
}

export interface DeptThrottleInfo {
  deptId: string;
  deptName: string;
  ratio: number;
  downgrade: true;
  warnText: string;
}

export function getDeptBudgetThrottle(chartIn: unknown, ledger: readonly CostEntry[], agentId: string, now: Clock = Date.now): DeptThrottleInfo | null {
  const info = budgetedDeptOf(chartIn, ledger, agentId, now);
  if (!info || info.exhausted) return null;
  const ratio = info.spentFen / info.budgetFen;
  // Compared in integers so that 80 of 100 is exactly the threshold.
  if (info.spentFen * 10 < info.budgetFen * 8) return null;
  return {
    deptId: info.deptId,
    deptName: info.deptName,
    ratio,
    downgrade: true,
    warnText: `"${info.deptName}" has used ${Math.round(ratio * 100)}% of its monthly budget ($${money(info.spentFen)}/$${money(info.budgetFen)}); automatically downgrading this task to the standard tier to save budget`,
  };
}

export function ragCollectionForDept(deptId: string): string {
  return `dept_${deptId}`;
}

export function serializeDeptKnowledgeGuide(chartIn: unknown): string | null {
  if (!isOrgChart(chartIn)) return null;
  const depts = chartIn.nodes.filter((n) => n.type === 'department' && n.id !== chartIn.rootId);
  if (depts.length === 0) return null;
  const lines = [
    "[Department Knowledge Files (each department's accumulated experience asset)]",
    'Each department has a knowledge file that accumulates its policies, templates, customer info, and hard-learned lessons:',
    ...depts.map((d) => `- "${d.name}" → .calvane/depts/${d.id}.md`),
    '',
    'Usage rules:',
    "① Before dispatching work to a department, read its knowledge file with the read tool first (skip if it doesn't exist), and include the relevant experience in the dispatch instructions so the role's employees work with the department's memory;",
    "② After a task is done, append experience worth keeping long-term (new policies, good templates, pitfalls, customer preferences) to the department's knowledge file with write/edit — one or two sentences is enough, don't copy whole conversations;",
    '③ The knowledge file is only for department-specific information; general work habits go in MEMORY.md.',
  ];
  if (depts.length >= 2) {
    lines.push(
      '',
      '[Knowledge Base Search — Department Isolation]',
      "The knowledge base (query_knowledge_base tool) stores collections per department. When looking up a department's materials, you must scope the collection to avoid cross-contamination:",
      ...depts.map((d) => `- "${d.name}" materials → set collection to "${ragCollectionForDept(d.id)}"`),
      '',
      "When dispatching a task, write the target department's collection value into the dispatch instructions so the role's employees carry it when querying the knowledge base. General materials (not belonging to any department) leave collection empty (query the global library).",
    );
  }
  return lines.join('\n');
}

export type { OrgChart };
