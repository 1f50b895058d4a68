// One local turn on the back end: agent_run with its event channel, read as a sequence of chunks.
import { rememberLocalOcSession } from '../api/agent';
import { getAuthToken } from '../api/auth';
import { channel, invoke, type ShellChannel } from '../platform/bridge';
import { errorMessage } from '../platform/log';
import { eventObject, mapNativeEvent, turnUsage, type MappedEvent } from './events';
import { onPermissionAnswered } from './permissionWatch';
import type { ChatChunk, TurnImage, TurnUsage } from '../state/chatTypes';

// A turn fails when the back end sends nothing for this long, not counting the time a
// permission question of the turn (or of one of its sub-agents) stays open: tool calls may run
// 180 s and permission waits 280 s, so a shorter limit would cut valid work.
export const IDLE_LIMIT_MS = 300_000;
export const IDLE_MESSAGE =
  'The AI engine sent nothing for 5 minutes — the task was stopped. Try again or give a more specific instruction.';

export function timeCapMs(depth: string): number {
  return depth === 'deeper' ? 4_200_000 : 2_100_000;
}

export function timeCapMessage(capMs: number): string {
  return `This conversation ran longer than ${Math.round(capMs / 60_000)} minutes and was stopped. A subtask may be stuck — try a more specific instruction.`;
}

export function startFailure(error: unknown): string {
  const m = errorMessage(error);
  return /state not managed/i.test(m)
    ? 'AI engine initialization failed — restart the app; if it persists, check disk space and write permission in the data directory'
    : `AI engine failed to start: ${m}`;
}

// The agent_run promise of each back-end session still running: a new run on the same session
// (after Stop) starts only once the previous one has ended, so the back end does not refuse it.
const runningRuns = new Map<string, Promise<unknown>>();

const abort = (sessionId: string) => {
  invoke('agent_abort', { sessionId }).catch(() => {});
};

type Next = MappedEvent | { kind: 'idle' };

