// Saving a chat task as its conversation record: throttled while it streams, once at the end.
import { getSession, saveSession, type ChatSession, type StoredMessage } from '../state/sessions';
import { generateId } from '../state/ids';
import type { WorkspaceStore } from '../state/store';
import type { ChatTask } from '../state/types';

export const SAVE_INTERVAL_MS = 5_000;
const lastSaved = new Map<string, number>();

// The first-input title: the first user message, white space folded, cut to 24 code units
// (never inside a surrogate pair) with "…"; "New conversation" without a user message.
export function firstInputTitle(messages: { role: string; content: string }[]): string {
  const first = messages.find((m) => m.role === 'user');
  if (!first) return 'New conversation';
  const text = (first.content ?? '').trim().replace(/\s+/g, ' ');
  if (text.length <= 24) return text;
  let cut = 24;
  const code = text.charCodeAt(23);
  if (code >= 0xd800 && code <= 0xdbff) cut = 23;
  return `${text.slice(0, cut)}…`;
}

// Makes the task's session id when it has none; answers it.
export function ensureSessionId(store: WorkspaceStore, taskId: string): string | null {
  const task = store.getState().tasks.find((t) => t.id === taskId);
  if (!task) return null;
  if (task.sessionId) return task.sessionId;
  const id = generateId();
  store.setState((s) => ({ tasks: s.tasks.map((t) => (t.id === taskId ? { ...t, sessionId: id } : t)) }));
  return id;
}

function record(task: ChatTask, existing: ChatSession | null, activeProjectId: string | null, final: boolean): ChatSession {
  const keepTitle = existing && (existing.titleSource === 'generated' || existing.titleSource === 'manual');
  let title: string;
  if (keepTitle) title = existing.title;
  else {
    const first = firstInputTitle(task.messages);
    title = final ? first : first || 'Task in progress';
  }
  const out: ChatSession = {
    id: task.sessionId as string,
    title,
    messages: task.messages as StoredMessage[],
    agentId: task.agentId,
    createdAt: existing?.createdAt ?? task.createdAt,
    updatedAt: Date.now(),
    titleSource: keepTitle ? existing.titleSource : 'first_input',
    ocSessionId: task.ocSessionId ?? existing?.ocSessionId ?? null,
    timeline: task.timeline,
  };
  if (keepTitle) {
    out.titleMessageId = existing.titleMessageId ?? null;
    out.titleUpdatedAt = existing.titleUpdatedAt ?? null;
  }
  if (existing) {
    if (existing.projectId !== undefined) out.projectId = existing.projectId;
    if (existing.pinned !== undefined) out.pinned = existing.pinned;
    if (existing.archived !== undefined) out.archived = existing.archived;
  } else if (activeProjectId) out.projectId = activeProjectId;
  return out;
}

async function save(store: WorkspaceStore, taskId: string, final: boolean): Promise<ChatSession | null> {
  if (!ensureSessionId(store, taskId)) return null;
  const task = store.getState().tasks.find((t) => t.id === taskId);
  if (!task?.sessionId) return null;
  const existing = await getSession(task.sessionId).catch(() => null);
  return saveSession(record(task, existing, store.getState().activeProjectId, final));
}

// At most once per 5 s per task; failures ignored.
export function throttledSave(store: WorkspaceStore, taskId: string): void {
  const now = Date.now();
  const last = lastSaved.get(taskId);
  if (last !== undefined && now - last < SAVE_INTERVAL_MS) return;
  lastSaved.set(taskId, now);
  save(store, taskId, false).catch(() => {});
}

// The end-of-turn save; the next throttled save is not held back.
export async function finalSave(store: WorkspaceStore, taskId: string): Promise<ChatSession | null> {
  lastSaved.delete(taskId);
  try {
    return await save(store, taskId, true);
  } catch {
    return null;
  }
}
