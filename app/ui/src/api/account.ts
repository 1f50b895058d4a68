// The vendor's account calls: sign-in (e-mail, registration, scan, Google/Apple through the
// loopback redirect), password reset, the signed-in account (GET "/auth/me") and the one
// mapping from the vendor's account to the summary the store keeps.
import type { AccountSummary } from '../state/types';
import { invoke, isShell } from '../platform/bridge';
import { errorMessage } from '../platform/log';
import { openUrl } from '../platform/openUrl';
import { apiBase, vendorOrigin, vendorRoot } from '../platform/vendor';
import { unifiedPlanToDesktopKey } from './accountPlans';
import { authHeaders, getAuthToken, setAuthToken } from './auth';
import { httpFetch, withRetry } from './http';

type Json = Record<string, unknown>;

// The account as the vendor sends it, or null on any failure (no token included).
export async function fetchMe(): Promise<Json | null> {
  if (!getAuthToken()) return null;
  try {
    const r = await withRetry(() => httpFetch(`${apiBase()}/auth/me`, { headers: authHeaders() }));
    if (!r.ok) return null;
    const account = (await r.json()) as unknown;
    return isObject(account) ? account : null;
  } catch {
    return null;
  }
}

const isObject = (v: unknown): v is Json => !!v && typeof v === 'object' && !Array.isArray(v);
const text = (v: unknown) => (typeof v === 'string' ? v : v == null ? '' : String(v));
const whole = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? Math.trunc(v) : null);
const nonEmpty = (v: unknown): string | null => (typeof v === 'string' && v ? v : null);

// The summary of an account: the unified plan and balance when the vendor sends them, else the
// account's own plan and balances. Used after every sign-in and at start-up alike.
export function accountSummary(a: Json): AccountSummary {
  const unifiedPlan = isObject(a.unified_plan) ? a.unified_plan : null;
  const unifiedBalance = isObject(a.unified_balance) ? a.unified_balance : null;
  const plan = unifiedPlanToDesktopKey(unifiedPlan?.planKey) ?? text(a.subscription_plan ?? a.plan);
  const tokens = (unifiedBalance ? whole(unifiedBalance.total) : null) ?? whole(a.token_balance) ?? whole(a.balance) ?? 0;
  return {
    id: text(a.id),
    email: text(a.email),
    name: nonEmpty(a.display_name) ?? text(a.username ?? a.name),
    plan,
    token_balance: tokens,
    subscription_balance: unifiedBalance ? 0 : (whole(a.subscription_balance) ?? 0),
    subscription_expires_at: nonEmpty(unifiedPlan?.planExpiry) ?? nonEmpty(a.subscription_expires_at),
    orvanta_uid: typeof a.orvanta_uid === 'string' ? a.orvanta_uid : null,
  };
}

// Trimmed text of the form "a@b.c" (no blanks and no second "@" in any part).
export function isValidEmail(email: string): boolean {
  return /^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(email.trim());
}

// The username sent at registration: the e-mail's part before the first "@", reduced to
// letters, digits, "_", "." and "-", at most 30 characters; "user_<ms>" when nothing is left.
export function usernameFromEmail(email: string, now = Date.now()): string {
  const local = email.split('@')[0] ?? '';
  const cleaned = local.replace(/[^A-Za-z0-9_.-]/g, '').slice(0, 30);
  return cleaned || `user_${now}`;
}

