// The bridge to the remote-control service: a real-time link on "desk:user:<uid>", heartbeats,
// pulls of pending tasks, one local run per service task with its reports, phone approvals,
// mirror tasks for scheduled runs, keep-awake and the tray's online line.
import { errorMessage } from '../platform/log';
import { cutMsg, MetricQueue, type MetricContext } from './metrics';
import { isPairedIn, makeTraceId, remoteFetch, USER_UID_KEY, DEVICE_TOKEN_KEY, type ServiceDeps } from './service';

export interface ServiceTask {
  id: string;
  user_message: string;
  user_uid?: string;
  image_urls?: string[];
  file_urls?: { url: string; name?: string }[];
  location?: { label: string; lat: number; lng: number } | null;
  permission_mode?: string | null;
}

export interface StepReport {
  stepId: string;
  status: 'running' | 'completed' | 'error';
  output: string;
  progress: number;
}

export interface ResultReport {
  text: string;
  files: unknown[];
  charged_fen?: number;
  silent?: boolean;
}

export interface PermissionRequest {
  requestId: string;
  permission: string;
  patterns: unknown[];
  tool: unknown;
  metadata: Record<string, unknown>;
}

export type PhoneReply = 'once' | 'always' | 'reject';

export interface ExecutorCallbacks {
  onStep(step: StepReport): void;
  onResult(result: ResultReport): void;
  onError(message: string): void;
  onPermission(request: PermissionRequest): Promise<PhoneReply>;
}

export type TaskExecutor = (
  task: { id: string; user_message: string; user_uid?: string; image_urls: string[]; file_urls: { url: string; name?: string }[]; location: ServiceTask['location'] | null },
  callbacks: ExecutorCallbacks,
) => Promise<void>;

// What the real-time client library offers (the Centrifugo client).
export interface RealtimeSubscription {
  on(event: string, fn: (ctx: unknown) => void): unknown;
  subscribe(): void;
}
export interface RealtimeClient {
  on(event: string, fn: (ctx: unknown) => void): unknown;
  newSubscription(channel: string): RealtimeSubscription;
  connect(): void;
  disconnect(): void;
}

export interface BridgeDeps extends ServiceDeps {
  endpoint(): string;
  createClient(endpoint: string, getToken: () => Promise<string>): RealtimeClient;
  // Back-end commands (set_remote_online, set_keep_awake_enabled); absent outside the shell.
  command: ((name: string, args: Record<string, unknown>) => Promise<unknown>) | null;
  now(): number;
}

export const TASK_TIMEOUT_MS = 30 * 60_000;
export const HEARTBEAT_MS = 30_000;
export const METRIC_FLUSH_MS = 10_000;
export const RETRY_CONNECT_MS = 30_000;
export const APPROVAL_WAIT_MS = 260_000;
export const APPROVAL_POLL_MS = 2_000;
export const TOKEN_MARGIN_MS = 60_000;
export const TIMEOUT_MESSAGE = 'Task execution timed out (30 minutes)';

// The last report posted for a task that ended, kept for the page's life: a task pushed or
// pulled again after it ended runs nothing and gets that report again.
type EndReport = { kind: 'result'; body: ResultReport & { traceId?: string } } | { kind: 'error'; body: { message: string } };

const ctxField = (ctx: unknown, key: string): unknown => (ctx && typeof ctx === 'object' ? (ctx as Record<string, unknown>)[key] : undefined);
const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

export function normalizePhoneReply(reply: unknown): PhoneReply {
  return reply === 'once' || reply === 'always' ? reply : 'reject';
}

export class RemoteBridge {
  readonly metrics: MetricQueue;
  private client: RealtimeClient | null = null;
  private connecting = false;
  connected = false;
  private reconnectTimer: ReturnType<typeof setTimeout> | null = null;
  private heartbeatTimer: ReturnType<typeof setInterval> | null = null;
  private flushTimer: ReturnType<typeof setInterval> | null = null;
  private heartbeats = 0;
  private cachedToken: { token: string; expiresAt: number } | null = null;
  private executor: TaskExecutor | null = null;
  private readonly running = new Set<string>();
  private runningCount = 0;
  private readonly stepCounts = new Map<string, number>();
  private readonly ended = new Map<string, EndReport>();

