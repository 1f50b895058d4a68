// Consuming a turn: each chunk changes the turn's accumulator, the task's timeline, tickets and
// flow, or the store's switches.
import { toast } from '../state/toast';
import { startLongTask } from '../state/longTasks';
import type { WorkspaceStore } from '../state/store';
import type { ChatTask } from '../state/types';
import { isDesktopControl, releaseCuaLock } from './cuaLock';
import type { Flusher } from './flusher';
import { questionPatterns } from './permissions';
import { afterTurn, capabilities, notify } from './seams';
import type { Citation, ChatChunk, PendingPermission, Ticket, TimelineEntry } from '../state/chatTypes';

export interface TurnAccumulator {
  taskId: string;
  acc: string;
  reasoningAcc: string;
  citationsAcc: Citation[];
  orchestrateSteps: TimelineEntry[];
  delegatedRoles: string[];
  failedTools: { name: string; status: string }[];
  errorStr: string;
}

export function newAccumulator(taskId: string): TurnAccumulator {
  return { taskId, acc: '', reasoningAcc: '', citationsAcc: [], orchestrateSteps: [], delegatedRoles: [], failedTools: [], errorStr: '' };
}

export interface ConsumeContext {
  store: WorkspaceStore;
  acc: TurnAccumulator;
  flusher: Flusher;
  employeeId: string;
  assistantMessageId: string;
  cloud: boolean;
  // Called when a turn's session_started names the back end's session.
  onSessionStarted?: (sessionId: string) => void;
  longTaskStarted?: boolean;
}

type Json = Record<string, unknown>;
const isObject = (v: unknown): v is Json => !!v && typeof v === 'object' && !Array.isArray(v);
const str = (v: unknown) => (typeof v === 'string' ? v : '');
const numOr0 = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

function parse(chunk: ChatChunk, quiet = false): Json | null {
  try {
    const v = JSON.parse(chunk.content) as unknown;
    if (isObject(v)) return v;
  } catch {
    // reported below
  }
  if (!quiet) console.warn(`[SSE] Failed to parse ${chunk.type}`, chunk.content.slice(0, 200));
  return null;
}

function updateTask(store: WorkspaceStore, taskId: string, fn: (t: ChatTask) => ChatTask): void {
  store.setState((s) => ({ tasks: s.tasks.map((t) => (t.id === taskId ? fn(t) : t)) }));
}

const getTask = (store: WorkspaceStore, id: string) => store.getState().tasks.find((t) => t.id === id);

// Merges citation items into the list: same source, page and heading replace score and
// snippet when the new score is higher.
export function mergeCitations(list: Citation[], items: unknown[]): Citation[] {
  const out = list.slice();
  for (const raw of items) {
    if (!isObject(raw)) continue;
    const c: Citation = {
      source: str(raw.source),
      heading: raw.heading as string | undefined,
      page: typeof raw.page === 'number' || typeof raw.page === 'string' ? raw.page : undefined,
      fileType: raw.file_type as string | undefined,
      snippet: raw.snippet as string | undefined,
    };
    if (typeof raw.score === 'number') c.score = raw.score;
    const i = out.findIndex((k) => k.source === c.source && k.page === c.page && k.heading === c.heading);
    if (i < 0) {
      out.push(c);
      continue;
    }
    const kept = out[i];
    if ((c.score ?? 0) > (kept.score ?? 0)) out[i] = { ...kept, score: c.score, snippet: c.snippet || kept.snippet };
  }
  return out;
}

// Starts a tool step (task timeline or ticket steps).
function toolStep(n: Json, stepsSoFar: number, withAgent: boolean): TimelineEntry {
  const args = n.args;
  const input = isObject(args) && args.input !== undefined ? args.input : args ?? '';
  const callId = str(n.callID);
  const entry: TimelineEntry = {
    id: callId ? `call_${callId}` : `step_${Date.now()}_${stepsSoFar}`,
    kind: 'tool',
    label: str(n.name),
    detail: JSON.stringify({ tool: str(n.tool) || str(n.name), input }),
    status: 'running',
    at: Date.now(),
  };
  if (withAgent && n.agentName !== undefined) entry.agentName = n.agentName as string;
  return entry;
}

