// Department operations: metrics, spend series, deliverables, growth profiles, the three reports
// and the two system tasks' trigger-time instructions. Everything is recomputed from the chat
// sessions, the cost ledger and the chart; money stays in integer hundredths until written.
import type { CostEntry } from '../state/sessions';
import { isOrgChart, type Clock } from './chart';
import { buildAgentDeptMap, deptForAgent, money, UNGROUPED } from './deptBudget';
import { localMonthKey } from './transfer';

export interface OpsMessage {
  role: string;
  content: string;
  timestamp: number;
}

export interface OpsSession {
  id: string;
  agentId: string;
  title: string;
  updatedAt: number;
  messages: OpsMessage[];
}

// Lists this module made itself: handed back in, they are used as they are.
const normalised = new WeakSet<readonly unknown[]>();

// Sessions as stored may be partial or damaged: take what each has, drop what is not a session.
export function toOpsSessions(raw: readonly unknown[]): OpsSession[] {
  if (normalised.has(raw)) return raw as OpsSession[];
  const out: OpsSession[] = [];
  for (const s of raw) {
    if (typeof s !== 'object' || s === null) continue;
    const r = s as Record<string, unknown>;
    if (typeof r.id !== 'string') continue;
    const messages = Array.isArray(r.messages)
      ? r.messages
          .filter((m): m is Record<string, unknown> => typeof m === 'object' && m !== null)
          .map((m) => ({
            role: typeof m.role === 'string' ? m.role : '',
            content: typeof m.content === 'string' ? m.content : '',
            timestamp: typeof m.timestamp === 'number' ? m.timestamp : 0,
          }))
      : [];
    out.push({
      id: r.id,
      agentId: typeof r.agentId === 'string' ? r.agentId : '',
      title: typeof r.title === 'string' ? r.title : '',
      updatedAt: typeof r.updatedAt === 'number' ? r.updatedAt : 0,
      messages,
    });
  }
  normalised.add(out);
  return out;
}

const DAY_MS = 86_400_000;
export type Trend = 'up' | 'down' | 'flat';

export interface DeptMetrics {
  deptId: string;
  deptName: string;
  taskCount: number;
  costFen: number;
  deliverableCount: number;
  workload: number;
  weeklyTaskCount: number;
  prevWeeklyTaskCount: number;
  trend: Trend;
  agentIds: string[];
  agents: string[];
}

export interface DeptSummary {
  totalTasks: number;
  totalCostFen: number;
  totalDeliverables: number;
  totalWorkload: number;
  weeklyTasks: number;
  prevWeeklyTasks: number;
  taskTrend: Trend;
}

export function depthWeight(depth: string): number {
  if (depth === 'quick') return 0.5;
  if (depth === 'deep') return 2;
  return 1;
}

const trendOf = (now: number, prev: number): Trend => (now > prev ? 'up' : now < prev ? 'down' : 'flat');

const DELIVERY_WORDS = ['已写', '已创建', '已生成', '已导出'];
const WEB_LINK = /\[[^\]\n]*\]\(https?:\/\/[^)\s]+\)/i;

function looksDelivered(content: string): boolean {
  return content.includes('```') || WEB_LINK.test(content) || DELIVERY_WORDS.some((w) => content.includes(w));
}

function nodeNames(chartIn: unknown): Map<string, string> {
  const names = new Map<string, string>();
  if (isOrgChart(chartIn)) for (const n of chartIn.nodes) if (n.agentId && !names.has(n.agentId)) names.set(n.agentId, n.name);
  return names;
}

