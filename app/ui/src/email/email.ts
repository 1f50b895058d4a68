// The sending mailbox bound at the vendor: bind, status, unbind and the provider presets.
import { authHeaders, getAuthToken } from '../api/auth';
import { httpFetch } from '../api/http';
import { apiBase } from '../platform/vendor';

export interface BoundMailbox {
  id: string;
  email: string;
  name?: string;
}
export interface EmailStatus {
  ok: boolean;
  bound: boolean;
  emails: BoundMailbox[];
}
export interface BindRequest {
  preset: string;
  username: string;
  password: string;
  from_name?: string;
}
export interface BindReply {
  ok?: boolean;
  email?: string;
  error?: string;
  hint?: string;
}

export const EMAIL_PRESETS: { key: string; label: string }[] = [
  { key: 'qq', label: 'QQ Mail' },
  { key: '163', label: '163 Mail' },
  { key: 'netease_enterprise', label: 'NetEase Enterprise' },
  { key: 'outlook', label: 'Outlook/Hotmail' },
  { key: 'gmail', label: 'Gmail' },
  { key: 'aliyun', label: 'Alibaba Enterprise' },
  { key: 'tencent_enterprise', label: 'Tencent Enterprise' },
];

const json = { 'Content-Type': 'application/json' };

// The reply's JSON whatever the status; a network failure reaches the caller.
export async function bindEmail(request: BindRequest): Promise<BindReply> {
  const r = await httpFetch(`${apiBase()}/email/bind`, { method: 'POST', headers: authHeaders(json), body: JSON.stringify(request) });
  return (await r.json()) as BindReply;
}

const UNBOUND: EmailStatus = { ok: false, bound: false, emails: [] };

export async function getEmailStatus(): Promise<EmailStatus> {
  try {
    const r = await httpFetch(`${apiBase()}/email/status`, { headers: authHeaders() });
    if (!r.ok) return { ...UNBOUND, emails: [] };
    const v = (await r.json()) as Partial<EmailStatus> | null;
    if (!v || typeof v !== 'object') return { ...UNBOUND, emails: [] };
    const emails = Array.isArray(v.emails)
      ? v.emails.filter((e): e is BoundMailbox => !!e && typeof e === 'object' && typeof (e as BoundMailbox).email === 'string')
      : [];
    return { ok: v.ok !== false, bound: v.bound === true, emails };
  } catch {
    return { ...UNBOUND, emails: [] };
  }
}

export async function unbindEmail(email: string): Promise<{ ok?: boolean; error?: string }> {
  const r = await httpFetch(`${apiBase()}/email/unbind`, { method: 'DELETE', headers: authHeaders(json), body: JSON.stringify({ email }) });
  return (await r.json()) as { ok?: boolean; error?: string };
}

// Preset key → {hint}; empty on any failure. Sent without the token.
export async function getEmailPresets(): Promise<Record<string, { hint?: string }>> {
  try {
    const r = await httpFetch(`${apiBase()}/email/presets`);
    if (!r.ok) return {};
    const v = (await r.json()) as { presets?: unknown };
    return v && v.presets && typeof v.presets === 'object' && !Array.isArray(v.presets) ? (v.presets as Record<string, { hint?: string }>) : {};
  } catch {
    return {};
  }
}

// At hydration with a stored token: the binding flag, in the background; failures keep it.
export function hydrateEmailBound(setEmailBound: (bound: boolean) => void): void {
  if (!getAuthToken()) return;
  void getEmailStatus().then((s) => {
    if (s.ok) setEmailBound(s.bound);
  });
}
