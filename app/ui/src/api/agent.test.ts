// @vitest-environment node
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { ShellBridge } from '../platform/bridge';
import { getFeedback, submitFeedback } from './agent';

// A shell bridge that records its calls and answers through `reply`.
function installShell(reply: (cmd: string, args: unknown) => Promise<unknown>) {
  const calls: { cmd: string; args: unknown }[] = [];
  const bridge: ShellBridge = {
    invoke: (cmd, args) => {
      calls.push({ cmd, args });
      return reply(cmd, args);
    },
    listen: () => () => {},
    Channel: class {} as unknown as ShellBridge['Channel'],
  };
  vi.stubGlobal('window', { __ORV__: bridge });
  return calls;
}

describe('feedback wrappers', () => {
  afterEach(() => vi.unstubAllGlobals());

  it.each([
    ['reasons and detail', 'down', 'Too verbose, Inaccurate', 'Reasons: Too verbose, Inaccurate', 'Too verbose, Inaccurate', 'Reasons: Too verbose, Inaccurate'],
    ['neither', 'up', undefined, undefined, null, null],
    ['empty texts kept', 'down', '', '', '', ''],
  ])('submitFeedback sends reasons as one text (%s) and answers the row id', async (_, rating, reasons, detail, sentReasons, sentDetail) => {
    const calls = installShell(async () => 'fb_1700000000000_1f');
    const r = await submitFeedback('m1', 's1', rating, reasons, detail);
    expect(r).toEqual({ ok: true, feedbackId: 'fb_1700000000000_1f' });
    expect(calls).toEqual([
      { cmd: 'agent_submit_feedback', args: { messageId: 'm1', sessionId: 's1', rating, reasons: sentReasons, detail: sentDetail } },
    ]);
  });

  it('submitFeedback passes the command error on, and refuses outside the shell', async () => {
    installShell(async (cmd) => (cmd === 'js_perf_log' ? null : Promise.reject('写反馈失败: disk I/O error')));
    vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(await submitFeedback('m1', 's1', 'up')).toEqual({ ok: false, error: '写反馈失败: disk I/O error' });
    vi.unstubAllGlobals();
    expect(await submitFeedback('m1', 's1', 'up')).toEqual({ ok: false, error: 'Desktop app only' });
  });

  it('getFeedback answers the row, or null on failure', async () => {
    installShell(async (_, args) => ((args as { messageId: string }).messageId === 'm1' ? { id: 'fb_1', rating: 'up' } : null));
    expect(await getFeedback('m1')).toEqual({ id: 'fb_1', rating: 'up' });
    expect(await getFeedback('m2')).toBeNull();
  });
});