export function computeDeptMetrics(chartIn: unknown, sessionsIn: readonly unknown[], ledger: readonly CostEntry[], now: Clock = Date.now): DeptMetrics[] {
  const map = buildAgentDeptMap(chartIn);
  const sessions = toOpsSessions(sessionsIn);
  const t = now();
  const byDept = new Map<string, DeptMetrics>();
  const entry = (agentId: string): DeptMetrics => {
    const d = deptForAgent(map, agentId);
    let m = byDept.get(d.id);
    if (!m) {
      m = { deptId: d.id, deptName: d.name, taskCount: 0, costFen: 0, deliverableCount: 0, workload: 0, weeklyTaskCount: 0, prevWeeklyTaskCount: 0, trend: 'flat', agentIds: [], agents: [] };
      byDept.set(d.id, m);
    }
    if (agentId && !m.agentIds.includes(agentId)) m.agentIds.push(agentId);
    return m;
  };
  for (const s of sessions) {
    const m = entry(s.agentId);
    m.taskCount += 1;
    m.workload += 1;
    m.deliverableCount += s.messages.filter((msg) => msg.role === 'assistant' && looksDelivered(msg.content)).length;
    const age = t - s.updatedAt;
    if (age <= 7 * DAY_MS) m.weeklyTaskCount += 1;
    else if (age <= 14 * DAY_MS) m.prevWeeklyTaskCount += 1;
  }
  for (const r of ledger) {
    const m = entry(r.agentId);
    m.costFen += Number.isFinite(r.chargedFen) ? r.chargedFen : 0;
    m.workload += depthWeight(r.depth) - 1;
  }
  const names = nodeNames(chartIn);
  const list = [...byDept.values()];
  for (const m of list) {
    m.trend = trendOf(m.weeklyTaskCount, m.prevWeeklyTaskCount);
    m.agents = m.agentIds.map((id) => names.get(id)).filter((n): n is string => n !== undefined);
  }
  return list.sort((a, b) => b.costFen - a.costFen || b.taskCount - a.taskCount);
}

export function summarizeDeptMetrics(metrics: readonly DeptMetrics[]): DeptSummary {
  const sum = (f: (m: DeptMetrics) => number) => metrics.reduce((acc, m) => acc + f(m), 0);
  const weeklyTasks = sum((m) => m.weeklyTaskCount);
  const prevWeeklyTasks = sum((m) => m.prevWeeklyTaskCount);
  return {
    totalTasks: sum((m) => m.taskCount),
    totalCostFen: sum((m) => m.costFen),
    totalDeliverables: sum((m) => m.deliverableCount),
    totalWorkload: sum((m) => m.workload),
    weeklyTasks,
    prevWeeklyTasks,
    taskTrend: trendOf(weeklyTasks, prevWeeklyTasks),
  };
}

const pad = (n: number) => String(n).padStart(2, '0');
export function localDayKey(t: number): string {
  const d = new Date(t);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

export interface DailyPoint {
  date: string;
  costFen: number;
  taskCount: number;
}

// One entry per local calendar day, today last; days are stepped by the calendar, not by 24 hours.
export function dailyCostSeries(ledger: readonly CostEntry[], days: number, now: Clock = Date.now): DailyPoint[] {
  const today = new Date(now());
  const points: DailyPoint[] = [];
  const index = new Map<string, { p: DailyPoint; tasks: Set<string> }>();
  for (let i = days - 1; i >= 0; i--) {
    const key = localDayKey(new Date(today.getFullYear(), today.getMonth(), today.getDate() - i, 12).getTime());
    const p = { date: key, costFen: 0, taskCount: 0 };
    points.push(p);
    index.set(key, { p, tasks: new Set() });
  }
  for (const r of ledger) {
    const slot = index.get(localDayKey(r.at));
    if (!slot) continue;
    slot.p.costFen += r.chargedFen;
    if (!slot.tasks.has(r.taskId)) {
      slot.tasks.add(r.taskId);
      slot.p.taskCount += 1;
    }
  }
  return points;
}

export interface NamedValue {
  name: string;
  value: number;
}

export function deptCostShare(metrics: readonly DeptMetrics[]): NamedValue[] {
  return metrics.filter((m) => m.costFen > 0).map((m) => ({ name: m.deptName, value: m.costFen })).sort((a, b) => b.value - a.value);
}

export function efficiencyOf(m: DeptMetrics): number {
  return Math.round((m.deliverableCount / m.costFen) * 100 * 10) / 10;
}

export function deptEfficiency(metrics: readonly DeptMetrics[]): NamedValue[] {
  return metrics
    .filter((m) => m.costFen > 0 && m.deliverableCount > 0)
    .map((m) => ({ name: m.deptName, value: efficiencyOf(m) }))
    .sort((a, b) => b.value - a.value);
}

// ---- Deliverables --------------------------------------------------------------------------

export interface DeliverableItem {
  id: string;
  sessionId: string;
  agentId: string;
  deptName: string;
  type: 'code' | 'link' | 'file';
  title: string;
  content: string;
  at: number;
}

const CODE_BLOCK = /```([A-Za-z0-9_+#.-]*)[^\n]*\n([\s\S]*?)```/g;
// Only http and https targets: a javascript: or data: link is never a deliverable.
const LINK = /\[([^\]\n]{2,80})\]\((https?:\/\/[^\s)]+)\)/gi;
const FILE_PHRASE = /(?:已写|已创建|已生成|已导出|已保存)[^。\n\r]{2,60}/;

