// @vitest-environment node
process.env.TZ = 'America/Los_Angeles';
import { describe, expect, it } from 'vitest';
import {
  addOrgNode,
  addTempAgent,
  assignTaskText,
  buildOrgTree,
  emptyOrgChart,
  fillTemplate,
  genDeptId,
  getDefaultOrgChart,
  moveOrgNode,
  ORG_ROOT_ID,
  promoteTempNode,
  removeOrgNode,
  RULE_TEMPLATES,
  serializeOrgForChief,
  type OrgChart,
  type OrgNode,
  type RosterEntry,
} from './chart';

const T0 = Date.UTC(2026, 2, 8, 12, 0, 0); // the day the clocks change in Los Angeles
const clock = () => T0;

function chartOf(nodes: Omit<OrgNode, 'order'>[]): OrgChart {
  const order = new Map<string, number>();
  const all: OrgNode[] = [{ id: ORG_ROOT_ID, type: 'department', name: 'Chief of Staff', parentId: '', order: 0 }];
  for (const n of nodes) {
    const i = order.get(n.parentId) ?? 0;
    order.set(n.parentId, i + 1);
    all.push({ ...n, order: i });
  }
  return { rootId: ORG_ROOT_ID, nodes: all, version: 1, createdAt: 1, updatedAt: 1 };
}

const sample = () =>
  chartOf([
    { id: 'd1', type: 'department', name: 'Sales', parentId: ORG_ROOT_ID },
    { id: 'd2', type: 'department', name: 'Tech', parentId: ORG_ROOT_ID },
    { id: 'd11', type: 'department', name: 'Inside sales', parentId: 'd1' },
    { id: 'org_emp_a', type: 'employee', name: 'Ann', agentId: 'a', parentId: 'd1' },
    { id: 'org_emp_b', type: 'employee', name: 'Bob', agentId: 'b', parentId: 'd11' },
    { id: 'org_team_s', type: 'team', name: 'Squad', squadId: 's', parentId: 'd11' },
  ]);

const children = (c: OrgChart, parent: string) =>
  c.nodes.filter((n) => n.parentId === parent).sort((a, b) => a.order - b.order).map((n) => `${n.id}:${n.order}`);

describe('chart actions', () => {
  it('never moves or removes the root and refuses cycles and unknown ids', () => {
    const c = sample();
    for (const [node, parent] of [
      [ORG_ROOT_ID, 'd1'],
      ['d1', 'd1'],
      ['d1', 'd11'],
      ['d1', 'org_team_s'],
      ['nope', 'd1'],
      ['d1', 'nope'],
    ])
      expect(moveOrgNode(c, node, parent, undefined, clock)).toBe(c);
    expect(removeOrgNode(c, ORG_ROOT_ID, clock)).toBe(c);
    expect(removeOrgNode(c, 'nope', clock)).toBe(c);
  });

  it('moves renumber the new siblings in list order with the position clamped', () => {
    const c = sample();
    const first = moveOrgNode(c, 'org_emp_b', 'd1', 0, clock);
    expect(children(first, 'd1')).toEqual(['org_emp_b:0', 'd11:1', 'org_emp_a:2']);
    expect(first.updatedAt).toBe(T0);
    const end = moveOrgNode(c, 'org_emp_b', 'd1', 99, clock);
    expect(children(end, 'd1')).toEqual(['d11:0', 'org_emp_a:1', 'org_emp_b:2']);
    expect(children(end, 'd11')).toEqual(['org_team_s:1']); // old siblings keep their numbers
    expect(c.nodes.find((n) => n.id === 'org_emp_b')?.parentId).toBe('d11'); // input untouched
  });

  it('removes a whole subtree and leaves the rest', () => {
    const c = removeOrgNode(sample(), 'd1', clock);
    expect(c.nodes.map((n) => n.id)).toEqual([ORG_ROOT_ID, 'd2']);
  });

  it('adds by id rules, once per id and per agent', () => {
    let c = sample();
    c = addOrgNode(c, { type: 'employee', name: 'Cy', parentId: 'd2', agentId: 'c' }, clock);
    expect(c.nodes.at(-1)).toMatchObject({ id: 'org_emp_c', order: 0, parentId: 'd2' });
    expect(addOrgNode(c, { type: 'employee', name: 'Cy', parentId: 'd1', agentId: 'c' }, clock)).toBe(c);
    const withDept = addOrgNode(c, { type: 'department', name: 'Ops', parentId: ORG_ROOT_ID }, clock, () => 0.5);
    expect(withDept.nodes.at(-1)).toMatchObject({ id: `org_dept_${T0.toString(36)}_iiii`, order: 2 });
    expect(genDeptId(clock, () => 0.999)).toMatch(/^org_dept_[0-9a-z]+_zzzz$/);
  });

  it('adds a temporary member once and promotes it into a department only', () => {
    let c = addTempAgent(sample(), 'x', 'Xia', clock);
    expect(c.nodes.at(-1)).toMatchObject({ id: 'org_temp_x', parentId: ORG_ROOT_ID, order: 2, status: 'temp' });
    expect(addTempAgent(c, 'x', 'Xia', clock)).toBe(c);
    expect(addTempAgent(c, 'a', 'Ann', clock)).toBe(c);
    expect(promoteTempNode(c, 'org_temp_x', 'org_team_s', clock)).toBe(c);
    c = promoteTempNode(c, 'org_temp_x', 'd2', clock);
    expect(c.nodes.at(-1)).toMatchObject({ parentId: 'd2', status: 'formal', order: 0 });
  });
});

