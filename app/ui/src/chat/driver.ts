// The chat turn driver: a send becomes one turn (local, cloud or deep research) whose chunks
// stream into the task, then the turn is finished, saved and possibly retried; queue,
// interjection, Stop, retry and edit.
import { agentInterject } from '../api/agent';
import { getAuthToken } from '../api/auth';
import { toast } from '../state/toast';
import { reloadSessions } from '../conversations/sessionList';
import { invoke, isShell } from '../platform/bridge';
import { errorMessage } from '../platform/log';
import { generateId } from '../state/ids';
import { abandonLongTask, createLongTask, finishLongTask } from '../state/longTasks';
import { computeDeliverables } from './deliverables';
import { getSession, resolveImageUrl, saveSession } from '../state/sessions';
import type { WorkspaceStore } from '../state/store';
import type { ChatMessage, ChatTask } from '../state/types';
import { cloudTurn } from './cloud';
import { consumeChunk, newAccumulator, type ConsumeContext } from './consume';
import { applyRoundResult, reportCost, roundResultFrom } from './cost';
import { releaseCuaLock } from './cuaLock';
import { createFlusher } from './flusher';
import { streamChatNative } from './native';
import {
  answerContent, AUTO_RETRY_EXHAUSTED, AUTO_RETRY_LIMIT, autoRetryNotice, isRetryableFailure, upgradeRequest,
} from './outcome';
import { deepResearch } from './research';
import { finalSave, ensureSessionId, SAVE_INTERVAL_MS, throttledSave } from './save';
import { afterTurn, gatherContext, isResearchRequest, notify, prepareLocalPrompt } from './seams';
import type { ChatChunk, ComposerImage, QueueItem, TurnImage, TurnUsage } from '../state/chatTypes';

export const QUEUE_DRAIN_DELAY_MS = 100;
export const AUTO_RETRY_DELAY_MS = 1_500;
export const DELIVERED_MS = 8_000;
export const EXECUTE_PLAN_TEXT =
  'Please start executing strictly according to the plan above. If anything irreversible comes up along the way (deletion / payments / publishing externally / violating rules, etc.), ask me first — handle everything else on your own.';

// The back end's id of the task's session: its own once it replaced ours, else ours.
export function backendSessionId(task: Pick<ChatTask, 'sessionId' | 'ocSessionId'>): string | null {
  return task.ocSessionId || task.sessionId || null;
}

// What the driver keeps per task beside the store: the current turn's number and whether the
// user stopped it.
interface TurnRuntime {
  seq: number;
  stopped: boolean;
}
const runtimes = new Map<string, TurnRuntime>();
let turnSeq = 0;

const getTask = (store: WorkspaceStore, id: string) => store.getState().tasks.find((t) => t.id === id);

function updateTask(store: WorkspaceStore, taskId: string, fn: (t: ChatTask) => ChatTask): void {
  store.setState((s) => ({ tasks: s.tasks.map((t) => (t.id === taskId ? fn(t) : t)) }));
}

function recomputeStreaming(store: WorkspaceStore): void {
  const streaming = store.getState().tasks.some((t) => t.streaming);
  if (store.getState().streaming !== streaming) store.setState({ streaming });
}

function setAgentStatus(store: WorkspaceStore, agentId: string, status: 'idle' | 'working' | 'delivered'): void {
  store.setState((s) => ({ agentStatus: { ...s.agentStatus, [agentId]: status } }));
}

const dataUrl = (img: ComposerImage) => img.previewUrl || `data:${img.mimeType};base64,${img.base64}`;

// A stored image (data URL or "img://" blob reference) as a composer image again.
export async function composerImageFrom(url: string): Promise<ComposerImage | null> {
  const resolved = await resolveImageUrl(url);
  const m = resolved.match(/^data:([^;,]+);base64,(.*)$/s);
  if (!m) return null;
  return { base64: m[2], mimeType: m[1], name: 'image', previewUrl: resolved };
}

async function imagesOf(message: ChatMessage): Promise<ComposerImage[]> {
  const out: ComposerImage[] = [];
  for (const img of message.images ?? []) {
    const c = await composerImageFrom(img.url).catch(() => null);
    if (c) out.push(c);
  }
  return out;
}

// ---- send -------------------------------------------------------------------------------

function enqueue(store: WorkspaceStore, item: QueueItem): number {
  const queue = [...store.getState().messageQueue, item];
  store.setState({ messageQueue: queue });
  toast.info(`Queued (#${queue.length}) — will be sent automatically once the current task finishes`);
  return queue.length;
}

