// The built-in skills shipped with the interface and their seeding into a work directory. A
// built-in the user deleted is remembered as disabled and not seeded again.
import { createSkill, deleteSkill, type ManagerResult } from './manager';
import { scanLocalSkills } from './library';
import { skillBackend } from './backend';

export type SkillCategory = '办公' | '电商' | '内容' | '开发' | '设计' | '通用';
export const SKILL_CATEGORY_ORDER: SkillCategory[] = ['办公', '电商', '内容', '开发', '设计', '通用'];
export const SKILL_CATEGORY_LABEL: Record<SkillCategory, string> = {
  办公: 'Office',
  电商: 'E-commerce',
  内容: 'Content',
  开发: 'Development',
  设计: 'Design',
  通用: 'General',
};

export interface BuiltinSkill {
  slug: string;
  name: string;
  desc: string;
  descZh: string;
  category: SkillCategory;
  icon: string;
  distilledFrom?: string;
  promptBody: string;
}

// A body: the title, then each section as a level-2 heading with its lines.
function body(title: string, sections: [string, string[]][]): string {
  const out = [`# ${title}`];
  for (const [heading, lines] of sections) out.push('', `## ${heading}`, ...lines);
  return out.join('\n');
}

export const BUILT_IN_SKILLS: BuiltinSkill[] = [
  {
    slug: 'report-generator', name: 'Weekly Report Generator', category: '办公', icon: 'FileText',
    desc: "Use when writing weekly/daily/monthly reports or project retrospectives. Triggers on 'report', 'weekly report', 'summary', or 'retro'.",
    descZh: '按金字塔原则写周报、日报、月报和复盘。',
    promptBody: body('Weekly Report Generator', [
      ['When to Use', ['Writing a weekly, daily or monthly report, or a project retrospective.']],
      ['Standard Structure (Pyramid Principle — conclusion first)', ['1. One-line conclusion: the most important result of the period.', '2. Key results with numbers (done / in progress / blocked).', '3. Problems and their causes, each with the next action.', '4. Plan for the next period with owners and dates.']],
      ['Hard Rules', ['- Every result carries a number or a verifiable fact; no "made progress".', '- Never invent data: ask for what is missing.', '- Risks are stated plainly, with the help needed.']],
      ['Output Format', ['Markdown with the four headings above; bullet points, at most one page.']],
    ]),
  },
  {
    slug: 'meeting-notes', name: 'Meeting Minutes', category: '办公', icon: 'ClipboardList',
    desc: "Use when organizing meeting recordings, notes, minutes, or action items. Triggers on 'meeting', 'minutes', 'to-dos', or 'action item'.",
    descZh: '把会议记录整理成纪要和待办。',
    promptBody: body('Meeting Minutes', [
      ['When to Use', ['Turning a recording transcript or rough notes into minutes with action items.']],
      ['Standard Structure', ['1. Meeting facts: topic, date, attendees.', '2. Decisions made (one line each).', '3. Discussion points that remain open.', '4. Action items: task — owner — due date.']],
      ['Hard Rules', ['- Every action item has an owner and a date; mark "owner: TBD" when the notes lack one.', '- Record decisions, not chatter.', '- Keep the speakers\' own figures and names exactly.']],
    ]),
  },
  {
    slug: 'competitor-analysis', name: 'Competitor Data Collection', category: '电商', icon: 'Search',
    desc: "Use for competitor analysis and collecting rival data. Triggers on 'competitor', 'rival', 'market analysis', or 'data collection'.",
    descZh: '收集竞品数据并做对比分析。',
    promptBody: body('Competitor Data Collection', [
      ['When to Use', ['Collecting and comparing competitors\' products, prices, reviews and positioning.']],
      ['Standard Workflow', ['1. Agree on the competitor list and the fields to collect.', '2. Fetch each source page and record the URL and time of collection.', '3. Put the data into one comparison table.', '4. Summarise gaps and opportunities with evidence.']],
      ['Hard Rules', ['- Every figure names its source and date; nothing is estimated silently.', '- Respect site terms; collect only public data.', '- Separate facts from interpretation.']],
    ]),
  },
  {
    slug: 'ecommerce-ops-diagnosis', name: 'E-commerce Operations Diagnosis', category: '电商', icon: 'BarChart3',
    desc: "Use to diagnose store operations, revenue decline, or conversion problems. Triggers on 'revenue', 'conversion rate', 'AOV', or 'store diagnosis'.",
    descZh: '诊断店铺经营、销售下滑和转化问题。',
    promptBody: body('E-commerce Operations Diagnosis', [
      ['When to Use', ['A store\'s revenue falls or its conversion is weak and the cause is unknown.']],
      ['Core Formula', ['Revenue = Traffic × Conversion rate × Average order value (AOV).']],
      ['Standard Workflow', ['1. Compare each factor of the formula with the previous period.', '2. Break the factor that moved down by channel, product and device.', '3. Find the cause behind the largest drop.', '4. Propose actions ranked by expected impact.']],
      ['Hard Rules', ['- Diagnose from the store\'s data, never from general advice.', '- Name the period and the data source of every number.', '- One root cause per finding, with its evidence.']],
    ]),
  },
  {
    slug: 'cross-border-ppc', name: 'Cross-Border PPC Diagnosis', category: '电商', icon: 'Target',
    desc: "Use to diagnose Amazon PPC or paid-ads reports. Triggers on 'PPC', 'ACOS', 'ad report', 'negative keywords', or 'bidding'.",
    descZh: '诊断亚马逊广告报表，优化 ACOS。',
    promptBody: body('Cross-Border PPC Diagnosis', [
      ['When to Use', ['Reading an Amazon PPC search-term or campaign report to cut waste and grow sales.']],
      ['PPC Four-Quadrant Classification', ['- High clicks, high conversion: raise bids, isolate in exact match.', '- High clicks, low conversion: check listing and price, then lower bids or negate.', '- Low clicks, high conversion: raise bids to gain impressions.', '- Low clicks, low conversion: pause or negate.']],
      ['ROAS Framework', ['ROAS = ad sales ÷ ad spend; ACOS = 1 ÷ ROAS. Compare with the break-even ACOS (gross margin before ads).']],
      ['Hard Rules', ['- Judge a keyword only after enough clicks (state the threshold used).', '- Never negate a term that converts.', '- Show spend, sales, ACOS and orders for every recommendation.']],
    ]),
  },
  {
    slug: 'anti-ai-writing', name: 'De-AI Rewriting', category: '内容', icon: 'PenTool',
    desc: "Use to rewrite text that sounds too AI-generated. Triggers on 'AI flavor', 'AI tone', 'make it sound human', or 'natural'.",
    descZh: '把 AI 味重的文字改写得自然。',
    promptBody: body('De-AI Rewriting', [
      ['When to Use', ['The text reads as machine-written and must sound like a person wrote it.']],
      ['24 AI-Tone Patterns (Top 8 by Frequency)', ['1. "In today\'s fast-paced world" openers.', '2. Lists of exactly three adjectives.', '3. "It is worth noting that" fillers.', '4. Symmetric "not only … but also" sentences.', '5. Closing summaries that repeat the text.', '6. Over-hedging ("may", "might", "potentially").', '7. Empty intensifiers ("crucial", "vital", "seamless").', '8. Every paragraph the same length.']],
      ['Rewrite Workflow', ['1. Mark the patterns found.', '2. Rewrite with concrete details and varied sentence length.', '3. Read aloud; cut anything a person would not say.']],
      ['Hard Rules', ['- Keep every fact and number of the original.', '- Do not add claims.', '- Keep the author\'s language and register.']],
    ]),
  },
  {
    slug: 'copywriting', name: 'Viral Copywriting', category: '内容', icon: 'Megaphone',
    desc: "Use for Instagram posts/product detail pages/WhatsApp Status ads/short-video scripts/newsletters. Triggers on 'recommendation post', 'copy', 'script', or 'social ad'.",
    descZh: '写社媒种草文、详情页、短视频脚本和推送。',
    promptBody: body('Viral Copywriting', [
      ['When to Use', ['Writing social posts, product pages, status ads, short-video scripts or newsletters.']],
      ['Per-Platform Templates', ['- Instagram post: hook line, personal scene, three benefits, call to action, hashtags.', '- Product detail page: headline promise, pain point, proof, specs, guarantee.', '- WhatsApp Status ad: one offer, one image line, one link.', '- Short-video script: 3-second hook, problem, demo, result, call to action (with shot notes).', '- Newsletter: subject line under 50 characters, one story, one ask.']],
      ['Hard Rules', ['- No false or absolute claims ("best", "100%") the product cannot prove.', '- Write for one reader and one action.', '- Respect each platform\'s length limits.']],
    ]),
  },
  {
    slug: 'code-review', name: 'Code Review', category: '开发', icon: 'Code2',
    desc: "Use to review code quality, security vulnerabilities, and best practices. Triggers on 'code review', 'review', or 'refactoring suggestions'.",
    descZh: '审查代码质量、安全与最佳实践。',
    promptBody: body('Code Review', [
      ['When to Use', ['Reviewing a change, a file or a pull request before it is merged.']],
      ['Review Dimensions', ['1. Correctness: logic, edge cases, error handling.', '2. Security: input handling, secrets, permissions.', '3. Readability: names, structure, comments.', '4. Performance: needless work, allocations, queries.', '5. Tests: what is covered and what is missing.']],
      ['Hard Rules', ['- Quote the exact line for every finding.', '- Separate blocking issues from suggestions.', '- Propose a concrete fix, not just a complaint.']],
      ['Output Format', ['A table: severity | location | finding | suggested fix; then a one-line verdict.']],
    ]),
  },
  {
    slug: 'security-audit', name: 'Security Audit', category: '开发', icon: 'ShieldCheck',
    desc: "Use to scan for security vulnerabilities, CVEs, and secret leaks. Triggers on 'security audit', 'vulnerability scan', 'CVE', or 'secret leak'.",
    descZh: '扫描安全漏洞、CVE 和密钥泄露。',
    promptBody: body('Security Audit', [
      ['When to Use', ['Checking a code base or configuration for vulnerabilities, vulnerable dependencies and leaked secrets.']],
      ['Audit Checklist', ['- Injection (SQL, command, path) and unsafe deserialisation.', '- Authentication and access checks on every entry point.', '- Secrets in code, logs or history.', '- Dependencies with known CVEs (name the version and advisory).', '- Transport security and unsafe defaults.']],
      ['Risk Levels', ['Critical: exploitable remotely without login. High: exploitable with low effort. Medium: needs special conditions. Low: hardening advice.']],
      ['Hard Rules', ['- Never print a found secret in full; show its location and first characters only.', '- Every finding has evidence and a fix.', '- Do not run exploits against systems you do not own.']],
    ]),
  },
  {
    slug: 'spec-driven-dev', name: 'Requirements Analysis (SDD)', category: '开发', icon: 'FileQuestion',
    desc: "Use for requirements analysis, requirement docs, and MVP scoping. Triggers on 'requirements', 'PRD', 'user stories', or 'MVP'.",
    descZh: '需求分析、需求文档和 MVP 范围。',
    promptBody: body('Requirements Analysis (SDD)', [
      ['When to Use', ['Turning an idea into a requirement document and an MVP scope before building.']],
      ['Standard Workflow', ['1. State the user, the problem and the success measure.', '2. Write user stories with acceptance criteria.', '3. Rank them; draw the MVP line.', '4. List open questions and assumptions.']],
      ['Hard Rules', ['- Every story has testable acceptance criteria.', '- Ask instead of assuming when the goal is unclear.', '- Keep out of the MVP what does not serve the success measure.']],
    ]),
  },
  {
    slug: 'ecommerce-design', name: 'E-commerce Image Design', category: '设计', icon: 'Image',
    desc: "Use to design e-commerce main images/detail pages/posters. Triggers on 'main image', 'detail page', 'white-background image', or 'e-commerce graphic'.",
    descZh: '设计电商主图、详情页和海报。',
    promptBody: body('E-commerce Image Design', [
      ['When to Use', ['Designing product main images, detail-page sections or promotional posters.']],
      ['Platform Size Rules', ['- Amazon main image: 2000 × 2000 px, pure white background, product fills 85 %.', '- Taobao / Tmall main image: 800 × 800 px.', '- Detail page width: 750 px (mobile) or 790 px.']],
      ['Text Rendering Rules (GPT Image 2)', ['- Put short text in quotes in the prompt and keep it under eight words.', '- Name the font style, colour and position of the text.', '- Check every generated letter; regenerate when a word is misspelled.']],
      ['Hard Rules', ['- No text, logos or props on a main image where the platform forbids them.', '- The product looks exactly as it is sold.', '- No claims in images that the listing cannot back.']],
    ]),
  },
  {
    slug: 'ui-design-draft', name: 'UI Design Drafts', category: '设计', icon: 'Palette',
    desc: "Use to generate HTML design drafts for web pages/dashboards/landing pages. Triggers on 'design draft', 'landing page', 'UI design', or 'page'.",
    descZh: '生成网页、仪表盘和落地页的 HTML 设计稿。',
    promptBody: body('UI Design Drafts', [
      ['When to Use', ['Producing an HTML draft of a web page, dashboard or landing page.']],
      ['Five Anti-AI-Slop Bans', ['1. No purple-to-blue gradients by default.', '2. No emoji as icons.', '3. No centred everything.', '4. No identical three-card rows as the only layout.', '5. No lorem ipsum: write real copy.']],
      ['Color Rule', ['One brand colour, one accent, neutrals for the rest; check text contrast (4.5:1).']],
      ['Workflow', ['1. Ask the page goal and audience.', '2. Sketch the sections.', '3. Write one self-contained HTML file.', '4. Review against the bans.']],
      ['Type Scale', ['A modular scale (for example 12 / 14 / 16 / 20 / 28 / 40 px) with at most two font families.']],
      ['Copy', ['Headlines say what the user gets; buttons say what happens next.']],
    ]),
  },
  {
    slug: 'contract-review', name: 'Contract Review', category: '通用', icon: 'Scale',
    desc: "Use to review contracts, draft contracts, or check legal risks. Triggers on 'contract', 'clause', 'liquidated damages', or 'NDA'.",
    descZh: '审查或起草合同，识别法律风险。',
    promptBody: body('Contract Review', [
      ['When to Use', ['Reviewing or drafting a contract, an NDA or a single clause.']],
      ['Review Standpoint', ['Ask which party the user is, and review from that side.']],
      ['Clause-by-Clause Scan: 7 Modules', ['1. Parties and scope.', '2. Price and payment.', '3. Delivery and acceptance.', '4. Intellectual property and confidentiality.', '5. Liability, liquidated damages and caps.', '6. Term, termination and renewal.', '7. Governing law and disputes.']],
      ['Risk Levels', ['High: loss without limit or a right given away. Medium: unclear duties. Low: wording.']],
      ['Hard Rules', ['- Quote the clause for every risk and propose replacement wording.', '- This is not legal advice: recommend a lawyer for high risks.', '- Never change amounts or dates silently.']],
    ]),
  },
  {
    slug: 'data-analysis', name: 'Data Analysis & Reports', category: '通用', icon: 'TrendingUp',
    desc: "Use for data analysis, cleaning, visualization, and reporting. Triggers on 'data analysis', 'report', 'statistics', or 'charts'.",
    descZh: '数据清洗、分析、可视化和报告。',
    promptBody: body('Data Analysis & Reports', [
      ['When to Use', ['Cleaning a data set, analysing it, charting it and reporting the findings.']],
      ['Standard Workflow', ['1. Understand the question and the columns.', '2. Clean: types, missing values, duplicates, outliers (log each change).', '3. Analyse with the simplest method that answers the question.', '4. Chart the key result; write the findings with numbers.']],
      ['Hard Rules', ['- Show the calculation behind every number.', '- State the sample size and any data dropped.', '- Correlation is not causation: say so where it matters.']],
    ]),
  },
  {
    slug: 'translation', name: 'Multilingual Translation', category: '通用', icon: 'Languages',
    desc: "Use to translate text or localize content. Triggers on 'translate', 'localization', or 'Chinese-English translation'.",
    descZh: '翻译与本地化。',
    promptBody: body('Multilingual Translation', [
      ['When to Use', ['Translating text between languages or localising content for a market.']],
      ['Three Modes', ['- Faithful: legal and technical text, sentence by sentence.', '- Natural: everyday text, idiomatic in the target language.', '- Localised: marketing text adapted to the market\'s culture, units and references.']],
      ['Hard Rules', ['- Keep numbers, names, code and formatting unchanged.', '- Keep a glossary for repeated terms and use it consistently.', '- Flag ambiguous source text instead of guessing.']],
    ]),
  },
];

