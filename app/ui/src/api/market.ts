// The agent market's vendor calls: the catalogue, an agent's detail, trial status and hireable
// balance, hire and trial, the optimisation record, the experience backfill and answer ratings.
import { errorMessage } from '../platform/log';
import { apiBase } from '../platform/vendor';
import { authHeaders } from './auth';
import type { MarketAgentRecord } from './employees';
import { httpFetch } from './http';

export { fetchMarketDetail } from './employees';

const isObject = (v: unknown): v is Record<string, unknown> => !!v && typeof v === 'object' && !Array.isArray(v);
const num = (v: unknown, fallback = 0): number => (typeof v === 'number' && Number.isFinite(v) ? v : fallback);
const text = (v: unknown): string => (typeof v === 'string' ? v : '');

// An item of the catalogue (the fields the interface reads; all optional but the id).
export interface MarketAgent extends MarketAgentRecord {
  profession?: string;
  display_name?: string;
  tags?: unknown;
  verified_tier?: unknown;
  consult_price?: unknown;
  price_final?: unknown;
  is_media_heavy?: unknown;
  daily_usage_limit?: unknown;
  samples_count?: unknown;
  avg_rating?: unknown;
  hire_count?: unknown;
  distill_samples?: unknown;
  quick_prompts?: unknown;
}

export interface MarketList {
  total: number;
  page: number;
  items: MarketAgent[];
}

export interface MarketListOptions {
  category?: string;
  q?: string;
  sort?: string;
  page?: number;
  limit?: number;
}

const LIST_TIMEOUT_MS = 12_000;

async function readJson(r: Response): Promise<unknown> {
  try {
    return await r.json();
  } catch {
    return null;
  }
}

export async function fetchMarketList(options: MarketListOptions = {}): Promise<MarketList> {
  const query = new URLSearchParams();
  for (const key of ['category', 'q', 'sort', 'page', 'limit'] as const) {
    const v = options[key];
    if (v !== undefined && v !== null && v !== '') query.set(key, String(v));
  }
  const qs = query.toString();
  let v: unknown;
  try {
    const r = await httpFetch(`${apiBase()}/market/list${qs ? `?${qs}` : ''}`, { timeout: LIST_TIMEOUT_MS });
    if (!r.ok) throw new Error(`HTTP ${r.status}`);
    v = await r.json();
  } catch (e) {
    console.error('[API] fetchMarketList failed:', e);
    throw new Error("Couldn't load the market");
  }
  const o = isObject(v) ? v : {};
  const items = Array.isArray(o.items) ? o.items.filter((i): i is MarketAgent => isObject(i) && typeof i.agent_id === 'string') : [];
  return { total: num(o.total), page: num(o.page, 1), items };
}

export interface TrialStatus {
  hired: boolean;
  remaining: number;
}

export async function fetchTrialStatus(agentId: string): Promise<TrialStatus | null> {
  try {
    const r = await httpFetch(`${apiBase()}/market/trial-status/${encodeURIComponent(agentId)}`, { headers: authHeaders() });
    if (!r.ok) return null;
    const v = await r.json();
    if (!isObject(v)) return null;
    return { hired: v.hired === true, remaining: num(v.remaining) };
  } catch {
    return null;
  }
}

export interface HireableBalance {
  hireable_fen: number;
  balance_fen: number;
  total_fen: number;
}

const ZERO_BALANCE: HireableBalance = { hireable_fen: 0, balance_fen: 0, total_fen: 0 };

export async function fetchHireableBalance(): Promise<HireableBalance> {
  try {
    const r = await httpFetch(`${apiBase()}/market/hireable-balance`, { headers: authHeaders() });
    if (!r.ok) return { ...ZERO_BALANCE };
    const v = await r.json();
    if (!isObject(v)) return { ...ZERO_BALANCE };
    return { hireable_fen: num(v.hireable_fen), balance_fen: num(v.balance_fen), total_fen: num(v.total_fen) };
  } catch {
    return { ...ZERO_BALANCE };
  }
}

async function postJson(path: string, body: unknown): Promise<{ ok: boolean; value: Record<string, unknown> }> {
  const r = await httpFetch(`${apiBase()}${path}`, {
    method: 'POST',
    headers: authHeaders({ 'Content-Type': 'application/json' }),
    body: JSON.stringify(body),
  });
  const v = await readJson(r);
  return { ok: r.ok, value: isObject(v) ? v : {} };
}

export type HireResult =
  | { ok: true; orderNo: string; amount: unknown; provider: unknown }
  | { ok: true; orderNo?: undefined; message: string; expires: unknown }
  | { ok: false; error: string };

