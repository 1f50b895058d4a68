import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { resetAuthTokenCache, setAuthToken } from '../api/auth';
import { IDLE_LIMIT_MS, IDLE_MESSAGE, streamChatNative, startFailure } from './native';
import type { ChatChunk, TurnUsage } from '../state/chatTypes';

// A fake shell bridge: agent_run keeps its channel so the test can push events.
function fakeBridge(runAnswer: () => Promise<unknown> = () => new Promise(() => {})) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const channels = new Map<number, (t: string) => void>();
  let next = 1;
  class Channel {
    id = next++;
    constructor(public onmessage: (t: string) => void) {
      channels.set(this.id, (t) => this.onmessage(t));
    }
    close() {}
    toJSON() {
      return `__CHANNEL__:${this.id}`;
    }
  }
  window.__ORV__ = {
    invoke: (cmd: string, args?: unknown) => {
      calls.push({ cmd, args: args as Record<string, unknown> });
      return cmd === 'agent_run' ? runAnswer() : Promise.resolve(null);
    },
    listen: () => () => {},
    Channel: Channel as never,
  };
  const emit = (e: unknown) => {
    const run = calls.find((c) => c.cmd === 'agent_run');
    const id = Number(String((run?.args.onEvent as { toJSON(): string }).toJSON()).split(':')[1]);
    channels.get(id)?.(JSON.stringify(e));
  };
  return { calls, emit };
}

async function collect(gen: AsyncGenerator<ChatChunk>): Promise<ChatChunk[]> {
  const out: ChatChunk[] = [];
  for await (const c of gen) out.push(c);
  return out;
}

beforeEach(() => {
  localStorage.clear();
  resetAuthTokenCache();
});
afterEach(() => {
  delete window.__ORV__;
});

describe('streamChatNative', () => {
  it('sends exactly the 12 keys; userToken is "" without a sign-in', async () => {
    const b = fakeBridge();
    const gen = streamChatNative('hi', null, null);
    const first = gen.next();
    await vi.waitFor(() => expect(b.calls.length).toBe(1));
    const args = b.calls[0].args;
    expect(Object.keys(args).sort()).toEqual(['agentId', 'agentPrompt', 'budgetUsdLimit', 'depth', 'images', 'message', 'onEvent', 'permissionMode', 'permissionWaitSecs', 'sessionId', 'userToken', 'workDir']);
    expect({ ...args, onEvent: undefined }).toEqual({
      onEvent: undefined, message: 'hi', agentId: null, agentPrompt: null, depth: 'deep', permissionMode: null, workDir: null, images: null,
      budgetUsdLimit: null, userToken: '', sessionId: null, permissionWaitSecs: null,
    });
    b.emit({ type: 'Error', data: { message: 'x' } });
    expect((await first).value).toEqual({ type: 'error', content: 'x' });
  });

  it('passes the token, images, scheduled-task wait; TurnComplete reports total tokens and a null cost as 0', async () => {
    setAuthToken('tok');
    const b = fakeBridge();
    let usage: TurnUsage | null | undefined;
    const gen = streamChatNative('m', 'general', 'P', 'deeper', (u) => (usage = u), 'ask', '/w', undefined, [{ image: 'AA', mimeType: 'image/png' }], 2, 's', 280);
    const all = collect(gen);
    await vi.waitFor(() => expect(b.calls.length).toBe(1));
    expect(b.calls[0].args).toMatchObject({ userToken: 'tok', images: [{ image: 'AA', mimeType: 'image/png' }], permissionWaitSecs: 280, sessionId: 's', depth: 'deeper', budgetUsdLimit: 2 });
    b.emit({ type: 'Text', data: { content: 'a' } });
    b.emit({ type: 'TurnComplete', data: { cost: null, tokens: { input: 1, output: 2, reasoning: 0, total: 3 }, duration_ms: 1 } });
    expect(await all).toEqual([{ type: 'text', content: 'a' }]);
    expect(usage).toEqual({ cost: 0, tokens: 3 });
  });

  it('a refused start ends with the failure text', async () => {
    fakeBridge(() => Promise.reject('上一条消息还在处理中，请稍候或先停止当前任务'));
    expect(await collect(streamChatNative('m', null, null))).toEqual([{ type: 'error', content: 'AI engine failed to start: 上一条消息还在处理中，请稍候或先停止当前任务' }]);
    expect(startFailure('State Not Managed for AgentState')).toBe(
      'AI engine initialization failed — restart the app; if it persists, check disk space and write permission in the data directory',
    );
  });

  it('stops after the limit of silence, counted from the last event; an open permission question holds it off', async () => {
    vi.useFakeTimers();
    try {
      const b = fakeBridge();
      const chunks: ChatChunk[] = [];
      const all = (async () => {
        for await (const c of streamChatNative('m', null, null)) chunks.push(c);
      })();
      await vi.waitFor(() => expect(b.calls.length).toBe(1));
      // Events keep it going; the silence counts from the last one.
      for (let i = 0; i < 3; i++) {
        await vi.advanceTimersByTimeAsync(IDLE_LIMIT_MS - 1000);
        b.emit({ type: 'Text', data: { content: `${i}` } });
      }
      await vi.advanceTimersByTimeAsync(IDLE_LIMIT_MS - 1000);
      expect(chunks).toEqual([0, 1, 2].map((i) => ({ type: 'text', content: `${i}` })));
      // A question waits for the user as long as it is open.
      b.emit({ type: 'PermissionAsk', data: { content: JSON.stringify({ requestId: 'r1', permission: 'write', tool: { callID: 'c1' } }) } });
      await vi.advanceTimersByTimeAsync(IDLE_LIMIT_MS * 3);
      expect(chunks.at(-1)?.type).toBe('permission_ask');
      // Its result closes it; the limit then runs from there.
      b.emit({ type: 'ToolResult', data: { content: JSON.stringify({ callID: 'c1', name: 'write' }) } });
      await vi.advanceTimersByTimeAsync(IDLE_LIMIT_MS - 1000);
      expect(chunks.at(-1)?.type).toBe('tool_result');
      await vi.advanceTimersByTimeAsync(1000);
      await all;
      expect(chunks.at(-1)).toEqual({ type: 'error', content: IDLE_MESSAGE });
      expect(b.calls.some((c) => c.cmd === 'agent_abort')).toBe(false);
    } finally {
      vi.useRealTimers();
    }
  });
});
