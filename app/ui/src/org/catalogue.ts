// The fixed catalogues the employee-facing parts share: the role names with the slugs that name
// the agent runtime's role sub-agents, the industries and categories, and the expert packs.
// Constants: nothing changes them.
import { ROLE_TABLE } from '../state/roles';

export { ROLE_TABLE } from '../state/roles';

// Role name -> sub-agent slug, in the role table's order (the chief has no slug).
export const ROLE_SLUGS: ReadonlyArray<readonly [string, string]> = ROLE_TABLE.filter((r) => r.slug !== null).map(
  (r) => [r.name, r.slug as string] as const,
);

const SLUG_BY_NAME = new Map(ROLE_SLUGS);

// The sub-agent slug of a role name, or null for a name that is not a role of the table.
export function roleSlugForName(name: string | null | undefined): string | null {
  return (name && SLUG_BY_NAME.get(name)) || null;
}

export interface ExpertPack {
  slug: string;
  name: string;
  tagline: string;
  description: string;
  category: string;
  lucideIcon: string;
  memberSlugs: string[];
  memberRoles: string[];
}

function pack(slug: string, name: string, category: string, memberSlugs: string[], memberRoles: string[], tagline: string, description: string): ExpertPack {
  return { slug, name, tagline, description, category, lucideIcon: slug, memberSlugs, memberRoles };
}

export const CHIEF_PACK_SLUG = 'chief';

export const EXPERT_PACKS: readonly ExpertPack[] = [
  pack('chief', 'Chief Assistant', 'general', [], [],
    'Your all-in-one AI deputy — handles anything, routes specialist work automatically.',
    'Answers directly and hands specialist work to the right department on its own.'),
  pack('research', 'Research', 'data', ['market-research', 'researcher', 'finance-investment'],
    ['市场研究', 'Market Research', '科研助理', 'Research Assistant', '金融投资', 'Investment'],
    'Deep-dives with sources: competitors, markets, literature, investments.',
    'Researches markets, competitors, papers and investments, citing every source.'),
  pack('data-analytics', 'Data Analytics', 'data', ['data-analytics'], ['数据分析', 'Data Analytics'],
    'Dashboards, insights and answers hidden in your data.',
    'Cleans, measures and charts your data and explains what it says.'),
  pack('writing', 'Writing', 'content', ['content-creation', 'education'],
    ['内容创作', 'Content Creation', '教育培训', 'Education & Training'],
    'Copy, long-form, reports and newsletters that land.',
    'Writes copy, articles, course material and newsletters in your voice.'),
  pack('design', 'Design', 'content', ['design', 'ui-designer', 'ai-artist'],
    ['设计', 'Design', 'UI设计', 'UI Design', 'AI绘图', 'AI Art'],
    'Brand visuals and previewable interface drafts.',
    'Produces brand visuals, illustrations and interface drafts you can preview.'),
  pack('documents', 'Documents', 'content', ['doc-maker'], ['文档制作专员', 'Document Specialist'],
    'Word, PowerPoint, Excel — polished files from your content.',
    'Turns your content into finished Word, PowerPoint and Excel files.'),
  pack('media', 'Media', 'content', ['video-production', 'video-editor'],
    ['视频制作', 'Video Production', '视频剪辑', 'Video Editor'],
    'Scripts, subtitles and video post-production.',
    'Writes scripts and storyboards and edits, subtitles and scores videos.'),
  pack('marketing', 'Marketing', 'growth', ['marketing-strategy', 'social-media', 'ad-ops'],
    ['营销策划', 'Marketing Planner', '社媒运营', 'Social Media Operations', '广告投放', 'Ad Buyer'],
    'Strategies, content calendars and paid media that grow.',
    'Plans campaigns, runs social calendars and manages paid media.'),
  pack('sales', 'Sales', 'growth', ['sales'], ['销售', 'Sales'],
    'Outreach sequences, proposals and follow-ups that close.',
    'Finds prospects, writes outreach and proposals and keeps deals moving.'),
  pack('software', 'Software', 'product', ['software-dev', 'qa-testing', 'info-security'],
    ['软件开发', 'Software Development', '软件测试', 'Software Testing', '信息安全', 'Information Security'],
    'Builds, fixes and ships code in your stack.',
    'Writes, tests and secures code in the stack you already use.'),
  pack('product', 'Product', 'product', ['product-manager', 'project-management'],
    ['产品经理', 'Product Manager', '项目管理', 'Project Management'],
    'Requirements, roadmaps and delivery on time.',
    'Shapes requirements and roadmaps and keeps delivery on schedule.'),
  pack('finance', 'Finance', 'finance', ['finance', 'cpa'], ['财务', 'Finance', '注册会计', 'CPA'],
    'Books, budgets, models and statements in order.',
    'Keeps books, budgets, financial models and statements in order.'),
  pack('legal-hr', 'Legal & HR', 'people', ['legal', 'hr', 'management-consulting'],
    ['法务', 'Legal', '人事', 'HR', '管理咨询', 'Management Consulting'],
    'Contracts, policies, hiring and org advice.',
    'Reviews contracts and policies and advises on hiring and organisation.'),
];

