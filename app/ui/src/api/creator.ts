// The vendor's creator calls: certification, eligibility, credential upload, work statistics,
// the payout account and the market submission.
import { authHeaders } from './auth';
import { httpFetch } from './http';
import { errorMessage } from '../platform/log';
import { apiBase } from '../platform/vendor';

const isObject = (v: unknown): v is Record<string, unknown> => !!v && typeof v === 'object' && !Array.isArray(v);
type Obj = Record<string, unknown>;

async function readJson(r: Response): Promise<Obj> {
  try {
    const v = (await r.json()) as unknown;
    return isObject(v) ? v : {};
  } catch {
    return {};
  }
}

// A GET whose reply object is used as it is; null on any failure.
async function getOrNull(path: string, name: string): Promise<Obj | null> {
  try {
    const r = await httpFetch(`${apiBase()}${path}`, { headers: authHeaders() });
    if (!r.ok) return null;
    const j = await readJson(r);
    return isObject(j.data) ? (j.data as Obj) : j;
  } catch (e) {
    console.warn(`[API] ${name} failed: ${errorMessage(e)}`);
    return null;
  }
}

async function postJson(path: string, body: unknown): Promise<Response> {
  return httpFetch(`${apiBase()}${path}`, { method: 'POST', headers: authHeaders({ 'Content-Type': 'application/json' }), body: JSON.stringify(body) });
}

export const fetchCertStatus = () => getOrNull('/market/cert/status', 'fetchCertStatus');
export const fetchEligibility = () => getOrNull('/market/cert/eligibility', 'fetchEligibility');
export const fetchMyWorkStats = () => getOrNull('/creator/work-stats', 'fetchMyWorkStats');

export interface CertApplication {
  real_name: string;
  id_card: string;
  profession?: string;
  capability_proof: string;
  credential_url?: string;
  target_tier: 1 | 2;
  provider: 'balance' | 'wechat' | 'alipay';
}

export type CertReply = { ok: true; paid?: boolean; order_no?: string; [k: string]: unknown } | { ok: false; error: string; code?: string; eligibility?: Obj };

export async function submitCertApply(app: CertApplication): Promise<CertReply> {
  const r = await postJson('/market/cert/apply', app);
  const j = await readJson(r);
  if (r.ok && j.ok !== false) return { ...j, ok: true } as CertReply;
  return {
    ok: false,
    error: typeof j.error === 'string' && j.error ? j.error : 'Submission failed',
    ...(typeof j.code === 'string' ? { code: j.code } : {}),
    ...(isObject(j.eligibility) ? { eligibility: j.eligibility } : {}),
  };
}

// The content type of a credential by its extension: PDF, PNG, WEBP, else JPEG.
export function credentialType(name: string): string {
  const ext = name.split('.').pop()?.toLowerCase() ?? '';
  if (ext === 'pdf') return 'application/pdf';
  if (ext === 'png') return 'image/png';
  if (ext === 'webp') return 'image/webp';
  return 'image/jpeg';
}

// POST "/upload" with the multipart field `file`; {url, filename} or a thrown error.
export async function uploadFile(name: string, bytes: Uint8Array): Promise<{ url: string; filename: string }> {
  const form = new FormData();
  form.append('file', new Blob([bytes as BlobPart], { type: credentialType(name) }), name);
  const r = await httpFetch(`${apiBase()}/upload`, { method: 'POST', headers: authHeaders(), body: form });
  if (!r.ok) {
    const body = await r.text().catch(() => '');
    throw new Error(`Upload failed (${r.status}): ${body}`);
  }
  const j = await readJson(r);
  if (typeof j.url !== 'string' || !j.url) throw new Error('Upload returned an unexpected response');
  return { url: j.url, filename: typeof j.filename === 'string' ? j.filename : name };
}

// The payout balance: null for a non-success status; a network error is thrown.
export async function fetchPayoutBalance(): Promise<Obj | null> {
  const r = await httpFetch(`${apiBase()}/payout/balance`, { headers: authHeaders() });
  if (!r.ok) return null;
  const j = await readJson(r);
  return isObject(j.data) ? (j.data as Obj) : j;
}

export async function fetchPayoutList(status?: string): Promise<Obj[]> {
  const r = await httpFetch(`${apiBase()}/payout/list${status ? `?status=${encodeURIComponent(status)}` : ''}`, { headers: authHeaders() });
  if (!r.ok) return [];
  const j = await readJson(r);
  return Array.isArray(j.data) ? j.data.filter(isObject) : [];
}

export type PayoutReply = { ok: true; [k: string]: unknown } | { ok: false; error: string; code?: string; min_payout_fen?: number; available_fen?: number };

// Asks a payout of an amount in cents, or of everything available without one.
export async function applyPayout(amountFen?: number): Promise<PayoutReply> {
  try {
    const r = await postJson('/payout/apply', amountFen === undefined ? {} : { amount_fen: amountFen });
    const j = await readJson(r);
    if (r.ok && j.ok !== false) return { ...j, ok: true };
    return {
      ok: false,
      error: typeof j.error === 'string' && j.error ? j.error : 'Payout request failed',
      ...(typeof j.code === 'string' ? { code: j.code } : {}),
      ...(typeof j.min_payout_fen === 'number' ? { min_payout_fen: j.min_payout_fen } : {}),
      ...(typeof j.available_fen === 'number' ? { available_fen: j.available_fen } : {}),
    };
  } catch (e) {
    return { ok: false, error: errorMessage(e) };
  }
}

export interface MarketSubmission {
  agent_id: string;
  name: string;
  description: string;
  category: string;
  consult_price: number;
  distill_samples: { title: string; summary: string; type: string }[];
  capability_summary: string;
  acceptance: unknown;
  profession: string;
  display_name?: string;
  tags: string[];
  quick_prompts?: string[];
  locked_domain: string | null;
}

export type SubmitReply = { ok: true; consult_price_fen?: number; share_rate?: number } | { ok: false; error: string; code?: string };

export async function submitMarketAgent(s: MarketSubmission): Promise<SubmitReply> {
  if (!s.distill_samples.length) return { ok: false, error: 'Please provide at least 1 real work sample', code: 'SAMPLES_REQUIRED' };
  try {
    const r = await postJson('/market/submit', s);
    const j = await readJson(r);
    if (r.ok && j.ok !== false) {
      return {
        ok: true,
        ...(typeof j.consult_price_fen === 'number' ? { consult_price_fen: j.consult_price_fen } : {}),
        ...(typeof j.share_rate === 'number' ? { share_rate: j.share_rate } : {}),
      };
    }
    return { ok: false, error: typeof j.error === 'string' && j.error ? j.error : `HTTP ${r.status}`, ...(typeof j.code === 'string' ? { code: j.code } : {}) };
  } catch (e) {
    return { ok: false, error: errorMessage(e) };
  }
}