// The composer's send: its text and images on the active task (queued while it streams).
export async function send(store: WorkspaceStore): Promise<void> {
  const s = store.getState();
  const task = getTask(store, s.activeTaskId);
  const text = s.input.trim();
  const images = s.pendingImages as ComposerImage[];
  if (task?.streaming && (text || images.length)) {
    enqueue(store, { taskId: task.id, text, images: images.length ? images : undefined });
    store.setState({ input: '', pendingImages: [] });
    return;
  }
  if (!text && !images.length) return;
  if (!task || task.streaming) return;
  if (!getAuthToken()) {
    store.getState().setLoginOpen(true);
    return;
  }
  store.setState({ input: '', pendingImages: [] });
  await runTurn(store, task.id, text, images);
}

// A send that leaves the composer alone: the text (and images) on a task, default the active
// one; queued while that task streams.
export async function sendDirect(store: WorkspaceStore, text: string, images: ComposerImage[] = [], taskId?: string): Promise<void> {
  const id = taskId ?? store.getState().activeTaskId;
  const task = getTask(store, id);
  const trimmed = text.trim();
  if (task?.streaming && (trimmed || images.length)) {
    enqueue(store, { taskId: task.id, text: trimmed, images: images.length ? images : undefined });
    return;
  }
  if (!trimmed && !images.length) return;
  if (!task || task.streaming) return;
  if (!getAuthToken()) {
    store.getState().setLoginOpen(true);
    return;
  }
  await runTurn(store, id, trimmed, images);
}

// ---- one turn ---------------------------------------------------------------------------

async function* nothing(): AsyncGenerator<ChatChunk> {}

