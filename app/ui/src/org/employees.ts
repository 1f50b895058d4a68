// The employee records: the converters for the vendor's role list, market and custom employees,
// and the roster merge of the start-up step (the built-in roster and the employees of stored
// bookmarks are made in state/roster, where the store loads them). Pure functions over plain data.
import type { Agent, EmployeeWorkflow, MarketBookmark, SubAgent } from '../state/types';
import { DEFAULT_ROLE_ICON, ROLE_TABLE } from '../state/roles';
import { CHIEF_ID, CHIEF_NAME, MARKET_INTRO, shortDescription } from '../state/roster';
import { shownName } from '../market/format';
import type { MarketAgentRecord, WorkflowTemplate } from '../api/employees';

export type { MarketAgentRecord };

export { agentFromBookmark, builtinRoster, CHIEF_ID, shortDescription } from '../state/roster';

const CHIEF_ROLE_ZH = '首席助理';
export const MAX_SUB_AGENTS = 24;

const str = (v: unknown): string => (typeof v === 'string' ? v : '');
const isObject = (v: unknown): v is Record<string, unknown> => !!v && typeof v === 'object' && !Array.isArray(v);
const strings = (v: unknown): string[] | null => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : null);

// The chief as the vendor-backed roster lists it.
export function hydratedChief(): Agent {
  return {
    id: CHIEF_ID,
    name: CHIEF_NAME,
    description:
      "Orvanta's all-purpose chief coordinator and your personal AI assistant. Everyday requests are handled directly; specialized domains are automatically delegated to expert employees.",
    systemPrompt: "You are Orvanta's Chief of Staff — professional, concise, and actionable.",
    tools: ['web_request', 'file_operation'],
    icon: '👔',
    price: 0,
    industry: 'general',
    capabilities: ['Everyday Q&A', 'Document writing', 'Information lookup', 'Translation & polishing'],
    suggestions: ['Write a weekly report for me', 'Summarize the key points of this text', 'Translate this passage into English'],
    hired: true,
  };
}

const INDUSTRY_ICONS: Readonly<Record<string, string>> = {
  ecommerce: '🛒', customer_service: '💬', marketing: '📣', design_creative: '🎨', supply_chain: '🚚',
  foreign_trade: '🌍', finance: '💰', data_analytics: '📊', social_media: '📱', video: '🎬',
  content_creation: '✍️', software_dev: '💻', education: '📚', healthcare: '🏥', legal: '⚖️',
  enterprise: '🏢', manufacturing: '🏭', construction: '🏗️', career: '💼', research: '🔬',
  local_business: '🏪', user_generated: '🧑‍🎨',
};

// An employee record from one agent of the vendor's role list; missing fields take defaults.
export function serverAgentToProfile(input: unknown): Agent {
  const a = isObject(input) ? input : {};
  const label = str(a.label);
  const name = str(a.name);
  const role = str(a.role);
  const industry = str(a.industry);
  const examples = strings(a.solo_examples);
  const displayName = label || name || str(a.jobRole) || 'Employee';
  return {
    id: str(a.id) || `role_${name || 'agent'}`,
    name: displayName,
    description: str(a.description) || shortDescription(role) || name || 'AI Employee',
    systemPrompt: role || `You are Orvanta's ${label || name || 'Employee'}.`,
    tools: strings(a.tools) ?? ['web_request'],
    icon: str(a.emoji) || (Object.hasOwn(INDUSTRY_ICONS, industry) ? INDUSTRY_ICONS[industry] : '') || DEFAULT_ROLE_ICON,
    price: 0,
    source: 'builtin',
    industry: industry || 'general',
    capabilities: examples ? examples.slice(0, 4) : ['Professional services'],
    suggestions: examples ? examples.slice(0, 3) : ['Ask me anything', 'Assign tasks', 'View capabilities'],
    hired: false,
  };
}

// An employee record from one job of the vendor's role list; null when the job has no role name.
export function jobTypeToProfile(input: unknown): Agent | null {
  if (!isObject(input)) return null;
  const role = str(input.role);
  if (!role) return null;
  const agents = Array.isArray(input.agents) ? input.agents : [];
  const base = serverAgentToProfile(agents[0] ?? {});
  const out: Agent = { ...base, id: `role_${role}`, name: role, label: role, description: str(input.description) || base.description };
  const skills = strings(input.skills);
  if (skills) out.skills = skills;
  return out;
}