export function extractDeliverables(sessionsIn: readonly unknown[], chartIn: unknown): DeliverableItem[] {
  const map = buildAgentDeptMap(chartIn);
  const items: DeliverableItem[] = [];
  for (const s of toOpsSessions(sessionsIn)) {
    const deptName = deptForAgent(map, s.agentId).name;
    s.messages.forEach((msg, mi) => {
      if (msg.role !== 'assistant' || !msg.content) return;
      let k = 0;
      const add = (type: DeliverableItem['type'], title: string, content: string) =>
        items.push({ id: `${s.id}_${mi}_${k++}`, sessionId: s.id, agentId: s.agentId, deptName, type, title, content, at: msg.timestamp });
      for (const m of msg.content.matchAll(CODE_BLOCK)) {
        const body = m[2].trim();
        if ([...body].length >= 10) add('code', `${m[1] || 'text'} 代码块`, [...body].slice(0, 500).join(''));
      }
      for (const m of msg.content.matchAll(LINK)) {
        const text = m[1];
        const len = [...text].length;
        if (len >= 2 && len <= 80) add('link', text, m[2]);
      }
      const file = FILE_PHRASE.exec(msg.content);
      if (file) add('file', file[0], [...msg.content].slice(0, 300).join(''));
    });
  }
  return items.map((it, i) => [it, i] as const).sort((a, b) => b[0].at - a[0].at || a[1] - b[1]).map(([it]) => it);
}

// ---- Growth --------------------------------------------------------------------------------

export interface RankTier {
  level: number;
  title: string;
  minTasks: number;
  description: string;
}

export const RANK_TIERS: readonly RankTier[] = [
  { level: 1, title: 'Getting Started', minTasks: 1, description: 'First collaboration — still learning your habits' },
  { level: 2, title: 'Warming Up', minTasks: 5, description: 'Has a feel for your basic needs now' },
  { level: 3, title: 'In Sync', minTasks: 20, description: 'Knows what you want before you say it' },
  { level: 4, title: 'Deep Partner', minTasks: 50, description: "An old hand — one glance and it's handled" },
];

export interface GrowthProfile {
  agentId: string;
  agentName: string;
  deptName: string;
  taskCount: number;
  lastActiveAt: number | null;
  taskTypes: string[];
  rank: RankTier;
  rankProgress: number;
  costFen: number;
  deliverableCount: number;
}

const TASK_TYPES: ReadonlyArray<readonly [RegExp, string]> = [
  [/分析|研究|调研|评估/, 'Research & Analysis'],
  [/写|撰写|生成|创作|起草/, 'Content Creation'],
  [/翻译|润色|修改|优化/, 'Text & Editing'],
  [/报表|表格|Excel|数据/i, 'Data Processing'],
  [/方案|策划|计划|规划/, 'Planning'],
  [/代码|开发|测试|部署/, 'Development'],
];