  constructor(private readonly deps: BridgeDeps) {
    this.metrics = new MetricQueue(
      {
        paired: () => !!deps.storage.get(DEVICE_TOKEN_KEY),
        post: async (events, keepalive) => {
          const res = await deps.fetch(`${deps.base()}/v2/desktop/metric`, {
            method: 'POST',
            headers: { 'Content-Type': 'application/json', 'X-Device-Token': deps.storage.get(DEVICE_TOKEN_KEY) ?? '' },
            body: JSON.stringify({ events }),
            keepalive,
          });
          return res.status;
        },
      },
      deps.now,
    );
  }

  // --- state seen by tests and views -------------------------------------------------------

  isPaired(): boolean {
    return isPairedIn(this.deps.storage);
  }
  get hasClient(): boolean {
    return this.client !== null;
  }
  get runningTasks(): number {
    return this.runningCount;
  }
  // Whether any timer of the bridge is still set.
  get timersActive(): boolean {
    return !!(this.reconnectTimer || this.heartbeatTimer || this.flushTimer);
  }

  track(event: string, props?: Record<string, unknown> | null, context?: MetricContext): void {
    this.metrics.track(event, props, context);
  }

  private fetchJson<T>(path: string, options?: RequestInit): Promise<T> {
    return remoteFetch<T>(this.deps, path, options);
  }

  setExecutor(executor: TaskExecutor | null): void {
    this.executor = executor;
  }

  // --- connecting ----------------------------------------------------------------------------

  connect(): void {
    if (this.connecting || this.client || !this.isPaired()) return;
    this.connecting = true;
    this.track('bridge.connect.start');
    const userUid = this.deps.storage.get(USER_UID_KEY);
    if (!userUid) {
      this.connecting = false;
      console.warn('[RemoteBridge] Missing userUid — cannot subscribe');
      return;
    }
    try {
      const client = this.deps.createClient(this.deps.endpoint(), () =>
        this.getRealtimeToken().catch((e) => {
          console.error('[RemoteBridge] getToken failed — disconnecting and waiting to reconnect:', e);
          throw e;
        }),
      );
      this.client = client;
      client.on('connected', () => this.onConnected());
      // The client reports a lost link as "connecting" (it reconnects by itself) or, when it
      // gives up, as "disconnected".
      client.on('connecting', (ctx) => {
        if (this.connected) this.onDisconnected(String(ctxField(ctx, 'reason') ?? ''));
      });
      client.on('disconnected', (ctx) => {
        if (this.connected) this.onDisconnected(String(ctxField(ctx, 'reason') ?? ''));
      });
      client.on('error', (ctx) => {
        const msg = errorMessage(ctxField(ctx, 'error') ?? ctx);
        console.warn('[RemoteBridge] error:', msg);
        this.track('bridge.connect.fail', { msg: cutMsg(msg) });
      });
      const channel = `desk:user:${userUid}`;
      const sub = client.newSubscription(channel);
      sub.on('publication', (ctx) => {
        this.handleMessage(ctxField(ctx, 'data')).catch((e) => console.error('[RemoteBridge] Failed to handle message:', e));
      });
      sub.on('subscribed', () => console.info(`[RemoteBridge] Subscribed to ${channel}`));
      sub.on('error', (ctx) => console.warn('[RemoteBridge] Subscription error:', ctxField(ctx, 'error') ?? ctx));
      sub.subscribe();
      client.connect();
      this.connecting = false;
    } catch (e) {
      this.connecting = false;
      this.track('bridge.connect.fail', { msg: cutMsg(errorMessage(e)) });
      console.warn('[RemoteBridge] Connection failed, retrying in 30s:', e);
      try {
        this.client?.disconnect();
      } catch {
        // dropped anyway
      }
      this.client = null;
      if (this.isPaired() && !this.reconnectTimer) {
        this.track('bridge.reconnect.attempt', { attempt: 0 });
        this.reconnectTimer = setTimeout(() => {
          this.reconnectTimer = null;
          this.connect();
          this.track('bridge.reconnect.ok', { attempts: 1 });
        }, RETRY_CONNECT_MS);
      }
    }
  }

