import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setFetchForTests } from '../api/http';
import { resetAuthTokenCache } from '../api/auth';
import { captureError, capturedErrors, clearCapturedErrors } from './errorCapture';
import { formatDoctorReport, forgetDoctorReport, runDoctorCheckCached, type DoctorReport } from './doctor';
import { collectBundle, redactBundle, submitFeedback } from './bundle';

function fakeShell(answers: Record<string, (args: Record<string, unknown>) => unknown>) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  window.__ORV__ = {
    invoke: async (cmd: string, args?: unknown) => {
      calls.push({ cmd, args: args as Record<string, unknown> });
      const f = answers[cmd];
      if (!f) throw `Command ${cmd} not found`;
      return f(args as Record<string, unknown>);
    },
    listen: () => () => {},
    Channel: class {} as never,
    vendorOrigin: 'http://vendor.test',
  };
  return calls;
}

afterEach(() => {
  delete window.__ORV__;
  forgetDoctorReport();
  setFetchForTests(null);
  localStorage.clear();
  resetAuthTokenCache();
});

describe('error ring', () => {
  it('keeps the newest 50', () => {
    clearCapturedErrors();
    for (let i = 1; i <= 51; i++) captureError({ type: 'error', message: `e${i}` });
    const ring = capturedErrors();
    expect(ring).toHaveLength(50);
    expect([ring[0].message, ring[49].message]).toEqual(['e2', 'e51']);
    expect(ring[0].time).toMatch(/^\d{4}-\d\d-\d\dT/);
  });
});

describe('printed self-check', () => {
  const report = (checks: DoctorReport['checks'], extra: Partial<DoctorReport> = {}): DoctorReport => ({
    collected_at: '2026-12-17T10:00:00Z', checks, summary: { passed: checks.filter((c) => c.ok).length, total: checks.length }, ...extra,
  });
  it('labels, latency, the 200-character cut and an unlabelled id', () => {
    const text = formatDoctorReport(report([
      { name: 'workdir_writable', ok: true, detail: 'ok', latency_ms: 12 },
      { name: 'rag_engine_present', ok: false, detail: 'x'.repeat(201) },
      { name: 'custom_check', ok: true, detail: 'y'.repeat(200) },
    ], { app_version: '1.2.3', os: 'linux', arch: 'x86_64' }));
    expect(text.split('\n')).toEqual([
      'Orvanta self-check v1.2.3 (linux/x86_64)',
      'Time: 2026-12-17T10:00:00Z',
      'Passed 2/3 checks:',
      '',
      '✓ Work directory writable (12ms)：ok',
      `✗ Knowledge base engine (download on demand)：${'x'.repeat(200)}…`,
      `✓ custom_check：${'y'.repeat(200)}`,
    ]);
    expect(formatDoctorReport(report([])).split('\n')[0]).toBe('Orvanta self-check v? (?/?)');
  });
});

describe('self-check', () => {
  it('two runs within 300 s call doctor_check once; a failing one keeps the interface checks', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    try {
      localStorage.setItem('qv-token', 't');
      let fail = false;
      const calls = fakeShell({
        doctor_check: () => {
          if (fail) throw 'doctor exploded';
          return JSON.stringify({ app_version: '9', os: 'linux', arch: 'x86_64', collected_at: 'then', checks: [{ name: 'workdir_writable', ok: false, detail: 'read-only' }] });
        },
      });
      const a = await runDoctorCheckCached();
      vi.advanceTimersByTime(299_000);
      const b = await runDoctorCheckCached();
      expect(b).toBe(a);
      expect(calls.filter((c) => c.cmd === 'doctor_check')).toHaveLength(1);
      expect(a.checks.map((c) => [c.name, c.ok])).toEqual([['workdir_writable', false], ['indexeddb', true], ['auth_token', true]]);
      expect(a.summary).toEqual({ passed: 2, total: 3 });
      vi.advanceTimersByTime(1_000);
      fail = true;
      const c = await runDoctorCheckCached();
      expect(calls.filter((x) => x.cmd === 'doctor_check')).toHaveLength(2);
      expect(c.checks.map((x) => x.name)).toEqual(['backend_doctor', 'indexeddb', 'auth_token']);
      expect(c.checks[0].detail).toContain('doctor exploded');
      expect(c.summary).toEqual({ passed: 2, total: 3 });
    } finally {
      vi.useRealTimers();
    }
  });

  it('a non-object answer is a failed back-end check; signed out fails the sign-in check', async () => {
    fakeShell({ doctor_check: () => '[1,2]' });
    const r = await runDoctorCheckCached();
    expect(r.checks[0].detail).toContain('doctor_check returned a non-object structure');
    expect(r.checks[2]).toEqual({ name: 'auth_token', ok: false, detail: 'Not logged in (some features restricted)' });
    expect(r.summary.passed).toBe(1);
  });
});