export function taskTypeOf(title: string): string {
  for (const [re, type] of TASK_TYPES) if (re.test(title)) return type;
  return 'Other';
}

export function rankFor(taskCount: number): { rank: RankTier; progress: number } {
  let i = 0;
  while (i + 1 < RANK_TIERS.length && RANK_TIERS[i + 1].minTasks <= taskCount) i++;
  const rank = RANK_TIERS[i];
  if (i === RANK_TIERS.length - 1) return { rank, progress: 100 };
  const next = RANK_TIERS[i + 1];
  const progress = Math.round(((taskCount - rank.minTasks) / (next.minTasks - rank.minTasks)) * 100);
  return { rank, progress: Math.max(0, Math.min(100, progress)) };
}

// `deliverables`, when the caller has them already, saves extracting them a second time.
export function computeGrowthProfiles(
  sessionsIn: readonly unknown[],
  ledger: readonly CostEntry[],
  chartIn: unknown,
  deliverables?: readonly DeliverableItem[],
): GrowthProfile[] {
  const sessions = toOpsSessions(sessionsIn);
  const map = buildAgentDeptMap(chartIn);
  const names = nodeNames(chartIn);
  const delivered = new Map<string, number>();
  for (const d of deliverables ?? extractDeliverables(sessions, chartIn)) delivered.set(d.agentId, (delivered.get(d.agentId) ?? 0) + 1);
  const profiles = new Map<string, GrowthProfile>();
  const of = (agentId: string): GrowthProfile => {
    let p = profiles.get(agentId);
    if (!p) {
      const { rank, progress } = rankFor(0);
      p = {
        agentId,
        agentName: names.get(agentId) ?? agentId,
        deptName: deptForAgent(map, agentId).name,
        taskCount: 0,
        lastActiveAt: null,
        taskTypes: [],
        rank,
        rankProgress: progress,
        costFen: 0,
        deliverableCount: delivered.get(agentId) ?? 0,
      };
      profiles.set(agentId, p);
    }
    return p;
  };
  for (const s of sessions) {
    const p = of(s.agentId);
    p.taskCount += 1;
    p.lastActiveAt = Math.max(p.lastActiveAt ?? s.updatedAt, s.updatedAt);
    const type = taskTypeOf(s.title);
    if (!p.taskTypes.includes(type)) p.taskTypes.push(type);
  }
  for (const r of ledger) of(r.agentId).costFen += r.chargedFen;
  const list = [...profiles.values()];
  for (const p of list) {
    const { rank, progress } = rankFor(p.taskCount);
    p.rank = rank;
    p.rankProgress = progress;
  }
  return list.sort((a, b) => b.taskCount - a.taskCount);
}

// ---- Reports -------------------------------------------------------------------------------

// "3/8/2026, 2:05:09 PM", written out so the form does not depend on the runtime's locale data.
export function usDateTime(t: number): string {
  const d = new Date(t);
  const h = d.getHours();
  return `${d.getMonth() + 1}/${d.getDate()}/${d.getFullYear()}, ${h % 12 || 12}:${pad(d.getMinutes())}:${pad(d.getSeconds())} ${h < 12 ? 'AM' : 'PM'}`;
}

export function thousands(n: number): string {
  const [int, frac] = String(Math.round(n * 100) / 100).split('.');
  return int.replace(/\B(?=(\d{3})+(?!\d))/g, ',') + (frac ? `.${frac}` : '');
}

const TREND_WORDS: Record<Trend, string> = { up: '📈 up', down: '📉 down', flat: '➡️ flat' };
const num = (n: number) => String(Math.round(n * 10) / 10);
// Table cells are markdown: a "|" or a line break in a name would break the row.
const cell = (s: string) => s.replace(/\r?\n/g, ' ').replace(/\|/g, '\\|');

export function quarterLabel(now: number): string {
  const d = new Date(now);
  return `Q${Math.floor(d.getMonth() / 3) + 1} ${d.getFullYear()} (all recorded data)`;
}