async function postJson(url: string, body: unknown, retry = false): Promise<{ ok: boolean; status: number; data: Json }> {
  const send = () => httpFetch(url, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
  const r = retry ? await withRetry(send) : await send();
  let data: Json = {};
  try {
    const parsed = (await r.json()) as unknown;
    if (isObject(parsed)) data = parsed;
  } catch {
    // a body that is not JSON carries no fields
  }
  return { ok: r.ok, status: r.status, data };
}

// The server's error text ("error" as text, or {message}), else nothing.
function serverError(data: Json): string | null {
  if (typeof data.error === 'string' && data.error) return data.error;
  if (isObject(data.error) && typeof data.error.message === 'string' && data.error.message) return data.error.message;
  if (typeof data.message === 'string' && data.message && !data.token) return data.message;
  return null;
}

export type TokenResult = { token: string; error?: undefined } | { error: string; token?: undefined };

function tokenFrom(r: { ok: boolean; data: Json }, fallback: string): TokenResult {
  if (r.ok && typeof r.data.token === 'string' && r.data.token) {
    setAuthToken(r.data.token);
    return { token: r.data.token };
  }
  return { error: (r.ok ? null : serverError(r.data)) ?? fallback };
}

export async function login(email: string, password: string): Promise<TokenResult> {
  try {
    return tokenFrom(await postJson(`${apiBase()}/auth/login`, { phone: email, password }, true), 'Login failed');
  } catch (e) {
    return { error: errorMessage(e) };
  }
}

export async function registerEmail(email: string, password: string, displayName?: string, inviteCode?: string): Promise<TokenResult> {
  try {
    const body: Json = { email, username: usernameFromEmail(email), password };
    if (displayName) body.display_name = displayName;
    if (inviteCode) body.invite_code = inviteCode;
    return tokenFrom(await postJson(`${apiBase()}/auth/register`, body), 'Registration failed');
  } catch (e) {
    return { error: errorMessage(e) };
  }
}

export async function requestEmailVerification(email: string): Promise<{ ok: boolean; sent?: boolean }> {
  try {
    const r = await postJson(`${apiBase()}/auth/email-verify/request`, { email });
    return r.ok ? { ok: true, sent: r.data.sent === true } : { ok: false };
  } catch {
    return { ok: false };
  }
}

export async function requestEmailReset(email: string): Promise<{ ok: boolean; sent?: boolean; error?: string }> {
  try {
    const r = await postJson(`${apiBase()}/auth/email-reset/request`, { email });
    if (r.ok) return { ok: true, sent: r.data.sent === true };
    return { ok: false, error: serverError(r.data) ?? 'Failed to send reset email' };
  } catch (e) {
    return { ok: false, error: errorMessage(e) };
  }
}

export async function confirmEmailReset(email: string, code: string, newPassword: string): Promise<{ ok: boolean; message?: string; error?: string }> {
  try {
    const r = await postJson(`${apiBase()}/auth/email-reset/confirm`, { email, code, new_password: newPassword });
    if (r.ok) return { ok: true, message: text(r.data.message) };
    return { ok: false, error: serverError(r.data) ?? 'Reset failed' };
  } catch (e) {
    return { ok: false, error: errorMessage(e) };
  }
}

// Scan sign-in: plain JSON on the vendor's root, no authorization.
async function scanCall(path: string, init: RequestInit): Promise<Json> {
  const r = await httpFetch(`${vendorRoot()}${path}`, init);
  const body = await r.text();
  if (!r.ok) throw new Error(`API ${path.split('?')[0]} ${r.status}: ${body.slice(0, 200)}`);
  const parsed = JSON.parse(body || '{}') as unknown;
  return isObject(parsed) ? parsed : {};
}

export interface ScanCode {
  qrContent: string;
  code: string;
}

export async function generateScanCode(): Promise<ScanCode> {
  const os = typeof navigator !== 'undefined' && navigator.platform ? navigator.platform : 'unknown';
  const d = await scanCall('/v2/desktop/login/generate', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ machineInfo: { os } }),
  });
  return { qrContent: text(d.qrContent), code: text(d.code) };
}

export interface ScanStatus {
  status: string;
  appToken?: string;
  deviceToken?: string;
  deviceId?: string;
  userUid?: string;
  deviceName?: string;
}

export async function scanStatus(code: string): Promise<ScanStatus> {
  const d = await scanCall(`/v2/desktop/login/status?code=${encodeURIComponent(code)}`, { method: 'GET' });
  const opt = (k: string) => (typeof d[k] === 'string' && d[k] ? (d[k] as string) : undefined);
  return {
    status: text(d.status),
    appToken: opt('appToken'),
    deviceToken: opt('deviceToken'),
    deviceId: opt('deviceId'),
    userUid: opt('userUid'),
    deviceName: opt('deviceName'),
  };
}

export async function appScanLogin(appToken: string): Promise<TokenResult> {
  try {
    return tokenFrom(await postJson(`${apiBase()}/auth/app-scan-login`, { appToken }), 'App sign-in failed');
  } catch (e) {
    return { error: errorMessage(e) };
  }
}

// The state of one browser sign-in: a random UUID without its dashes (or a time-based text
// cleaned the same way).
export function oauthState(): string {
  const raw = typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function' ? crypto.randomUUID() : `${Date.now()}_${Math.random()}`;
  return raw.replace(/[^A-Za-z0-9_]/g, '');
}

export type OAuthProvider = 'google' | 'apple';

// Google or Apple in the system browser: the host listens on a loopback port for the redirect
// and answers the code, which the vendor exchanges for a token.
export async function oauthLogin(provider: OAuthProvider): Promise<TokenResult> {
  if (!isShell()) return { error: 'Desktop app only' };
  try {
    const state = oauthState();
    const port = await invoke<number>('oauth_loopback_begin', { state });
    await openUrl(`${vendorOrigin()}/desk/oauth/${provider}?port=${port}&state=${state}`);
    const code = await invoke<string>('oauth_loopback_wait', { state, timeoutSecs: 180 });
    return tokenFrom(await postJson(`${apiBase()}/auth/oauth/exchange`, { code, state }), 'OAuth sign-in failed');
  } catch (e) {
    return { error: errorMessage(e) || 'OAuth sign-in failed' };
  }
}
