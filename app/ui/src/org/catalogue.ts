// The fixed catalogues the employee-facing parts share: the role names with the slugs that name
// the agent runtime's role sub-agents, and the expert packs. Constants: nothing changes them.

// Role name -> sub-agent slug, in the role table's order (the chief has no slug).
export const ROLE_SLUGS: ReadonlyArray<readonly [string, string]> = [
  ['E-commerce Operations', 'ecommerce-ops'],
  ['E-commerce Customer Service', 'customer-service'],
  ['Cross-border E-commerce', 'cross-border-ecom'],
  ['Local Merchant Operations', 'local-business'],
  ['Marketing Planner', 'marketing-strategy'],
  ['Social Media Operations', 'social-media'],
  ['Ad Buyer', 'ad-ops'],
  ['Live Streaming Operations', 'live-streaming'],
  ['Content Creation', 'content-creation'],
  ['Video Production', 'video-production'],
  ['Video Editor', 'video-editor'],
  ['Design', 'design'],
  ['AI Art', 'ai-artist'],
  ['UI Design', 'ui-designer'],
  ['Software Development', 'software-dev'],
  ['Software Testing', 'qa-testing'],
  ['Product Manager', 'product-manager'],
  ['Data Analytics', 'data-analytics'],
  ['Market Research', 'market-research'],
  ['Finance', 'finance'],
  ['Investment', 'finance-investment'],
  ['Legal', 'legal'],
  ['HR', 'hr'],
  ['Sales', 'sales'],
  ['Project Management', 'project-management'],
  ['Management Consulting', 'management-consulting'],
  ['Information Security', 'info-security'],
  ['Production Management', 'production'],
  ['Quality Control', 'quality-control'],
  ['Construction Cost Estimation', 'construction-cost'],
  ['Supply Chain Management', 'supply-chain'],
  ['Education & Training', 'education'],
  ['Life Advisor', 'life-advisor'],
  ['Document Specialist', 'doc-maker'],
  ['File Conversion', 'file-converter'],
  ['Architectural Design', 'architect'],
  ['CPA', 'cpa'],
  ['Intellectual Property', 'ip-agent'],
  ['Research Assistant', 'researcher'],
  ['Verifier', 'verifier'],
];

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