async function runTurn(store: WorkspaceStore, taskId: string, text: string, images: ComposerImage[]): Promise<void> {
  const task = getTask(store, taskId);
  if (!task) return;
  const employee = task.agentId;
  const agentName = store.getState().agents.find((a) => a.id === employee)?.name;
  const now = Date.now();
  const userMessage: ChatMessage = { id: generateId(now), role: 'user', content: text, timestamp: now };
  if (images.length) userMessage.images = images.map((i) => ({ url: dataUrl(i) }));
  const assistantMessage: ChatMessage = { id: generateId(now), role: 'assistant', content: '', timestamp: now };
  const seq = ++turnSeq;
  const runtime: TurnRuntime = { seq, stopped: false };
  runtimes.set(taskId, runtime);
  updateTask(store, taskId, (t) => ({
    ...t,
    messages: [...t.messages, userMessage, assistantMessage],
    timeline: [...t.timeline, { id: `plan_${now}`, kind: 'plan', label: 'Thinking about a plan…', status: 'running', at: now, ...(agentName ? { agentName } : {}) }],
    streaming: true,
    lastResult: null,
    flow: [],
    updatedAt: now,
  }));
  store.setState({ streaming: true });
  setAgentStatus(store, employee, 'working');
  const saveTimer = setInterval(() => {
    if (getTask(store, taskId)?.streaming && runtimes.get(taskId) === runtime) throttledSave(store, taskId);
    else clearInterval(saveTimer);
  }, SAVE_INTERVAL_MS);

  try {
    const longTask = await createLongTask({ summary: text.slice(0, 200), owner: employee, sourceSessionId: taskId });
    updateTask(store, taskId, (t) => ({ ...t, longTaskId: longTask.taskId }));
  } catch {
    // the long-task record is optional
  }

  const acc = newAccumulator(taskId);
  const flusher = createFlusher(taskId, store, assistantMessage.id, () => throttledSave(store, taskId));
  const ctx: ConsumeContext = {
    store,
    acc,
    flusher,
    employeeId: employee,
    assistantMessageId: assistantMessage.id,
    cloud: !store.getState().useLocalEngine,
    onSessionStarted: (id) => onSessionStarted(store, taskId, userMessage.id, id),
  };
  const pendingCost: Promise<void>[] = [];
  let depth: string = store.getState().depth;
  try {
    const memory = await gatherContext(text, employee).catch(() => '');
    let stream: AsyncIterable<ChatChunk>;
    const registerCancel = (cancel: () => void) => {
      updateTask(store, taskId, (t) => ({
        ...t,
        cancel: () => {
          runtime.stopped = true;
          cancel();
        },
      }));
    };
    // A Stop pressed while the turn was still being prepared (nothing to cancel yet) ends it
    // before anything reaches the back end.
    const stoppedEarly = () => runtime.stopped || runtimes.get(taskId) !== runtime;
    if (stoppedEarly()) {
      stream = nothing();
    } else if (store.getState().useLocalEngine) {
      const current = getTask(store, taskId) as ChatTask;
      const prep = await prepareLocalPrompt(current, text, store);
      depth = prep.depth;
      updateTask(store, taskId, (t) => ({ ...t, collabTemplateId: prep.collabTemplateId }));
      const sessionId = ensureSessionId(store, taskId);
      const { workDir, permissionMode } = store.getState();
      if (workDir && permissionMode !== 'plan' && !stoppedEarly()) {
        invoke('snapshot_create', { workDir, taskId, label: 'before conversation' }).catch(() => {});
      }
      const onDone = (usage: TurnUsage | null) => {
        if (usage && usage.cost > 0) {
          pendingCost.push(
            reportCost({ agent_id: employee, depth: prep.depth, cost: usage.cost, task_status: 'success' }).then((reply) =>
              applyRoundResult(store, { taskId, agentId: employee, depth: prep.depth }, roundResultFrom(usage.cost, usage.tokens, reply)),
            ),
          );
        }
      };
      if (stoppedEarly()) {
        stream = nothing();
      } else if (isResearchRequest(text)) {
        stream = deepResearch({
          question: text,
          permissionMode,
          workDir,
          budgetUsd: prep.budgetUsd,
          registerCancel,
          onRound: (r) => applyRoundResult(store, { taskId, agentId: employee, depth: 'deep' }, r),
        });
      } else {
        const fresh = getTask(store, taskId) as ChatTask;
        stream = streamChatNative(
          text, employee, prep.agentPrompt, prep.depth, onDone, permissionMode, workDir, registerCancel,
          images.map<TurnImage>((i) => ({ image: i.base64, mimeType: i.mimeType })), prep.budgetUsd,
          fresh.ocSessionId || sessionId, null,
        );
      }
    } else {
      stream = cloudTurn(store, taskId, text, memory, registerCancel, assistantMessage.id, stoppedEarly);
    }
    for await (const chunk of stream) {
      toast.dismiss('chat-retry');
      if (!consumeChunk(chunk, ctx)) break;
    }
  } catch (e) {
    acc.errorStr = `Network error: ${errorMessage(e)}`;
  }
  clearInterval(saveTimer);

  let succeeded = false;
  try {
    await Promise.allSettled(pendingCost);
    succeeded = await finishTurn(store, taskId, runtime, ctx, depth);
    const longTaskId = getTask(store, taskId)?.longTaskId;
    if (longTaskId) {
      const step = succeeded
        ? finishLongTask({ taskId: longTaskId, eventSummary: acc.acc.slice(0, 100) })
        : abandonLongTask({ taskId: longTaskId, eventSummary: acc.errorStr || 'Execution failed' });
      await step.catch(() => {});
    }
    if (!succeeded) maybeAutoRetry(store, taskId, runtime, acc.errorStr, acc.acc);
  } catch (e) {
    console.error('[send] Finalization stage threw (streaming forcibly reset)', e);
  } finally {
    if (runtimes.get(taskId) === runtime) {
      updateTask(store, taskId, (t) => (t.streaming ? { ...t, streaming: false, cancel: null } : t));
      dropPendingPermissions(store, new Set([taskId]));
    }
    recomputeStreaming(store);
  }
}

function onSessionStarted(store: WorkspaceStore, taskId: string, userMessageId: string, id: string): void {
  updateTask(store, taskId, (t) => {
    const messages = t.messages.map((m) => (m.id === userMessageId ? { ...m, backendTurn: true } : m));
    const ocSessionId = id && id !== backendSessionId(t) ? id : t.ocSessionId;
    return { ...t, messages, ocSessionId };
  });
}