export async function hireMarketAgent(agentId: string, provider = 'balance'): Promise<HireResult> {
  try {
    const { ok, value } = await postJson('/market/hire', { agent_id: agentId, provider });
    if (!ok) return { ok: false, error: text(value.error) || 'Hire failed' };
    if (value.order_no !== undefined && value.order_no !== null && value.order_no !== '') {
      return { ok: true, orderNo: String(value.order_no), amount: value.amount, provider: value.provider };
    }
    return { ok: true, message: text(value.message), expires: value.expires };
  } catch (e) {
    return { ok: false, error: errorMessage(e) };
  }
}

export interface TrialResult {
  ok?: boolean;
  trial_granted?: boolean;
  used?: number;
  total?: number;
  need_hire?: boolean;
  error?: string;
  [extra: string]: unknown;
}

const trialFailure = (error: string): TrialResult => ({ ok: false, trial_granted: false, used: 0, total: 3, error });

export async function startTrial(agentId: string): Promise<TrialResult> {
  try {
    const { ok, value } = await postJson('/market/trial', { agent_id: agentId });
    if (!ok) return trialFailure(text(value.error) || 'Trial failed');
    return value as TrialResult;
  } catch (e) {
    return trialFailure(errorMessage(e));
  }
}

export interface DistillStats {
  exec_count: number;
  rated_count: number;
  avg_rating: number | null;
  patch_count: number;
  last_exec_at: string | number | null;
}

export interface DistillPatch {
  id: string;
  patch_type: string;
  created_at: string | number | null;
  content: string;
}

export async function fetchDistillStats(agentId: string): Promise<DistillStats | null> {
  try {
    const r = await httpFetch(`${apiBase()}/market/distill/stats/${encodeURIComponent(agentId)}`);
    if (!r.ok) return null;
    const v = await r.json();
    if (!isObject(v)) return null;
    const rating = Number(v.avg_rating);
    const at = v.last_exec_at;
    return {
      exec_count: num(Number(v.exec_count)),
      rated_count: num(Number(v.rated_count)),
      avg_rating: v.avg_rating !== null && v.avg_rating !== undefined && v.avg_rating !== '' && Number.isFinite(rating) ? rating : null,
      patch_count: num(Number(v.patch_count)),
      last_exec_at: typeof at === 'string' || typeof at === 'number' ? at : null,
    };
  } catch {
    return null;
  }
}

// The patches, or null when they could not be loaded (the view tells that from an empty list).
export async function loadDistillPatches(agentId: string): Promise<DistillPatch[] | null> {
  try {
    const r = await httpFetch(`${apiBase()}/market/distill/patches/${encodeURIComponent(agentId)}`);
    if (!r.ok) return null;
    const v = await r.json();
    const list = isObject(v) && Array.isArray(v.patches) ? v.patches : [];
    return list.filter(isObject).map((p, i) => ({
      id: typeof p.id === 'string' || typeof p.id === 'number' ? String(p.id) : `patch-${i}`,
      patch_type: text(p.patch_type),
      created_at: typeof p.created_at === 'string' || typeof p.created_at === 'number' ? p.created_at : null,
      content: typeof p.content === 'string' ? p.content : p.content === undefined || p.content === null ? '' : JSON.stringify(p.content),
    }));
  } catch {
    return null;
  }
}

export async function fetchDistillPatches(agentId: string): Promise<DistillPatch[]> {
  return (await loadDistillPatches(agentId)) ?? [];
}

export interface FlywheelSample {
  tool: string;
  purpose: string;
  inputSummary: string;
  outputSummary: string;
}

export type EnhanceReply =
  | { ok: true; newSamples: number | undefined; totalSamples: number | undefined; idempotent: boolean }
  | { ok: false; error: string };

export async function submitFlywheelEnhance(agentId: string, ocSessionId: string, samples: FlywheelSample[]): Promise<EnhanceReply> {
  try {
    const { ok, value } = await postJson('/market/distill/enhance', { agent_id: agentId, oc_session_id: ocSessionId, samples });
    if (!ok) return { ok: false, error: text(value.error) };
    const n = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : undefined);
    return { ok: true, newSamples: n(value.new_samples), totalSamples: n(value.total_samples), idempotent: value.idempotent === true };
  } catch (e) {
    return { ok: false, error: errorMessage(e) };
  }
}

export async function submitDistillFeedback(executionId: string, rating: number, feedback?: string): Promise<Record<string, unknown>> {
  try {
    const { ok, value } = await postJson('/market/distill/feedback', { execution_id: executionId, rating, feedback: feedback ?? null });
    if (!ok) return { ok: false, error: text(value.error) };
    return value;
  } catch (e) {
    return { ok: false, error: errorMessage(e) };
  }
}
