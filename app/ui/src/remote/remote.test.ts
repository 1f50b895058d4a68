// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { RemoteBridge, normalizePhoneReply, TASK_TIMEOUT_MS, type BridgeDeps, type RealtimeClient, type TaskExecutor } from './bridge';
import { createRemoteExecutor, phoneFileName, stepProgress, type ExecutorDeps } from './executor';
import { frameSize, startLiveFrameRelay } from './frames';
import { MetricQueue, scrubProps } from './metrics';
import { realtimeEndpoint, DEVICE_ID_KEY, DEVICE_TOKEN_KEY, USER_UID_KEY } from './service';
import type { ChatChunk } from '../state/chatTypes';

type Call = { method: string; path: string; body: unknown; headers: Record<string, string> };
type Handler = (c: Call) => { status?: number; body?: unknown } | undefined;

function memoryStore(seed: Record<string, string> = {}) {
  const m = new Map(Object.entries(seed));
  return { get: (k: string) => m.get(k) ?? null, set: (k: string, v: string) => void m.set(k, v), remove: (k: string) => void m.delete(k) };
}

const PAIRED = { [DEVICE_TOKEN_KEY]: 'dev-tok', [DEVICE_ID_KEY]: 'dev-1', [USER_UID_KEY]: 'u1' };

// A small service: the pending list, and every call recorded.
function service(pending: { id: string; user_message: string }[], extra: Handler = () => undefined) {
  const calls: Call[] = [];
  const fetch = vi.fn(async (url: string, init?: RequestInit) => {
    const method = init?.method ?? 'GET';
    const path = url.replace('https://v.example', '');
    const body = typeof init?.body === 'string' && init.body ? JSON.parse(init.body) : null;
    const c = { method, path, body, headers: init?.headers as Record<string, string> };
    calls.push(c);
    const own = extra(c);
    if (own) return new Response(JSON.stringify(own.body ?? {}), { status: own.status ?? 200 });
    if (path === '/v2/desktop/tasks/pending') return new Response(JSON.stringify({ tasks: pending }));
    if (/\/result$/.test(path)) pending.splice(0, pending.length, ...pending.filter((t) => !path.includes(`/${t.id}/`)));
    return new Response('{}');
  });
  return { calls, fetch, posts: (suffix: string) => calls.filter((c) => c.method === 'POST' && c.path.endsWith(suffix)) };
}

function fakeClient() {
  const handlers = new Map<string, ((ctx: unknown) => void)[]>();
  const subHandlers = new Map<string, ((ctx: unknown) => void)[]>();
  const on = (m: Map<string, ((ctx: unknown) => void)[]>) => (e: string, fn: (ctx: unknown) => void) => void m.set(e, [...(m.get(e) ?? []), fn]);
  const client: RealtimeClient & { emit(e: string, ctx?: unknown): void; publish(data: unknown): void; channel: string | null; disconnected: number } = {
    channel: null,
    disconnected: 0,
    on: on(handlers),
    newSubscription(channel: string) {
      client.channel = channel;
      return { on: on(subHandlers), subscribe: () => {} };
    },
    connect: () => {},
    disconnect: () => void (client.disconnected += 1),
    emit: (e, ctx = {}) => handlers.get(e)?.forEach((f) => f(ctx)),
    publish: (data) => subHandlers.get('publication')?.forEach((f) => f({ data })),
  };
  return client;
}

function makeBridge(svc: ReturnType<typeof service>, seed: Record<string, string> = PAIRED) {
  const commands: [string, Record<string, unknown>][] = [];
  const client = fakeClient();
  const deps: BridgeDeps = {
    fetch: svc.fetch,
    base: () => 'https://v.example',
    storage: memoryStore(seed),
    endpoint: () => 'wss://v.example/connection/websocket',
    createClient: () => client,
    command: async (name, args) => void commands.push([name, args]),
    now: () => Date.now(),
  };
  return { bridge: new RemoteBridge(deps), client, commands };
}

const flush = async (n = 10) => {
  for (let i = 0; i < n; i++) await Promise.resolve();
};