export function buildBusinessReport(metrics: readonly DeptMetrics[], summary: DeptSummary, label: string, now: Clock = Date.now): string {
  const L = [
    `# Orvanta · ${label} Business Report`,
    '',
    `> Generated: ${usDateTime(now())}`,
    '',
    '## 1. Overview',
    '',
    '| Metric | Value |',
    '|------|------|',
    `| Total tasks | ${summary.totalTasks} |`,
    `| Total spend | $${money(summary.totalCostFen)} |`,
    `| Deliverables | ${summary.totalDeliverables} |`,
    `| Workload (est.) | ${num(summary.totalWorkload)} |`,
    `| Tasks this week | ${summary.weeklyTasks} (last week ${summary.prevWeeklyTasks}, ${TREND_WORDS[summary.taskTrend]}) |`,
    '',
    '## 2. Department Breakdown',
    '',
  ];
  if (metrics.length === 0) L.push('_No department data yet (records appear once you start dispatching work)_');
  else {
    L.push('| Department | Tasks | Spend | Deliverables | Workload (est.) | Members |', '|------|--------|------|--------|-----------|------|');
    for (const m of metrics)
      L.push(`| ${cell(m.deptName)} | ${m.taskCount} | $${money(m.costFen)} | ${m.deliverableCount} | ${num(m.workload)} | ${m.agents.length ? cell(m.agents.join(', ')) : '-'} |`);
  }
  L.push('');
  const efficient = metrics.filter((m) => m.costFen > 0 && m.deliverableCount > 0).sort((a, b) => efficiencyOf(b) - efficiencyOf(a));
  if (efficient.length > 0) {
    L.push('## 3. Cost-Efficiency Ranking (deliverables ÷ spend)', '', '| Rank | Department | Efficiency (items/$100) | Details |', '|------|------|------------------|------|');
    const medals = ['🥇', '🥈', '🥉'];
    efficient.forEach((m, i) =>
      L.push(`| ${medals[i] ?? String(i + 1)} | ${cell(m.deptName)} | ${efficiencyOf(m)} | $${money(m.costFen)} spent, ${m.deliverableCount} delivered |`),
    );
    L.push('');
  }
  L.push('## 4. Weekly Trend', '');
  for (const m of metrics)
    if (m.taskCount > 0) L.push(`- **${cell(m.deptName)}**: ${m.weeklyTaskCount} tasks this week (last week ${m.prevWeeklyTaskCount}), ${TREND_WORDS[m.trend]}`);
  L.push(
    '',
    '---',
    '',
    '_Auto-generated by Orvanta. Spend comes from the real billing ledger; tasks/deliverables come from local conversations; workload is a depth-weighted estimate._',
  );
  return L.join('\n');
}

function rowsOfMonth(ledger: readonly CostEntry[], year: number, month: number): CostEntry[] {
  const from = new Date(year, month - 1, 1).getTime();
  const to = new Date(year, month, 1).getTime();
  return ledger.filter((r) => r.at >= from && r.at < to).sort((a, b) => a.at - b.at);
}