export function expertPack(slug: string | null | undefined): ExpertPack | null {
  return (slug && EXPERT_PACKS.find((p) => p.slug === slug)) || null;
}

// ---- Industries and categories ----------------------------------------------------------

export const INDUSTRY_LABELS: Readonly<Record<string, string>> = {
  general: 'General',
  ecommerce: 'E-commerce',
  customer_service: 'Customer Service',
  foreign_trade: 'Foreign Trade',
  local_business: 'Local Business',
  marketing: 'Marketing',
  social_media: 'Social Media',
  video: 'Video & Live',
  content_creation: 'Content',
  design_creative: 'Design',
  software_dev: 'Tech',
  testing: 'Testing',
  data_analytics: 'Data',
  research: 'Research',
  finance: 'Finance',
  legal: 'Legal',
  enterprise: 'Enterprise',
  strategy: 'Consulting',
  security: 'Security',
  manufacturing: 'Manufacturing',
  construction: 'Construction',
  supply_chain: 'Supply Chain',
  education: 'Education',
  career: 'Lifestyle',
};

// The label of an industry key; a key outside the vocabulary is shown as itself.
export function industryLabel(key: string): string {
  return Object.hasOwn(INDUSTRY_LABELS, key) ? INDUSTRY_LABELS[key] : key;
}

export interface Category {
  key: string;
  label: string;
  color: string;
  gradientFrom: string;
  gradientTo: string;
  icon: string;
}

function cat(key: string, label: string, color: string, gradientFrom: string, gradientTo: string, icon: string): Category {
  return { key, label, color, gradientFrom, gradientTo, icon };
}

export const CATEGORIES: readonly Category[] = [
  cat('ecommerce', 'E-commerce & Retail', '#EA580C', '#FB923C', '#F97316', 'shopping-bag'),
  cat('cross_border', 'Cross-border', '#0284C7', '#38BDF8', '#0EA5E9', 'globe'),
  cat('growth', 'Marketing & Growth', '#7C3AED', '#A78BFA', '#8B5CF6', 'megaphone'),
  cat('creative', 'Creative & Design', '#DB2777', '#F472B6', '#EC4899', 'palette'),
  cat('tech', 'Technology', '#2563EB', '#60A5FA', '#3B82F6', 'code'),
  cat('data', 'Data & Research', '#6D28D9', '#A78BFA', '#7C3AED', 'bar-chart-3'),
  cat('finance_legal', 'Finance & Legal', '#059669', '#34D399', '#10B981', 'scale'),
  cat('enterprise', 'Business Management', '#D97706', '#FBBF24', '#F59E0B', 'briefcase'),
  cat('manufacturing', 'Manufacturing', '#4338CA', '#818CF8', '#6366F1', 'factory'),
  cat('education', 'Education', '#0D9488', '#2DD4BF', '#14B8A6', 'graduation-cap'),
  cat('lifestyle', 'Lifestyle', '#0891B2', '#22D3EE', '#0891B2', 'sparkles'),
];

export const FALLBACK_CATEGORY = 'lifestyle';

export function categoryInfo(key: string): Category {
  return CATEGORIES.find((c) => c.key === key) ?? (CATEGORIES.find((c) => c.key === FALLBACK_CATEGORY) as Category);
}

const INDUSTRY_CATEGORY: Readonly<Record<string, string>> = {
  ecommerce: 'ecommerce', customer_service: 'ecommerce', local_business: 'ecommerce',
  foreign_trade: 'cross_border',
  marketing: 'growth', social_media: 'growth', video: 'growth', content_creation: 'growth',
  design_creative: 'creative',
  software_dev: 'tech', testing: 'tech', security: 'tech',
  data_analytics: 'data', research: 'data',
  finance: 'finance_legal', legal: 'finance_legal',
  enterprise: 'enterprise', strategy: 'enterprise',
  manufacturing: 'manufacturing', construction: 'manufacturing', supply_chain: 'manufacturing',
  education: 'education',
  general: 'lifestyle', career: 'lifestyle', healthcare: 'lifestyle',
};