describe('metrics', () => {
  it.each([
    [{ token: 'x', n: 5 }, { n: 5 }],
    [{ auth: 'Bearer abc', n: 5 }, { n: 5 }],
    [{ DeviceToken: 'x', API_KEY: 'k', Secret: 's', msg: 'failed sk-123', ok: 'plain' }, { ok: 'plain' }],
    [{ msg: 'rv-desktop-device-token missing', also: 'QV_USER_TOKEN=1', flag: true }, { flag: true }],
  ])('scrubs %j', (props, kept) => {
    expect(scrubProps(props)).toEqual(kept);
  });

  it('holds 500, flushes at 20 and posts 100 at a time', async () => {
    const posted: number[] = [];
    let paired = false;
    const q = new MetricQueue({ paired: () => paired, post: async (events) => (posted.push(events.length), 200) });
    for (let i = 0; i < 520; i++) q.track(`e${i}`, { i });
    expect(q.size).toBe(500);
    paired = true;
    await q.flush();
    expect(posted).toEqual([100]);
    expect(q.size).toBe(400);

    const q2 = new MetricQueue({ paired: () => true, post: async (events) => (posted.push(events.length), 500) });
    for (let i = 0; i < 19; i++) q2.track('x');
    expect(posted).toEqual([100]);
    q2.track('x');
    await flush();
    expect(posted).toEqual([100, 20]);
    expect(q2.size).toBe(0);
  });

  it('takes the task and trace from the context and the version', () => {
    const events: unknown[] = [];
    const q = new MetricQueue({ paired: () => true, post: async (e) => (events.push(...e), 200) });
    q.appVersion = '9.9';
    q.context = { taskId: 't1', traceId: 'tr' };
    q.track('a', { n: 1 });
    q.track('b', null, { taskId: 't2', traceId: 'x' });
    void q.flush();
    expect(events).toMatchObject([
      { event: 'a', taskId: 't1', traceId: 'tr', props: { n: 1 }, appVersion: '9.9' },
      { event: 'b', taskId: 't2', traceId: 'x', props: {} },
    ]);
  });
});

describe('pure rules', () => {
  it.each([
    [1920, 1080, { width: 480, height: 270 }],
    [100, 50, { width: 100, height: 50 }],
    [0, 50, null],
    [960, 0, null],
    [4000, 1, { width: 480, height: 1 }],
  ])('frame %i×%i', (w, h, size) => expect(frameSize(w, h)).toEqual(size));

  it.each([
    ['../../x', 'x'],
    ['..', 'file_7'],
    ['.', 'file_7'],
    ['', 'file_7'],
    ['a\\b', 'b'],
    ['dir/', 'file_7'],
    ['报表.xlsx', '报表.xlsx'],
  ])('phone file name %j', (name, saved) => expect(phoneFileName(name, 7)).toBe(saved));

  it('step progress caps at 90 / 95', () => {
    expect([1, 2, 3, 4, 5].map((n) => [stepProgress(n, false), stepProgress(n, true)])).toEqual([
      [30, 45], [60, 75], [90, 95], [90, 95], [90, 95],
    ]);
  });

  it.each([
    ['https://orvanta.com', 'wss://orvanta.com/connection/websocket'],
    ['http://127.0.0.1:4242', 'ws://127.0.0.1:4242/connection/websocket'],
  ])('endpoint of %s', (origin, ws) => expect(realtimeEndpoint(origin)).toBe(ws));

  it.each([['once', 'once'], ['always', 'always'], ['reject', 'reject'], ['yes', 'reject'], [null, 'reject'], [7, 'reject']])('phone reply %j', (r, out) =>
    expect(normalizePhoneReply(r)).toBe(out),
  );
});