export function buildMonthlyReport(metrics: readonly DeptMetrics[], ledger: readonly CostEntry[], year: number, month: number, now: Clock = Date.now): string {
  const rows = rowsOfMonth(ledger, year, month);
  const spend = rows.reduce((a, r) => a + r.chargedFen, 0);
  const tokens = rows.reduce((a, r) => a + (Number.isFinite(r.tokens) ? r.tokens : 0), 0);
  const daysInMonth = new Date(year, month, 0).getDate();
  const key = `${year}-${pad(month)}`;
  const L = [
    `# Orvanta · ${key} Monthly Report`,
    '',
    `> Generated: ${usDateTime(now())}`,
    '',
    '## 1. Month Overview',
    '',
    '| Metric | Value |',
    '|------|------|',
    `| Tasks | ${new Set(rows.map((r) => r.taskId)).size} |`,
    `| Total spend | $${money(spend)} |`,
    `| Tokens used | ${thousands(tokens)} |`,
    `| Avg daily spend | $${money(spend / daysInMonth)} |`,
    '',
  ];
  if (rows.length > 0) {
    const byDept = new Map<string, number>();
    for (const r of rows) {
      const name = metrics.find((m) => m.agentIds.includes(r.agentId))?.deptName ?? UNGROUPED.name;
      byDept.set(name, (byDept.get(name) ?? 0) + r.chargedFen);
    }
    L.push('## 2. Spend by Department', '', '| Department | Spend | Share |', '|------|------|------|');
    for (const [name, fen] of [...byDept.entries()].sort((a, b) => b[1] - a[1]))
      L.push(`| ${cell(name)} | $${money(fen)} | ${spend > 0 ? Math.round((fen / spend) * 100) : 0}% |`);
    L.push('');
  }
  L.push('## 3. Daily Spend', '', '| Date | Spend | Tasks |', '|------|------|--------|');
  const byDay = new Map<number, { fen: number; tasks: Set<string> }>();
  for (const r of rows) {
    const day = new Date(r.at).getDate();
    const slot = byDay.get(day) ?? { fen: 0, tasks: new Set<string>() };
    slot.fen += r.chargedFen;
    slot.tasks.add(r.taskId);
    byDay.set(day, slot);
  }
  for (const [day, slot] of [...byDay.entries()].sort((a, b) => a[0] - b[0])) L.push(`| ${month}/${day} | $${money(slot.fen)} | ${slot.tasks.size} |`);
  L.push('', '---', '', '_Auto-generated by Orvanta. Spend comes from the real billing ledger._');
  return L.join('\n');
}

export function buildDailyReport(ledger: readonly CostEntry[], date: Date, now: Clock = Date.now): string {
  const key = localDayKey(date.getTime());
  const rows = ledger.filter((r) => localDayKey(r.at) === key).sort((a, b) => a.at - b.at);
  const L = [
    `# Orvanta · ${key} Daily Report`,
    '',
    `> Generated: ${usDateTime(now())}`,
    '',
    '## Today at a Glance',
    '',
    '| Metric | Value |',
    '|------|------|',
    `| Tasks | ${new Set(rows.map((r) => r.taskId)).size} |`,
    `| Total spend | $${money(rows.reduce((a, r) => a + r.chargedFen, 0))} |`,
    `| Tokens used | ${rows.reduce((a, r) => a + (Number.isFinite(r.tokens) ? r.tokens : 0), 0)} |`,
    '',
  ];
  if (rows.length === 0) {
    L.push('_No activity today_');
    return L.join('\n');
  }
  L.push('## Task Details', '', '| Time | Employee | Depth | Spend | Tokens |', '|------|------|------|------|-------|');
  for (const r of rows) {
    const d = new Date(r.at);
    L.push(`| ${pad(d.getHours())}:${pad(d.getMinutes())} | ${cell(r.agentId)} | ${cell(r.depth)} | $${money(r.chargedFen)} | ${r.tokens} |`);
  }
  L.push('', '---', '', '_Auto-generated by Orvanta._');
  return L.join('\n');
}

// ---- The two system tasks ------------------------------------------------------------------

export function monthlyReportPath(workDir: string | null, monthKey: string): string {
  const file = `月报/Calvane经营月报-${monthKey}.docx`;
  const dir = (workDir ?? '').replace(/[/\\]+$/, '');
  return dir ? `${dir}/${file}` : file;
}

