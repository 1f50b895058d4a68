// The org chart: departments, employees and squads the chief routes work by. Every function here
// is pure (clock and randomness handed in); the store's actions call them and install the result.
import type { NewOrgNode, OrgChart, OrgNode } from '../state/types';
import { categoryOf } from './catalogue';

export type { DeptRule, NewOrgNode, OrgChart, OrgNode, OrgNodeType } from '../state/types';

export const ORG_ROOT_ID = 'org_root_chief';
export const ORG_VERSION = 1;
export const ORG_EXPORT_KIND = 'calvane-org';
export const ORG_EXPORT_FORMAT_VERSION = 1;

export const ROOT_NAME = 'Chief of Staff';
export const ROOT_DUTY =
  'Department head: coordinates all departments, handles day-to-day matters directly, and delegates specialized work to the right department';

export interface OrgTreeNode extends OrgNode {
  children: OrgTreeNode[];
}

// What the chart needs of a roster employee.
export interface RosterEntry {
  id: string;
  name: string;
  industry?: string;
  description?: string;
}

export type Clock = () => number;
export type Random = () => number;

export const DEFAULT_DEPT_NAMES: Readonly<Record<string, string>> = {
  ecommerce: 'E-commerce',
  cross_border: 'Cross-border',
  growth: 'Marketing',
  creative: 'Design',
  tech: 'Tech',
  data: 'Data',
  finance_legal: 'Finance',
  enterprise: 'Operations',
  manufacturing: 'Manufacturing',
  education: 'Education',
  lifestyle: 'Lifestyle',
};

export interface RuleTemplate {
  id: string;
  category: string;
  title: string;
  template: string;
  hint: string;
}

export const RULE_TEMPLATES: readonly RuleTemplate[] = [
  { id: 'tpl-amount-confirm', category: 'Finance & Security', title: 'Confirm money operations', template: 'Any operation involving more than {amount} dollars (quotes / payments / refunds / price changes) must be sent to me for confirmation first — never execute on your own', hint: 'Prevents AI from changing prices or paying without asking' },
  { id: 'tpl-payment-confirm', category: 'Finance & Security', title: 'Payments require confirmation', template: 'Every payment, order, or transfer — regardless of amount — must go through the confirm flow and wait for my approval before executing', hint: 'The strictest financial guardrail; good for finance/procurement departments' },
  { id: 'tpl-email-cc', category: 'External Comms', title: 'CC me on outbound email', template: 'Before sending any outbound email (to customers / suppliers / partners), let me review the content first; CC me on important emails', hint: 'Prevents AI from sending inappropriate content on your behalf' },
  { id: 'tpl-email-policy', category: 'External Comms', title: 'Replies must state policy', template: 'Replies to customer inquiries or complaints must include the return/refund policy and after-sales commitments — no empty promises', hint: 'Standard for customer service; prevents over-promising' },
  { id: 'tpl-no-promise', category: 'External Comms', title: 'No promises beyond authority', template: 'Do not make any commitment to customers or partners beyond my explicit authorization (discounts / deadlines / freebies / liability)', hint: 'Prevents AI from taking on obligations you never agreed to' },
  { id: 'tpl-delete-confirm', category: 'Safe Operations', title: 'Deletions require confirmation', template: 'Before deleting files, clearing data, or overwriting existing content, list exactly what will be deleted and wait for my confirmation', hint: 'Prevents accidental deletion of important files/data' },
  { id: 'tpl-privacy', category: 'Data Standards', title: 'Keep customer privacy private', template: 'Customer private data (phone numbers / IDs / bank cards / addresses) must never appear in outbound emails, copy, or public content', hint: 'Privacy compliance — a hard requirement' },
  { id: 'tpl-cite-source', category: 'Data Standards', title: 'Cite sources for claims', template: 'Every data claim (sales / prices / rankings / competitor data) must cite its source (which file / webpage / knowledge base); unsourced numbers must not be stated as fact', hint: 'Prevents AI from fabricating data; echoes the hard-data rule' },
];

