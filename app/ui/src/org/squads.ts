// The roster view's data: squads (three official ones and one per workflow template), the role
// skill blurbs, and the filters of both tabs.
import type { Agent } from '../state/types';
import { categoryOf } from './catalogue';
import type { WorkflowTemplate } from './workflows';

export interface SquadMember {
  slug: string;
  role: string;
  duty: string;
  isLead: boolean;
}
export interface SquadSample {
  title: string;
  summary: string;
  type: string;
}
export interface SquadStep {
  step: number;
  type: string;
  description: string;
  agents: unknown;
}
export interface Squad {
  id: string;
  name: string;
  tagline: string;
  category: string;
  official: boolean;
  source: 'official' | 'workflow';
  members: SquadMember[];
  samples: SquadSample[];
  steps?: SquadStep[];
}

const m = (slug: string, role: string, duty: string, isLead = false): SquadMember => ({ slug, role, duty, isLead });

export const OFFICIAL_SQUADS: readonly Squad[] = [
  {
    id: 'squad-dachu-zuozhan',
    name: 'Mega-Sale War Room',
    tagline: 'Plans, runs and reviews a big sales event end to end — from the battle plan to the post-sale retrospective',
    category: 'ecommerce',
    official: true,
    source: 'official',
    members: [
      m('ecommerce-ops', 'E-commerce Operations', 'Owns the battle plan, pricing and the event timeline', true),
      m('ad-ops', 'Ad Buyer', 'Plans paid traffic and adjusts bids as the event runs'),
      m('customer-service', 'E-commerce Customer Service', 'Prepares scripts and handles the surge of questions'),
      m('design', 'Design', 'Produces the event visuals and product images'),
      m('data-analytics', 'Data Analytics', 'Builds the live dashboard and the retrospective figures'),
    ],
    samples: [
      { title: 'Black Friday Battle Plan', summary: 'Timeline, offers, traffic plan and owner for every step of the event', type: 'Battle plan' },
      { title: 'Real-Time Dashboard Build', summary: 'The figures that matter during the event, refreshed as orders come in', type: 'Dashboard' },
      { title: 'Mega-Sale Retrospective', summary: 'What worked, what did not, and what to change for the next event', type: 'Retrospective' },
    ],
  },
  {
    id: 'squad-touliu-gongjian',
    name: 'Paid Growth Strike Team',
    tagline: 'Turns ad spend into growth: creative, targeting and measurement working as one team',
    category: 'growth',
    official: true,
    source: 'official',
    members: [
      m('ad-ops', 'Ad Buyer', 'Sets up campaigns, audiences and bids', true),
      m('content-creation', 'Content Creation', 'Writes the hooks and ad copy'),
      m('video-production', 'Video Production', 'Cuts the short videos the campaigns run'),
      m('data-analytics', 'Data Analytics', 'Tracks ROI and tells the team what to scale or stop'),
    ],
    samples: [
      { title: 'Cold-Start Paid Plan for a New Brand', summary: 'Budget split, test matrix and the first four weeks of campaigns', type: 'Growth plan' },
      { title: 'Winning Creative Teardown', summary: 'Why the best ads worked and how to make more of them', type: 'Teardown report' },
    ],
  },
  {
    id: 'squad-chanpin-yanfa',
    name: 'Product Engineering Squad',
    tagline: 'Takes a feature from requirements to tested delivery with product, engineering, QA and design',
    category: 'tech',
    official: true,
    source: 'official',
    members: [
      m('product-manager', 'Product Manager', 'Writes the requirements and keeps scope in check', true),
      m('software-dev', 'Software Development', 'Builds the feature'),
      m('qa-testing', 'Software Testing', 'Writes and runs the test plan'),
      m('design', 'Design', 'Designs the screens and interactions'),
    ],
    samples: [
      { title: 'MVP Feature Module Delivery', summary: 'Requirements, implementation and test report of one feature module', type: 'Feature delivery' },
      { title: 'Iteration Retrospective', summary: 'What shipped, what slipped and what the next iteration changes', type: 'Retrospective' },
    ],
  },
];

const str = (v: unknown) => (typeof v === 'string' ? v : '');