describe('bridge', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('connects on the user channel, goes online, heartbeats every 30 s and pulls; stop leaves no timer', async () => {
    const svc = service([]);
    const { bridge, client, commands } = makeBridge(svc);
    bridge.setExecutor(async () => {});
    bridge.connect();
    expect(client.channel).toBe('desk:user:u1');
    client.emit('connected');
    await flush();
    expect(commands).toEqual([['set_keep_awake_enabled', { enabled: true }], ['set_remote_online', { online: true }]]);
    expect(svc.posts('/heartbeat')).toHaveLength(1);
    expect(svc.calls.filter((c) => c.path === '/v2/desktop/tasks/pending')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(svc.posts('/heartbeat')).toHaveLength(3);
    expect(svc.calls[0].headers['X-Device-Token']).toBe('dev-tok');
    bridge.stop();
    expect(bridge.timersActive).toBe(false);
    expect(client.disconnected).toBe(1);
    expect(commands.slice(-2)).toEqual([['set_keep_awake_enabled', { enabled: false }], ['set_remote_online', { online: false }]]);
  });

  it('does nothing unpaired or without a user uid', () => {
    const svc = service([]);
    const { bridge } = makeBridge(svc, {});
    bridge.connect();
    expect(bridge.hasClient).toBe(false);
    const { bridge: b2 } = makeBridge(svc, { [DEVICE_TOKEN_KEY]: 't', [DEVICE_ID_KEY]: 'd' });
    b2.connect();
    expect(b2.hasClient).toBe(false);
  });

  it('runs a pending task once, skips a task that is not pending, and never runs an ended task again', async () => {
    const pending = [{ id: 'rt1', user_message: 'hi' }];
    const svc = service(pending, (c) => (c.path.endsWith('/result') && c.body && (c.body as { text: string }).text === 'fail-post' ? { status: 502 } : undefined));
    const { bridge } = makeBridge(svc);
    let release!: () => void;
    const runs: string[] = [];
    const executor: TaskExecutor = async (task, cb) => {
      runs.push(task.id);
      await new Promise<void>((r) => (release = r));
      cb.onResult({ text: 'fail-post', files: [], charged_fen: 12 });
    };
    bridge.setExecutor(executor);
    // Two pushes while it runs: one run.
    const a = bridge.handleMessage({ type: 'new_task', taskId: 'rt1' });
    const b = bridge.handleMessage({ type: 'new_task', taskId: 'rt1' });
    await flush(20);
    expect(runs).toEqual(['rt1']);
    expect(bridge.runningTasks).toBe(1);
    release();
    await Promise.all([a, b]);
    await flush();
    // The result post failed: the task stays pending; pulled again it is re-reported, not re-run.
    expect(svc.posts('/rt1/result')).toHaveLength(1);
    await bridge.pullPending();
    await flush(20);
    expect(runs).toEqual(['rt1']);
    expect(svc.posts('/rt1/result').map((c) => c.body)).toEqual([
      expect.objectContaining({ text: 'fail-post', charged_fen: 12 }),
      expect.objectContaining({ text: 'fail-post', charged_fen: 12 }),
    ]);
    // A push of an id no longer pending: no run, no report.
    await bridge.handleMessage({ type: 'new_task', taskId: 'gone' });
    expect(svc.calls.filter((c) => c.path.includes('/gone/'))).toEqual([]);
  });

  it('the 30-minute timer reports an error; a later result replaces it', async () => {
    const svc = service([{ id: 'rt2', user_message: 'slow' }], (c) => (c.path.endsWith('/result') ? { status: 500 } : undefined));
    const { bridge } = makeBridge(svc);
    let finish!: () => void;
    bridge.setExecutor(async (_t, cb) => {
      await new Promise<void>((r) => (finish = r));
      cb.onResult({ text: 'late', files: [] });
    });
    const run = bridge.runTask('rt2', 'tr');
    await vi.advanceTimersByTimeAsync(TASK_TIMEOUT_MS);
    await run;
    expect(svc.posts('/rt2/error').map((c) => c.body)).toEqual([{ message: 'Execution failed: Task execution timed out (30 minutes)' }]);
    finish();
    await flush(20);
    await bridge.runTask('rt2', 'tr2');
    await flush(20);
    expect(svc.posts('/rt2/result').map((c) => (c.body as { text: string }).text)).toEqual(['late', 'late']);
    expect(svc.posts('/rt2/error')).toHaveLength(1);
  });

  it('without an executor the task is refused with its error', async () => {
    const svc = service([{ id: 'rt3', user_message: 'x' }]);
    const { bridge } = makeBridge(svc);
    await bridge.runTask('rt3', 'tr');
    expect(svc.posts('/rt3/error').map((c) => c.body)).toEqual([{ message: 'Desktop not ready (local engine not started)' }]);
  });

  it('phone approval: "always" after 10 s, silence is "reject" at 260 s, a failed post fails', async () => {
    let reply: unknown = null;
    const svc = service([], (c) => {
      if (c.method === 'GET' && c.path.includes('/permission/')) return { body: { reply } };
      if (c.method === 'POST' && c.path.endsWith('/bad/permission')) return { status: 500 };
      return undefined;
    });
    const { bridge } = makeBridge(svc);
    const req = { requestId: 'q1', permission: 'bash', patterns: [], tool: null, metadata: {} };
    const answer = bridge.requestPhoneApproval('t', req);
    await vi.advanceTimersByTimeAsync(9_000);
    reply = 'always';
    await vi.advanceTimersByTimeAsync(2_000);
    await expect(answer).resolves.toBe('always');

    reply = null;
    const silent = bridge.requestPhoneApproval('t', { ...req, requestId: 'q2' });
    let settled = false;
    void silent.then(() => (settled = true));
    await vi.advanceTimersByTimeAsync(259_000);
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1_000);
    await expect(silent).resolves.toBe('reject');
    const polls = svc.calls.filter((c) => c.path.endsWith('/permission/q2')).length;
    expect(polls).toBeGreaterThanOrEqual(128);
    expect(polls).toBeLessThanOrEqual(130);

    reply = 'sure';
    const odd = bridge.requestPhoneApproval('t', { ...req, requestId: 'q3' });
    await vi.advanceTimersByTimeAsync(2_000);
    await expect(odd).resolves.toBe('reject');
    await expect(bridge.requestPhoneApproval('bad', req)).rejects.toThrow(/Ristova API .*500/);
  });

  it('mirror task: first 2,000 characters, null when unpaired or without an id', async () => {
    const svc = service([], (c) => (c.path === '/v2/desktop/task' ? { body: (c.body as { message: string }).message === 'no-id' ? {} : { taskId: 42 } } : undefined));
    const { bridge } = makeBridge(svc);
    await expect(bridge.createDesktopTask('x'.repeat(2500))).resolves.toBe('42');
    expect((svc.posts('/v2/desktop/task')[0].body as { message: string }).message).toHaveLength(2000);
    await expect(bridge.createDesktopTask('no-id')).resolves.toBeNull();
    const { bridge: unpaired } = makeBridge(svc, {});
    await expect(unpaired.createDesktopTask('x')).resolves.toBeNull();
  });
});