describe('bundle', () => {
  it('drops chat lines and masks the stored tokens', () => {
    const out = redactBundle({
      recent_main_logs: ['a fine line', '[agent] 消费中途插话 secret chat', '[agent] 中途插话入队：session=s msg=secret', 'token tok-123 here'],
      recent_logs: ['[hard_data_guard] 命中编造拦截 answer start', 'dev dev-9'],
      other: { nested: 'tok-123' },
    }, ['tok-123', 'dev-9', null]);
    expect(out).toEqual({ recent_main_logs: ['a fine line', 'token *** here'], recent_logs: ['dev ***'], other: { nested: '***' } });
  });

  it('merges the back end over the page keys, adds the report, masks the token', async () => {
    localStorage.setItem('qv-token', 'canary-token');
    fakeShell({
      collect_diagnostics: () => JSON.stringify({ ua: 'back end', recent_main_logs: ['Bearer canary-token', '[agent] 消费中途插话 CANARY'] }),
      doctor_check: () => JSON.stringify({ checks: [] }),
    });
    const b = await collectBundle();
    expect(b.ua).toBe('back end');
    expect(b.recent_main_logs).toEqual(['Bearer ***']);
    expect(String(b.doctor_report)).toContain('Passed 2/2 checks:');
    expect(JSON.stringify(b)).not.toContain('canary-token');
  });
});

describe('submission', () => {
  const posts: { url: string; body: unknown }[] = [];
  beforeEach(() => {
    posts.length = 0;
    setFetchForTests(async (url, init) => {
      posts.push({ url, body: JSON.parse(String(init?.body)) });
      return new Response(JSON.stringify({ id: 'fb-1' }), { status: 200 });
    });
  });

  it.each([
    ['ok true', { ok: true }, 0],
    ['an id', { id: 77 }, 0],
    ['another answer', { status: 'queued' }, 1],
    ['a rejection', 'throw', 1],
  ])('submit_feedback answering %s → %i direct posts', async (_n, answer, direct) => {
    const calls = fakeShell({
      submit_feedback: () => {
        if (answer === 'throw') throw 'server 500';
        return answer;
      },
    });
    const r = await submitFeedback({ category: 'bug', content: 'broken', contact: '', includeDiagnostics: false });
    expect(r.ok).toBe(true);
    expect(calls[0]).toEqual({ cmd: 'submit_feedback', args: { category: 'bug', content: 'broken', contact: null, diagnostics: null } });
    expect(posts).toHaveLength(direct);
    if (direct) expect(posts[0]).toEqual({ url: 'http://vendor.test/desk/api/feedback/desktop', body: { category: 'bug', content: 'broken' } });
  });

  it('outside the shell posts directly; a refusal carries the vendor error', async () => {
    setFetchForTests(async (url, init) => {
      posts.push({ url, body: JSON.parse(String(init?.body)) });
      return new Response(JSON.stringify({ error: 'too short' }), { status: 400 });
    });
    const r = await submitFeedback({ category: 'other', content: 'abc', contact: 'me@x', includeDiagnostics: false });
    expect(r).toEqual({ ok: false, error: 'too short' });
    expect(posts[0].body).toEqual({ category: 'other', content: 'abc', contact: 'me@x' });
  });
});