describe('tree and default chart', () => {
  it('sorts children, drops orphans and gives a bare root when missing', () => {
    const c = sample();
    c.nodes.push({ id: 'lost', type: 'employee', name: 'Lost', parentId: 'ghost', order: 0 });
    const tree = buildOrgTree(c);
    expect(tree.children.map((n) => n.id)).toEqual(['d1', 'd2']);
    expect(tree.children[0].children.map((n) => n.id)).toEqual(['d11', 'org_emp_a']);
    expect(JSON.stringify(tree)).not.toContain('lost');
    expect(buildOrgTree({ ...c, nodes: c.nodes.slice(1) })).toMatchObject({ id: ORG_ROOT_ID, children: [] });
  });

  it('builds at most 4 departments of at most 3 employees, leaving out general', () => {
    const roster: RosterEntry[] = [{ id: 'general', name: 'Chief', industry: 'general' }];
    const industries = ['ecommerce', 'software_dev', 'legal', 'education', 'manufacturing'];
    for (const ind of industries) for (let i = 0; i < 5; i++) roster.push({ id: `${ind}${i}`, name: `${ind} ${i}`, industry: ind });
    roster.push({ id: 'g2', name: 'Generalist', industry: 'general' });
    const c = getDefaultOrgChart(roster, clock);
    const depts = c.nodes.filter((n) => n.parentId === ORG_ROOT_ID);
    expect(depts.map((d) => d.name)).toEqual(['E-commerce', 'Tech', 'Finance', 'Education']);
    expect(depts[1]).toMatchObject({ id: 'org_dept_tech', order: 1, duty: 'Handle all Tech-related work' });
    for (const d of depts) expect(c.nodes.filter((n) => n.parentId === d.id).map((n) => n.order)).toEqual([0, 1, 2]);
    expect(c.nodes.some((n) => n.agentId === 'general' || n.agentId === 'g2')).toBe(false);
    expect(c).toMatchObject({ version: 1, createdAt: T0, updatedAt: T0 });
  });
});

describe('routing text', () => {
  const roster: RosterEntry[] = [
    { id: 'general', name: 'Chief', industry: 'general' },
    { id: 'a', name: 'Ann', industry: 'tech' },
    { id: 'b', name: 'Bob', industry: 'tech' },
    { id: 'p', name: 'Pia', industry: 'tech' },
    { id: 'q', name: 'Quinn', industry: 'data' },
  ];

  it('writes duties, non-department children, goals, rules and the talent pool', () => {
    const c = sample();
    const d1 = c.nodes.find((n) => n.id === 'd1') as OrgNode;
    d1.duty = 'Sell things';
    d1.goal = '  ten deals  ';
    d1.rules = Array.from({ length: 12 }, (_, i) => ({ id: `r${i}`, text: i === 3 ? '  ' : `rule ${i}`, enabled: i !== 1 }));
    const d11 = c.nodes.find((n) => n.id === 'd11') as OrgNode;
    d11.goal = '   ';
    expect(serializeOrgForChief(c, roster)).toBe(
      [
        '[Your department structure — route tasks accordingly]',
        '- Sales (Sell things): Ann',
        "  Sales's goal this month: ten deals",
        '  Sales rules: ① rule 0; ② rule 2; ③ rule 4; ④ rule 5; ⑤ rule 6; ⑥ rule 7; ⑦ rule 8; ⑧ rule 9; ⑨ rule 10; ⑩ rule 11',
        '  - Inside sales: Bob, Squad',
        '- Tech',
        'When dispatching, match department duties first and delegate to the best-fit employee under that department (use the task tool with the role slug).',
        'Department rules are set by the user and you must follow them strictly — for any action a rule forbids or requires confirmation for, confirm with the user first; never act on your own.',
        '',
        '[Talent pool you can call on (not in the structure, but available to you)]',
        'Pia, Quinn',
        "When a request falls outside the departments in the structure, you may call the right employee from this pool (use the task tool with the role slug). Called employees are automatically recorded in the temp area for the user to confirm before joining the formal structure — so call them freely; it won't pollute the user's org chart.",
      ].join('\n'),
    );
  });

  it('writes "· " after the tenth rule and nothing for the empty cases', () => {
    const c = chartOf([{ id: 'd', type: 'department', name: 'D', parentId: ORG_ROOT_ID }]);
    c.nodes[1].rules = Array.from({ length: 11 }, (_, i) => ({ id: `${i}`, text: `r${i}`, enabled: true }));
    expect(serializeOrgForChief(c, [])).toContain('⑩ r9; · r10');
    expect(serializeOrgForChief(null, roster)).toBeNull();
    expect(serializeOrgForChief(emptyOrgChart(clock), roster)).toBeNull();
    const lone = chartOf([{ id: 'x', type: 'employee', name: 'X', parentId: 'ghost' }]);
    expect(serializeOrgForChief(lone, [])).toBeNull();
    expect(serializeOrgForChief(lone, roster)).toContain('Ann, Bob, Pia, Quinn');
  });

  it('fills rule templates and the assign-task text', () => {
    const tpl = RULE_TEMPLATES.find((t) => t.id === 'tpl-amount-confirm')!.template;
    expect(fillTemplate(tpl, { amount: ' ' })).toBeNull();
    expect(fillTemplate(tpl, { amount: '500' })).toMatch(/^Any operation involving more than 500 dollars/);
    const c = sample();
    (c.nodes.find((n) => n.id === 'd11') as OrgNode).duty = 'Calls';
    expect(assignTaskText(c, 'd11')).toBe(
      'Assign the following task to the "Inside sales" department (Calls):\n(describe what you need here)\nDepartment members: Bob, Squad',
    );
    expect(assignTaskText(c, 'd2')).toBe('Assign the following task to the "Tech" department:\n(describe what you need here)');
  });
});