// The end of a turn; answers whether it succeeded.
async function finishTurn(store: WorkspaceStore, taskId: string, runtime: TurnRuntime, ctx: ConsumeContext, depth: string): Promise<boolean> {
  const { acc, flusher } = ctx;
  flusher.flushNow();
  const task = getTask(store, taskId);
  if (!task) {
    recomputeStreaming(store);
    setAgentStatus(store, ctx.employeeId, 'idle');
    return false;
  }
  const current = runtimes.get(taskId) === runtime;
  const succeeded = !acc.errorStr && acc.acc.length > 0;
  const userMessages = task.messages.filter((m) => m.role === 'user').length;
  const messages = task.messages.map((m) => {
    if (m.id !== ctx.assistantMessageId) return m;
    const next: ChatMessage = {
      ...m,
      content: answerContent({
        answer: acc.acc, error: acc.errorStr, toolsCalled: acc.orchestrateSteps.length, failedTools: acc.failedTools, userMessages,
      }),
    };
    if (acc.errorStr) next.error = acc.errorStr;
    else delete next.error;
    if (acc.citationsAcc.length) next.citations = acc.citationsAcc;
    return next;
  });
  if (succeeded) {
    const upgrade = upgradeRequest(acc.acc);
    if (upgrade) store.getState().setPermissionRequest(upgrade);
  }
  const now = Date.now();
  updateTask(store, taskId, (t) =>
    current
      ? {
          ...t,
          streaming: false,
          cancel: null,
          lastResult: succeeded ? 'done' : 'error',
          updatedAt: now,
          messages,
          timeline: t.timeline.map((e) => (e.status === 'done' ? e : { ...e, status: 'done' })),
          deliverables: computeDeliverables(messages),
        }
      : { ...t, messages },
  );
  recomputeStreaming(store);
  const s = store.getState();
  const agent = s.agents.find((a) => a.id === ctx.employeeId);
  if (s.activeTaskId !== taskId) {
    const name = agent?.name || 'employee';
    void notify(
      succeeded ? 'Orvanta · Task completed' : 'Orvanta · Task failed',
      succeeded ? `"${name}" has completed the task you assigned. Click to view the result.` : `"${name}" ran into a problem while executing the task. Click for details.`,
    );
  }
  setAgentStatus(store, ctx.employeeId, succeeded ? 'delivered' : 'idle');
  if (succeeded) {
    setTimeout(() => {
      if (store.getState().agentStatus[ctx.employeeId] === 'delivered') setAgentStatus(store, ctx.employeeId, 'idle');
    }, DELIVERED_MS);
  }
  if (current) setTimeout(() => drainQueue(store, taskId), QUEUE_DRAIN_DELAY_MS);

  // Saving and learning after the turn.
  const saved = await finalSave(store, taskId);
  reloadSessions().catch(() => {});
  if (saved) afterTurn.requestGeneratedTitle(saved.id).catch(() => {});
  const after = getTask(store, taskId);
  const workDir = store.getState().workDir;
  if (after) {
    const toolEntries = after.timeline.filter((e) => e.kind === 'tool').length;
    if (succeeded && agent?.source === 'market') {
      const marketId = agent.marketAgentId || agent.id;
      const { getLocalOcSessionId } = await import('../api/agent');
      const oc = getLocalOcSessionId(ctx.employeeId, workDir);
      if (afterTurn.checkFlywheelEnhance(marketId, toolEntries) && oc) {
        store.setState({ pendingFlywheelEnhance: { ocSessionId: oc, agentId: ctx.employeeId, agentName: agent.name, toolCallCount: toolEntries } });
      }
    }
    afterTurn.afterTurnSkills({ success: succeeded, workDir, task: after }).catch(() => {});
    const lastUser = [...after.messages].reverse().find((m) => m.role === 'user');
    if (workDir && lastUser) afterTurn.syncMemory({ workDir, lastUserText: lastUser.content }).catch(() => {});
    const users = after.messages.filter((m) => m.role === 'user').length;
    if (users > 0 && users % 6 === 0) {
      afterTurn
        .extractFacts(after.messages.map((m) => ({ role: m.role, content: m.content })), ctx.employeeId, store.getState().activeProjectId, after.sessionId)
        .catch(() => {});
    }
  }
  void depth;
  return succeeded;
}

function maybeAutoRetry(store: WorkspaceStore, taskId: string, runtime: TurnRuntime, error: string, answer: string): void {
  // A turn the user stopped is never retried.
  if (runtime.stopped || runtimes.get(taskId) !== runtime) return;
  if (!isRetryableFailure(error, answer)) return;
  const task = getTask(store, taskId);
  if (!task) return;
  const count = task.autoRetryCount ?? 0;
  if (count >= AUTO_RETRY_LIMIT) {
    toast.error(AUTO_RETRY_EXHAUSTED, { duration: 5000 });
    return;
  }
  updateTask(store, taskId, (t) => ({ ...t, autoRetryCount: count + 1 }));
  toast.info(autoRetryNotice(count + 1), { duration: 3000 });
  setTimeout(() => {
    const t = getTask(store, taskId);
    if (t && !t.streaming && store.getState().activeTaskId === taskId && runtimes.get(taskId) === runtime) {
      void retryLast(store, taskId);
    }
  }, AUTO_RETRY_DELAY_MS);
}

