// What can be done to a stored conversation: open, archive, restore, delete for good, pin,
// rename, fork, and undo of the last turn. `sessions` is the list the rail shows (reloaded after
// every write here); failures of the database are ignored and the list refreshed anyway.
import { invoke, isShell } from '../platform/bridge';
import { restoreLocalSession } from '../api/agent';
import { reloadSessions, sessionsCache } from './sessionList';
import { firstInputTitle } from '../chat/save';
import { computeDeliverables } from '../chat/deliverables';
import {
  deleteSession, forkSession as forkRecord, getSession, saveSession, setSessionPinned, type ChatSession, type StoredMessage,
} from '../state/sessions';
import { cutUnits } from '../state/text';
import { emptyTask, type WorkspaceStore } from '../state/store';
import type { ChatMessage, ChatTask, UndoResult } from '../state/types';

export const RENAME_MAX_UNITS = 60;

export async function refreshSessions(): Promise<ChatSession[]> {
  try {
    return await reloadSessions();
  } catch {
    return sessionsCache.list;
  }
}

const listed = (id: string) => sessionsCache.list.find((s) => s.id === id) ?? null;

function setListed(id: string, patch: Partial<ChatSession>): void {
  sessionsCache.list = sessionsCache.list.map((s) => (s.id === id ? { ...s, ...patch } : s));
}

// The open task showing a stored conversation. What the task gathered during its own turns
// (delegated tickets, the hand-over flow, a team template, budget and routing of the last turn)
// belongs to the conversation it showed before and is not carried over.
function taskFromRecord(base: ChatTask, record: ChatSession): ChatTask {
  const messages = (record.messages ?? []) as ChatMessage[];
  const {
    tickets: _tickets, flow: _flow, collabTemplateId: _template, budgetSeg: _seg, budgetYuan: _yuan,
    routedModel: _model, routedProvider: _provider, autoRetryCount: _retries, wasInterrupted: _interrupted, ...kept
  } = base;
  return {
    ...kept,
    sessionId: record.id,
    agentId: record.agentId || base.agentId,
    messages,
    timeline: (record.timeline ?? []) as ChatTask['timeline'],
    deliverables: computeDeliverables(messages),
    ocSessionId: record.ocSessionId ?? null,
    streaming: false,
    lastResult: null,
  };
}

// Shows a stored conversation. A conversation an open task already shows is switched to (two
// tasks on one record would overwrite each other's saves); while the active task streams the
// record opens in a new task, so the running turn's answer and saves stay with its own record.
export async function openSession(store: WorkspaceStore, id: string): Promise<void> {
  let record = listed(id);
  if (!record) return;
  const s = store.getState();
  const projectId = record.projectId ?? null;
  if (projectId !== s.activeProjectId) s.setActiveProject(projectId);
  if (record.archived) {
    record = { ...record, archived: false };
    setListed(id, { archived: false });
    const saving = record;
    void saveSession(saving)
      .catch(() => null)
      .then(() => refreshSessions());
  }
  const agentId = record.agentId || 'general';
  const open = s.tasks.find((t) => t.sessionId === id);
  const active = s.tasks.find((t) => t.id === s.activeTaskId);
  if (open) {
    s.switchTask(open.id);
  } else if (active && active.streaming) {
    const task = taskFromRecord(emptyTask(agentId), record);
    store.setState((x) => ({ tasks: [...x.tasks, task], activeTaskId: task.id }));
  } else if (active) {
    const task = taskFromRecord(active, record);
    store.setState((x) => ({ tasks: x.tasks.map((t) => (t.id === active.id ? task : t)) }));
  }
  store.setState({ activeAgentId: agentId, view: 'workspace' });
  if (record.ocSessionId) restoreLocalSession(agentId, store.getState().workDir, record.ocSessionId);
  const agent = store.getState().agents.find((a) => a.id === agentId);
  if (agent) document.title = `Orvanta · ${agent.name}`;
}

// Empties the active task when it shows this session; a running turn is cancelled first.
function resetTaskShowing(store: WorkspaceStore, id: string): void {
  const s = store.getState();
  const task = s.tasks.find((t) => t.id === s.activeTaskId);
  if (!task || task.sessionId !== id) return;
  if (task.streaming) {
    try {
      task.cancel?.();
    } catch {
      // ignored
    }
  }
  store.setState((x) => ({
    tasks: x.tasks.map((t) =>
      t.id === task.id ? { ...t, sessionId: null, ocSessionId: null, messages: [], timeline: [], deliverables: [], streaming: false, cancel: null, lastResult: null } : t,
    ),
  }));
  store.setState((x) => ({ streaming: x.tasks.some((t) => t.streaming) }));
}

// The rail's "Delete" outside the archive: archives, keeping updatedAt.
export async function removeSession(store: WorkspaceStore, id: string): Promise<void> {
  try {
    const record = await getSession(id);
    if (record) await saveSession({ ...record, archived: true }, { preserveUpdatedAt: true });
  } catch {
    // ignored
  }
  await refreshSessions();
  resetTaskShowing(store, id);
}

