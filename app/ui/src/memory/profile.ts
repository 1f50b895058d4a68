// Profile increments: who the user is (roles and industries) read from what they write, appended
// to USER.md when something new turns up.
import { clock } from './clock';
import { readMemoryDocResult, writeMemoryDoc } from './docs';

type ProfileCategory = 'industry' | 'role';

const PROFILE_RULES: [string[], ProfileCategory, string][] = [
  [['电商', '淘宝', '天猫', '京东', '拼多多', '抖店', '跨境电商', '网店', '开店', '卖货'], 'industry', 'E-commerce'],
  [['外贸', '跨境贸易', '进出口', '出口', '国际贸易', '国际易'], 'industry', 'Foreign trade'],
  [['会计', '财务', '代账', '出纳', '审计'], 'role', 'Finance/Accounting'],
  [['程序', '写代码', '开发', '前端', '后端', '全栈', '软件', 'IT'], 'role', 'Software/Tech'],
  [['产品经理', '产品', 'PM'], 'role', 'Product'],
  [['设计', 'UI', '美工', '平面'], 'role', 'Design'],
  [['运营', '新媒体运营', '内容运营', '社群'], 'role', 'Operations'],
  [['销售', '业务员', '销售员', '卖'], 'role', 'Sales'],
  [['市场', '营销', '推广', '投放', '广告'], 'role', 'Marketing'],
  [['餐饮', '饭店', '餐厅', '奶茶', '咖啡店', '小吃', '外卖'], 'industry', 'Restaurant/F&B'],
  [['工厂', '制造', '生产', '车间', '流水线'], 'industry', 'Manufacturing'],
  [['教育', '培训', '老师', '教师', '教培', '课程'], 'industry', 'Education'],
  [['律师', '法务', '法律'], 'role', 'Legal'],
  [['人力', 'HR', '行政', '人事'], 'role', 'HR/Admin'],
  [['老板', '创业', '自己干', '个体', '自由职业'], 'role', 'Founder/Entrepreneur'],
];

const SELF = /(?<![帮让请])我(?:是|现在(?:是|干)?|主要(?:是|干)?|平时(?:是|干|做)?|本职(?:是)?|一直(?:干|做)?)([^，。！？、\n]{2,15})/g;
const RUNS = /我(?:开|经营|打理|负责|管理|带)(?:着|了|过)?(?:一个|一家|个|家)?([^，。！？、\n]{2,12}(?:店|公司|工厂|店铺|工作室|团队|部门|项目|生意))/g;
const HEADING = /##\s*(角色|身份|背景|个人背景|Roles?|Identity|Background)/;

export interface ProfileItem {
  category: ProfileCategory;
  value: string;
}

// The roles and industries the text states, each once.
export function profileCandidates(text: string): ProfileItem[] {
  const t = text.trim();
  const len = Array.from(t).length;
  if (len < 4 || len > 500) return [];
  const out: ProfileItem[] = [];
  const seen = new Set<string>();
  for (const re of [SELF, RUNS]) {
    for (const m of t.matchAll(re)) {
      const phrase = m[1] ?? '';
      if (phrase.length < 2) continue;
      const rule = PROFILE_RULES.find(([words]) => words.some((w) => phrase.includes(w)));
      if (!rule) continue;
      const key = `${rule[1]}:${rule[2]}`;
      if (seen.has(key)) continue;
      seen.add(key);
      out.push({ category: rule[1], value: rule[2] });
    }
  }
  return out;
}

function localStamp(now: number): string {
  return new Date(now).toLocaleString('en-US', { hour12: false });
}

// The increment for the current USER.md text, or null when nothing is new.
export function profileIncrement(current: string, items: ProfileItem[], now: number): { text: string; roles: string[]; industries: string[] } | null {
  const roles = items.filter((i) => i.category === 'role' && !current.includes(i.value)).map((i) => i.value);
  const industries = items.filter((i) => i.category === 'industry' && !current.includes(i.value)).map((i) => i.value);
  if (!roles.length && !industries.length) return null;
  const lines = [`<!-- Profile increment ${localStamp(now)} (extracted from conversation, auto-appended, editable/deletable) -->`];
  if (!HEADING.test(current)) {
    lines.push('## Roles/Identity', '> Your identity as learned from our conversations; it grows over time. One person can have multiple roles.');
  }
  if (industries.length) lines.push(`- Industry: ${industries.join('、')}`);
  if (roles.length) lines.push(`- Roles: ${roles.join('、')}`);
  const increment = `${lines.join('\n')}\n`;
  const base = current.trimEnd();
  return { text: base ? `${base}\n\n${increment}` : increment, roles, industries };
}

// Appends what is new about the user to USER.md. Writes only after a read that succeeded or
// found the file missing: a file that exists but cannot be read is never replaced.
export async function extractAndMergeProfile(workDir: string | null, text: string): Promise<boolean> {
  if (!workDir) return false;
  try {
    const items = profileCandidates(text ?? '');
    if (!items.length) return false;
    const read = await readMemoryDocResult(workDir, 'USER.md');
    if ('error' in read) throw new Error(read.error);
    const current = 'text' in read ? read.text : '';
    const inc = profileIncrement(current, items, clock().now());
    if (!inc) return false;
    if (!(await writeMemoryDoc(workDir, 'USER.md', inc.text))) throw new Error('write failed');
    console.info(`[user-profile] 画像增量已合并：角色[${inc.roles.join(',') || '-'}] 行业[${inc.industries.join(',') || '-'}]`);
    return true;
  } catch (e) {
    console.warn('[user-profile] 提炼失败（不影响主流程）:', e);
    return false;
  }
}