function drainQueue(store: WorkspaceStore, taskId: string): void {
  const s = store.getState();
  const task = getTask(store, taskId);
  if (!task || task.streaming || s.activeTaskId !== taskId) return;
  const i = s.messageQueue.findIndex((q) => q.taskId === taskId);
  if (i < 0) return;
  const item = s.messageQueue[i];
  store.setState({ messageQueue: s.messageQueue.filter((_, k) => k !== i) });
  sendDirect(store, item.text, item.images ?? [], taskId).catch((e) => console.error('[queue-drain] Failed to send queued message', e));
}

// ---- interjection, stop, retry, edit ----------------------------------------------------

// Adds the composer's text to the running turn; falls back to a (queued) send.
export async function interject(store: WorkspaceStore): Promise<boolean> {
  const s = store.getState();
  const task = getTask(store, s.activeTaskId);
  const text = s.input.trim();
  if (!task?.streaming || !text) {
    await send(store);
    return false;
  }
  const sid = backendSessionId(task);
  if (sid && (await agentInterject(sid, text))) {
    store.setState({ input: '' });
    toast.success('Added — takes effect on the next step');
    updateTask(store, task.id, (t) => {
      let i = t.messages.length - 1;
      while (i >= 0 && t.messages[i].role !== 'user') i--;
      if (i < 0) return t;
      const messages = t.messages.slice();
      messages[i] = { ...messages[i], interjections: (messages[i].interjections ?? 0) + 1 };
      return { ...t, messages };
    });
    return true;
  }
  await send(store);
  return false;
}

export function stop(store: WorkspaceStore): void {
  const streamingTasks = store.getState().tasks.filter((t) => t.streaming);
  for (const t of streamingTasks) {
    const runtime = runtimes.get(t.id);
    if (runtime) runtime.stopped = true;
    try {
      t.cancel?.();
    } catch {
      // ignored
    }
    releaseTaskLock(store, t.id);
    if (t.longTaskId) abandonLongTask({ taskId: t.longTaskId, eventSummary: 'Stopped manually by the user' }).catch(() => {});
  }
  const ids = new Set(streamingTasks.map((t) => t.id));
  store.setState((s) => ({
    tasks: s.tasks.map((t) => (ids.has(t.id) ? { ...t, streaming: false, cancel: null } : t)),
    messageQueue: s.messageQueue.filter((q) => !ids.has(q.taskId)),
    streaming: false,
  }));
  dropPendingPermissions(store, ids);
}

// A permission question belongs to its turn: once the turn is over (stopped, ended, closed) the
// bar, its countdown and the changes offered for acceptance have nothing left to answer.
function dropPendingPermissions(store: WorkspaceStore, taskIds: Set<string>): void {
  const s = store.getState();
  const byTask = { ...s.pendingPermissionsByTask };
  let changed = false;
  for (const id of taskIds) {
    if (byTask[id]) {
      delete byTask[id];
      changed = true;
    }
  }
  const shownGone = !!s.pendingPermission && taskIds.has(s.pendingPermission.taskId);
  if (!changed && !shownGone) return;
  store.setState({ pendingPermissionsByTask: byTask, ...(shownGone ? { pendingPermission: null } : {}) });
}

export function releaseTaskLock(store: WorkspaceStore, taskId: string): void {
  releaseCuaLock(taskId);
  const s = store.getState();
  if (s.cuaLockHolder === taskId || s.cuaLockWaiting === taskId) {
    store.setState({
      cuaLockHolder: s.cuaLockHolder === taskId ? null : s.cuaLockHolder,
      cuaLockWaiting: s.cuaLockWaiting === taskId ? null : s.cuaLockWaiting,
    });
  }
}