// Free-text (market) categories are matched against these words, by category, in table order.
export const CATEGORY_KEYWORDS: ReadonlyArray<readonly [string, readonly string[]]> = [
  ['ecommerce', ['电商零售', '电商', '电商运营', '电商客服', '店铺运营', '选品', '商品运营', '客服', '本地生活', '本地商家', '到店']],
  ['cross_border', ['跨境出海', '外贸', '跨境电商', '跨境', '出海', '独立站', '亚马逊', 'TikTok']],
  ['growth', ['营销增长', '营销', '营销策划', '社交媒体', '社媒', '内容创作', '内容', '视频', '视频直播', '直播', '广告', '广告投放', '增长', '短视频', '新媒体', '自媒体', '私域', '私域运营', '达人', 'KOL', '网红', '投流', '种草', '带货']],
  ['creative', ['创意设计', '设计', '设计创意', '创意']],
  ['tech', ['技术研发', '软件开发', '技术', '编程', '开发', '产品', '产品经理', '测试', '安全', '信息安全', '游戏开发', '空间计算', 'AI', '人工智能', '大模型', '机器学习', '深度学习', '算法', 'SaaS', '后端', '前端', '全栈', '运维', '架构']],
  ['data', ['数据调研', '数据分析', '数据', '研究', '地理信息', '数据可视化', '数据挖掘', '商业分析', '市场调研', '统计']],
  ['finance_legal', ['财务法务', '财务', '金融', '金融投资', '投资', '法务', '法律', '合规', '财税', '税务', '会计', '审计', '记账', '理财']],
  ['enterprise', ['企业管理', '管理', '管理咨询', '咨询', '项目管理', '战略', '人事', '人力资源', 'HR', '招聘', '绩效', 'OKR', '销售', '职业发展']],
  ['manufacturing', ['制造', '生产制造', '生产', '工程', '工程造价', '供应链', '采购', '质量']],
  ['education', ['教育学习', '教育', '教育培训', '培训', '学习', '留学', '考试', '考研', '知识付费']],
  ['lifestyle', ['生活', '生活助手', '生活顾问', '健康', '医疗健康', '专业服务', '通用']],
];

// The eight category names come first among keywords of equal length.
const LEADING_KEYWORDS = ['电商零售', '跨境出海', '营销增长', '创意设计', '技术研发', '数据调研', '财务法务', '教育学习'];

const KEYWORD_CATEGORY = new Map<string, string>();
for (const [category, words] of CATEGORY_KEYWORDS) for (const w of words) if (!KEYWORD_CATEGORY.has(w)) KEYWORD_CATEGORY.set(w, category);

// Keywords for the substring test: longest first; equal lengths keep the leading words, then
// table order (a stable sort over that sequence).
const CONTAINED_ORDER: ReadonlyArray<readonly [string, string]> = (() => {
  const seq: string[] = [...LEADING_KEYWORDS];
  for (const [, words] of CATEGORY_KEYWORDS) for (const w of words) if (!seq.includes(w)) seq.push(w);
  return seq
    .filter((w) => [...w].length >= 2)
    .map((w) => [w, KEYWORD_CATEGORY.get(w) as string] as const)
    .sort((a, b) => [...b[0]].length - [...a[0]].length);
})();

// The category key of an industry key or a free-text market category.
export function categoryOf(value: string | null | undefined): string {
  const v = typeof value === 'string' ? value : '';
  if (!v) return FALLBACK_CATEGORY;
  if (Object.hasOwn(INDUSTRY_CATEGORY, v)) return INDUSTRY_CATEGORY[v];
  const exact = KEYWORD_CATEGORY.get(v);
  if (exact) return exact;
  for (const [word, category] of CONTAINED_ORDER) if (v.includes(word)) return category;
  return FALLBACK_CATEGORY;
}

// ---- Display names ----------------------------------------------------------------------

const CHIEF_NAMES = new Set(['首席助理', 'Chief of Staff', 'general']);

// How chat headers and the timeline name an employee: by the expert pack that absorbs it.
export function getDisplayName(roleName: string, slug?: string | null): string {
  const chief = EXPERT_PACKS.find((p) => p.slug === CHIEF_PACK_SLUG) as ExpertPack;
  if (CHIEF_NAMES.has(roleName) || slug === 'chief' || slug === 'general') return chief.name;
  if (slug) {
    const bySlug = EXPERT_PACKS.find((p) => p.slug === slug) ?? EXPERT_PACKS.find((p) => p.memberSlugs.includes(slug));
    if (bySlug) return bySlug.name;
  }
  const byRole = EXPERT_PACKS.find((p) => p.memberRoles.includes(roleName));
  return byRole ? byRole.name : roleName;
}
