// Export and import of the org chart as a JSON file.
import {
  genDeptId,
  ORG_EXPORT_FORMAT_VERSION,
  ORG_EXPORT_KIND,
  ORG_ROOT_ID,
  ORG_VERSION,
  type Clock,
  type DeptRule,
  type OrgChart,
  type OrgNode,
  type Random,
  type RosterEntry,
} from './chart';

export interface OrgExportFile {
  kind: string;
  formatVersion: number;
  exportedAt: number;
  summary: { departments: number; employees: number; teams: number };
  agents: { id: string; name: string; industry: string }[];
  nodes: OrgNode[];
}

export type ExportResult = { ok: true; file: OrgExportFile; fileName: string; text: string; message: string } | { ok: false; error: string };

export const EXPORT_EMPTY = 'The chart is empty — nothing to export';
export const EXPORT_FAILED = 'Export failed, please try again';

const pad = (n: number, w = 2) => String(n).padStart(w, '0');

export function localMonthKey(t: number): string {
  const d = new Date(t);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}`;
}

export function exportOrgChart(chart: OrgChart | null, roster: readonly RosterEntry[], now: Clock = Date.now): ExportResult {
  try {
    const nodes = (chart?.nodes ?? [])
      .filter((n) => n.id !== (chart?.rootId ?? ORG_ROOT_ID) && n.status !== 'temp')
      .map((n) => {
        const { budgetMonthKey: _k, ...rest } = n as OrgNode & { children?: unknown };
        delete (rest as { children?: unknown }).children;
        return rest as OrgNode;
      });
    if (nodes.length === 0) return { ok: false, error: EXPORT_EMPTY };
    const count = (t: string) => nodes.filter((n) => n.type === t).length;
    const summary = { departments: count('department'), employees: count('employee'), teams: count('team') };
    const t = now();
    const file: OrgExportFile = {
      kind: ORG_EXPORT_KIND,
      formatVersion: ORG_EXPORT_FORMAT_VERSION,
      exportedAt: t,
      summary,
      agents: roster.filter((a) => a.id !== 'general').map((a) => ({ id: a.id, name: a.name, industry: a.industry ?? '' })),
      nodes,
    };
    const d = new Date(t);
    const ymd = `${d.getFullYear()}${pad(d.getMonth() + 1)}${pad(d.getDate())}`;
    return {
      ok: true,
      file,
      fileName: `Orvanta_Org_${summary.departments}D_${summary.employees}E_${ymd}.json`,
      text: JSON.stringify(file, null, 2),
      message: `Exported a chart with ${summary.departments} departments and ${summary.employees} employees`,
    };
  } catch {
    return { ok: false, error: EXPORT_FAILED };
  }
}

export interface ImportResult {
  ok: boolean;
  chart: OrgChart | null;
  imported: number;
  skippedEmployees: string[];
  remappedDepts: number;
  error: string | null;
}

const TYPES = new Set(['department', 'employee', 'team']);

function str(v: unknown): string | undefined {
  return typeof v === 'string' ? v : undefined;
}

// One node of the file, reduced to the fields a node has and their types; null when it is not one.
function cleanNode(raw: unknown): OrgNode | null {
  if (typeof raw !== 'object' || raw === null || Array.isArray(raw)) return null;
  const r = raw as Record<string, unknown>;
  const id = str(r.id);
  const type = str(r.type);
  if (!id || !type || !TYPES.has(type)) return null;
  const node: OrgNode = {
    id,
    type: type as OrgNode['type'],
    name: str(r.name) ?? '',
    parentId: str(r.parentId) ?? '',
    order: typeof r.order === 'number' && Number.isFinite(r.order) ? r.order : 0,
  };
  for (const k of ['duty', 'agentId', 'squadId', 'goal'] as const) {
    const v = str(r[k]);
    if (v !== undefined) node[k] = v;
  }
  if (r.status === 'temp' || r.status === 'formal') node.status = r.status;
  if (Array.isArray(r.rules)) {
    node.rules = r.rules
      .filter((x): x is Record<string, unknown> => typeof x === 'object' && x !== null && typeof (x as DeptRule).text === 'string')
      .map((x) => ({ id: str(x.id) ?? '', text: x.text as string, enabled: x.enabled !== false }));
  }
  if (typeof r.budgetFen === 'number' && Number.isFinite(r.budgetFen) && r.budgetFen > 0) node.budgetFen = r.budgetFen;
  return node;
}

function fail(error: string): ImportResult {
  return { ok: false, chart: null, imported: 0, skippedEmployees: [], remappedDepts: 0, error };
}

export function importOrgChart(
  fileIn: unknown,
  current: OrgChart | null,
  roster: readonly RosterEntry[],
  mode: 'merge' | 'replace',
  now: Clock = Date.now,
  random: Random = Math.random,
): ImportResult {
  if (typeof fileIn !== 'object' || fileIn === null || Array.isArray(fileIn)) return fail('Invalid file: not a valid JSON object');
  const file = fileIn as Record<string, unknown>;
  if (file.kind !== ORG_EXPORT_KIND) return fail('Invalid file: not a Orvanta organization export (missing kind marker)');
  if (!Array.isArray(file.nodes)) return fail('Invalid file: nodes field is missing or not an array');
  if (typeof file.formatVersion !== 'number' || !(file.formatVersion <= ORG_EXPORT_FORMAT_VERSION))
    return fail(
      `File version v${String(file.formatVersion)} is newer than the supported v${ORG_EXPORT_FORMAT_VERSION}. Please update Orvanta and try again.`,
    );

  const base: OrgNode[] =
    mode === 'replace' || !current
      ? [{ id: ORG_ROOT_ID, type: 'department', name: 'Chief Assistant', parentId: '', order: 0, duty: 'Department lead, coordinating all departments' }]
      : current.nodes.filter((n) => n.status !== 'temp');
  const taken = new Set(base.map((n) => n.id));
  const nodes = file.nodes.map(cleanNode).filter((n): n is OrgNode => n !== null && n.id !== ORG_ROOT_ID);

  // Departments: register every one first, so a parent listed later still resolves.
  const remap = new Map<string, string>();
  let remapped = 0;
  const depts: OrgNode[] = [];
  for (const n of nodes) {
    if (n.type !== 'department') continue;
    let id = n.id;
    if (taken.has(id)) {
      id = genDeptId(now, random);
      while (taken.has(id)) id = genDeptId(now, random);
      remapped++;
    }
    remap.set(n.id, id);
    taken.add(id);
    const dept: OrgNode = { ...n, id };
    delete dept.budgetMonthKey;
    if (dept.budgetFen) dept.budgetMonthKey = localMonthKey(now());
    depts.push(dept);
  }
  const baseIds = new Set(base.map((n) => n.id));
  const deptById = new Map(depts.map((d) => [d.id, d]));
  for (const d of depts) {
    const p = d.parentId;
    if (p === ORG_ROOT_ID) d.parentId = ORG_ROOT_ID;
    else if (remap.has(p)) d.parentId = remap.get(p) as string;
    else if (!baseIds.has(p)) d.parentId = ORG_ROOT_ID;
  }
  // A chain of imported departments that never reaches the chart (a cycle in the file) hangs from the root.
  for (const d of depts) {
    const seen = new Set<string>();
    let cur: OrgNode | undefined = d;
    while (cur && !seen.has(cur.id)) {
      seen.add(cur.id);
      cur = deptById.get(cur.parentId);
    }
    if (cur) d.parentId = ORG_ROOT_ID;
  }

  const rosterIds = new Set(roster.map((a) => a.id));
  const agentsOnChart = new Set(base.map((n) => n.agentId).filter(Boolean));
  const skippedEmployees: string[] = [];
  const others: OrgNode[] = [];
  for (const n of nodes) {
    if (n.type === 'department') continue;
    if (n.type === 'employee') {
      if (!n.agentId || !rosterIds.has(n.agentId)) {
        skippedEmployees.push(n.name || n.agentId || 'Unknown employee');
        continue;
      }
      if (agentsOnChart.has(n.agentId)) continue;
    }
    // A squad (or any node) already on the chart, or earlier in the file, is not added twice.
    if (taken.has(n.id)) continue;
    taken.add(n.id);
    if (n.agentId) agentsOnChart.add(n.agentId);
    const parent = remap.get(n.parentId) ?? n.parentId;
    others.push({ ...n, parentId: baseIds.has(parent) || deptById.has(parent) ? parent : ORG_ROOT_ID });
  }
  const t = now();
  const chart: OrgChart = {
    rootId: ORG_ROOT_ID,
    nodes: [...base, ...depts, ...others],
    version: ORG_VERSION,
    createdAt: current?.createdAt ?? t,
    updatedAt: t,
  };
  return { ok: true, chart, imported: depts.length + others.length, skippedEmployees, remappedDepts: remapped, error: null };
}

// The confirmation panel's lines and the notice after importing.
export function importSummaryLines(file: OrgExportFile, result: ImportResult): string[] {
  const s = file.summary ?? { departments: 0, employees: 0, teams: 0 };
  const lines = [
    `This will import the configuration of ${s.departments} departments, ${s.employees} employees, and ${s.teams} squads (including duties/rules/budgets).`,
    `✓ Will import ${result.imported} nodes`,
  ];
  if (result.skippedEmployees.length > 0) {
    const names = result.skippedEmployees.slice(0, 5).join(', ') + (result.skippedEmployees.length > 5 ? ', …' : '');
    lines.push(`⚠ ${result.skippedEmployees.length} employees skipped because you don't have a matching role: ${names}`);
  }
  if (result.remappedDepts > 0)
    lines.push(`ℹ ${result.remappedDepts} departments renamed automatically due to ID conflicts (config is unaffected)`);
  return lines;
}

export function importNotice(result: ImportResult): string {
  let text = `Imported ${result.imported} nodes`;
  if (result.skippedEmployees.length > 0) text += ` · ${result.skippedEmployees.length} employees skipped (role not found)`;
  if (result.remappedDepts > 0) text += ` · ${result.remappedDepts} departments renamed (ID conflict)`;
  return text;
}