// The placeholders of a template, in order of first appearance.
export function templatePlaceholders(template: string): string[] {
  const out: string[] = [];
  for (const m of template.matchAll(/\{(\w+)\}/g)) if (!out.includes(m[1])) out.push(m[1]);
  return out;
}

// The template with every placeholder filled; null while one is blank.
export function fillTemplate(template: string, values: Record<string, string>): string | null {
  for (const key of templatePlaceholders(template)) if (!(values[key] ?? '').trim()) return null;
  return template.replace(/\{(\w+)\}/g, (_, k: string) => (values[k] ?? '').trim());
}

function rootNode(): OrgNode {
  return { id: ORG_ROOT_ID, type: 'department', name: ROOT_NAME, parentId: '', order: 0, duty: ROOT_DUTY };
}

export function isOrgChart(v: unknown): v is OrgChart {
  if (typeof v !== 'object' || v === null) return false;
  const c = v as Partial<OrgChart>;
  return typeof c.rootId === 'string' && Array.isArray(c.nodes);
}

export function emptyOrgChart(now: Clock = Date.now): OrgChart {
  const t = now();
  return { rootId: ORG_ROOT_ID, nodes: [rootNode()], version: ORG_VERSION, createdAt: t, updatedAt: t };
}

// "org_dept_{time in base 36}_{4 random base-36 characters}".
export function genDeptId(now: Clock = Date.now, random: Random = Math.random): string {
  let r = '';
  for (let i = 0; i < 4; i++) r += Math.floor(random() * 36).toString(36).slice(-1);
  return `org_dept_${now().toString(36)}_${r}`;
}

export function buildOrgTree(chart: OrgChart): OrgTreeNode {
  const byParent = new Map<string, OrgNode[]>();
  for (const n of chart.nodes) {
    const list = byParent.get(n.parentId) ?? [];
    list.push(n);
    byParent.set(n.parentId, list);
  }
  const seen = new Set<string>();
  const build = (n: OrgNode): OrgTreeNode => {
    seen.add(n.id);
    const kids = (byParent.get(n.id) ?? []).filter((c) => !seen.has(c.id) && c.id !== n.id);
    kids.sort((a, b) => a.order - b.order);
    return { ...n, children: kids.map(build) };
  };
  const root = chart.nodes.find((n) => n.id === chart.rootId);
  if (!root) return { ...rootNode(), id: chart.rootId, children: [] };
  return build(root);
}

// ---- Actions: each returns the new chart, or the same object when refused -------------------

function touched(chart: OrgChart, nodes: OrgNode[], now: Clock): OrgChart {
  return { ...chart, nodes, updatedAt: now() };
}

export function newNodeId(input: NewOrgNode, now: Clock = Date.now, random: Random = Math.random): string {
  if (input.type === 'employee' && input.agentId) return `org_emp_${input.agentId}`;
  if (input.type === 'team' && input.squadId) return `org_team_${input.squadId}`;
  return genDeptId(now, random);
}

export function addOrgNode(chart: OrgChart, input: NewOrgNode, now: Clock = Date.now, random: Random = Math.random): OrgChart {
  const id = newNodeId(input, now, random);
  if (chart.nodes.some((n) => n.id === id)) return chart;
  // One node per employee: a second recruit under another id is refused as well.
  if (input.agentId && chart.nodes.some((n) => n.agentId === input.agentId)) return chart;
  const node: OrgNode = {
    id,
    type: input.type,
    name: input.name,
    parentId: input.parentId,
    order: chart.nodes.filter((n) => n.parentId === input.parentId).length,
  };
  if (input.agentId) node.agentId = input.agentId;
  if (input.squadId) node.squadId = input.squadId;
  if (input.duty !== undefined) node.duty = input.duty;
  return touched(chart, [...chart.nodes, node], now);
}