export function buildMonthlyReportPrompt(
  chartIn: unknown,
  sessions: readonly unknown[],
  ledger: readonly CostEntry[],
  workDir: string | null,
  now: Clock = Date.now,
): string | null {
  const today = new Date(now());
  const last = new Date(today.getFullYear(), today.getMonth() - 1, 1);
  const year = last.getFullYear();
  const month = last.getMonth() + 1;
  if (rowsOfMonth(ledger, year, month).length === 0) return null;
  const key = localMonthKey(last.getTime());
  const report = buildMonthlyReport(computeDeptMetrics(chartIn, sessions, ledger, now), ledger, year, month, now);
  return [
    `[System Monthly Report Task] It's the start of the month. Please turn the [${key} Monthly Operating Report] into a properly formatted Word document and summarize the key points for the boss.`,
    '',
    'Below is the real monthly report data computed from the local ledger (markdown) — do not change a single number:',
    '',
    '---MONTHLY REPORT DATA START---',
    report,
    '---MONTHLY REPORT DATA END---',
    '',
    'Execute in three steps:',
    `① Use the task tool to dispatch the "Document Maker" specialist (subagent_type=doc-maker) to convert the monthly report markdown above into a properly formatted Word document (preserve heading levels and tables; write "Orvanta · ${key} Monthly Operating Report" in the header), saved to: ${monthlyReportPath(workDir, key)}`,
    '② After the dispatch completes, verify the file was actually created.',
    '③ Finally, give the boss a 3-line summary: total spending this month and the department that spent the most / trend (up or down) / one concrete suggestion (e.g., which department should cut budget or invest more next month).',
    '',
    '[Iron Rule] Use the numbers in the report verbatim — no estimating or fabricating; the Word document must be formally formatted (this is an operating document for the boss).',
  ].join('\n');
}

export function buildDeptGoalPrompt(chartIn: unknown, ledger: readonly CostEntry[], now: Clock = Date.now): string | null {
  if (!isOrgChart(chartIn)) return null;
  const chart = chartIn;
  const depts = chart.nodes.filter((n) => n.type === 'department' && typeof n.goal === 'string' && n.goal.trim() !== '');
  if (depts.length === 0) return null;
  const map = buildAgentDeptMap(chart);
  const today = new Date(now());
  const from = new Date(today.getFullYear(), today.getMonth(), 1).getTime();
  const to = new Date(today.getFullYear(), today.getMonth() + 1, 1).getTime();
  const d = today.getDate();
  const p = Math.round((d / new Date(today.getFullYear(), today.getMonth() + 1, 0).getDate()) * 100);
  const L = [
    `[System Task · Department Goal Follow-up] Today is day ${d} of this month (${p}% of the month has passed).`,
    "Below are each department's [Monthly Goal] and [Real Progress] (from the local ledger — not estimates):",
    '',
  ];
  for (const dept of depts) {
    const members = chart.nodes.filter((n) => n.parentId === dept.id && n.type === 'employee').sort((a, b) => a.order - b.order).map((n) => n.name);
    const rows = ledger.filter((r) => r.chargedFen > 0 && r.at >= from && r.at < to && deptForAgent(map, r.agentId).id === dept.id);
    const spent = rows.reduce((a, r) => a + r.chargedFen, 0);
    L.push(
      `- "${dept.name}" goal: ${(dept.goal as string).trim()}`,
      `  Tasks advanced this month: ${new Set(rows.map((r) => r.taskId)).size}, spent $${money(spent)}, members: ${members.length ? members.join(', ') : '(none)'}`,
    );
  }
  L.push(
    '',
    `Judge for each department whether progress matches "${p}% of the month passed", then act:`,
    '① Departments that are [behind]: immediately use the task tool to dispatch a suitable role employee of that department to advance the single most critical next step of the goal',
    '   (In the dispatch, spell out: the goal text, current progress, and the concrete deliverable for this run). Advance at most 2 departments at a time,',
    "   with only 1 top-priority task per department — don't dispatch a pile at once.",
    "② Departments that are [on track or ahead]: leave them alone; don't dispatch work just to look busy.",
    '③ If a goal is too vague to judge progress: ask the boss directly in the brief (e.g., the goal says "4 newsletter posts" but doesn\'t specify the counting cutoff).',
    '④ Finally, give the boss a brief of no more than 5 lines: one sentence of progress per goal department (on track/behind + what action was dispatched).',
    '',
    '[Iron Rule] Use the given progress numbers verbatim; dispatch with concrete deliverable requirements — don\'t just say "keep it up".',
  );
  return L.join('\n');
}
