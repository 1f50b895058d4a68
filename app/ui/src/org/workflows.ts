// The built-in workflow templates. The vendor's list is merged over them at start.
import type { WorkflowTemplate } from '../api/employees';

export type { WorkflowTemplate };

type Row = [string, string, number, number, number, number, string, [string, string, string]];

// id, name, steps, agents, minutes, credits, description, deliverables — grouped by industry.
const GROUPS: [string, Row[]][] = [
  ['data', [
    ['wf-market-research', 'Market & Competitor Research', 5, 3, 30, 3, 'Maps your market and competitors and shows where you can win.', ['Competitor comparison table', 'Positioning & pricing analysis', 'Market gap report']],
    ['wf-customer-persona', 'Customer Persona Builder', 4, 2, 20, 2, 'Turns what you know about customers into clear, usable personas.', ['Persona profiles', 'Needs & pain-point map', 'Messaging guide']],
    ['wf-data-dashboard', 'Data Dashboard', 4, 2, 25, 3, 'Cleans your data and builds a dashboard of the figures that matter.', ['Cleaned data set', 'Metrics definitions', 'Dashboard workbook']],
    ['wf-financial-analysis', 'Financial Statement Analysis', 5, 2, 30, 3, 'Reads financial statements and explains performance, health and risk.', ['Ratio analysis', 'Trend charts', 'Findings memo']],
    ['wf-industry-trend', 'Industry Trend Report', 5, 3, 35, 4, 'Collects sourced evidence on where an industry is heading.', ['Trend summary', 'Source list', 'Opportunity brief']],
    ['wf-survey-analysis', 'Survey Analysis', 4, 2, 20, 2, 'Analyses survey answers and reports what respondents really said.', ['Response statistics', 'Theme analysis', 'Recommendations']],
  ]],
  ['content', [
    ['wf-blog-article', 'Blog Article', 4, 2, 20, 2, 'Researches, writes and edits a search-friendly blog article.', ['Outline', 'Article draft', 'SEO title & meta']],
    ['wf-newsletter-series', 'Newsletter Series', 4, 2, 25, 3, 'Plans and writes a short series of newsletters for your list.', ['Series plan', 'Newsletter drafts', 'Subject line options']],
    ['wf-brand-voice', 'Brand Voice Guide', 3, 2, 20, 2, 'Defines how your brand sounds, with examples to copy.', ['Voice principles', 'Do & don\'t examples', 'Sample copy']],
    ['wf-launch-copy', 'Launch Copy Kit', 4, 2, 25, 3, 'Writes the copy for a product launch across every channel.', ['Landing page copy', 'Announcement e-mail', 'Social posts']],
    ['wf-longform-report', 'E-book / Long-form Report', 6, 3, 45, 5, 'Researches and writes a structured long-form report or e-book.', ['Chapter outline', 'Full manuscript', 'Executive summary']],
    ['wf-social-content-pack', 'Social Content Pack', 4, 2, 20, 2, 'Produces a batch of platform-ready social posts.', ['Content calendar', 'Post copy', 'Image briefs']],
  ]],
  ['growth', [
    ['wf-gtm-strategy', 'Go-to-Market Strategy', 6, 3, 40, 4, 'Plans how a product reaches its first customers and scales.', ['Target segments', 'Channel plan', 'Launch timeline']],
    ['wf-seo-plan', 'SEO Plan', 5, 2, 30, 3, 'Finds the searches worth winning and plans the content to win them.', ['Keyword map', 'Content plan', 'On-page fixes']],
    ['wf-paid-ads', 'Paid Ads Campaign', 5, 2, 30, 3, 'Designs a paid campaign with audiences, creatives and budget.', ['Campaign structure', 'Ad creatives', 'Budget plan']],
    ['wf-content-calendar', 'Content Calendar', 3, 2, 15, 2, 'Plans a month of content across your channels.', ['Monthly calendar', 'Topic briefs', 'Posting schedule']],
    ['wf-outreach-sequence', 'Outreach Sequence', 4, 2, 20, 2, 'Writes a multi-step outreach sequence for prospects.', ['Prospect criteria', 'E-mail sequence', 'Follow-up scripts']],
    ['wf-launch-campaign', 'Launch Campaign', 6, 3, 40, 4, 'Runs the whole plan of a launch from teaser to follow-up.', ['Campaign plan', 'Asset checklist', 'Results tracker']],
  ]],
  ['product', [
    ['wf-prd-from-idea', 'PRD from Idea', 5, 2, 30, 3, 'Turns a rough idea into a requirements document engineers can build from.', ['Problem statement', 'Requirements document', 'User stories']],
    ['wf-roadmap-prioritization', 'Roadmap Prioritization', 4, 2, 20, 2, 'Scores candidate features and orders them into a roadmap.', ['Scoring table', 'Prioritized roadmap', 'Trade-off notes']],
    ['wf-sprint-planning', 'Sprint Planning', 3, 1, 15, 1, 'Breaks the next goal into tasks sized for a sprint.', ['Sprint goal', 'Task breakdown', 'Capacity plan']],
    ['wf-mvp-scope', 'MVP Scope', 4, 2, 25, 2, 'Cuts a product idea down to the smallest version worth shipping.', ['Core feature list', 'Out-of-scope list', 'Validation plan']],
    ['wf-user-feedback', 'User Feedback Synthesis', 4, 2, 20, 2, 'Groups user feedback into themes and actions.', ['Feedback themes', 'Priority issues', 'Action list']],
    ['wf-tech-architecture', 'Technical Architecture', 6, 3, 45, 5, 'Designs the architecture of a system and the reasons behind it.', ['Architecture diagram', 'Component design', 'Risk register']],
  ]],
  ['finance', [
    ['wf-bookkeeping', 'Bookkeeping Cleanup', 4, 2, 25, 2, 'Sorts transactions into a clean, categorised ledger.', ['Categorised ledger', 'Reconciliation notes', 'Monthly summary']],
    ['wf-budget-forecast', 'Budget & Forecast', 5, 2, 30, 3, 'Builds a budget and a rolling forecast from your figures.', ['Annual budget', 'Cash forecast', 'Assumptions sheet']],
    ['wf-pricing-analysis', 'Pricing Analysis', 4, 2, 25, 3, 'Tests price points against costs, competitors and demand.', ['Cost model', 'Competitor prices', 'Pricing recommendation']],
    ['wf-expense-review', 'Expense Review', 3, 1, 15, 1, 'Reviews spending and finds where to save.', ['Expense breakdown', 'Savings opportunities', 'Policy notes']],
    ['wf-investor-financials', 'Investor Financials', 6, 3, 45, 5, 'Prepares the financial model and figures investors ask for.', ['Financial model', 'Key metrics sheet', 'Funding use plan']],
  ]],
  ['people', [
    ['wf-hiring-pack', 'Hiring Pack', 4, 2, 20, 2, 'Prepares everything to hire for one role.', ['Job description', 'Interview questions', 'Scorecard']],
    ['wf-onboarding-plan', 'Onboarding Plan', 3, 1, 15, 1, 'Plans a new hire\'s first weeks.', ['30-60-90 plan', 'Welcome checklist', 'Training schedule']],
    ['wf-contract-review', 'Contract Review', 4, 2, 25, 3, 'Reviews a contract clause by clause and proposes changes.', ['Risk summary', 'Clause comments', 'Redline suggestions']],
    ['wf-org-design', 'Org Design', 5, 2, 30, 3, 'Proposes a team structure for the next stage of the company.', ['Org chart', 'Role definitions', 'Transition plan']],
    ['wf-performance-framework', 'Performance Framework', 4, 2, 25, 2, 'Designs goals, reviews and feedback that people trust.', ['Goal framework', 'Review template', 'Calibration guide']],
  ]],
  ['operations', [
    ['wf-sop-docs', 'SOP Documentation', 4, 2, 25, 2, 'Writes standard operating procedures from how work is done today.', ['Process map', 'SOP document', 'Checklist']],
    ['wf-process-audit', 'Process Audit', 5, 2, 30, 3, 'Maps a process and finds the delays and waste in it.', ['Current-state map', 'Issue list', 'Improvement plan']],
    ['wf-vendor-selection', 'Vendor Selection', 4, 2, 25, 2, 'Compares vendors against your needs and recommends one.', ['Requirements list', 'Vendor comparison', 'Recommendation memo']],
    ['wf-project-kickoff', 'Project Kickoff', 4, 2, 20, 2, 'Prepares a project to start with clear scope and owners.', ['Project charter', 'Milestone plan', 'RACI table']],
    ['wf-meeting-pack', 'Meeting Prep & Follow-up', 3, 1, 15, 1, 'Prepares a meeting and turns its notes into actions.', ['Agenda', 'Briefing notes', 'Action items']],
    ['wf-ops-report', 'Operations Report', 4, 2, 20, 2, 'Summarises operating figures into a report for the team.', ['KPI summary', 'Exceptions list', 'Next steps']],
  ]],
  ['personal', [
    ['wf-resume-cover', 'Resume & Cover Letter', 3, 1, 15, 1, 'Rewrites your resume and cover letter for a target job.', ['Tailored resume', 'Cover letter', 'Keyword checklist']],
    ['wf-interview-prep', 'Interview Prep', 4, 2, 20, 2, 'Prepares you for an interview with likely questions and answers.', ['Company brief', 'Question bank', 'Answer outlines']],
    ['wf-learning-plan', 'Learning Plan', 3, 1, 15, 1, 'Plans how to learn a new skill week by week.', ['Learning goals', 'Weekly plan', 'Resource list']],
    ['wf-personal-finance', 'Personal Finance Plan', 4, 2, 20, 2, 'Organises your income, spending and savings goals.', ['Budget sheet', 'Savings plan', 'Debt payoff schedule']],
    ['wf-event-planning', 'Event & Trip Planning', 5, 2, 25, 2, 'Plans an event or a trip down to the checklist.', ['Event plan', 'Timeline & checklist', 'Budget breakdown']],
  ]],
];

export const BUILTIN_WORKFLOWS: readonly WorkflowTemplate[] = GROUPS.flatMap(([industry, rows]) =>
  rows.map(([id, name, steps, agents, minutes, credits, description, deliverables]) => ({
    id,
    name,
    industry,
    description,
    step_count: steps,
    agent_count: agents,
    estimated_time: `~${minutes} min`,
    credits_per_run: credits,
    deliverables_summary: [...deliverables],
  })),
);

// The built-in templates with the vendor's merged in: an entry with a built-in id replaces it in
// place, new ids are appended.
export function mergeWorkflows(vendor: readonly WorkflowTemplate[]): WorkflowTemplate[] {
  const out = BUILTIN_WORKFLOWS.map((w) => ({ ...w }));
  for (const w of vendor) {
    if (!w || typeof w !== 'object' || typeof w.id !== 'string') continue;
    const at = out.findIndex((x) => x.id === w.id);
    if (at >= 0) out[at] = w;
    else out.push(w);
  }
  return out;
}