function subtreeIds(chart: OrgChart, id: string): Set<string> {
  const out = new Set([id]);
  for (let grew = true; grew; ) {
    grew = false;
    for (const n of chart.nodes) {
      if (!out.has(n.id) && out.has(n.parentId)) {
        out.add(n.id);
        grew = true;
      }
    }
  }
  return out;
}

export function moveOrgNode(chart: OrgChart, nodeId: string, newParentId: string, position?: number, now: Clock = Date.now): OrgChart {
  if (nodeId === chart.rootId) return chart;
  const node = chart.nodes.find((n) => n.id === nodeId);
  if (!node || !chart.nodes.some((n) => n.id === newParentId)) return chart;
  if (subtreeIds(chart, nodeId).has(newParentId)) return chart;
  const siblings = chart.nodes.filter((n) => n.parentId === newParentId && n.id !== nodeId).map((n) => n.id);
  const at = position === undefined ? siblings.length : Math.max(0, Math.min(Math.trunc(position), siblings.length));
  siblings.splice(at, 0, nodeId);
  const orderOf = new Map(siblings.map((id, i) => [id, i]));
  const nodes = chart.nodes.map((n) =>
    orderOf.has(n.id) ? { ...n, parentId: n.id === nodeId ? newParentId : n.parentId, order: orderOf.get(n.id) as number } : n,
  );
  return touched(chart, nodes, now);
}

export function removeOrgNode(chart: OrgChart, nodeId: string, now: Clock = Date.now): OrgChart {
  if (nodeId === chart.rootId || !chart.nodes.some((n) => n.id === nodeId)) return chart;
  const gone = subtreeIds(chart, nodeId);
  return touched(chart, chart.nodes.filter((n) => !gone.has(n.id)), now);
}

export function updateOrgNode(chart: OrgChart, nodeId: string, patch: Partial<OrgNode>, now: Clock = Date.now): OrgChart {
  if (!chart.nodes.some((n) => n.id === nodeId)) return chart;
  // The id and the place in the tree change only through their own actions.
  const { id: _id, parentId: _p, ...rest } = patch;
  return touched(chart, chart.nodes.map((n) => (n.id === nodeId ? { ...n, ...rest } : n)), now);
}

export function addTempAgent(chart: OrgChart, agentId: string, name: string, now: Clock = Date.now): OrgChart {
  if (chart.nodes.some((n) => n.agentId === agentId)) return chart;
  const node: OrgNode = {
    id: `org_temp_${agentId}`,
    type: 'employee',
    name,
    agentId,
    parentId: chart.rootId,
    order: chart.nodes.filter((n) => n.parentId === chart.rootId).length,
    status: 'temp',
  };
  return touched(chart, [...chart.nodes, node], now);
}

export function promoteTempNode(chart: OrgChart, nodeId: string, deptId: string, now: Clock = Date.now): OrgChart {
  const dept = chart.nodes.find((n) => n.id === deptId);
  const node = chart.nodes.find((n) => n.id === nodeId);
  if (!dept || dept.type !== 'department' || !node || nodeId === chart.rootId) return chart;
  if (subtreeIds(chart, nodeId).has(deptId)) return chart;
  const order = chart.nodes.filter((n) => n.parentId === deptId && n.id !== nodeId).length;
  return touched(chart, chart.nodes.map((n) => (n.id === nodeId ? { ...n, parentId: deptId, status: 'formal' as const, order } : n)), now);
}

// ---- Default chart ------------------------------------------------------------------------

function inPool(a: RosterEntry): boolean {
  return a.id !== 'general' && a.industry !== 'general';
}

