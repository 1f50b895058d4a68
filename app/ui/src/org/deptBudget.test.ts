// @vitest-environment node
process.env.TZ = 'America/Los_Angeles';
import { describe, expect, it } from 'vitest';
import type { CostEntry } from '../state/sessions';
import { ORG_ROOT_ID, type OrgChart, type OrgNode } from './chart';
import {
  buildAgentDeptMap,
  checkDeptBudgetForDispatch,
  getDeptBudgetInfo,
  getDeptBudgetThrottle,
  getDeptRemainingYuanForAgent,
  serializeDeptBudgetForChief,
  serializeDeptKnowledgeGuide,
} from './deptBudget';

// 1 March 2026 00:30 in Los Angeles; the clocks change a week later.
const MARCH_1 = new Date(2026, 2, 1, 0, 30).getTime();
const clock = () => MARCH_1;

function chart(budgetFen?: number): OrgChart {
  const nodes: OrgNode[] = [
    { id: ORG_ROOT_ID, type: 'department', name: 'Chief of Staff', parentId: '', order: 0 },
    { id: 'sales', type: 'department', name: 'Sales', parentId: ORG_ROOT_ID, order: 0, budgetFen },
    { id: 'inner', type: 'department', name: 'Inner', parentId: 'sales', order: 0, budgetFen: 100 },
    { id: 'org_emp_a', type: 'employee', name: 'Ann', agentId: 'a', parentId: 'inner', order: 0 },
    { id: 'org_emp_r', type: 'employee', name: 'Rae', agentId: 'r', parentId: ORG_ROOT_ID, order: 1 },
    { id: 'org_emp_o', type: 'employee', name: 'Oz', agentId: 'o', parentId: 'ghost', order: 0 },
  ];
  return { rootId: ORG_ROOT_ID, nodes, version: 1, createdAt: 0, updatedAt: 0 };
}

let n = 0;
const row = (chargedFen: number, at = MARCH_1, agentId = 'a'): CostEntry => ({
  id: `t${n}_${at}`,
  taskId: `t${n++}`,
  agentId,
  depth: 'standard',
  chargedFen,
  cost: 0,
  tokens: 0,
  at,
});

describe('attribution', () => {
  it('goes to the top-level department, the root for root members, else Ungrouped', () => {
    const map = buildAgentDeptMap(chart());
    expect(map.get('a')).toEqual({ id: 'sales', name: 'Sales' });
    expect(map.get('r')).toEqual({ id: ORG_ROOT_ID, name: 'Chief of Staff' });
    expect(map.get('o')).toEqual({ id: 'dept_ungrouped', name: 'Ungrouped' });
    expect(map.has('nobody')).toBe(false);
  });
});