describe('executor', () => {
  function run(chunks: ChatChunk[], opts: Partial<ExecutorDeps> = {}, task: Partial<Parameters<TaskExecutor>[0]> = {}) {
    const steps: unknown[] = [];
    const results: unknown[] = [];
    const asks: string[] = [];
    const replies: [string, string][] = [];
    const streamArgs: unknown[][] = [];
    const deps: ExecutorDeps = {
      stream: (...args: unknown[]) => {
        streamArgs.push(args);
        const onDone = args[4] as (u: unknown) => void;
        return (async function* () {
          for (const c of chunks) yield c;
          onDone({ cost: 0.123, tokens: 10 });
        })();
      },
      fetch: async () => new Response('x'),
      mkdir: async () => {},
      writeFile: async () => {},
      workDir: () => '/w',
      routingText: () => '',
      capabilities: () => 'CAPS',
      permissionReply: async (id, r) => void replies.push([id, r]),
      startFrames: () => () => {},
      track: () => {},
      now: () => 5,
      ...opts,
    };
    const exec = createRemoteExecutor(deps);
    const done = exec(
      { id: 't', user_message: 'do it', image_urls: [], file_urls: [], location: null, ...task },
      {
        onStep: (s) => steps.push(s),
        onResult: (r) => results.push(r),
        onError: () => {},
        onPermission: async (r) => (asks.push(r.requestId), 'once'),
      },
    );
    return { done, steps, results, asks, replies, streamArgs };
  }
  const call = (name: string): ChatChunk => ({ type: 'tool_call', content: JSON.stringify({ type: 'tool_call', name }) });
  const result = (name: string, status = 'completed'): ChatChunk => ({ type: 'tool_result', content: JSON.stringify({ type: 'tool_result', name, status, output: `${name} out` }) });

  it('runs an "ask" turn and reports steps, the result and the charge', async () => {
    const chunks: ChatChunk[] = [];
    for (let i = 1; i <= 5; i++) chunks.push(call(`tool${i}`), result(`tool${i}`, i === 2 ? 'error' : 'completed'));
    chunks.push({ type: 'text', content: 'all ' }, { type: 'text', content: 'done' }, { type: 'text', content: 'sub text', sub: { slug: 's', name: 'S', ticket: 'k' } });
    const r = run(chunks);
    await r.done;
    expect(r.streamArgs[0]).toEqual(['do it', null, expect.stringMatching(/^CAPS\n\n\[Hard data rules\]/), 'deep', expect.any(Function), 'ask', '/w', undefined, null, null, null, 280]);
    expect(r.steps.slice(-2)).toEqual([
      { stepId: 'step-5', status: 'running', output: 'tool5', progress: 90 },
      { stepId: 'step-5', status: 'completed', output: 'tool5 out', progress: 95 },
    ]);
    expect(r.steps[3]).toMatchObject({ stepId: 'step-2', status: 'error' });
    expect(r.results).toEqual([{ text: 'all done', files: [], charged_fen: 12 }]);
  });

  it('asks the phone once per question, even when the back end repeats it; sub-agent questions are skipped', async () => {
    const ask = (id: string, sub = false): ChatChunk => ({ type: 'permission_ask', content: JSON.stringify({ requestId: id, permission: 'bash' }), ...(sub ? { sub: { slug: 's', name: 'S', ticket: 'k' } } : {}) });
    const r = run([ask('q1'), ask('q1'), ask('q2', true), ask('q1')]);
    await r.done;
    await flush();
    expect(r.asks).toEqual(['q1']);
    expect(r.replies).toEqual([['q1', 'once']]);
  });

  it('an error chunk fails the task', async () => {
    const r = run([{ type: 'error', content: 'engine down' }]);
    await expect(r.done).rejects.toThrow('engine down');
  });

  it('sends the first 4 images; failing images leave a text-only task', async () => {
    const urls = [1, 2, 3, 4, 5, 6].map((i) => `https://img/${i}`);
    const fetched: string[] = [];
    const ok = run([], { fetch: async (u) => (fetched.push(u), new Response('png', { headers: { 'content-type': 'image/png' } })) }, { image_urls: urls });
    await ok.done;
    expect(fetched).toHaveLength(4);
    expect((ok.streamArgs[0][8] as unknown[]).length).toBe(4);
    expect(ok.streamArgs[0][8]).toContainEqual({ image: btoa('png'), mimeType: 'image/png' });
    const bad = run([], { fetch: async () => new Response('no', { status: 404 }) }, { image_urls: urls });
    await bad.done;
    expect(bad.streamArgs[0][8]).toBeNull();
  });

  it('saves phone files under 手机文件 and names them in the prompt; adds the location', async () => {
    const written: string[] = [];
    const r = run(
      [],
      { fetch: async (u) => (u.includes('bad') ? Promise.reject(new Error('scope')) : new Response('data')), writeFile: async (p) => void written.push(p) },
      { file_urls: [{ url: 'https://f/1', name: '../../evil.txt' }, { url: 'https://f/bad', name: 'x' }, { url: 'https://f/2', name: '..' }], location: { label: 'Office', lat: 31.23456, lng: 121.4 } },
    );
    await r.done;
    expect(written).toEqual(['/w/手机文件/evil.txt', '/w/手机文件/file_5']);
    const prompt = r.streamArgs[0][2] as string;
    expect(prompt).toContain('[Files sent by the user from their phone — downloaded to this computer]\n- /w/手机文件/evil.txt\n- /w/手机文件/file_5\nThe user may ask');
    expect(prompt).toContain("[User's current location] Office (lat 31.2346, lng 121.4000).");
  });
});

describe('live frames', () => {
  it('sends at most one frame per 800 ms and never compresses two at once', async () => {
    let now = 0;
    let onFrame!: (d: string) => void;
    const sent: number[] = [];
    let compressing = 0;
    let maxParallel = 0;
    const stop = startLiveFrameRelay('t', {
      subscribe: (f) => ((onFrame = f), () => {}),
      compress: async () => {
        compressing += 1;
        maxParallel = Math.max(maxParallel, compressing);
        await Promise.resolve();
        compressing -= 1;
        return 'JPEG';
      },
      report: async () => void sent.push(now),
      now: () => now,
    });
    for (now = 0; now < 3000; now += 100) {
      onFrame('data:image/png;base64,AAAA');
      await flush();
    }
    expect(sent).toEqual([0, 800, 1600, 2400]);
    expect(maxParallel).toBe(1);
    stop();
    onFrame('data:image/png;base64,AAAA');
    await flush();
    expect(sent).toHaveLength(4);
  });
});