export async function* streamChatNative(
  message: string,
  agentId: string | null,
  agentPrompt: string | null,
  depth: string = 'deep',
  onDone?: (usage: TurnUsage | null) => void,
  permissionMode?: string | null,
  workDir?: string | null,
  registerCancel?: (cancel: () => void) => void,
  images?: TurnImage[] | null,
  budgetUsdLimit?: number | null,
  sessionId?: string | null,
  permissionWaitSecs?: number | null,
): AsyncGenerator<ChatChunk> {
  const queue: Next[] = [];
  let receiver: ((n: Next) => void) | null = null;
  let active = true;
  let cancelled = false;
  // The back end's id (TurnStarted's), else the one given.
  let turnSessionId = '';
  const abortId = () => turnSessionId || sessionId || '';
  const openQuestions = new Map<string, string>(); // requestId -> tool call id
  let lastActivity = Date.now();
  let idleTimer: ReturnType<typeof setTimeout> | null = null;

  const push = (n: Next) => {
    if (receiver) {
      const r = receiver;
      receiver = null;
      r(n);
    } else queue.push(n);
  };

  const closeQuestion = (requestId: string) => {
    if (openQuestions.delete(requestId)) lastActivity = Date.now();
  };
  const stopWatching = onPermissionAnswered(closeQuestion);

  // Permission questions and the results that end them, at any depth of sub-agents.
  const watchQuestions = (e: Record<string, unknown>) => {
    const data = (e.data && typeof e.data === 'object' ? e.data : {}) as Record<string, unknown>;
    if (e.type === 'SubAgentEvent') {
      const inner = eventObject(data.event);
      if (inner) watchQuestions(inner);
      return;
    }
    if (e.type !== 'PermissionAsk' && e.type !== 'ToolResult') return;
    let content: Record<string, unknown> = {};
    try {
      const parsed = typeof data.content === 'string' ? JSON.parse(data.content) : data;
      if (parsed && typeof parsed === 'object') content = parsed as Record<string, unknown>;
    } catch {
      return;
    }
    if (e.type === 'PermissionAsk') {
      const tool = content.tool as { callID?: unknown } | undefined;
      if (typeof content.requestId === 'string' && content.requestId) {
        openQuestions.set(content.requestId, typeof tool?.callID === 'string' ? tool.callID : '');
      }
    } else if (typeof content.callID === 'string' && content.callID) {
      // The back end skipped or ran the call: its question no longer waits.
      for (const [id, call] of openQuestions) if (call === content.callID) closeQuestion(id);
    }
  };

  const onMessage = (raw: unknown) => {
    const e = eventObject(raw);
    if (!active) {
      // A turn that registers only after Stop is aborted as soon as its id is known.
      if (cancelled && e?.type === 'TurnStarted') {
        const d = (e.data ?? {}) as Record<string, unknown>;
        const id = (typeof d.session_id === 'string' && d.session_id) || (typeof d.sessionId === 'string' && d.sessionId) || '';
        if (id) abort(id);
      }
      return;
    }
    lastActivity = Date.now();
    if (e) {
      if (e.type === 'TurnStarted') {
        const d = (e.data ?? {}) as Record<string, unknown>;
        turnSessionId = (typeof d.session_id === 'string' && d.session_id) || (typeof d.sessionId === 'string' && d.sessionId) || turnSessionId;
      }
      watchQuestions(e);
    }
    push(e ? mapNativeEvent(e) : { kind: 'skip' });
  };

  const finish = (withAbort: boolean) => {
    active = false;
    if (idleTimer) clearTimeout(idleTimer);
    idleTimer = null;
    stopWatching();
    if (withAbort && abortId()) abort(abortId());
  };

  registerCancel?.(() => {
    cancelled = true;
    if (abortId()) abort(abortId());
    push({ kind: 'skip' });
  });

  let ch: ShellChannel;
  try {
    ch = channel((t) => onMessage(t));
  } catch (e) {
    finish(false);
    yield { type: 'error', content: startFailure(e) };
    return;
  }

  const previous = sessionId ? runningRuns.get(sessionId) : undefined;
  if (previous) await previous.catch(() => {});
  if (cancelled) {
    finish(false);
    ch.close();
    return;
  }

  const run = invoke('agent_run', {
    onEvent: ch,
    message,
    agentId: agentId ?? null,
    agentPrompt: agentPrompt ?? null,
    depth,
    permissionMode: permissionMode ?? null,
    workDir: workDir ?? null,
    images: images && images.length ? images : null,
    budgetUsdLimit: budgetUsdLimit ?? null,
    userToken: getAuthToken() ?? '',
    sessionId: sessionId ?? null,
    permissionWaitSecs: permissionWaitSecs ?? null,
  });
  if (sessionId) {
    const settled = run.then(
      () => undefined,
      () => undefined,
    );
    runningRuns.set(sessionId, settled);
    settled.then(() => {
      if (runningRuns.get(sessionId) === settled) runningRuns.delete(sessionId);
    });
  }
  run.catch((e) => {
    if (active) push({ kind: 'fail', reason: startFailure(e) });
  });

  const started = Date.now();
  const cap = timeCapMs(depth);

  // One watch over the turn's silence (outside open questions): 'idle' once it reaches the
  // limit. It wakes only at the limit and looks at the last activity then, so the events
  // themselves arm no timer.
  const watchSilence = () => {
    const left = openQuestions.size > 0 ? IDLE_LIMIT_MS : lastActivity + IDLE_LIMIT_MS - Date.now();
    if (left > 0) {
      idleTimer = setTimeout(watchSilence, left);
      return;
    }
    idleTimer = null;
    push({ kind: 'idle' });
  };
  idleTimer = setTimeout(watchSilence, Math.max(0, lastActivity + IDLE_LIMIT_MS - Date.now()));

  // The next result.
  const next = () =>
    new Promise<Next>((resolve) => {
      const queued = queue.shift();
      if (queued) {
        resolve(queued);
        return;
      }
      receiver = resolve;
    });

  try {
    for (;;) {
      if (cancelled) {
        finish(false);
        return;
      }
      // The consumer stops at an error chunk, so the turn is finished before it is handed out.
      if (Date.now() - started > cap) {
        finish(true);
        yield { type: 'error', content: timeCapMessage(cap) };
        return;
      }
      const n = await next();
      if (cancelled) {
        finish(false);
        return;
      }
      if (n.kind === 'skip') continue;
      if (n.kind === 'idle') {
        finish(true);
        yield { type: 'error', content: IDLE_MESSAGE };
        return;
      }
      if (n.kind === 'done') {
        if (abortId()) rememberLocalOcSession(agentId, workDir ?? null, abortId());
        const present = n.cost != null || n.tokens != null;
        onDone?.(present ? turnUsage(n.cost, n.tokens) : null);
        finish(false);
        return;
      }
      if (n.kind === 'fail') {
        finish(false);
        yield { type: 'error', content: n.reason };
        return;
      }
      yield n.chunk;
    }
  } finally {
    // The consumer stopped early (or threw): stop listening; the turn itself is left alone.
    if (active) finish(false);
  }
}