export function getDefaultOrgChart(roster: readonly RosterEntry[], now: Clock = Date.now): OrgChart {
  const groups = new Map<string, RosterEntry[]>();
  for (const a of roster) {
    if (!inPool(a)) continue;
    const cat = categoryOf(a.industry);
    const g = groups.get(cat) ?? [];
    g.push(a);
    groups.set(cat, g);
  }
  const nodes: OrgNode[] = [rootNode()];
  [...groups.entries()].slice(0, 4).forEach(([cat, members], i) => {
    const name = DEFAULT_DEPT_NAMES[cat] ?? cat;
    const deptId = `org_dept_${cat}`;
    nodes.push({ id: deptId, type: 'department', name, parentId: ORG_ROOT_ID, order: i, duty: `Handle all ${name}-related work` });
    members.slice(0, 3).forEach((a, j) =>
      nodes.push({ id: `org_emp_${a.id}`, type: 'employee', name: a.name, agentId: a.id, parentId: deptId, order: j }),
    );
  });
  const t = now();
  return { rootId: ORG_ROOT_ID, nodes, version: ORG_VERSION, createdAt: t, updatedAt: t };
}

// ---- Routing text -------------------------------------------------------------------------

const CIRCLED = ['①', '②', '③', '④', '⑤', '⑥', '⑦', '⑧', '⑨', '⑩'];

export function talentPool(chart: OrgChart | null, roster: readonly RosterEntry[]): RosterEntry[] {
  const onChart = new Set((chart?.nodes ?? []).map((n) => n.agentId).filter(Boolean));
  return roster.filter((a) => inPool(a) && !onChart.has(a.id));
}

export function serializeOrgForChief(chartIn: unknown, roster: readonly RosterEntry[]): string | null {
  if (!isOrgChart(chartIn) || chartIn.nodes.length <= 1) return null;
  const chart = chartIn;
  const tree = buildOrgTree(chart);
  if (tree.children.length === 0 && roster.length === 0) return null;
  const lines = ['[Your department structure — route tasks accordingly]'];
  let anyRule = false;
  const write = (n: OrgTreeNode, depth: number) => {
    const indent = '  '.repeat(depth);
    let line = `${indent}- ${n.name}`;
    if (n.duty) line += ` (${n.duty})`;
    const others = n.children.filter((c) => c.type !== 'department');
    if (others.length > 0) line += `: ${others.map((c) => c.name).join(', ')}`;
    lines.push(line);
    if (n.goal && n.goal.trim()) lines.push(`${indent}  ${n.name}'s goal this month: ${n.goal.trim()}`);
    const rules = (n.rules ?? []).filter((r) => r.enabled && r.text && r.text.trim());
    if (rules.length > 0) {
      anyRule = true;
      const parts = rules.map((r, i) => `${i < CIRCLED.length ? `${CIRCLED[i]} ` : '· '}${r.text.trim()}`);
      lines.push(`${indent}  ${n.name} rules: ${parts.join('; ')}`);
    }
    for (const c of n.children) if (c.type === 'department') write(c, depth + 1);
  };
  for (const c of tree.children) write(c, 0);
  lines.push('When dispatching, match department duties first and delegate to the best-fit employee under that department (use the task tool with the role slug).');
  if (anyRule)
    lines.push('Department rules are set by the user and you must follow them strictly — for any action a rule forbids or requires confirmation for, confirm with the user first; never act on your own.');
  const pool = talentPool(chart, roster);
  if (pool.length > 0) {
    lines.push(
      '',
      '[Talent pool you can call on (not in the structure, but available to you)]',
      pool.map((a) => a.name).join(', '),
      "When a request falls outside the departments in the structure, you may call the right employee from this pool (use the task tool with the role slug). Called employees are automatically recorded in the temp area for the user to confirm before joining the formal structure — so call them freely; it won't pollute the user's org chart.",
    );
  }
  return lines.join('\n');
}

// The text a department's "Assign a task" button puts in the composer.
export function assignTaskText(chart: OrgChart, nodeId: string): string | null {
  const node = chart.nodes.find((n) => n.id === nodeId);
  if (!node) return null;
  let text = `Assign the following task to the "${node.name}" department`;
  if (node.duty) text += ` (${node.duty})`;
  text += ':\n(describe what you need here)';
  const kids = chart.nodes.filter((n) => n.parentId === node.id).sort((a, b) => a.order - b.order);
  if (kids.length > 0) text += `\nDepartment members: ${kids.map((k) => k.name).join(', ')}`;
  return text;
}