function subAgentsOf(job: Record<string, unknown> | undefined): SubAgent[] | undefined {
  if (!job || !Array.isArray(job.agents)) return undefined;
  return job.agents.filter(isObject).slice(0, MAX_SUB_AGENTS).map((m) => ({
    id: str(m.id) || str(m.name),
    name: str(m.name),
    description: str(m.description),
    emoji: str(m.emoji),
  }));
}

function employeeWorkflow(w: WorkflowTemplate): EmployeeWorkflow {
  return {
    id: w.id,
    name: str(w.name),
    industry: str(w.industry),
    stepCount: typeof w.step_count === 'number' ? w.step_count : 0,
    agentCount: typeof w.agent_count === 'number' ? w.agent_count : 0,
    estimatedTime: typeof w.estimated_time === 'number' ? `${w.estimated_time}s` : str(w.estimated_time),
    description: str(w.description),
    deliverablesSummary: strings(w.deliverables_summary) ?? [],
  };
}

const ICON_BY_ROLE = new Map(ROLE_TABLE.filter((r) => r.icon !== DEFAULT_ROLE_ICON).map((r) => [r.name, r.icon]));

function isChiefRecord(a: Agent): boolean {
  return a.id === CHIEF_ID || a.name === CHIEF_NAME || a.name === CHIEF_ROLE_ZH;
}

// The roster made from the vendor's role list: the chief, one employee per job, then the market
// and custom employees of `current` that the list does not hold.
export function rosterFromJobs(
  jobs: unknown[],
  myEmployeeIds: ReadonlySet<string>,
  vendorWorkflows: readonly WorkflowTemplate[],
  current: readonly Agent[],
): Agent[] {
  const jobObjects = jobs.filter(isObject);
  const records: Agent[] = [hydratedChief()];
  for (const job of jobObjects) {
    const p = jobTypeToProfile(job);
    if (!p || !Array.isArray(p.capabilities) || !Array.isArray(p.suggestions) || isChiefRecord(p)) continue;
    const icon = ICON_BY_ROLE.get(p.name);
    if (icon) p.icon = icon;
    p.hired = !(p.source === 'market' && !myEmployeeIds.has(p.id));
    records.push(p);
  }
  const list = records.map((r) => {
    const role = r.id === CHIEF_ID ? CHIEF_ROLE_ZH : r.name;
    const job = jobObjects.find((j) => j.role === role);
    const out: Agent = { ...r };
    const subs = subAgentsOf(job);
    if (subs) out.subAgents = subs;
    out.workflows = vendorWorkflows.filter((w) => w && w.industry === r.industry).map(employeeWorkflow);
    const count = job && typeof job.agentCount === 'number' ? job.agentCount : r.agentCount;
    if (count !== undefined) out.agentCount = count;
    if (job && 'marketSalary' in job) out.marketSalary = job.marketSalary;
    return out;
  });
  const ids = new Set(list.map((a) => a.id));
  for (const a of current) if ((a.source === 'market' || a.isCustom) && !ids.has(a.id)) list.push(a);
  return list;
}

// ---- Market employees -------------------------------------------------------------------

const MARKER = /\[(ROLE|PERSONA|TASKS|OUTPUT|INPUT|TARGETING|EXTRACTION|ADAPTATION)\]/g;

export function cleanMarketDescription(text: unknown): string {
  return str(text).replace(MARKER, '').trim();
}

// A market employee goes by the name its market card shows: an official agent's own name is an
// internal key such as "official-writer", its profession the name people know it by.
const marketName = (m: MarketAgentRecord) =>
  shownName({ profession: typeof m.profession === 'string' ? m.profession : undefined, name: str(m.name), category: m.category });

// The persona text (systemPrompt) of a market employee.
export function marketPersona(m: MarketAgentRecord): string {
  const summary = str(m.capability_summary).trim();
  if (summary.length > 20) return summary;
  const description = cleanMarketDescription(m.description);
  const name = marketName(m);
  if (description) return `You are "${name}"${MARKET_INTRO}${description}`;
  return `You are "${name}", an AI employee specializing in ${str(m.category) || 'professional services'}. Please handle the user's related requests professionally and responsibly.`;
}