// Completes the step a tool result belongs to, in a list of steps (newest running match).
export function completeStep(steps: TimelineEntry[], n: Json): TimelineEntry[] {
  const callId = str(n.callID);
  const name = str(n.name);
  let i = callId ? steps.findIndex((e) => e.id === `call_${callId}` && e.status === 'running') : -1;
  if (i < 0) {
    for (let k = steps.length - 1; k >= 0; k--) {
      if (steps[k].status === 'running' && steps[k].label.includes(name)) {
        i = k;
        break;
      }
    }
  }
  if (i < 0) return steps;
  const entry = { ...steps[i], status: 'done' as const };
  if (entry.detail !== undefined) {
    try {
      const d = JSON.parse(entry.detail) as Json;
      if (isObject(d)) entry.detail = JSON.stringify({ ...d, output: n.output ?? '', status: n.status ?? 'completed' });
    } catch {
      // not JSON: only the status changes
    }
  }
  const out = steps.slice();
  out[i] = entry;
  return out;
}

function extendLiveOutput(steps: TimelineEntry[], callId: string, piece: string): TimelineEntry[] {
  const i = steps.findIndex((e) => e.id === `call_${callId}`);
  if (i < 0) return steps;
  let d: Json = {};
  try {
    const parsed = JSON.parse(steps[i].detail ?? '{}') as unknown;
    if (isObject(parsed)) d = parsed;
  } catch {
    // a detail that is not JSON starts over
  }
  const live = (str(d.liveOutput) + piece).slice(-4000);
  const out = steps.slice();
  out[i] = { ...steps[i], detail: JSON.stringify({ ...d, liveOutput: live }) };
  return out;
}

const SCRIPT_PREFIX = /^\[剧本:([^\]]*)\]\s*/;

export function permissionActionWord(permission: string): string {
  switch (permission) {
    case 'edit': return 'modify files';
    case 'write': return 'write files';
    case 'bash': return 'run commands';
    case 'webfetch': return 'fetch web pages';
    case 'websearch': return 'search the web';
    case 'task': return 'delegate subtasks';
    default: return 'perform an action';
  }
}

