// The growth profile of an employee in the org chart's details panel, from the chat sessions of
// that employee: task count, last activity, the kinds of work and the badges earned.

export interface SessionLike {
  agentId?: unknown;
  title?: unknown;
  updatedAt?: unknown;
}

export interface EmployeeGrowth {
  taskCount: number;
  lastActiveAt: number | null;
  taskTypes: string[];
  badges: string[];
}

const TYPE_RULES: ReadonlyArray<readonly [RegExp, string]> = [
  [/选品|竞品|爆款|蓝海|利润/, 'Product Picking'],
  [/文案|标题|卖点|详情/, 'Copywriting'],
  [/投放|投流|广告|roi|出价/, 'Ad Campaigns'],
  [/客服|回复|话术|投诉/, 'Customer Service'],
  [/报表|分析|数据|统计/, 'Data Analysis'],
  [/设计|主图|海报|详情页/, 'Visual Design'],
  [/代码|开发|bug|接口|程序/, 'Software Development'],
  [/合同|法务|条款|协议/, 'Legal & Contracts'],
  [/财务|报表|对账|发票/, 'Finance'],
];

const MAX_TYPES = 6;
const DAY = 86_400_000;

export function workTypeOf(title: string): string | null {
  const t = title.toLowerCase();
  if (!t) return null;
  for (const [re, type] of TYPE_RULES) if (re.test(t)) return type;
  return 'General Affairs';
}

export function employeeGrowth(sessions: readonly SessionLike[], agentId: string, now: number): EmployeeGrowth {
  let taskCount = 0;
  let lastActiveAt: number | null = null;
  const taskTypes: string[] = [];
  for (const s of sessions) {
    if (s.agentId !== agentId) continue;
    taskCount++;
    const at = typeof s.updatedAt === 'number' ? s.updatedAt : null;
    if (at !== null && (lastActiveAt === null || at > lastActiveAt)) lastActiveAt = at;
    const type = workTypeOf(typeof s.title === 'string' ? s.title : '');
    if (type && !taskTypes.includes(type) && taskTypes.length < MAX_TYPES) taskTypes.push(type);
  }
  const badges: string[] = [];
  if (taskCount >= 1) badges.push('🌱 New Onboard');
  if (lastActiveAt !== null && now - lastActiveAt < DAY) badges.push('⚡ Active Today');
  if (taskCount >= 5) badges.push('📈 Getting in the Groove');
  if (taskCount >= 10) badges.push('🔥 Seasoned Pro');
  if (taskTypes.length >= 3) badges.push('🎯 Full-Stack All-Rounder');
  if (taskCount >= 20) badges.push('🏆 Department Pillar');
  return { taskCount, lastActiveAt, taskTypes, badges };
}

export function lastActiveText(at: number | null, now: number): string {
  if (at === null) return 'Inactive';
  const d = Math.max(0, now - at);
  if (d < 60_000) return 'Just now';
  if (d < 3_600_000) return `${Math.floor(d / 60_000)} min ago`;
  if (d < DAY) return `${Math.floor(d / 3_600_000)} hr ago`;
  if (d < 30 * DAY) return `${Math.floor(d / DAY)} days ago`;
  return 'Over a month ago';
}
