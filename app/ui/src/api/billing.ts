// The vendor's billing calls: pricing, the history lists, creator earnings and the plan purchase by
// scan (the phone-dispatch service at the vendor's root, no sign-in token).
import { authHeaders } from './auth';
import { httpFetch } from './http';
import { errorMessage } from '../platform/log';
import { apiBase, vendorRoot } from '../platform/vendor';

const isObject = (v: unknown): v is Record<string, unknown> => !!v && typeof v === 'object' && !Array.isArray(v);
const list = (v: unknown): Record<string, unknown>[] => (Array.isArray(v) ? v.filter(isObject) : []);
const count = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

function logApi(name: string, error: unknown): void {
  console.warn(`[API] ${name} failed: ${errorMessage(error)}`);
}

async function readJson(r: Response): Promise<Record<string, unknown>> {
  try {
    const v = (await r.json()) as unknown;
    return isObject(v) ? v : {};
  } catch {
    return {};
  }
}

// Rethrows a network failure as an Error (a non-Error value gets the operation's text).
function rethrow(name: string, fallback: string, e: unknown): never {
  logApi(name, e);
  throw e instanceof Error ? e : new Error(fallback);
}

const PAY_PLANS: Record<string, string> = {
  basic_en: 'plan_basic',
  basic: 'plan_basic',
  plus_en: 'plan_plus',
  plus: 'plan_plus',
  pro_en: 'plan_pro',
  pro: 'plan_pro',
  ultra_en: 'plan_ultra',
  ultra: 'plan_ultra',
};

// The pay plan of a plan key; throws "Unsupported plan: {key}" for any other key.
export function payPlanOf(key: string): string {
  if (Object.hasOwn(PAY_PLANS, key)) return PAY_PLANS[key];
  throw new Error(`Unsupported plan: ${key}`);
}

export interface Pricing {
  memberships: Record<string, unknown>[];
  packs: Record<string, unknown>[];
}

export async function fetchPricing(locale = 'en'): Promise<Pricing> {
  try {
    const r = await httpFetch(`${apiBase()}/pricing/public?locale=${encodeURIComponent(locale)}`);
    if (!r.ok) {
      logApi('fetchPricing', `HTTP ${r.status}`);
      return { memberships: [], packs: [] };
    }
    const j = await readJson(r);
    return { memberships: list(j.memberships), packs: list(j.packs) };
  } catch (e) {
    logApi('fetchPricing', e);
    return { memberships: [], packs: [] };
  }
}

export interface Page<T = Record<string, unknown>> {
  data: T[];
  total: number;
}

export async function fetchBillingTransactions(query: { type?: string; limit: number; offset: number }): Promise<Page> {
  const q = new URLSearchParams();
  if (query.type) q.set('type', query.type);
  q.set('limit', String(query.limit));
  q.set('offset', String(query.offset));
  let r: Response;
  try {
    r = await httpFetch(`${apiBase()}/billing/transactions?${q}`, { headers: authHeaders() });
  } catch (e) {
    rethrow('fetchBillingTransactions', 'Failed to load billing transactions', e);
  }
  if (!r.ok) {
    logApi('fetchBillingTransactions', `HTTP ${r.status}`);
    return { data: [], total: 0 };
  }
  const j = await readJson(r);
  return { data: list(j.data), total: count(j.total) };
}

export async function fetchPaymentHistory(): Promise<Record<string, unknown>[]> {
  let r: Response;
  try {
    r = await httpFetch(`${apiBase()}/payment/history`, { headers: authHeaders() });
  } catch (e) {
    rethrow('fetchPaymentHistory', 'Failed to load payment history', e);
  }
  if (!r.ok) {
    logApi('fetchPaymentHistory', `HTTP ${r.status}`);
    return [];
  }
  const j = await readJson(r);
  return list(j.data ?? j.orders);
}

export async function fetchEmployeeHistory(): Promise<Record<string, unknown>[]> {
  let r: Response;
  try {
    r = await httpFetch(`${apiBase()}/employees/history`, { headers: authHeaders() });
  } catch (e) {
    rethrow('fetchEmployeeHistory', 'Failed to load hires', e);
  }
  if (!r.ok) {
    logApi('fetchEmployeeHistory', `HTTP ${r.status}`);
    throw new Error(`HTTP ${r.status}`);
  }
  const j = await readJson(r);
  return list(j.data ?? j.employees);
}

export interface TrialSummary {
  data: Record<string, unknown>[];
  total_agents: number;
  total_used: number;
}

export async function fetchTrialSummary(): Promise<TrialSummary> {
  let r: Response;
  try {
    r = await httpFetch(`${apiBase()}/market/trial-summary`, { headers: authHeaders() });
  } catch (e) {
    rethrow('fetchTrialSummary', 'Failed to load trials', e);
  }
  if (!r.ok) {
    logApi('fetchTrialSummary', `HTTP ${r.status}`);
    return { data: [], total_agents: 0, total_used: 0 };
  }
  const j = await readJson(r);
  return { data: list(j.data), total_agents: count(j.total_agents), total_used: count(j.total_used) };
}

export async function fetchPayoutEarnings(limit = 50, offset = 0): Promise<Page> {
  let r: Response;
  try {
    r = await httpFetch(`${apiBase()}/payout/earnings?limit=${limit}&offset=${offset}`, { headers: authHeaders() });
  } catch (e) {
    rethrow('fetchPayoutEarnings', 'Failed to load earnings', e);
  }
  if (!r.ok) {
    logApi('fetchPayoutEarnings', `HTTP ${r.status}`);
    return { data: [], total: 0 };
  }
  const j = await readJson(r);
  return { data: list(j.data), total: count(j.total) };
}

// The plan purchase QR code: {qrContent, code}. Throws on an unsupported plan and on a failure.
export async function generatePayQr(planKey: string): Promise<{ qrContent: string; code: string }> {
  const plan = payPlanOf(planKey);
  const path = '/v2/desktop/pay/generate';
  const r = await httpFetch(`${vendorRoot()}${path}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ plan }),
  });
  if (!r.ok) {
    const body = await r.text().catch(() => '');
    throw new Error(`API ${path} ${r.status}: ${body.slice(0, 200)}`);
  }
  const j = await readJson(r);
  if (typeof j.qrContent !== 'string' || !j.qrContent) throw new Error(`API ${path}: no qrContent`);
  return { qrContent: j.qrContent, code: typeof j.code === 'string' ? j.code : String(j.code ?? '') };
}

export type PayStatus = { status: 'paid'; plan?: string; grantedCents?: number } | { status: 'pending' };

// The order's status; anything but "paid", and any failure, counts as pending.
export async function fetchPayStatus(code: string): Promise<PayStatus> {
  try {
    const r = await httpFetch(`${vendorRoot()}/v2/desktop/pay/status?code=${encodeURIComponent(code)}`);
    if (!r.ok) throw new Error(`HTTP ${r.status}`);
    const j = await readJson(r);
    if (j.status !== 'paid') return { status: 'pending' };
    return {
      status: 'paid',
      ...(typeof j.plan === 'string' ? { plan: j.plan } : {}),
      ...(typeof j.grantedCents === 'number' ? { grantedCents: j.grantedCents } : {}),
    };
  } catch (e) {
    console.warn(`[ScanAuth] pay status failed: ${errorMessage(e)}`);
    return { status: 'pending' };
  }
}
