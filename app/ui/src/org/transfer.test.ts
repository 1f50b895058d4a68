// @vitest-environment node
process.env.TZ = 'America/Los_Angeles';
import { describe, expect, it } from 'vitest';
import { addTempAgent, ORG_ROOT_ID, type OrgChart, type OrgNode, type RosterEntry } from './chart';
import { exportOrgChart, importNotice, importOrgChart, importSummaryLines, type OrgExportFile } from './transfer';

const T0 = Date.UTC(2026, 2, 8, 7, 30, 0); // 23:30 on 7 March in Los Angeles
const clock = () => T0;
let seq = 0;
const random = () => ((seq++ % 36) + 0.5) / 36;

const roster: RosterEntry[] = [
  { id: 'general', name: 'Chief', industry: 'general' },
  { id: 'a', name: 'Ann', industry: 'software_dev' },
  { id: 'b', name: 'Bob', industry: 'finance' },
];

function chart(nodes: OrgNode[]): OrgChart {
  return {
    rootId: ORG_ROOT_ID,
    nodes: [{ id: ORG_ROOT_ID, type: 'department', name: 'Chief of Staff', parentId: '', order: 0 }, ...nodes],
    version: 1,
    createdAt: 5,
    updatedAt: 5,
  };
}

const mine = () =>
  chart([
    { id: 'org_dept_tech', type: 'department', name: 'My tech', parentId: ORG_ROOT_ID, order: 0 },
    { id: 'org_emp_a', type: 'employee', name: 'Ann', agentId: 'a', parentId: 'org_dept_tech', order: 0 },
    { id: 'org_team_s', type: 'team', name: 'Squad', squadId: 's', parentId: 'org_dept_tech', order: 1 },
  ]);

describe('export', () => {
  it('writes the file without root, temporary members and month keys', () => {
    let c = mine();
    c.nodes[1] = { ...c.nodes[1], budgetFen: 5000, budgetMonthKey: '2026-01', rules: [{ id: 'r', text: 'x', enabled: true }] };
    c = addTempAgent(c, 'b', 'Bob', clock);
    const r = exportOrgChart(c, roster, clock);
    if (!r.ok) throw new Error(r.error);
    expect(r.fileName).toBe('Orvanta_Org_1D_1E_20260307.json');
    expect(r.message).toBe('Exported a chart with 1 departments and 1 employees');
    expect(r.file.summary).toEqual({ departments: 1, employees: 1, teams: 1 });
    expect(r.file.agents.map((a) => a.id)).toEqual(['a', 'b']);
    expect(r.file.nodes.map((n) => n.id)).toEqual(['org_dept_tech', 'org_emp_a', 'org_team_s']);
    expect(r.file.nodes[0]).toMatchObject({ budgetFen: 5000, rules: [{ text: 'x' }] });
    expect(r.file.nodes[0]).not.toHaveProperty('budgetMonthKey');
    expect(r.text).toBe(JSON.stringify(r.file, null, 2));
    expect(exportOrgChart(chart([]), roster, clock)).toEqual({ ok: false, error: 'The chart is empty — nothing to export' });
  });
});