// Handles one chunk; answers false when consumption ends (an error).
export function consumeChunk(chunk: ChatChunk, ctx: ConsumeContext): boolean {
  const { store, acc, flusher } = ctx;
  const taskId = acc.taskId;
  if (chunk.type === 'error') {
    acc.errorStr = chunk.content || 'Conversation error';
    return false;
  }
  if (chunk.type === 'delegation_started') {
    const d = parse(chunk);
    if (!d || !str(d.ticket)) return true;
    let description = str(d.description);
    let scriptNode: string | undefined;
    const m = description.match(SCRIPT_PREFIX);
    if (m) {
      scriptNode = m[1];
      description = description.slice(m[0].length);
    }
    const ticket: Ticket = {
      id: str(d.ticket), slug: str(d.slug), agentName: str(d.name) || '专业员工', description, status: 'running',
      steps: [], report: '', startedAt: Date.now(),
    };
    if (scriptNode !== undefined) ticket.scriptNode = scriptNode;
    updateTask(store, taskId, (t) => ({
      ...t,
      tickets: [...(t.tickets ?? []), ticket],
      flow: [...(t.flow ?? []), { kind: 'text', upto: acc.acc.length }, { kind: 'ticket', ticketId: ticket.id }],
    }));
    return true;
  }
  if (chunk.type === 'delegation_finished') {
    const d = parse(chunk);
    if (!d) return true;
    const status = d.status === 'completed' || d.status === 'timeout' ? d.status : 'failed';
    updateTask(store, taskId, (t) => ({
      ...t,
      tickets: (t.tickets ?? []).map((k) =>
        k.id === str(d.ticket)
          ? { ...k, status, summary: str(d.summary), cost: numOr0(d.cost), tokens: numOr0(d.tokens), durationMs: numOr0(d.durationMs), finishedAt: Date.now() }
          : k,
      ),
    }));
    return true;
  }
  if (chunk.type === 'ticket_event') {
    const d = parse(chunk, true);
    if (d && d.kind === 'error' && chunk.sub) {
      const ticketId = chunk.sub.ticket;
      updateTask(store, taskId, (t) => ({
        ...t,
        tickets: (t.tickets ?? []).map((k) => (k.id === ticketId ? { ...k, error: str(d.message) || 'subtask error' } : k)),
      }));
    }
    return true;
  }
  if (chunk.sub) {
    const ticketId = chunk.sub.ticket;
    const onTicket = (fn: (k: Ticket) => Ticket) =>
      updateTask(store, taskId, (t) => ({ ...t, tickets: (t.tickets ?? []).map((k) => (k.id === ticketId ? fn(k) : k)) }));
    if (chunk.type === 'text') {
      flusher.appendReport(ticketId, chunk.content);
      flusher.scheduleFlush();
    } else if (chunk.type === 'tool_call' || chunk.type === 'tool_result') {
      const n = parse(chunk);
      if (!n || !str(n.name)) return true;
      if (n.type === 'tool_call') onTicket((k) => ({ ...k, steps: [...k.steps, toolStep(n, k.steps.length, false)] }));
      else if (n.type === 'tool_result') onTicket((k) => ({ ...k, steps: completeStep(k.steps, n) }));
    } else if (chunk.type === 'tool_output_delta') {
      const d = parse(chunk);
      if (d && str(d.callId) && str(d.text)) onTicket((k) => ({ ...k, steps: extendLiveOutput(k.steps, str(d.callId), str(d.text)) }));
    }
    return true;
  }
  switch (chunk.type) {
    case 'tool_output_delta': {
      const d = parse(chunk);
      if (d && str(d.callId) && str(d.text)) updateTask(store, taskId, (t) => ({ ...t, timeline: extendLiveOutput(t.timeline, str(d.callId), str(d.text)) }));
      return true;
    }
    case 'tool_call':
    case 'tool_result':
    case 'orchestrate_trigger': {
      const n = parse(chunk);
      if (!n || !str(n.name)) return true;
      if (n.type === 'tool_call') onToolCall(n, ctx);
      else if (n.type === 'tool_result') onToolResult(n, ctx);
      return true;
    }
    case 'url_extracting':
    case 'url_extracted': {
      const d = parse(chunk);
      const urls = d && Array.isArray(d.urls) ? d.urls : [];
      if (!urls.length) return true;
      const extracting = chunk.type === 'url_extracting';
      const count = typeof d?.count === 'number' ? d.count : urls.length;
      const entry: TimelineEntry = {
        id: `url_${Date.now()}`,
        kind: 'read',
        label: extracting ? `Extracting web page content (${urls.length} links)` : `Extracted ${count} web pages`,
        status: extracting ? 'running' : 'done',
        at: Date.now(),
      };
      updateTask(store, taskId, (t) => ({ ...t, timeline: [...t.timeline, entry] }));
      return true;
    }
    case 'permission_ask': {
      const d = parse(chunk);
      if (!d || !str(d.requestId)) return true;
      const metadata = isObject(d.metadata) ? d.metadata : {};
      const pending: PendingPermission = {
        taskId,
        requestId: str(d.requestId),
        permission: str(d.permission),
        patterns: questionPatterns(d.patterns, metadata),
        tool: d.tool ?? null,
        metadata,
      };
      store.setState((s) => ({
        pendingPermissionsByTask: {
          ...s.pendingPermissionsByTask,
          [taskId]: { requestId: pending.requestId, permission: pending.permission, patterns: pending.patterns, tool: pending.tool, metadata: pending.metadata },
        },
        ...(s.activeTaskId === taskId ? { pendingPermission: pending } : {}),
      }));
      void notify(
        'Orvanta · Employee requests permission',
        `A background task needs your confirmation to ${permissionActionWord(pending.permission || 'operation')}. Click to switch to that task.`,
      );
      return true;
    }
    case 'capability_enabled': {
      const d = parse(chunk);
      if (!d) return true;
      onCapabilityEnabled(store, str(d.capability), str(d.label));
      return true;
    }
    case 'capability_needs_download': {
      const d = parse(chunk);
      if (!d) return true;
      const capability = str(d.capability);
      console.info(`[SSE] Capability needs download: ${capability}`);
      toast.info(`Downloading the "${str(d.label)}" engine — it will be enabled automatically when ready…`);
      if (capability === 'calvane-rag') capabilities.enableRag(store, true);
      else if (capability === 'sheetkit') capabilities.enableSheetkit(store, true);
      else if (capability === 'reelkit-video') capabilities.enableReelkit(store, true);
      return true;
    }
    case 'budget_progress': {
      const d = parse(chunk);
      if (d) updateTask(store, taskId, (t) => ({ ...t, budgetSeg: d.seg as number, budgetYuan: d.yuanEstimate as number }));
      return true;
    }
    case 'model_routed': {
      const d = parse(chunk, true);
      if (d) updateTask(store, taskId, (t) => ({ ...t, routedModel: d.model as string, routedProvider: d.provider as string }));
      return true;
    }
    case 'session_started': {
      const d = parse(chunk, true);
      const id = d ? str(d.sessionId) : '';
      ctx.onSessionStarted?.(id);
      return true;
    }
    case 'reasoning':
      acc.reasoningAcc += chunk.content;
      flusher.setReasoning(acc.reasoningAcc);
      flusher.scheduleFlush();
      return true;
    case 'citations': {
      const d = parse(chunk);
      if (d && Array.isArray(d.citations)) acc.citationsAcc = mergeCitations(acc.citationsAcc, d.citations);
      return true;
    }
    case 'attempt_rollback': {
      const d = parse(chunk);
      if (!d) return true;
      const textChars = numOr0(d.textChars);
      const reasoningChars = numOr0(d.reasoningChars);
      if (textChars > 0) acc.acc = acc.acc.slice(0, Math.max(0, acc.acc.length - textChars));
      if (reasoningChars > 0) acc.reasoningAcc = acc.reasoningAcc.slice(0, Math.max(0, acc.reasoningAcc.length - reasoningChars));
      flusher.setText(acc.acc);
      flusher.setReasoning(acc.reasoningAcc);
      flusher.flushNow();
      return true;
    }
    case 'answer_revised':
      acc.acc = chunk.content ?? '';
      flusher.setText(acc.acc);
      flusher.scheduleFlush();
      return true;
    default: {
      acc.acc += chunk.content;
      flusher.setText(acc.acc);
      flusher.scheduleFlush();
      const workDir = store.getState().workDir;
      if (chunk.content && chunk.content.length < 200 && workDir) {
        afterTurn.recordFailureLesson(workDir, chunk.content).catch(() => {});
      }
      return true;
    }
  }
}

