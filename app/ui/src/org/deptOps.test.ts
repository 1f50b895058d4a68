// @vitest-environment node
process.env.TZ = 'America/Los_Angeles';
import { describe, expect, it } from 'vitest';
import type { CostEntry } from '../state/sessions';
import { ORG_ROOT_ID, type OrgChart } from './chart';
import {
  buildDailyReport,
  buildDeptGoalPrompt,
  buildMonthlyReport,
  buildMonthlyReportPrompt,
  computeDeptMetrics,
  computeGrowthProfiles,
  dailyCostSeries,
  extractDeliverables,
  monthlyReportPath,
  rankFor,
  summarizeDeptMetrics,
  usDateTime,
} from './deptOps';

// 10 March 2026 14:05:09 local; the clocks went forward on 8 March.
const NOW = new Date(2026, 2, 10, 14, 5, 9).getTime();
const clock = () => NOW;
const DAY = 86_400_000;

const chart: OrgChart = {
  rootId: ORG_ROOT_ID,
  version: 1,
  createdAt: 0,
  updatedAt: 0,
  nodes: [
    { id: ORG_ROOT_ID, type: 'department', name: 'Chief of Staff', parentId: '', order: 0 },
    { id: 'sales', type: 'department', name: 'Sales', parentId: ORG_ROOT_ID, order: 0, goal: ' ten deals ' },
    { id: 'tech', type: 'department', name: 'Tech', parentId: ORG_ROOT_ID, order: 1, goal: '  ' },
    { id: 'org_emp_a', type: 'employee', name: 'Ann', agentId: 'a', parentId: 'sales', order: 0 },
  ],
};

const row = (taskId: string, chargedFen: number, at: number, agentId = 'a', depth = 'standard', tokens = 0): CostEntry => ({
  id: `${taskId}_${at}`, taskId, agentId, depth, chargedFen, cost: 0, tokens, at,
});

const session = (id: string, agentId: string, updatedAt: number, title: string, ...texts: string[]) => ({
  id, agentId, title, updatedAt,
  messages: texts.map((content, i) => ({ role: i % 2 ? 'assistant' : 'user', content, timestamp: updatedAt + i })),
});

describe('metrics', () => {
  it('attributes sessions and rows, weights depth and compares weeks', () => {
    const sessions = [
      session('s1', 'a', NOW - DAY, '分析', 'q', 'done ```js\nconsole.log(1)\n```'),
      session('s2', 'a', NOW - 10 * DAY, 'x', 'q', 'plain'),
      session('s3', 'stranger', NOW - 20 * DAY, 'y'),
    ];
    const ledger = [row('t1', 100, NOW, 'a', 'deeper'), row('t2', 50, NOW, 'a', 'deep'), row('t3', 5, NOW, 'a', 'quick')];
    const m = computeDeptMetrics(chart, sessions, ledger, clock);
    expect(m.map((x) => [x.deptName, x.taskCount, x.costFen, x.deliverableCount, x.workload, x.weeklyTaskCount, x.prevWeeklyTaskCount, x.trend])).toEqual([
      ['Sales', 2, 155, 1, 2.5, 1, 1, 'flat'],
      ['Ungrouped', 1, 0, 0, 1, 0, 0, 'flat'],
    ]);
    expect(m[0].agents).toEqual(['Ann']);
    expect(summarizeDeptMetrics(m)).toMatchObject({ totalTasks: 3, totalCostFen: 155, totalWorkload: 3.5, taskTrend: 'flat' });
  });

  it('gives one entry per calendar day across the clock change', () => {
    for (const days of [7, 30, 90]) {
      const s = dailyCostSeries([row('t', 10, new Date(2026, 2, 8, 1).getTime()), row('t', 5, new Date(2026, 2, 8, 23).getTime())], days, clock);
      expect(s).toHaveLength(days);
      expect(new Set(s.map((p) => p.date)).size).toBe(days);
      expect(s.at(-1)!.date).toBe('2026-03-10');
      expect(s.find((p) => p.date === '2026-03-08')).toEqual({ date: '2026-03-08', costFen: 15, taskCount: 1 });
    }
    expect(dailyCostSeries([], 7, clock)[0].date).toBe('2026-03-04');
  });
});

