// The vendor's invite and artifact calls: the referral summary, the model-written share text and
// the user's generated videos.
import { authHeaders } from './auth';
import { httpFetch } from './http';
import { errorMessage } from '../platform/log';
import { apiBase } from '../platform/vendor';

const isObject = (v: unknown): v is Record<string, unknown> => !!v && typeof v === 'object' && !Array.isArray(v);

export interface ReferralSummary {
  code: string;
  bonus_per_ref: number;
  referrals: number;
  rewarded: number;
  pending: number;
  earned: number;
}

const n = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : Number(v) || 0);

// The reply's `data`, else the reply; null for a non-success status; a network error is thrown.
export async function fetchReferralSummary(): Promise<ReferralSummary | null> {
  let r: Response;
  try {
    r = await httpFetch(`${apiBase()}/referral/my`, { headers: authHeaders() });
  } catch (e) {
    console.warn(`[API] fetchReferralSummary failed: ${errorMessage(e)}`);
    throw e instanceof Error ? e : new Error('Failed to load referral summary');
  }
  if (!r.ok) return null;
  let j: unknown;
  try {
    j = await r.json();
  } catch {
    return null;
  }
  const o = isObject(j) ? (isObject(j.data) ? j.data : j) : null;
  if (!o) return null;
  return {
    code: typeof o.code === 'string' ? o.code : String(o.code ?? ''),
    bonus_per_ref: n(o.bonus_per_ref),
    referrals: n(o.referrals),
    rewarded: n(o.rewarded),
    pending: n(o.pending),
    earned: n(o.earned),
  };
}

// The share text the vendor's model wrote: `copy`, else `text`; null on any failure.
export async function generateReferralCopy(): Promise<string | null> {
  try {
    const r = await httpFetch(`${apiBase()}/referral/ai/generate-copy`, { method: 'POST', headers: authHeaders({ 'Content-Type': 'application/json' }) });
    if (!r.ok) return null;
    const j = (await r.json()) as unknown;
    if (!isObject(j)) return null;
    const t = typeof j.copy === 'string' && j.copy ? j.copy : typeof j.text === 'string' && j.text ? j.text : null;
    return t;
  } catch (e) {
    console.warn(`[API] generateReferralCopy failed: ${errorMessage(e)}`);
    return null;
  }
}

// The user's video jobs: `data`, else `videos`; a non-success status gives none; a network error
// is thrown.
export async function fetchMyVideos(): Promise<Record<string, unknown>[]> {
  let r: Response;
  try {
    r = await httpFetch(`${apiBase()}/ai/video/my`, { headers: authHeaders() });
  } catch (e) {
    console.warn(`[API] fetchMyVideos failed: ${errorMessage(e)}`);
    throw e instanceof Error ? e : new Error('Failed to load videos');
  }
  if (!r.ok) return [];
  try {
    const j = (await r.json()) as unknown;
    const l = isObject(j) ? (Array.isArray(j.data) ? j.data : Array.isArray(j.videos) ? j.videos : []) : [];
    return l.filter(isObject);
  } catch {
    return [];
  }
}
