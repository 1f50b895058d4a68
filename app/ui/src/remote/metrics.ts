// Usage metrics of the bridge: props cleaned of anything secret, a bounded queue, batched posts.

export interface MetricContext {
  taskId?: string | null;
  traceId?: string | null;
}

export interface MetricEvent {
  event: string;
  ts: string;
  taskId?: string;
  traceId?: string;
  props: Record<string, unknown>;
  appVersion?: string;
}

const SECRET_KEYS = new Set(['token', 'secret', 'password', 'apikey', 'api_key', 'authorization', 'bearer', 'devicetoken']);
const SECRET_TEXTS = ['sk-', 'Bearer ', 'QV_USER_TOKEN', 'device_token', 'rv-desktop-device-token'];

// Drops secret-named keys (any case) and texts that look like credentials.
export function scrubProps(props: Record<string, unknown> | null | undefined): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  if (!props || typeof props !== 'object') return out;
  for (const [k, v] of Object.entries(props)) {
    if (SECRET_KEYS.has(k.toLowerCase())) continue;
    if (typeof v === 'string' && SECRET_TEXTS.some((s) => v.includes(s))) continue;
    out[k] = v;
  }
  return out;
}

// Failure texts in props are cut to 200 characters.
export const cutMsg = (m: string, n = 200) => m.slice(0, n);

export const QUEUE_LIMIT = 500;
export const FLUSH_AT = 20;
export const BATCH = 100;

export interface MetricSink {
  // Posts one batch; answers the HTTP status (throws on a network error).
  post(events: MetricEvent[], keepalive: boolean): Promise<number>;
  // Whether a device token is stored (no flush without one).
  paired(): boolean;
}

export class MetricQueue {
  private queue: MetricEvent[] = [];
  private flushing = false;
  context: MetricContext = {};
  appVersion: string | undefined;

  constructor(private readonly sink: MetricSink, private readonly now: () => number = Date.now) {}

  get size(): number {
    return this.queue.length;
  }

  track(event: string, props?: Record<string, unknown> | null, context?: MetricContext): void {
    try {
      const taskId = context?.taskId ?? this.context.taskId ?? undefined;
      const traceId = context?.traceId ?? this.context.traceId ?? undefined;
      const record: MetricEvent = { event, ts: new Date(this.now()).toISOString(), props: scrubProps(props) };
      if (taskId) record.taskId = taskId;
      if (traceId) record.traceId = traceId;
      if (this.appVersion) record.appVersion = this.appVersion;
      this.queue.push(record);
      if (this.queue.length > QUEUE_LIMIT) this.queue.splice(0, this.queue.length - QUEUE_LIMIT);
      if (this.queue.length >= FLUSH_AT) void this.flush();
    } catch {
      // metrics never throw
    }
  }

  async flush(): Promise<void> {
    if (this.flushing || this.queue.length === 0 || !this.sink.paired()) return;
    this.flushing = true;
    const batch = this.queue.splice(0, BATCH);
    try {
      const status = await this.sink.post(batch, false);
      if (status < 200 || status > 299) console.warn(`[BridgeMetrics] flush 失败 ${status}（${batch.length}条事件丢弃）`);
    } catch (e) {
      console.warn('[BridgeMetrics] flush 网络错误（事件丢弃）:', e);
    } finally {
      this.flushing = false;
    }
  }

  // At page unload: one last batch, its request kept alive past the unload.
  flushOnUnload(): void {
    if (this.queue.length === 0 || !this.sink.paired()) return;
    const batch = this.queue.splice(0, BATCH);
    this.sink.post(batch, true).catch(() => {});
  }
}