describe('budget', () => {
  it('counts only this month, positive charges and the department; a sub-department never accrues', () => {
    const ledger = [row(30), row(40, MARCH_1 - 3600_000), row(-20), row(50, MARCH_1, 'r')];
    expect(getDeptBudgetInfo(chart(100), ledger, 'sales', clock)).toEqual({
      deptId: 'sales', deptName: 'Sales', budgetFen: 100, spentFen: 30, remainingFen: 70, exhausted: false,
    });
    expect(getDeptBudgetInfo(chart(100), ledger, 'inner', clock)!.spentFen).toBe(0);
    expect(getDeptBudgetInfo(chart(), ledger, 'sales', clock)).toMatchObject({ budgetFen: 0, spentFen: 30, exhausted: false });
    expect(getDeptBudgetInfo(chart(100), ledger, 'org_emp_a', clock)).toBeNull();
  });

  it('is exhausted at exactly the budget', () => {
    const c = chart(100);
    const ledger = [row(100)];
    expect(getDeptBudgetInfo(c, ledger, 'sales', clock)!.exhausted).toBe(true);
    expect(serializeDeptBudgetForChief(c, ledger, clock)).toBe(
      '[Department Budgets for This Month (watch remaining budgets when dispatching; stop and ask me before going over)]\n' +
        '- Sales: Budget $1.0, spent $1.0 (⚠️ Exhausted)\n- Inner: Budget $1.0, spent $0.0 (Left $1.0)',
    );
    expect(checkDeptBudgetForDispatch(c, ledger, 'a', clock)).toBe(
      [
        '[Department Budget Exhausted — Stop and Ask Me First]',
        '"Sales"\'s monthly budget of $1.0 is exhausted (actually spent $1.0).',
        'Do not keep dispatching tasks that cost money to this department.',
        'Confirm explicitly that "Sales\'s monthly budget of $1.0 is exhausted", then ask me whether to:',
        "① Add to the department's budget (I'll raise it on the department page); ② Switch to a department or bench employee that hasn't exceeded budget; ③ Pause this work.",
        "Until I reply, don't decide on your own to continue with tasks that will be charged.",
      ].join('\n'),
    );
    expect(checkDeptBudgetForDispatch(c, [row(99)], 'a', clock)).toBeNull();
    expect(getDeptRemainingYuanForAgent(c, ledger, 'a', clock)).toBeNull();
    expect(getDeptBudgetThrottle(c, ledger, 'a', clock)).toBeNull();
  });

  it('throttles from 80 %', () => {
    expect(getDeptBudgetThrottle(chart(1000), [row(790)], 'a', clock)).toBeNull();
    expect(getDeptBudgetThrottle(chart(1000), [row(800)], 'a', clock)).toEqual({
      deptId: 'sales', deptName: 'Sales', ratio: 0.8, downgrade: true,
      warnText: '"Sales" has used 80% of its monthly budget ($8.0/$10.0); automatically downgrading this task to the standard tier to save budget',
    });
    expect(getDeptBudgetThrottle(chart(), [row(800)], 'a', clock)).toBeNull();
    expect(getDeptBudgetThrottle(chart(1000), [row(800)], 'nobody', clock)).toBeNull();
  });

  it('caps the turn at the remainder rounded up to a tenth', () => {
    const cases: [number, number, number | null][] = [
      [1001, 1000, 0.1],
      [223, 100, 1.3],
      [100, 70, 0.3],
      [100, 0, 1],
      [100, 100, null],
    ];
    for (const [budget, spent, cap] of cases)
      expect(getDeptRemainingYuanForAgent(chart(budget), spent ? [row(spent)] : [], 'a', clock), `${budget}/${spent}`).toBe(cap);
    expect(getDeptRemainingYuanForAgent(chart(), [], 'a', clock)).toBeNull();
  });

  it("ignores last month's rows: the 1st starts at 0", () => {
    const lastDay = new Date(2026, 1, 28, 23, 59).getTime();
    expect(getDeptBudgetInfo(chart(100), [row(500, lastDay)], 'sales', clock)).toMatchObject({ spentFen: 0, exhausted: false });
  });
});

describe('knowledge guide', () => {
  it('lists the departments and, from two on, their collections', () => {
    const one = chart();
    one.nodes = one.nodes.filter((x) => x.id !== 'inner');
    const text = serializeDeptKnowledgeGuide(one)!;
    expect(text.split('\n').slice(0, 3)).toEqual([
      "[Department Knowledge Files (each department's accumulated experience asset)]",
      'Each department has a knowledge file that accumulates its policies, templates, customer info, and hard-learned lessons:',
      '- "Sales" → .calvane/depts/sales.md',
    ]);
    expect(text).not.toContain('Department Isolation');
    expect(text.endsWith('general work habits go in MEMORY.md.')).toBe(true);
    const two = serializeDeptKnowledgeGuide(chart())!;
    expect(two).toContain('- "Inner" materials → set collection to "dept_inner"');
    expect(two.endsWith('leave collection empty (query the global library).')).toBe(true);
    expect(serializeDeptKnowledgeGuide({ ...one, nodes: one.nodes.slice(0, 1) })).toBeNull();
    expect(serializeDeptKnowledgeGuide(null)).toBeNull();
  });
});