describe('deliverables and growth', () => {
  it('finds code, http links and file phrases, never javascript: links', () => {
    const text = '```\nshort\n```\n```py\nprint("hello world")\n```\n[Docs](https://x.test/a) [x](https://y.test) [Evil](javascript:alert(1)) 已生成 report.docx。rest';
    const items = extractDeliverables([session('s', 'a', 1000, 't', 'q', text), session('old', 'a', 10, 't', 'q', '已保存 ab')], chart);
    expect(items.map((i) => [i.id, i.type, i.title, i.deptName])).toEqual([
      ['s_1_0', 'code', 'py 代码块', 'Sales'],
      ['s_1_1', 'link', 'Docs', 'Sales'],
      ['s_1_2', 'file', '已生成 report.docx', 'Sales'],
      ['old_1_0', 'file', '已保存 ab', 'Sales'],
    ]);
    expect(items[1].content).toBe('https://x.test/a');
  });

  it('ranks by task count with progress to the next tier', () => {
    const cases: [number, string, number][] = [[0, 'Getting Started', 0], [3, 'Getting Started', 50], [5, 'Warming Up', 0], [35, 'In Sync', 50], [80, 'Deep Partner', 100]];
    for (const [n, title, progress] of cases) expect(rankFor(n), `${n}`).toMatchObject({ rank: { title }, progress });
    const p = computeGrowthProfiles([session('s', 'a', 5, '撰写文案'), session('t', 'a', 9, '分析')], [row('x', 7, 1, 'b')], chart);
    expect(p.map((x) => [x.agentName, x.deptName, x.taskCount, x.lastActiveAt, x.taskTypes.join('/'), x.costFen])).toEqual([
      ['Ann', 'Sales', 2, 9, 'Content Creation/Research & Analysis', 0],
      ['b', 'Ungrouped', 0, null, '', 7],
    ]);
  });
});

describe('reports', () => {
  it('writes the US time form and the monthly report with thousands separators', () => {
    expect(usDateTime(NOW)).toBe('3/10/2026, 2:05:09 PM');
    expect(usDateTime(new Date(2026, 0, 1, 0, 0, 0).getTime())).toBe('1/1/2026, 12:00:00 AM');
    const feb = [row('t1', 1234, new Date(2026, 1, 3, 9).getTime(), 'a', 'standard', 1234567), row('t1', 66, new Date(2026, 1, 3, 10).getTime(), 'z'), row('t9', 1, NOW)];
    const metrics = computeDeptMetrics(chart, [], feb, clock);
    expect(buildMonthlyReport(metrics, feb, 2026, 2, clock)).toBe(
      [
        '# Orvanta · 2026-02 Monthly Report', '', '> Generated: 3/10/2026, 2:05:09 PM', '', '## 1. Month Overview', '',
        '| Metric | Value |', '|------|------|', '| Tasks | 1 |', '| Total spend | $13.0 |', '| Tokens used | 1,234,567 |', '| Avg daily spend | $0.5 |', '',
        '## 2. Spend by Department', '', '| Department | Spend | Share |', '|------|------|------|', '| Sales | $12.3 | 95% |', '| Ungrouped | $0.7 | 5% |', '',
        '## 3. Daily Spend', '', '| Date | Spend | Tasks |', '|------|------|--------|', '| 2/3 | $13.0 | 1 |', '',
        '---', '', '_Auto-generated by Orvanta. Spend comes from the real billing ledger._',
      ].join('\n'),
    );
    const daily = buildDailyReport(feb, new Date(2026, 1, 3), clock);
    expect(daily).toContain('| 09:00 | a | standard | $12.3 | 1234567 |');
    expect(buildDailyReport([], new Date(NOW), clock).endsWith('_No activity today_')).toBe(true);
  });

  it('builds the monthly task prompt for last month only, with the report path', () => {
    expect(buildMonthlyReportPrompt(chart, [], [row('t', 5, NOW)], '/w', clock)).toBeNull();
    const text = buildMonthlyReportPrompt(chart, [], [row('t', 5, new Date(2026, 1, 27).getTime())], '/w//', clock)!;
    expect(text.split('\n')[0]).toContain('[2026-02 Monthly Operating Report]');
    expect(text).toContain('saved to: /w/月报/Calvane经营月报-2026-02.docx');
    expect(monthlyReportPath(null, '2026-02')).toBe('月报/Calvane经营月报-2026-02.docx');
  });

  it('builds the goal follow-up for departments with goals, else skips', () => {
    const text = buildDeptGoalPrompt(chart, [row('t1', 40, NOW), row('t1', 2, NOW), row('t2', -5, NOW), row('t3', 9, NOW - 20 * DAY)], clock)!;
    expect(text.split('\n').slice(0, 5)).toEqual([
      '[System Task · Department Goal Follow-up] Today is day 10 of this month (32% of the month has passed).',
      "Below are each department's [Monthly Goal] and [Real Progress] (from the local ledger — not estimates):",
      '',
      '- "Sales" goal: ten deals',
      '  Tasks advanced this month: 1, spent $0.4, members: Ann',
    ]);
    expect(text).not.toContain('"Tech"');
    expect(buildDeptGoalPrompt({ ...chart, nodes: chart.nodes.map((n) => ({ ...n, goal: ' ' })) }, [], clock)).toBeNull();
  });
});