describe('import', () => {
  const exported = () => {
    const r = exportOrgChart(mine(), roster, clock);
    if (!r.ok) throw new Error(r.error);
    return JSON.parse(r.text) as OrgExportFile;
  };

  it('refuses bad files in order', () => {
    const cases: [unknown, string][] = [
      [[], 'Invalid file: not a valid JSON object'],
      ['x', 'Invalid file: not a valid JSON object'],
      [{ nodes: [] }, 'Invalid file: not a Orvanta organization export (missing kind marker)'],
      [{ kind: 'calvane-org', nodes: {}, formatVersion: 9 }, 'Invalid file: nodes field is missing or not an array'],
      [{ kind: 'calvane-org', nodes: [], formatVersion: 2 }, 'File version v2 is newer than the supported v1. Please update Orvanta and try again.'],
      [{ kind: 'calvane-org', nodes: [], formatVersion: '1' }, 'File version v1 is newer than the supported v1. Please update Orvanta and try again.'],
    ];
    for (const [file, error] of cases) expect(importOrgChart(file, mine(), roster, 'merge', clock)).toMatchObject({ ok: false, chart: null, error });
  });

  it('replaces with a fresh root', () => {
    const r = importOrgChart(exported(), mine(), roster, 'replace', clock, random);
    expect(r).toMatchObject({ ok: true, imported: 3, remappedDepts: 0, skippedEmployees: [] });
    expect(r.chart!.nodes.map((n) => `${n.id}<${n.parentId}`)).toEqual([
      `${ORG_ROOT_ID}<`,
      `org_dept_tech<${ORG_ROOT_ID}`,
      'org_emp_a<org_dept_tech',
      'org_team_s<org_dept_tech',
    ]);
    expect(r.chart!.nodes[0]).toMatchObject({ name: 'Chief Assistant', duty: 'Department lead, coordinating all departments' });
    expect(r.chart).toMatchObject({ createdAt: 5, updatedAt: T0, version: 1 });
  });

  it('merges: colliding departments get new ids with their members; known employees and squads are not added twice', () => {
    const file = exported();
    file.nodes.push(
      { id: 'org_emp_b', type: 'employee', name: 'Bob', agentId: 'b', parentId: 'org_dept_tech', order: 2 },
      { id: 'org_emp_z', type: 'employee', name: 'Zed', agentId: 'z', parentId: 'org_dept_tech', order: 3 },
      { id: 'org_emp_n', type: 'employee', name: '', parentId: 'org_dept_tech', order: 4 } as OrgNode,
    );
    (file.nodes[0] as OrgNode).budgetFen = 1234;
    const r = importOrgChart(file, mine(), roster, 'merge', clock, random);
    const newDept = r.chart!.nodes[4];
    expect(newDept.id).toMatch(/^org_dept_/);
    expect(newDept).toMatchObject({ name: 'My tech', parentId: ORG_ROOT_ID, budgetFen: 1234, budgetMonthKey: '2026-03' });
    expect(r.chart!.nodes.slice(5).map((n) => `${n.id}<${n.parentId}`)).toEqual([`org_emp_b<${newDept.id}`]);
    expect(r).toMatchObject({ imported: 2, remappedDepts: 1, skippedEmployees: ['Zed', 'Unknown employee'] });
    expect(r.chart!.nodes.filter((n) => n.id === 'org_team_s')).toHaveLength(1);
    expect(importSummaryLines(file, r)).toEqual([
      'This will import the configuration of 1 departments, 1 employees, and 1 squads (including duties/rules/budgets).',
      '✓ Will import 2 nodes',
      "⚠ 2 employees skipped because you don't have a matching role: Zed, Unknown employee",
      'ℹ 1 departments renamed automatically due to ID conflicts (config is unaffected)',
    ]);
    expect(importNotice(r)).toBe('Imported 2 nodes · 2 employees skipped (role not found) · 1 departments renamed (ID conflict)');
  });

  it('resolves parents after registering every department; unknown parents and cycles hang from the root', () => {
    const dept = (id: string, parentId: string): OrgNode => ({ id, type: 'department', name: id, parentId, order: 0 });
    const file = {
      kind: 'calvane-org',
      formatVersion: 1,
      nodes: [
        dept('org_dept_sub', 'org_dept_tech'), // listed before its (remapped) parent
        dept('org_dept_tech', ORG_ROOT_ID),
        dept('org_dept_orphan', 'org_dept_gone'),
        dept('c1', 'c2'),
        dept('c2', 'c1'),
        { id: 'org_emp_b', type: 'employee', name: 'Bob', agentId: 'b', parentId: 'org_dept_orphan', order: 0 },
        { id: 'org_team_t', type: 'team', name: 'T', squadId: 't', parentId: 'c2', order: 0 },
        { id: 'org_team_t', type: 'team', name: 'T again', squadId: 't', parentId: 'c2', order: 1 },
        'junk',
      ],
    };
    const r = importOrgChart(file, mine(), roster, 'merge', clock, random);
    const nodes = new Map(r.chart!.nodes.map((n) => [n.name, n]));
    const tech = [...r.chart!.nodes].reverse().find((n) => n.name === 'org_dept_tech')!;
    expect(tech.id).not.toBe('org_dept_tech');
    expect(nodes.get('org_dept_sub')!.parentId).toBe(tech.id);
    expect(nodes.get('org_dept_orphan')!.parentId).toBe(ORG_ROOT_ID);
    expect(nodes.get('Bob')!.parentId).toBe('org_dept_orphan');
    // One of the cycle hangs from the root, the other under it: both reach the root.
    expect([nodes.get('c1')!.parentId, nodes.get('c2')!.parentId].sort()).toEqual(['c1', ORG_ROOT_ID].sort());
    expect(r.chart!.nodes.filter((n) => n.id === 'org_team_t')).toHaveLength(1);
    expect(r.imported).toBe(7);
  });
});