function onToolCall(n: Json, ctx: ConsumeContext): void {
  const { store, acc } = ctx;
  const taskId = acc.taskId;
  const entry = toolStep(n, acc.orchestrateSteps.length, true);
  if (!ctx.longTaskStarted) {
    ctx.longTaskStarted = true;
    const longTaskId = getTask(store, taskId)?.longTaskId;
    if (longTaskId) startLongTask({ taskId: longTaskId, owner: str(n.agentName) || ctx.employeeId }).catch(() => {});
  }
  acc.orchestrateSteps.push(entry);
  const extra: TimelineEntry[] = [];
  const role = str(n.agentName);
  const delegation = n.tool === 'task' || n.name === '委派子任务';
  if (ctx.cloud && role && delegation && !acc.delegatedRoles.includes(role)) {
    const previous = acc.delegatedRoles[acc.delegatedRoles.length - 1];
    extra.push({
      id: `info_${Date.now()}_${acc.delegatedRoles.length}`,
      kind: 'info',
      label: previous ? `${previous} has wrapped up — handing over to ${role}` : `This is ${role}'s job — taking it over`,
      status: 'done',
      at: Date.now(),
    });
    acc.delegatedRoles.push(role);
  }
  if (role && delegation) afterTurn.addTempAgent(role);
  updateTask(store, taskId, (t) => ({ ...t, timeline: [...t.timeline, entry, ...extra] }));
}

function onToolResult(n: Json, ctx: ConsumeContext): void {
  const { store, acc } = ctx;
  const taskId = acc.taskId;
  updateTask(store, taskId, (t) => ({ ...t, timeline: completeStep(t.timeline, n) }));
  acc.orchestrateSteps = completeStep(acc.orchestrateSteps, n);
  const status = n.status;
  if (typeof status === 'string' && status !== 'completed') acc.failedTools.push({ name: str(n.name), status });
  if (isDesktopControl(str(n.name))) {
    releaseCuaLock(taskId);
    if (store.getState().cuaLockHolder === taskId) store.setState({ cuaLockHolder: null });
  }
  if (typeof n.output === 'string') {
    try {
      const out = JSON.parse(n.output) as Json;
      if (isObject(out) && out.stage === 'draft' && isObject(out.draft)) {
        const d = out.draft;
        store.setState({ pendingEmailDraft: { taskId, to: str(d.to), subject: str(d.subject), from: str(d.from), bodyPreview: str(d.body_preview) } });
      }
    } catch {
      // plain output
    }
  }
}

function onCapabilityEnabled(store: WorkspaceStore, capability: string, label: string): void {
  if (capability === 'webhand') {
    store.setState({ browserControlEnabled: true, browserPanelOpen: true, browserStatus: 'launching' });
    capabilities.browserLaunch().then(
      () => store.setState({ browserStatus: 'live' }),
      (e) => {
        console.warn('[capability] browserLaunch failed:', e);
        store.setState({ browserStatus: 'error' });
      },
    );
  } else if (capability === 'cua-driver') store.setState({ computerUseEnabled: true });
  else if (capability === 'calvane-rag') store.setState({ ragEnabled: true });
  else if (capability === 'sheetkit') store.setState({ sheetkitEnabled: true });
  else if (capability === 'reelkit-video') store.setState({ reelkitEnabled: true });
  toast.success(`"${label}" capability enabled`);
  capabilities.syncCapabilityPreferences().catch(() => {});
}