export function squadFromWorkflow(w: WorkflowTemplate): Squad {
  const description = str(w.description);
  const team = Array.isArray(w.team) ? w.team : [];
  const squad: Squad = {
    id: `wf-${w.id}`,
    name: str(w.name),
    tagline: description ? [...description].slice(0, 80).join('') : str(w.name),
    category: categoryOf(w.industry),
    official: false,
    source: 'workflow',
    members: team.map((t, i) => ({ slug: str(t?.id), role: str(t?.name), duty: str(t?.tagline), isLead: i === 0 })),
    samples: (Array.isArray(w.deliverables) ? w.deliverables : []).map((d) => ({
      title: str(d?.name),
      summary: str(d?.format) ? `Delivery format: ${d.format}` : '',
      type: str(d?.format) || 'Deliverable',
    })),
  };
  if (Array.isArray(w.step_flow) && w.step_flow.length > 0) {
    squad.steps = w.step_flow.map((s, i) => ({
      step: i + 1,
      type: str(s?.type),
      description: str(s?.description) || (s?.id !== undefined && s?.id !== null && String(s.id) ? String(s.id) : `Step ${i + 1}`),
      agents: s?.agents,
    }));
  }
  return squad;
}

export function allSquads(workflows: readonly unknown[]): Squad[] {
  const list = workflows.filter((w): w is WorkflowTemplate => typeof w === 'object' && w !== null && typeof (w as WorkflowTemplate).id === 'string');
  return [...OFFICIAL_SQUADS, ...list.map(squadFromWorkflow)];
}

// Case-sensitive, as the search field's contract says.
export function employeeMatches(a: Agent, search: string, category: string): boolean {
  const q = search.trim();
  if (q && !a.name.includes(q) && !(a.capabilities ?? []).some((c) => c.includes(q))) return false;
  return category === 'all' || categoryOf(a.industry) === category;
}

export function squadMatches(s: Squad, search: string, category: string): boolean {
  const q = search.trim();
  if (q && !s.name.includes(q) && !s.tagline.includes(q)) return false;
  return category === 'all' || s.category === category;
}

// The text "Assemble squad & assign to Chief of Staff" puts in the composer.
export function assembleSquadText(s: Squad): string {
  const members = s.members.map((x) => (x.duty ? `${x.role} — ${x.duty}` : x.role)).join('; ');
  return `Assemble the "${s.name}" squad to help me with: ${s.tagline}. Members and roles: ${members}. Coordinate the roles to work together on this.`;
}

export interface SkillBlurb {
  name: string;
  category: string;
  stars: number | null;
  source: string;
  text: string;
}

const BLURBS: Record<string, [string, string, number, string]> = {
  'browser-control': ['Browser Control', 'E-commerce Operations', 1280, 'Drives a real browser: opens pages, fills forms, clicks through back offices and reads what it finds.'],
  'competitor-analysis': ['Competitor Data Collection', 'E-commerce Operations', 960, 'Collects competitors\' prices, listings and reviews and lays them side by side.'],
  'listing-optimizer': ['Listing Optimization', 'E-commerce Operations', 850, 'Rewrites titles, bullet points and descriptions so listings rank and convert better.'],
  'data-analysis': ['Data Analysis & Reports', 'General', 3200, 'Cleans tables, computes the figures that matter and explains them in plain words.'],
  copywriting: ['Viral Copywriting', 'Content Creation', 2100, 'Writes hooks, posts and product copy in the tone your audience responds to.'],
  'image-design': ['AI Image Design', 'Design', 1800, 'Produces product images, posters and social visuals from a short brief.'],
  'customer-service-sop': ['Customer Service Scripts & SOP', 'E-commerce Support', 750, 'Drafts reply scripts and step-by-step procedures for common customer situations.'],
  translation: ['Multilingual Translation', 'General', 1100, 'Translates and localises text while keeping terminology and tone consistent.'],
  'security-audit': ['Information Security Audit', 'Information Security', 520, 'Reviews configurations and code for common security weaknesses and explains the fixes.'],
  'code-review': ['Code Review', 'Software Engineering', 2100, 'Reads changes for bugs, risks and style problems and suggests concrete improvements.'],
  'report-generator': ['Weekly Reports & Reporting', 'Office', 1280, 'Turns notes and figures into clear weekly and monthly reports.'],
  'contract-drafting': ['Contract Drafting', 'Legal', 560, 'Drafts and reviews contracts clause by clause and flags the risky ones.'],
};

export function skillBlurb(slug: string): SkillBlurb {
  const b = Object.hasOwn(BLURBS, slug) ? BLURBS[slug] : null;
  if (b) return { name: b[0], category: b[1], stars: b[2], source: 'Built-in', text: b[3] };
  const name = slug
    .split('-')
    .filter(Boolean)
    .map((w) => w.charAt(0).toUpperCase() + w.slice(1))
    .join(' ');
  return { name, category: 'Role Capability', stars: null, source: 'Built-in', text: 'This is a built-in capability that comes with the position and is available as soon as you hire.' };
}