export function getBuiltinSkill(slug: string): BuiltinSkill | undefined {
  return BUILT_IN_SKILLS.find((s) => s.slug === slug);
}

export function groupSkillsByCategory<T extends { category: SkillCategory }>(skills: T[]): { category: SkillCategory; label: string; skills: T[] }[] {
  return SKILL_CATEGORY_ORDER.map((category) => ({ category, label: SKILL_CATEGORY_LABEL[category], skills: skills.filter((s) => s.category === category) })).filter((g) => g.skills.length > 0);
}

const DISABLED_KEY = 'qv_builtin_skills_disabled';

export function getDisabledBuiltinSkills(): Set<string> {
  try {
    const v = JSON.parse(localStorage.getItem(DISABLED_KEY) ?? '[]') as unknown;
    return new Set(Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : []);
  } catch {
    return new Set();
  }
}

export function markBuiltinDisabled(slug: string, disabled: boolean): void {
  const set = getDisabledBuiltinSkills();
  if (disabled) set.add(slug);
  else set.delete(slug);
  try {
    localStorage.setItem(DISABLED_KEY, JSON.stringify([...set]));
  } catch {
    // storage full or unavailable: the choice lasts for this run only
  }
}

export function enableBuiltinSkill(workDir: string | null, s: BuiltinSkill): Promise<ManagerResult> {
  return createSkill(workDir, { name: s.slug, description: s.desc, prompt: s.promptBody, state: 'active', createdBy: 'system' });
}

export function disableBuiltinSkill(workDir: string | null, slug: string): Promise<ManagerResult> {
  return deleteSkill(workDir, slug);
}

export async function ensureBuiltinSkillsEnabled(workDir: string | null): Promise<number> {
  if (!workDir || !skillBackend().available()) return 0;
  let local: { name: string; folder: string }[] = [];
  try {
    local = await scanLocalSkills(workDir);
  } catch {
    local = [];
  }
  // A local skill in the slug's folder under another name is the user's: never written over.
  const names = new Set(local.flatMap((s) => [s.name, s.folder]));
  const disabled = getDisabledBuiltinSkills();
  let n = 0;
  for (const s of BUILT_IN_SKILLS) {
    if (disabled.has(s.slug) || names.has(s.slug)) continue;
    const r = await enableBuiltinSkill(workDir, s);
    if (r.ok) n++;
  }
  if (n > 0) console.info(`[skill-manager] Seeded ${n} built-in skills on first run`);
  return n;
}