// Deletes the record, then the back end's copy: the session named by the record's id and, when
// the back end named it otherwise (ocSessionId), that one too.
export async function hardDeleteSession(store: WorkspaceStore, id: string): Promise<void> {
  let backendIds = [id];
  try {
    const oc = ((await getSession(id)) ?? listed(id))?.ocSessionId;
    if (oc && oc !== id) backendIds = [id, oc];
    await deleteSession(id);
  } catch {
    // ignored
  }
  if (isShell()) {
    for (const sessionId of backendIds) {
      try {
        await invoke('agent_delete_session', { sessionId });
      } catch {
        // refused while that session runs a turn: ignored
      }
    }
  }
  await refreshSessions();
  resetTaskShowing(store, id);
}

export async function toggleArchiveSession(id: string): Promise<void> {
  const record = listed(id);
  if (!record) return;
  try {
    const stored = (await getSession(id)) ?? record;
    await saveSession({ ...stored, archived: !record.archived }, { preserveUpdatedAt: true });
  } catch {
    // ignored
  }
  await refreshSessions();
}

export async function togglePinSession(id: string): Promise<void> {
  const record = listed(id);
  if (!record) return;
  const pinned = !record.pinned;
  setListed(id, { pinned });
  try {
    await setSessionPinned(id, pinned);
  } catch {
    // ignored
  }
  await refreshSessions();
}

export async function renameSession(id: string, name: string): Promise<void> {
  const title = cutUnits((name ?? '').trim(), RENAME_MAX_UNITS);
  if (!title) return;
  const record = listed(id);
  if (!record) return;
  try {
    const stored = (await getSession(id)) ?? record;
    await saveSession({ ...stored, title, titleSource: 'manual', titleUpdatedAt: Date.now() }, { preserveUpdatedAt: true });
  } catch {
    // ignored
  }
  await refreshSessions();
}

// Copies the record and opens the copy; a missing source rejects with the database's text.
export async function forkSession(store: WorkspaceStore, id: string): Promise<string> {
  const copy = await forkRecord(id);
  await refreshSessions();
  await openSession(store, copy.id);
  return copy.id;
}

const STILL_RUNNING = 'The AI is still responding — stop it before undoing';

const errorText = (e: unknown) => (e instanceof Error ? e.message : typeof e === 'string' ? e : String(e));

// Removes the last exchange of the active task, on the back end first: a refusal there changes
// nothing here.
export async function undoLastTurn(store: WorkspaceStore): Promise<UndoResult> {
  const s = store.getState();
  const task = s.tasks.find((t) => t.id === s.activeTaskId);
  if (!task || task.messages.length === 0) return { ok: false, error: 'Nothing to undo' };
  if (task.streaming) return { ok: false, error: STILL_RUNNING };
  let cut = -1;
  for (let i = task.messages.length - 1; i >= 0; i--) {
    if (task.messages[i].role === 'user') {
      cut = i;
      break;
    }
  }
  if (cut < 0) return { ok: false, error: 'Nothing to undo' };
  const cutMessage = task.messages[cut];
  const cutTime = cutMessage.timestamp;
  if (task.sessionId && isShell()) {
    // Only turns that reached the back end are removed there (a turn that failed before it did
    // would otherwise take an earlier, good turn with it); one per interjection as well.
    const turns = cutMessage.backendTurn === false ? 0 : 1 + (cutMessage.interjections ?? 0);
    const sessionId = task.ocSessionId || task.sessionId;
    for (let i = 0; i < turns; i++) {
      try {
        await invoke('agent_undo_last_turn', { sessionId });
      } catch (e) {
        const m = errorText(e);
        return { ok: false, error: m.includes('运行中') ? STILL_RUNNING : `Undo failed: ${m}` };
      }
    }
  }
  const messages = task.messages.slice(0, cut);
  const timeline = task.timeline.filter((e) => e.at < cutTime);
  const deliverables = task.deliverables.filter((d) => d.at < cutTime);
  store.setState((x) => ({
    tasks: x.tasks.map((t) => (t.id === task.id ? { ...t, messages, timeline, deliverables, lastResult: null } : t)),
  }));
  if (task.sessionId) void saveAfterUndo(task, messages, timeline);
  return { ok: true };
}

async function saveAfterUndo(task: ChatTask, messages: ChatMessage[], timeline: ChatTask['timeline']): Promise<void> {
  try {
    const record = await getSession(task.sessionId as string);
    const out: ChatSession = {
      id: task.sessionId as string,
      title: record?.title || firstInputTitle(messages) || 'Task in progress',
      messages: messages as StoredMessage[],
      agentId: task.agentId,
      createdAt: record?.createdAt ?? task.createdAt,
      updatedAt: Date.now(),
      titleSource: record?.titleSource ?? 'first_input',
      ocSessionId: task.ocSessionId ?? record?.ocSessionId ?? null,
      timeline,
    };
    if (record?.projectId !== undefined) out.projectId = record.projectId;
    if (record?.pinned !== undefined) out.pinned = record.pinned;
    if (record?.archived !== undefined) out.archived = record.archived;
    await saveSession(out);
    await refreshSessions();
  } catch {
    // ignored
  }
}
