// The diagnostics bundle attached to a problem report, the report's submission (the back end's
// command, else the vendor post) and the log folder.
import { authHeaders } from '../api/auth';
import { httpFetch } from '../api/http';
import { invoke, isShell } from '../platform/bridge';
import { errorMessage } from '../platform/log';
import { apiBase } from '../platform/vendor';
import { storage } from '../platform/storage';
import { formatDoctorReport, runDoctorCheckCached } from './doctor';
import { capturedErrors } from './errorCapture';

// Log lines that carry chat text (a user's interjection, queued and taken, a rewritten answer's
// opening): they never leave the machine with a report.
export const CHAT_LINE_MARKERS = ['[agent] 消费中途插话', '[agent] 中途插话入队', '[hard_data_guard] 命中编造拦截'];
const SECRET_KEYS = ['qv-token', 'rv-desktop-device-token'];
const LOG_KEYS = ['recent_main_logs', 'recent_logs'];

function replaceSecrets(value: unknown, secrets: string[]): unknown {
  if (typeof value === 'string') return secrets.reduce((t, s) => t.split(s).join('***'), value);
  if (Array.isArray(value)) return value.map((v) => replaceSecrets(v, secrets));
  if (value && typeof value === 'object') {
    const out: Record<string, unknown> = {};
    for (const [k, v] of Object.entries(value)) out[replaceSecrets(k, secrets) as string] = replaceSecrets(v, secrets);
    return out;
  }
  return value;
}

// The bundle without chat lines in its log tails and with the stored tokens masked.
export function redactBundle(bundle: Record<string, unknown>, secrets: (string | null)[]): Record<string, unknown> {
  const out = { ...bundle };
  for (const key of LOG_KEYS) {
    const lines = out[key];
    if (Array.isArray(lines)) out[key] = lines.filter((l) => typeof l !== 'string' || !CHAT_LINE_MARKERS.some((m) => l.includes(m)));
  }
  const present = secrets.filter((s): s is string => typeof s === 'string' && s.length > 0);
  return present.length ? (replaceSecrets(out, present) as Record<string, unknown>) : out;
}

export async function collectBundle(): Promise<Record<string, unknown>> {
  let bundle: Record<string, unknown> = {
    collected_at: new Date().toISOString(),
    captured_errors: capturedErrors(),
    ua: navigator.userAgent,
    url: location.href,
  };
  if (isShell()) {
    try {
      const text = await invoke<unknown>('collect_diagnostics');
      const parsed = typeof text === 'string' ? (JSON.parse(text) as unknown) : text;
      if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) bundle = { ...bundle, ...(parsed as Record<string, unknown>) };
    } catch (e) {
      console.warn('[Diagnostics] collect_diagnostics 失败，降级到纯前端信息:', e);
    }
  }
  try {
    bundle.doctor_report = formatDoctorReport(await runDoctorCheckCached());
  } catch (e) {
    console.warn('[Diagnostics] doctor 报告收集失败，跳过:', e);
  }
  return redactBundle(bundle, SECRET_KEYS.map((k) => storage.get(k)));
}

export type FeedbackCategory = 'crash' | 'bug' | 'lag' | 'other';

export const FEEDBACK_CATEGORIES: { value: FeedbackCategory; label: string; description: string }[] = [
  { value: 'crash', label: 'Crash', description: 'App closed unexpectedly, white screen or freeze' },
  { value: 'bug', label: 'Bug', description: "A feature doesn't work, errors or wrong results" },
  { value: 'lag', label: 'Slow / laggy', description: 'Slow responses or long loading' },
  { value: 'other', label: 'Other', description: 'Suggestions, questions or other issues' },
];

export interface FeedbackInput {
  category: FeedbackCategory;
  content: string;
  contact?: string;
  includeDiagnostics: boolean;
}

export type FeedbackResult = { ok: true; id?: unknown } | { ok: false; error?: string };

async function postDirect(input: FeedbackInput, diagnostics: string | null): Promise<FeedbackResult> {
  const body: Record<string, unknown> = { category: input.category, content: input.content };
  if (input.contact) body.contact = input.contact;
  if (diagnostics) body.diagnostics = diagnostics;
  try {
    const r = await httpFetch(`${apiBase()}/feedback/desktop`, {
      method: 'POST',
      headers: authHeaders({ 'Content-Type': 'application/json' }),
      body: JSON.stringify(body),
    });
    const reply = (await r.json().catch(() => ({}))) as { id?: unknown; error?: unknown };
    if (r.ok) return { ok: true, id: reply.id };
    return { ok: false, ...(typeof reply.error === 'string' ? { error: reply.error } : {}) };
  } catch (e) {
    return { ok: false, error: errorMessage(e) };
  }
}

export async function submitFeedback(input: FeedbackInput): Promise<FeedbackResult> {
  let diagnostics: string | null = null;
  if (input.includeDiagnostics) {
    try {
      diagnostics = JSON.stringify(await collectBundle());
    } catch (e) {
      console.warn('[Diagnostics] 收集诊断包失败，仍提交（无诊断）:', e);
    }
  }
  if (isShell()) {
    try {
      const reply = await invoke<unknown>('submit_feedback', {
        category: input.category,
        content: input.content,
        contact: input.contact || null,
        diagnostics,
      });
      const r = reply && typeof reply === 'object' ? (reply as { ok?: unknown; id?: unknown }) : null;
      // The vendor answers with the report's id; either form is a success.
      if (r && (r.ok === true || (r.id !== undefined && r.id !== null))) return { ok: true, id: r.id };
      console.warn('[Diagnostics] submit_feedback answered without success, posting directly:', reply);
    } catch (e) {
      console.warn('[Diagnostics] submit_feedback failed, posting directly:', e);
    }
  }
  return postDirect(input, diagnostics);
}

export async function openLogsDir(): Promise<boolean> {
  if (!isShell()) return false;
  try {
    await invoke('open_logs_dir');
    return true;
  } catch (e) {
    console.warn('[Diagnostics] open_logs_dir 失败:', e);
    return false;
  }
}