export function marketEmployee(m: MarketAgentRecord, trialing: boolean): Agent {
  const description = cleanMarketDescription(m.description);
  return {
    id: m.agent_id,
    name: marketName(m),
    label: marketName(m),
    description: description || marketName(m),
    systemPrompt: marketPersona(m),
    tools: [],
    icon: DEFAULT_ROLE_ICON,
    price: 0,
    industry: str(m.category) || 'general',
    capabilities: [],
    suggestions: [],
    hired: !trialing,
    source: 'market',
    marketAgentId: m.agent_id,
    creatorId: m.creator_id,
    creatorTitle: m.creator_title,
    isCustom: false,
    acceptance: m.acceptance ?? null,
  };
}

export function marketBookmark(m: MarketAgentRecord, trialing: boolean, previous?: MarketBookmark): MarketBookmark {
  const out: MarketBookmark = {
    agent_id: m.agent_id,
    name: marketName(m),
    description: cleanMarketDescription(m.description) || marketName(m),
    category: str(m.category) || 'general',
    creator_id: m.creator_id,
    creator_title: m.creator_title,
    hired: !trialing,
    trialing,
    acceptance: m.acceptance ?? null,
  };
  if (previous && previous.hiredUntil !== undefined && previous.hiredUntil !== null) out.hiredUntil = previous.hiredUntil;
  return out;
}

// Replaces the employee of the same id in place, or appends it.
export function upsertAgent(agents: readonly Agent[], a: Agent): Agent[] {
  const at = agents.findIndex((x) => x.id === a.id);
  if (at < 0) return [...agents, a];
  const out = agents.slice();
  out[at] = a;
  return out;
}

export const PERSONA_CUT = 200;
export const PERSONA_CUT_NOTE = '…(detailed operating procedures are injected by the platform at task time)';
export const PLATFORM_INJECTION_NOTE =
  '[Platform injection note] Your detailed operating procedures (workflows/rules/samples/red lines) are not stored locally; they are automatically injected by the Orvanta platform when you are dispatched to execute a task. Work directly per the injected procedures — you neither need to nor can fetch them locally.';

// The prompt of a market employee's routing persona file.
export function routingPersonaPrompt(name: string, summary: string, description: string, capabilities: string): string {
  const s = summary.trim();
  let first: string;
  if (s.length > 20) first = s.length > PERSONA_CUT ? s.slice(0, PERSONA_CUT) + PERSONA_CUT_NOTE : s;
  else if (description) first = `You are "${name}", an AI employee from the Orvanta Agent Marketplace. ${description}`;
  else first = `You are "${name}" — please handle the user's related requests professionally and responsibly.`;
  return `${first}\n\n${capabilities}\n\n\n${PLATFORM_INJECTION_NOTE}`;
}

// ---- Custom employees -------------------------------------------------------------------

// The employee record of an agent the user generated and the vendor saved under `agentId`.
export function customEmployee(agentId: string, agent: Record<string, unknown>): Agent {
  const name = str(agent.name);
  const role = str(agent.role);
  const out: Agent = {
    id: agentId,
    name,
    label: str(agent.label) || name,
    industry: str(agent.industry) || 'general',
    systemPrompt: role,
    description: str(agent.origin) || role,
    icon: str(agent.emoji) || DEFAULT_ROLE_ICON,
    price: 0,
    hired: true,
    tools: [],
    capabilities: str(agent.tasks).split(/[,，]/).map((t) => t.trim()).filter(Boolean),
    suggestions: [],
    isCustom: true,
  };
  if (typeof agent.vibe === 'string') out.vibe = agent.vibe;
  return out;
}

// Whether chat turns may address this employee.
export function isAgentCallable(agents: readonly Agent[], profile: Agent | null | undefined): boolean {
  if (!profile) return false;
  if (profile.source !== 'market') return true;
  return agents.some((a) => a.id === profile.id);
}

// Whether a market employee's hire has run out: `hiredUntil` is a date text or a time in Unix
// seconds or milliseconds; none (or an unreadable one) never expires.
export function hireExpired(hiredUntil: string | number | null | undefined, now = Date.now()): boolean {
  if (hiredUntil === null || hiredUntil === undefined || hiredUntil === '') return false;
  let at: number;
  if (typeof hiredUntil === 'number') at = hiredUntil < 1e12 ? hiredUntil * 1000 : hiredUntil;
  else if (/^\d+$/.test(hiredUntil.trim())) return hireExpired(Number(hiredUntil.trim()), now);
  else at = Date.parse(hiredUntil);
  return Number.isFinite(at) && at <= now;
}