  private onConnected(): void {
    console.info('[RemoteBridge] Centrifugo connected');
    this.track('bridge.connect.ok');
    this.track('bridge.online', { cur: true });
    this.connected = true;
    this.updateKeepAwake();
    this.setOnline(true);
    if (this.heartbeatTimer) clearInterval(this.heartbeatTimer);
    void this.heartbeat();
    this.heartbeatTimer = setInterval(() => void this.heartbeat(), HEARTBEAT_MS);
    if (!this.flushTimer) this.flushTimer = setInterval(() => void this.metrics.flush(), METRIC_FLUSH_MS);
    this.pullPending().catch((e) => console.warn('[RemoteBridge] Backfill pull failed:', e));
  }

  private onDisconnected(reason: string): void {
    console.warn('[RemoteBridge] Disconnected:', reason);
    this.track('bridge.disconnect', { reason: reason.slice(0, 120) });
    this.track('bridge.online', { cur: false });
    this.connected = false;
    this.updateKeepAwake();
    this.setOnline(false);
    if (this.heartbeatTimer) clearInterval(this.heartbeatTimer);
    this.heartbeatTimer = null;
  }

  stop(): void {
    this.track('bridge.disconnect', { reason: 'stop' });
    this.track('bridge.online', { cur: false });
    if (this.reconnectTimer) clearTimeout(this.reconnectTimer);
    this.reconnectTimer = null;
    if (this.heartbeatTimer) clearInterval(this.heartbeatTimer);
    this.heartbeatTimer = null;
    try {
      this.client?.disconnect();
    } catch {
      // dropped anyway
    }
    this.client = null;
    this.connecting = false;
    this.connected = false;
    this.updateKeepAwake();
    this.setOnline(false);
    if (this.flushTimer) clearInterval(this.flushTimer);
    this.flushTimer = null;
    void this.metrics.flush();
  }

  async getRealtimeToken(): Promise<string> {
    const now = this.deps.now();
    if (this.cachedToken && now < this.cachedToken.expiresAt - TOKEN_MARGIN_MS) return this.cachedToken.token;
    try {
      if (!this.deps.storage.get(DEVICE_TOKEN_KEY)) throw new Error('Not paired — no deviceToken');
      const r = await this.fetchJson<{ token?: unknown; expires_at?: unknown }>('/v2/centrifugo/token', { method: 'POST', body: '{}' });
      if (!r || typeof r.token !== 'string' || !r.token) throw new Error('Ristova did not return a centrifugo token');
      const expiresAt = typeof r.expires_at === 'number' ? r.expires_at * 1000 : this.deps.now() + 3_000_000;
      this.cachedToken = { token: r.token, expiresAt };
      this.track('bridge.token.refresh');
      return r.token;
    } catch (e) {
      this.track('bridge.token.fail', { msg: cutMsg(errorMessage(e)) });
      console.error('[RemoteBridge] Failed to fetch Centrifugo token. Check that the service answers POST /v2/centrifugo/token for this device:', e);
      throw e;
    }
  }

  async heartbeat(): Promise<void> {
    try {
      await this.fetchJson('/v2/desktop/heartbeat', { method: 'POST', body: '{}' });
      if (this.heartbeats % 10 === 0) this.track('bridge.heartbeat');
      this.heartbeats += 1;
    } catch (e) {
      this.track('bridge.heartbeat_fail', { msg: cutMsg(errorMessage(e)) });
      console.warn('[RemoteBridge] 心跳失败:', e);
    }
  }

  private setOnline(online: boolean): void {
    this.deps.command?.('set_remote_online', { online }).catch(() => {});
  }

