// @vitest-environment node
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { expectGolden } from '../chat/prompt/goldenFile';
import type { ChatChunk, TurnUsage } from '../state/chatTypes';
import type { CostEntry } from '../state/sessions';
import type { Agent, ScheduledTask } from '../state/types';
import { capStopReason } from './goal';
import type { WorkFiles } from './files';
import { makeRunner, scheduledAgentPrompt, type RunnerDeps } from './runner';
import type { PhoneService } from './seams';

beforeEach(() => {
  vi.spyOn(console, 'info').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});

// Files in memory; paths are plain keys.
function memoryFiles(initial: Record<string, string> = {}): WorkFiles & { data: Record<string, string>; dirs: string[] } {
  const data = { ...initial };
  const dirs: string[] = [];
  return {
    data,
    dirs,
    read: async (p) => {
      if (!(p in data)) throw new Error('not found');
      return data[p];
    },
    write: async (p, d) => void (data[p] = d),
    mkdir: async (p) => void dirs.push(p),
  };
}

type Script = (onDone: ((u: TurnUsage | null) => void) | undefined) => ChatChunk[] | Promise<ChatChunk[]>;

function harness(tasks: ScheduledTask[], scripts: Script[], over: Partial<RunnerDeps> = {}) {
  let list = tasks;
  const streams: unknown[][] = [];
  const replies: [string, string][] = [];
  const ledger: CostEntry[] = [];
  const snapshots: string[][] = [];
  const order: string[] = [];
  const files = memoryFiles();
  const deps: RunnerDeps = {
    store: {
      tasks: () => list,
      workDir: () => '/work/current',
      orgChart: () => null,
      agents: () => [{ id: 'doc-maker', name: 'Document Maker' } as unknown as Agent],
      update: (id, patch) => (list = list.map((t) => (t.id === id ? { ...t, ...patch(t) } : t))),
    },
    files,
    now: () => 1_750_000_000_000,
    stream: (...args: unknown[]) => {
      streams.push(args);
      order.push('stream');
      const script = scripts.shift() ?? (() => []);
      return (async function* () {
        for (const c of await script(args[4] as (u: TurnUsage | null) => void)) yield c;
      })();
    },
    permissionReply: async (id, r) => void replies.push([id, r]),
    createCloudTask: async () => null,
    createSnapshot: async (...a) => {
      snapshots.push(a);
      order.push('snapshot');
      return 'snap';
    },
    phone: { isPaired: () => false, createDesktopTask: async () => null, requestPhoneApproval: async () => 'reject', reportResult: async () => {}, reportError: async () => {} },
    dept: { buildMonthlyReportPrompt: () => null, buildDeptGoalPrompt: () => null },
    loadCostEntries: async () => [],
    saveCostEntry: async (e) => void ledger.push(e),
    loadSessions: async () => [],
    orgText: () => null,
    knowledgeGuide: () => null,
    capabilities: () => 'CAPABILITIES',
    roleSlug: (a) => (a?.name === 'Document Maker' ? 'doc-maker' : null),
    ...over,
  };
  return { run: makeRunner(deps), task: (id: string) => list.find((t) => t.id === id)!, streams, replies, ledger, snapshots, files, order };
}

const chunk = (type: ChatChunk['type'], content: unknown, sub?: ChatChunk['sub']): ChatChunk => ({ type, content: typeof content === 'string' ? content : JSON.stringify(content), ...(sub ? { sub } : {}) });
const ask = (requestId: string, extra: Record<string, unknown> = {}) => chunk('permission_ask', { requestId, permission: 'bash', patterns: ['rm -rf x'], tool: { callID: 'c1' }, metadata: { toolName: 'delete_files' }, ...extra });
const goalTask = (extra: Partial<ScheduledTask> = {}): ScheduledTask => ({
  id: 'task_1_abcdef', name: 'Research', enabled: true, rule: { type: 'interval', intervalMinutes: 5 }, prompt: 'Find one more direction', workDir: '/work/other/',
  goal: 'Find 5 product directions', maxRounds: 3, budgetFen: 500, spentFen: 0, roundsRun: 0, notifySuccess: true, executeIn: 'local', ...extra,
});

