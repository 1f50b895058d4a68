// The vendor calls behind the roster: the role list, the user's employees, the workflow list,
// custom employee creation and the market employees the user may call.
import { apiBase, engineBase } from '../platform/vendor';
import { errorMessage } from '../platform/log';
import { authHeaders } from './auth';
import { httpFetch, withRetry } from './http';

// A workflow template as the vendor lists it (the built-in ones in org/workflows take its shape).
export interface WorkflowTemplate {
  id: string;
  name: string;
  industry: string;
  description: string;
  step_count: number;
  agent_count: number;
  // Text such as "~30 min", or seconds from the vendor.
  estimated_time: string | number;
  credits_per_run: number;
  deliverables_summary: string[];
  team?: { id: string; name: string; tagline: string }[];
  deliverables?: { name: string; format: string }[];
  step_flow?: { id: string; type: string; description: string; agents: unknown }[];
}

// An agent of the market as the vendor sends it.
export interface MarketAgentRecord {
  agent_id: string;
  name: string;
  description?: string;
  category?: string;
  capability_summary?: string;
  creator_id?: string;
  creator_title?: string;
  acceptance?: unknown;
  [extra: string]: unknown;
}

const isObject = (v: unknown): v is Record<string, unknown> => !!v && typeof v === 'object' && !Array.isArray(v);

async function getJson(url: string, headers: Record<string, string> = {}): Promise<unknown> {
  const r = await withRetry(() => httpFetch(url, { headers }));
  if (!r.ok) throw new Error(`HTTP ${r.status}`);
  return r.json();
}

async function postJson(url: string, body: unknown): Promise<unknown> {
  const r = await httpFetch(url, {
    method: 'POST',
    headers: authHeaders({ 'Content-Type': 'application/json' }),
    body: JSON.stringify(body),
  });
  try {
    return await r.json();
  } catch {
    return {};
  }
}

export interface EmployeeTypes {
  total: number;
  jobs: unknown[];
  agents: unknown[];
}

export async function fetchEmployeeTypes(): Promise<EmployeeTypes> {
  let v: unknown;
  try {
    v = await getJson(`${apiBase()}/employees/types`);
  } catch {
    throw new Error('Failed to load the role roster');
  }
  const o = isObject(v) ? v : {};
  return {
    total: typeof o.total === 'number' ? o.total : 0,
    jobs: Array.isArray(o.jobs) ? o.jobs : [],
    agents: Array.isArray(o.agents) ? o.agents : [],
  };
}

export async function fetchMyEmployees(): Promise<{ id: string }[]> {
  try {
    const v = await getJson(`${apiBase()}/employees/my`, authHeaders());
    const list = isObject(v) && Array.isArray(v.employees) ? v.employees : [];
    return list.filter((e): e is { id: string } => isObject(e) && typeof e.id === 'string');
  } catch {
    return [];
  }
}

export async function fetchWorkflows(): Promise<WorkflowTemplate[]> {
  let v: unknown;
  try {
    v = await getJson(`${engineBase()}/workflows`);
  } catch {
    throw new Error('Failed to load the workflow list');
  }
  const list = isObject(v) && Array.isArray(v.workflows) ? v.workflows : [];
  return list.filter((w): w is WorkflowTemplate => isObject(w) && typeof w.id === 'string');
}

export type Outcome<T> = ({ ok: true } & T) | { ok: false; error: string };

export async function createPrivateAgent(description: string): Promise<Outcome<{ agent: Record<string, unknown> }>> {
  try {
    const v = await postJson(`${engineBase()}/agent/create`, { description });
    const o = isObject(v) ? v : {};
    if (!o.ok) return { ok: false, error: typeof o.error === 'string' && o.error ? o.error : 'Creation failed' };
    // The agent comes nested or as the reply's own fields.
    const agent = isObject(o.agent) ? o.agent : o;
    return { ok: true, agent };
  } catch (e) {
    return { ok: false, error: errorMessage(e) };
  }
}

export async function savePrivateAgent(agent: Record<string, unknown>): Promise<Outcome<{ agent_id?: string; name?: string }>> {
  try {
    const v = await postJson(`${engineBase()}/agent/save`, { agent });
    const o = isObject(v) ? v : {};
    if (!o.ok) return { ok: false, error: typeof o.error === 'string' && o.error ? o.error : 'Save failed' };
    return {
      ok: true,
      agent_id: typeof o.agent_id === 'string' && o.agent_id ? o.agent_id : undefined,
      name: typeof o.name === 'string' ? o.name : undefined,
    };
  } catch (e) {
    return { ok: false, error: errorMessage(e) };
  }
}

export interface CallableAgents {
  hired_ids: string[];
  trialing_ids: string[];
  hired_expires: Record<string, string | number>;
}

export async function fetchCallableAgents(): Promise<CallableAgents> {
  let v: unknown;
  try {
    v = await getJson(`${apiBase()}/market/callable`, authHeaders());
  } catch {
    throw new Error("Couldn't load the callable employee list");
  }
  const o = isObject(v) ? v : {};
  const ids = (x: unknown) => (Array.isArray(x) ? x.filter((i): i is string => typeof i === 'string') : []);
  const expires: Record<string, string | number> = {};
  if (isObject(o.hired_expires)) {
    for (const [k, e] of Object.entries(o.hired_expires)) if (typeof e === 'string' || typeof e === 'number') expires[k] = e;
  }
  return { hired_ids: ids(o.hired_ids), trialing_ids: ids(o.trialing_ids), hired_expires: expires };
}

export async function fetchMarketDetail(agentId: string): Promise<MarketAgentRecord | null> {
  try {
    const v = await getJson(`${apiBase()}/market/detail/${encodeURIComponent(agentId)}`);
    if (!isObject(v)) return null;
    // A detail may arrive wrapped in {agent: …}.
    const rec = isObject(v.agent) ? v.agent : v;
    if (typeof rec.agent_id !== 'string' || typeof rec.name !== 'string') return null;
    return rec as MarketAgentRecord;
  } catch {
    return null;
  }
}