  private updateKeepAwake(): void {
    const enabled = this.connected || this.runningCount > 0;
    this.deps.command?.('set_keep_awake_enabled', { enabled }).catch((e) => console.warn('[RemoteBridge] keep-awake setting failed:', e));
  }

  // --- messages and pulls --------------------------------------------------------------------

  async handleMessage(data: unknown): Promise<void> {
    const type = ctxField(data, 'type');
    if (type === 'new_task') {
      const taskId = ctxField(data, 'taskId');
      if (typeof taskId !== 'string' || !taskId) return;
      console.info(`[RemoteBridge] New task received ${taskId}`);
      const traceId = makeTraceId(this.deps.now());
      this.metrics.context = { taskId, traceId };
      this.track('task.received', { trigger: 'push' });
      await this.runTask(taskId, traceId);
    } else if (type === 'device_offline') {
      this.track('bridge.device_offline_received');
      console.warn('[RemoteBridge] device_offline received — sending an immediate heartbeat to correct');
      await this.heartbeat();
    }
  }

  async pullPending(): Promise<void> {
    if (!this.executor) return;
    let tasks: ServiceTask[];
    try {
      const r = await this.fetchJson<{ tasks?: ServiceTask[] }>('/v2/desktop/tasks/pending');
      tasks = Array.isArray(r?.tasks) ? r.tasks : [];
    } catch (e) {
      this.track('task.pull_pending_fail', { msg: cutMsg(errorMessage(e)) });
      console.warn('[RemoteBridge] 补拉 pending 任务失败:', e);
      return;
    }
    this.track('task.pull_pending', { backfillCount: tasks.length, trigger: 'reconnect' });
    for (const t of tasks) {
      if (!t || typeof t.id !== 'string') continue;
      const traceId = makeTraceId(this.deps.now());
      this.metrics.context = { taskId: t.id, traceId };
      this.runTask(t.id, traceId).catch((e) => {
        this.track('task.backfill_run_fail', { msg: cutMsg(errorMessage(e)) }, { taskId: t.id, traceId });
        console.warn(`[RemoteBridge] 补跑任务 ${t.id} 失败:`, e);
      });
    }
  }

  // --- one service task ----------------------------------------------------------------------

