// The signed-in account: GET "/auth/me" with the token (retried on 502/503/504), and the account
// summary the store keeps.
import type { AccountSummary } from '../state/types';
import { authHeaders, getAuthToken } from './auth';
import { httpFetch, withRetry } from './http';
import { apiBase } from '../platform/vendor';

// The account as the vendor sends it, or null on any failure (no token included).
export async function fetchMe(): Promise<Record<string, unknown> | null> {
  if (!getAuthToken()) return null;
  try {
    const r = await withRetry(() => httpFetch(`${apiBase()}/auth/me`, { headers: authHeaders() }));
    if (!r.ok) return null;
    const account = (await r.json()) as unknown;
    return account && typeof account === 'object' && !Array.isArray(account) ? (account as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

const text = (v: unknown) => (typeof v === 'string' ? v : v == null ? '' : String(v));
const whole = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? Math.trunc(v) : 0);

export function accountSummary(a: Record<string, unknown>): AccountSummary {
  return {
    id: text(a.id),
    email: text(a.email),
    name: text(a.name ?? a.display_name ?? a.username),
    plan: text(a.plan),
    token_balance: whole(a.token_balance),
    subscription_balance: whole(a.subscription_balance),
    subscription_expires_at: typeof a.subscription_expires_at === 'string' ? a.subscription_expires_at : null,
    orvanta_uid: typeof a.orvanta_uid === 'string' ? a.orvanta_uid : null,
  };
}