describe('the agent prompt of a scheduled run', () => {
  const base = { name: 'Daily <report>', prompt: 'Summarise the orders', roundsRun: 2, role: 'doc-maker', context: 'ORG ROUTING\n\nDEPT GUIDE', capabilities: 'PLATFORM CAPABILITIES' };
  it.each([
    ['scheduled-expert-goal', { agentId: 'doc-maker', goal: 'Ten reports' }],
    ['scheduled-expert', { agentId: 'doc-maker' }],
    ['scheduled-chief-goal', { agentId: 'general', goal: 'Ten reports' }],
    ['scheduled-chief', { agentId: undefined, context: '' }],
  ] as const)('%s', (name, extra) => {
    expectGolden(name, scheduledAgentPrompt({ ...base, ...extra }));
  });
});

describe('a local run', () => {
  it('goal round: snapshot first, the turn with its exact arguments, cost, ledger, merged progress file, record', async () => {
    const h = harness([goalTask()], [
      (done) => {
        done?.({ cost: 0.456, tokens: 1200 });
        return [chunk('session_started', { sessionId: 'ses_1' }), chunk('text', 'Round done.'), chunk('text', 'sub text', { slug: 's', name: 'S', ticket: 't' })];
      },
    ]);
    h.files.data['/work/other/.calvane/loop-progress.json'] = JSON.stringify({ other: { roundsRun: 9 }, task_1_abcdef: { stoppedReason: 'goal_blocked' } });
    h.files.data['/work/other/STATE.md'] = '<!-- goal-loop -->\ngoal_status: in_progress\n<!-- /goal-loop -->';
    await h.run(goalTask());
    await new Promise((r) => setTimeout(r, 0));
    expect(h.order).toEqual(['snapshot', 'stream']);
    expect(h.snapshots).toEqual([['/work/other/', 'task_1_abcdef', 'Round 1']]);
    const [message, agentId, agentPrompt, depth, onDone, mode, workDir, cancel, images, budget, session, wait] = h.streams[0];
    expect({ message, agentId, depth, onDone: typeof onDone, mode, workDir, cancel, images, budget, session, wait }).toEqual({
      message: 'Find one more direction', agentId: null, depth: 'deep', onDone: 'function', mode: 'auto', workDir: '/work/other/', cancel: undefined, images: null, budget: null, session: null, wait: null,
    });
    expect(agentPrompt).toContain('[Goal loop: Research] This is iteration 1 toward the goal "Find 5 product directions".');
    const t = h.task('task_1_abcdef');
    expect(t).toMatchObject({ spentFen: 46, roundsRun: 1, lastStatus: 'success', lastRunAt: 1_750_000_000_000, lastGoalStatus: 'in_progress' });
    expect(t.runHistory).toEqual([{ at: 1_750_000_000_000, status: 'success', chargedFen: 46, roundsRun: 1, goalStatus: 'in_progress', sessionId: 'ses_1' }]);
    expect(h.ledger).toEqual([{ id: 'task_1_abcdef_1750000000000', taskId: 'task_1_abcdef', agentId: 'general', depth: 'deep', chargedFen: 46, cost: 0.456, tokens: 1200, at: 1_750_000_000_000 }]);
    const progress = h.files.data['/work/other/.calvane/loop-progress.json'];
    expect(JSON.parse(progress)).toEqual({
      other: { roundsRun: 9 },
      task_1_abcdef: { stoppedReason: 'goal_blocked', spentFen: 46, roundsRun: 1, lastRunAt: 1_750_000_000_000, lastGoalStatus: 'in_progress' },
    });
    expect(progress).toBe(JSON.stringify(JSON.parse(progress), null, 2));
    expect(h.files.dirs).toContain('/work/other/.calvane');
  });

  it('unpaired: every red-line question is rejected at once, each request once; the run still succeeds with blocked', async () => {
    const task = goalTask({ goal: undefined, maxRounds: undefined, budgetFen: undefined, workDir: null });
    const h = harness([task], [() => [ask('r1'), ask('r1'), ask('r2', { metadata: {}, permission: 'edit' }), chunk('permission_ask', '{not json'), chunk('permission_ask', { permission: 'x' }), ask('r3', { metadata: {} }, ), chunk('permission_ask', JSON.stringify({ requestId: 'r9', metadata: {} })) , ask('sub', {}), chunk('text', 'ok')]]);
    await h.run(task);
    expect(h.replies).toEqual([['r1', 'reject'], ['r2', 'reject'], ['r3', 'reject'], ['r9', 'reject'], ['sub', 'reject']]);
    expect(h.snapshots).toEqual([]);
    expect(h.task(task.id).runHistory?.[0]).toEqual({ at: 1_750_000_000_000, status: 'success', blocked: 'delete_files' });
    expect(h.streams[0][6]).toBe('/work/current');
  });

  it('a sub-agent question still wrapped as a sub-agent chunk is not answered here', async () => {
    const task = goalTask({ goal: undefined });
    const h = harness([task], [() => [chunk('permission_ask', { requestId: 'inner', metadata: {} }, { slug: 'doc-maker', name: 'Doc', ticket: 't1' })]]);
    await h.run(task);
    expect(h.replies).toEqual([]);
  });

  it('paired: a question repeated by the back end makes one phone request; only "once"/"always" approve', async () => {
    const calls: unknown[][] = [];
    const results: unknown[][] = [];
    const replies = ['once', 'maybe', 'always'];
    const phone: PhoneService = {
      isPaired: () => true,
      createDesktopTask: async (text) => (calls.push(['create', text]), 'remote-1'),
      requestPhoneApproval: async (id, req) => (calls.push(['approve', id, req]), replies.shift()!),
      reportResult: async (id, r) => void results.push([id, r]),
      reportError: async () => {},
    };
    const task = goalTask({ goal: undefined, agentId: 'doc-maker', notifySuccess: false });
    const h = harness([task], [() => [ask('a'), ask('a'), ask('b', { metadata: { toolName: 'pay' } }), ask('c', { metadata: { toolName: 'publish' } })]], { phone });
    await h.run(task);
    expect(calls[0]).toEqual(['create', '[Scheduled task] Research\nFind one more direction']);
    expect(calls.filter((c) => c[0] === 'approve').map((c) => (c[2] as { requestId: string }).requestId)).toEqual(['a', 'b', 'c']);
    expect(calls[1][2]).toEqual({ requestId: 'a', permission: 'bash', patterns: ['rm -rf x'], tool: { callID: 'c1' }, metadata: { toolName: 'delete_files' } });
    expect(h.replies).toEqual([['a', 'once'], ['b', 'reject'], ['c', 'always']]);
    expect(h.streams[0][1]).toBe('doc-maker');
    expect(h.streams[0][11]).toBe(280);
    expect(h.streams[0][2]).toContain('Use the task tool to delegate execution to the "doc-maker" role:');
    expect(h.task(task.id).runHistory?.[0]).toMatchObject({ status: 'success', blocked: 'pay', approved: 'delete_files, publish' });
    expect(results).toEqual([['remote-1', { text: '[Scheduled task: Research]\n(Completed with no text output)', silent: true }]]);
  });

  it('three failing goal rounds with maxRounds 3 reach the hard stop', async () => {
    const task = goalTask();
    const fail: Script = () => [chunk('session_started', { sessionId: 's' }), chunk('error', 'The AI engine sent nothing for 5 minutes')];
    const h = harness([task], [fail, fail, fail]);
    for (let i = 0; i < 3; i++) {
      expect(capStopReason(h.task(task.id))).toBeNull();
      await h.run(h.task(task.id));
    }
    const t = h.task(task.id);
    expect(t.roundsRun).toBe(3);
    expect(t.lastStatus).toBe('failed');
    expect(t.runHistory?.[0]).toEqual({ at: 1_750_000_000_000, status: 'failed', error: 'The AI engine sent nothing for 5 minutes', sessionId: 's' });
    expect(t.runHistory?.length).toBe(3);
    expect(capStopReason(t)).toBe('budget_exhausted');
    expect(h.snapshots.map((s) => s[2])).toEqual(['Round 1', 'Round 2', 'Round 3']);
  });

  it('a duplicate trigger while running is skipped', async () => {
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const task = goalTask({ goal: undefined });
    const h = harness([task], [async () => (await gate, [chunk('text', 'x')])]);
    const first = h.run(task);
    await h.run(task);
    release();
    await first;
    expect(h.streams.length).toBe(1);
  });

  it('department task without data: success, no turn; with data its text is the message', async () => {
    const monthly: ScheduledTask = { id: 'system_dept_monthly_report', name: 'Department Monthly Report', enabled: true, system: true, prompt: '(placeholder)', spentFen: 0, roundsRun: 0, rule: { type: 'monthly', monthDay: 1, time: '09:00' } };
    const h = harness([monthly], []);
    expect(await h.run(monthly)).toBe('skipped');
    expect(h.streams).toEqual([]);
    expect(h.task(monthly.id)).toMatchObject({ lastStatus: 'success', lastRunAt: 1_750_000_000_000 });
    expect(h.task(monthly.id).runHistory).toBeUndefined();

    const withData = harness([monthly], [() => []], { dept: { buildMonthlyReportPrompt: () => 'REPORT PROMPT', buildDeptGoalPrompt: () => null } });
    expect(await withData.run(monthly)).toBeUndefined();
    expect(withData.streams[0][0]).toBe('REPORT PROMPT');
  });

  it('keeps the last 4,000 characters of the answer for the phone report', async () => {
    const results: { text: string }[] = [];
    const phone: PhoneService = { isPaired: () => true, createDesktopTask: async () => 'r', requestPhoneApproval: async () => 'reject', reportResult: async (_i, r) => void results.push(r), reportError: async () => {} };
    const task = goalTask({ goal: undefined });
    const h = harness([task], [() => [chunk('text', 'a'.repeat(3000)), chunk('text', 'b'.repeat(3000))]], { phone });
    await h.run(task);
    expect(results[0].text).toBe(`[Scheduled task: Research]\n${'a'.repeat(1000)}${'b'.repeat(3000)}`);
  });
});

describe('a cloud run', () => {
  type Create = RunnerDeps['createCloudTask'];
  const submitted: Create = async () => ({ id: 'ct_9' });
  const nothing: Create = async () => null;
  const thrown: Create = async () => {
    throw new Error('down');
  };
  it.each([
    ['submitted', submitted, { status: 'success', note: 'Submitted to cloud (ct_9) — see Cloud Tasks' }, 'success'],
    ['nothing back', nothing, { status: 'failed', error: 'Cloud task submission failed' }, 'failed'],
    ['thrown', thrown, undefined, 'failed'],
  ] as const)('%s', async (_name, create, record, status) => {
    const task = goalTask({ goal: undefined, executeIn: 'cloud' });
    const h = harness([task], [], { createCloudTask: create });
    await h.run(task);
    const t = h.task(task.id);
    expect(t.lastStatus).toBe(status);
    expect(t.lastRunAt).toBe(1_750_000_000_000);
    expect(t.runHistory?.[0]).toEqual(record ? { at: 1_750_000_000_000, ...record } : undefined);
    expect(h.streams).toEqual([]);
  });
});