  async runTask(id: string, traceId: string): Promise<void> {
    const ctx = { taskId: id, traceId };
    let task: ServiceTask | undefined;
    try {
      const r = await this.fetchJson<{ tasks?: ServiceTask[] }>('/v2/desktop/tasks/pending');
      task = (Array.isArray(r?.tasks) ? r.tasks : []).find((t) => t && t.id === id);
    } catch (e) {
      console.warn(`[RemoteBridge] Failed to pull task ${id}:`, e);
      this.track('task.pull_fail', { msg: cutMsg(errorMessage(e)) }, ctx);
      return;
    }
    if (!task) {
      console.info(`[RemoteBridge] Task ${id} not in pending list, skipping`);
      this.track('task.pull_skip_not_pending', null, ctx);
      return;
    }
    if (this.running.has(id)) {
      console.info(`[RemoteBridge] Task ${id} already running, skipping duplicate trigger`);
      this.track('task.duplicate_skip', null, ctx);
      return;
    }
    // Ended already (its report may have failed, so it is still pending): never run it twice.
    const ended = this.ended.get(id);
    if (ended) {
      console.info(`[RemoteBridge] Task ${id} already ended — posting its ${ended.kind} report again`);
      this.track('task.duplicate_skip', { ended: ended.kind }, ctx);
      await this.postEnd(id, ended, ctx);
      return;
    }
    this.running.add(id);
    try {
      if (!this.executor) {
        this.track('task.exec.skip_no_engine', null, ctx);
        await this.reportError(id, 'Desktop not ready (local engine not started)', traceId);
        return;
      }
      const started = this.deps.now();
      this.track(
        'task.exec.start',
        {
          permissionMode: task.permission_mode ?? null,
          hasImage: (task.image_urls?.length ?? 0) > 0,
          hasFile: (task.file_urls?.length ?? 0) > 0,
          hasLocation: !!task.location,
          msgLen: (task.user_message ?? '').length,
        },
        ctx,
      );
      this.runningCount += 1;
      this.updateKeepAwake();
      let timer: ReturnType<typeof setTimeout> | null = null;
      try {
        const run = this.executor(
          {
            id,
            user_message: task.user_message ?? '',
            user_uid: task.user_uid,
            image_urls: Array.isArray(task.image_urls) ? task.image_urls : [],
            file_urls: Array.isArray(task.file_urls) ? task.file_urls : [],
            location: task.location ?? null,
          },
          {
            onStep: (step) => void this.reportStep(id, step, traceId),
            onResult: (result) => void this.reportResult(id, result, traceId),
            onError: (message) => void this.reportError(id, message, traceId),
            onPermission: (request) => this.requestPhoneApproval(id, request, traceId),
          },
        );
        const timeout = new Promise<never>((_, reject) => {
          timer = setTimeout(() => reject(new Error(TIMEOUT_MESSAGE)), TASK_TIMEOUT_MS);
        });
        await Promise.race([run, timeout]);
        this.track('task.exec.finished', { durationMs: this.deps.now() - started, timeout: false }, ctx);
      } catch (e) {
        const msg = errorMessage(e);
        const durationMs = this.deps.now() - started;
        const timedOut = msg.includes('timed out');
        if (timedOut) this.track('task.exec.timeout', { durationMs }, ctx);
        this.track('task.exec.fail', { durationMs, msg: cutMsg(msg), timeout: timedOut }, ctx);
        await this.reportError(id, `Execution failed: ${msg}`, traceId);
      } finally {
        if (timer) clearTimeout(timer);
      }
    } finally {
      if (this.running.delete(id) && this.executor) {
        this.runningCount = Math.max(0, this.runningCount - 1);
        this.updateKeepAwake();
      }
      if (this.metrics.context.taskId === id) this.metrics.context = {};
    }
  }

  // --- reports -------------------------------------------------------------------------------

  async reportStep(id: string, step: StepReport, traceId?: string): Promise<void> {
    const ctx = { taskId: id, traceId };
    const count = (this.stepCounts.get(id) ?? 0) + 1;
    this.stepCounts.set(id, count);
    if (count % 5 === 0 || step.status === 'error') this.track('task.exec.step', { count, lastStatus: step.status }, ctx);
    if (step.progress >= 100) this.stepCounts.delete(id);
    try {
      await this.fetchJson(`/v2/desktop/task/${encodeURIComponent(id)}/step`, { method: 'POST', body: JSON.stringify(step) });
    } catch (e) {
      this.track('report.step.fail', { msg: cutMsg(errorMessage(e)) }, ctx);
      console.warn(`[RemoteBridge] 上报 step 失败 ${id}:`, e);
    }
  }

  async reportResult(id: string, result: ResultReport, traceId: string = makeTraceId(this.deps.now())): Promise<void> {
    const body = { ...result, traceId };
    this.ended.set(id, { kind: 'result', body });
    this.stepCounts.delete(id);
    await this.postEnd(id, { kind: 'result', body }, { taskId: id, traceId });
  }

  async reportError(id: string, message: string, traceId: string = makeTraceId(this.deps.now())): Promise<void> {
    const end: EndReport = { kind: 'error', body: { message } };
    // A result already reported stays the task's last word.
    if (this.ended.get(id)?.kind !== 'result') this.ended.set(id, end);
    this.stepCounts.delete(id);
    await this.postEnd(id, end, { taskId: id, traceId });
  }

  private async postEnd(id: string, end: EndReport, ctx: MetricContext): Promise<void> {
    const path = `/v2/desktop/task/${encodeURIComponent(id)}/${end.kind}`;
    try {
      await this.fetchJson(path, { method: 'POST', body: JSON.stringify(end.body) });
      if (end.kind === 'result') this.track('report.result.ok', { chargedFen: end.body.charged_fen ?? null }, ctx);
      else this.track('report.error.ok', null, ctx);
    } catch (e) {
      this.track(end.kind === 'result' ? 'report.result.fail' : 'report.error.fail', { msg: cutMsg(errorMessage(e)) }, ctx);
      console.warn(`[RemoteBridge] 上报 ${end.kind} 失败 ${id}:`, e);
    }
  }

