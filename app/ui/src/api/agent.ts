// Thin wrappers around the back end's agent commands, and the local map from
// (agent, work directory) to the back end's session id.
import { invoke, isShell } from '../platform/bridge';
import { errorMessage, logError } from '../platform/log';

export async function agentInterject(sessionId: string, message: string): Promise<boolean> {
  try {
    return Boolean(await invoke('agent_interject', { sessionId, message }));
  } catch (e) {
    logError('agentInterject', e);
    return false;
  }
}

export async function searchMessages<T = unknown>(query: string, limit = 50): Promise<T[]> {
  try {
    const rows = await invoke<T[]>('agent_search_messages', { query, limit });
    return Array.isArray(rows) ? rows : [];
  } catch (e) {
    logError('searchMessages', e);
    return [];
  }
}

// Rates one answer. `reasons` is one text (the chosen labels joined by ", "); the command answers
// the id of the message's feedback row.
export async function submitFeedback(
  messageId: string,
  sessionId: string,
  rating: string,
  reasons?: string | null,
  detail?: string | null,
): Promise<{ ok: true; feedbackId: string } | { ok: false; error: string }> {
  if (!isShell()) return { ok: false, error: 'Desktop app only' };
  try {
    const id = await invoke<string>('agent_submit_feedback', {
      messageId,
      sessionId,
      rating,
      reasons: reasons ?? null,
      detail: detail ?? null,
    });
    return { ok: true, feedbackId: String(id ?? '') };
  } catch (e) {
    logError('submitFeedback', e);
    return { ok: false, error: errorMessage(e) };
  }
}

export async function getFeedback<T = unknown>(messageId: string): Promise<T | null> {
  if (!isShell()) return null;
  try {
    return await invoke<T>('agent_get_feedback', { messageId });
  } catch (e) {
    logError('getFeedback', e);
    return null;
  }
}

const MAX_SESSIONS = 200;
const sessions = new Map<string, string>();
const key = (agentId: string | null | undefined, workDir: string | null | undefined) =>
  `${agentId || 'default'}@${workDir || 'default'}`;

export function restoreLocalSession(agentId: string | null, workDir: string | null, sessionId: string): void {
  const k = key(agentId, workDir);
  sessions.delete(k);
  sessions.set(k, sessionId);
  while (sessions.size > MAX_SESSIONS) sessions.delete(sessions.keys().next().value as string);
}

export function rememberLocalOcSession(agentId: string | null, workDir: string | null, sessionId: string | null | undefined): void {
  if (sessionId) restoreLocalSession(agentId, workDir, sessionId);
}

export function getLocalOcSessionId(agentId: string | null, workDir: string | null): string | null {
  return sessions.get(key(agentId, workDir)) ?? null;
}

export function getAgentIdByOcSessionId(sessionId: string): string | null {
  for (const [k, v] of sessions) {
    if (v === sessionId) {
      const agent = k.slice(0, k.indexOf('@'));
      return agent === 'default' ? null : agent;
    }
  }
  return null;
}

export function clearLocalSessions(): void {
  sessions.clear();
}