// Removes from the back end's session the turns of the user messages about to be dropped
// (those that reached it, with their interjections). Answers an error text, or null.
export async function undoBackendTurns(task: ChatTask, dropped: ChatMessage[]): Promise<string | null> {
  const count = dropped.filter((m) => m.role === 'user' && m.backendTurn).reduce((n, m) => n + 1 + (m.interjections ?? 0), 0);
  const sid = backendSessionId(task);
  if (!count || !sid || !isShell()) return null;
  for (let i = 0; i < count; i++) {
    try {
      await invoke('agent_undo_last_turn', { sessionId: sid });
    } catch (e) {
      const m = errorMessage(e);
      if (m.includes('没有可回退的轮次')) return null;
      return m.includes('运行中') ? 'The AI is still responding — stop it before undoing' : `Undo failed: ${m}`;
    }
  }
  return null;
}

// Cuts the task's messages before index `at` (after the back end dropped the same turns) and
// sends the text again with the images of that message.
async function resend(store: WorkspaceStore, task: ChatTask, at: number, text: string): Promise<boolean> {
  const dropped = task.messages.slice(at);
  const images = await imagesOf(task.messages[at]);
  const error = await undoBackendTurns(task, dropped);
  if (error) {
    toast.error(error);
    return false;
  }
  updateTask(store, task.id, (t) => ({ ...t, messages: t.messages.slice(0, at) }));
  await sendDirect(store, text, images, task.id);
  return true;
}

export async function retryLast(store: WorkspaceStore, taskId?: string): Promise<void> {
  const task = getTask(store, taskId ?? store.getState().activeTaskId);
  if (!task || task.streaming) return;
  const last = task.messages[task.messages.length - 1];
  if (!last || last.role !== 'assistant') return;
  let at = task.messages.length - 1;
  while (at >= 0 && task.messages[at].role !== 'user') at--;
  if (at < 0) return;
  await resend(store, task, at, task.messages[at].content);
}

export async function editMessage(store: WorkspaceStore, messageId: string, text: string): Promise<void> {
  const task = getTask(store, store.getState().activeTaskId);
  if (!task || task.streaming) return;
  const at = task.messages.findIndex((m) => m.id === messageId && m.role === 'user');
  if (at < 0) return;
  await resend(store, task, at, text);
}

export async function approveAndExecute(store: WorkspaceStore): Promise<void> {
  const task = getTask(store, store.getState().activeTaskId);
  if (!task || task.streaming) return;
  if (task.messages[task.messages.length - 1]?.role !== 'assistant') return;
  store.getState().setPermissionMode('auto');
  const sending = sendDirect(store, EXECUTE_PLAN_TEXT, [], task.id);
  toast.info('This task finished in "Auto" mode. If the next task needs more careful evaluation, switch back to "Plan first" mode', { duration: 6000 });
  await sending;
}

// ---- tabs -------------------------------------------------------------------------------

export function switchTask(store: WorkspaceStore, taskId: string): void {
  const task = getTask(store, taskId);
  if (!task) return;
  const entry = store.getState().pendingPermissionsByTask[taskId];
  store.setState({
    activeTaskId: taskId,
    activeAgentId: task.agentId,
    pendingPermission: entry ? { taskId, requestId: entry.requestId, permission: entry.permission, patterns: entry.patterns, tool: entry.tool ?? null, metadata: entry.metadata ?? {} } : null,
  });
  if (!task.streaming) setTimeout(() => drainQueue(store, taskId), QUEUE_DRAIN_DELAY_MS);
}

export function closeTask(store: WorkspaceStore, taskId: string): void {
  const task = getTask(store, taskId);
  if (!task) return;
  if (task.streaming) {
    const runtime = runtimes.get(taskId);
    if (runtime) runtime.stopped = true;
    try {
      task.cancel?.();
    } catch {
      // ignored
    }
  }
  releaseTaskLock(store, taskId);
  if (task.sessionId) {
    const id = task.sessionId;
    getSession(id)
      .then((s) => (s ? saveSession({ ...s, archived: true }, { preserveUpdatedAt: true }) : null))
      .then(() => reloadSessions())
      .catch(() => {});
  }
  runtimes.delete(taskId);
  dropPendingPermissions(store, new Set([taskId]));
  const s = store.getState();
  const rest = s.tasks.filter((t) => t.id !== taskId);
  store.setState({
    tasks: rest,
    messageQueue: s.messageQueue.filter((q) => q.taskId !== taskId),
  });
  if (!rest.length) {
    store.getState().newTask('general');
  } else if (s.activeTaskId === taskId) {
    switchTask(store, rest[rest.length - 1].id);
  }
  recomputeStreaming(store);
}