  async reportFrame(id: string, base64Jpeg: string): Promise<void> {
    try {
      await this.fetchJson(`/v2/desktop/task/${encodeURIComponent(id)}/frame`, { method: 'POST', body: JSON.stringify({ data: base64Jpeg }) });
    } catch {
      console.warn(`[remote-control] frame report failed (task ${id})`);
    }
  }

  async reportTaskEvent(id: string, push: { kind: string; transition: string; task: unknown }): Promise<void> {
    try {
      await this.fetchJson(`/v2/desktop/task/${encodeURIComponent(id)}/event`, { method: 'POST', body: JSON.stringify(push) });
    } catch (e) {
      this.track('report.task_event.fail', { kind: push.kind, transition: push.transition, msg: cutMsg(errorMessage(e)) }, { taskId: id });
      console.warn(`[RemoteBridge] 上报 task event 失败 ${id}:`, e);
      throw e;
    }
  }

  // The phone's answer to a permission question: "once", "always" or "reject" (any other reply,
  // and silence for 260 s, is "reject"); a failed post fails the approval.
  async requestPhoneApproval(id: string, request: PermissionRequest, traceId: string = makeTraceId(this.deps.now())): Promise<PhoneReply> {
    const ctx = { taskId: id, traceId };
    const base = `/v2/desktop/task/${encodeURIComponent(id)}/permission`;
    try {
      await this.fetchJson(base, { method: 'POST', body: JSON.stringify(request) });
    } catch (e) {
      this.track('report.permission.fail', { msg: cutMsg(errorMessage(e)) }, ctx);
      console.warn(`[RemoteBridge] 上报审批请求失败 ${id}:`, e);
      throw e;
    }
    this.track('task.exec.permission_request', { permission: request.permission, tool: typeof request.tool === 'string' ? request.tool : request.tool ? 'object' : null }, ctx);
    const asked = this.deps.now();
    const deadline = asked + APPROVAL_WAIT_MS;
    while (this.deps.now() < deadline) {
      await sleep(Math.min(APPROVAL_POLL_MS, Math.max(0, deadline - this.deps.now())));
      if (this.deps.now() >= deadline) break;
      try {
        const r = await this.fetchJson<{ reply?: unknown }>(`${base}/${encodeURIComponent(request.requestId)}`);
        if (r && r.reply !== undefined && r.reply !== null) {
          const reply = normalizePhoneReply(r.reply);
          this.track('task.exec.permission_reply', { reply, waitMs: this.deps.now() - asked, expired: false }, ctx);
          return reply;
        }
      } catch (e) {
        this.track('report.permission_poll.fail', { msg: cutMsg(errorMessage(e)) }, ctx);
      }
    }
    this.track('task.exec.permission_reply', { reply: 'reject', waitMs: this.deps.now() - asked, expired: true }, ctx);
    return 'reject';
  }

  // A scheduled run's mirror task: its id, or null (not paired, or any failure).
  async createDesktopTask(message: string): Promise<string | null> {
    if (!this.isPaired()) return null;
    try {
      const r = await this.fetchJson<{ taskId?: unknown }>('/v2/desktop/task', { method: 'POST', body: JSON.stringify({ message: message.slice(0, 2000) }) });
      const id = r?.taskId;
      if (id === undefined || id === null || id === '') throw new Error('no taskId in the reply');
      this.track('sched.desktop_task.create_ok');
      return String(id);
    } catch (e) {
      this.track('sched.desktop_task.create_fail', { msg: cutMsg(errorMessage(e)) });
      console.warn('[RemoteBridge] 定时任务建Orvanta任务行失败（降级本地拒绝审批）:', e);
      return null;
    }
  }
}
