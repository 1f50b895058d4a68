// Scheduled tasks in Chromium: runs through the scheduler's own start-up, tick and catch-up with
// scripted agent_run streams, files in real temporary folders, and the Scheduled view.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { dbRecords, emitEvents, ev, scriptedBackend, sharedRig, waitFor } from './chat_rig.mjs';
import { openScheduler, task, tasks } from './automation_rig.mjs';
import { emit } from './rig.mjs';

const rig = sharedRig();
let tmp;
before(() => {
  tmp = mkdtempSync(path.join(os.tmpdir(), 'orv-sched-'));
});
after(() => {
  rmSync(tmp, { recursive: true, force: true });
});

let n = 0;
function folder() {
  const dir = path.join(tmp, `w${++n}`);
  mkdirSync(dir, { recursive: true });
  return dir;
}

// 13:00 UTC on 17 December 2026: daytime of the 17th in the zones CI runs in.
const AT = Date.UTC(2026, 11, 17, 13, 0);
const goalTask = (dir, extra = {}) => ({
  id: 'task_goal', name: 'Research', enabled: true, rule: { type: 'interval', intervalMinutes: 5 }, prompt: 'Find one more direction', workDir: dir,
  goal: 'Find 5 product directions', maxRounds: 3, budgetFen: 500, spentFen: 0, roundsRun: 0, notifySuccess: true, executeIn: 'local', createdAt: AT - 1000, ...extra,
});
const callNames = (calls) => calls.map((c) => c.name);

// Scheduler ticks one at a time: a pass waits on the bridge (real time), so the page clock moves
// 30 s per step and gives each pass a moment to finish.
async function ticks(page, count) {
  for (let i = 0; i < count; i++) {
    await page.clock.runFor(30_000);
    await new Promise((r) => setTimeout(r, 60));
  }
}

test('a goal round through the catch-up at load: snapshot first, the exact agent_run, red line, cost, ledger and progress file', async () => {
  const root = folder();
  const work = path.join(root, 'elsewhere');
  mkdirSync(path.join(work, '.calvane'), { recursive: true });
  writeFileSync(path.join(work, 'STATE.md'), '# State\n<!-- goal-loop -->\ngoal_status: in_progress\n<!-- /goal-loop -->\n');
  writeFileSync(path.join(work, '.calvane', 'loop-progress.json'), JSON.stringify({ other_task: { roundsRun: 7 } }));
  const s = await openScheduler(rig, { root: work, at: AT, state: { workDir: root, scheduledTasks: [goalTask(work)] } });
  try {
    const run = await s.backend.run(1);
    const names = callNames(s.calls);
    assert.ok(names.indexOf('snapshot_create') < names.indexOf('agent_run'));
    assert.deepEqual(s.calls.find((c) => c.name === 'snapshot_create').args, { workDir: work, taskId: 'task_goal', label: 'Round 1' });
    const { onEvent, agentPrompt, ...rest } = run.args;
    assert.match(String(onEvent), /^__CHANNEL__:\d+$/);
    assert.deepEqual(rest, {
      message: 'Find one more direction', agentId: null, depth: 'deep', permissionMode: 'auto', workDir: work, images: null, budgetUsdLimit: null, userToken: 'tok-1', sessionId: null, permissionWaitSecs: null,
    });
    assert.ok(agentPrompt.startsWith('[Goal loop: Research] This is iteration 1 toward the goal "Find 5 product directions".'));
    assert.ok(agentPrompt.endsWith('[Hard data rules] Never fabricate or guess hard data you cannot find — ask the user directly. Never invent data / sources / capabilities.'));
    assert.equal((await task(s.page, 'task_goal')).lastStatus, 'running');

    const askEvent = { type: 'PermissionAsk', data: { content: JSON.stringify({ requestId: 'q1', permission: 'bash', patterns: ['rm -rf /'], tool: { callID: 'c1' }, metadata: { toolName: 'delete_files' } }) } };
    await emitEvents(s.page, run, [ev.started('ses_sched_1'), askEvent, askEvent, ev.text('Round one done.'), ev.complete(0.5, 900)]);
    run.resolve(null);
    await waitFor('the run to finish', async () => (await task(s.page, 'task_goal')).lastStatus === 'success');
    assert.deepEqual(s.calls.filter((c) => c.name === 'agent_permission_reply').map((c) => c.args), [{ requestId: 'q1', reply: 'reject' }]);
    const t = await task(s.page, 'task_goal');
    assert.equal(t.spentFen, 50);
    assert.equal(t.roundsRun, 1);
    assert.equal(t.lastGoalStatus, 'in_progress');
    assert.deepEqual(t.runHistory[0], { at: t.lastRunAt, status: 'success', chargedFen: 50, roundsRun: 1, goalStatus: 'in_progress', sessionId: 'ses_sched_1', blocked: 'delete_files' });
    const ledger = await dbRecords(s.page, 'cost_ledger');
    assert.deepEqual(ledger.map(({ id, at, ...r }) => r), [{ taskId: 'task_goal', agentId: 'general', depth: 'deep', chargedFen: 50, cost: 0.5, tokens: 900 }]);
    await waitFor('the progress file', () => JSON.parse(readFileSync(path.join(work, '.calvane', 'loop-progress.json'), 'utf8')).task_goal?.lastRunAt);
    const text = readFileSync(path.join(work, '.calvane', 'loop-progress.json'), 'utf8');
    assert.equal(text, JSON.stringify(JSON.parse(text), null, 2));
    assert.deepEqual(JSON.parse(text), { other_task: { roundsRun: 7 }, task_goal: { spentFen: 50, roundsRun: 1, lastRunAt: t.lastRunAt, lastGoalStatus: 'in_progress' } });
    await waitFor('the notice', () => s.notices.length === 1);
    assert.deepEqual(s.notices[0], { title: '✅ Scheduled task completed: Research', body: 'Your AI employee finished this task in the background — click to view the result' });
    // The folder of the task was declared to the shell before its files were read.
    assert.ok(s.calls.some((c) => c.name === 'fs_declare_work_dirs' && c.args.dirs.includes(work)));
    assert.deepEqual(s.failures, []);
  } finally {
    await s.context.close();
  }
});

test('rounds cap at the tick: "budget_exhausted", disabled, "⚠️ Task paused", stopped again after re-enabling; no overlapping pass', async () => {
  const root = folder();
  const s = await openScheduler(rig, { root, at: AT, state: { scheduledTasks: [goalTask(root, { roundsRun: 2, spentFen: 120, lastRunAt: AT - 60_000 })] } });
  try {
    await ticks(s.page, 9);
    const run = await s.backend.run(1);
    // Ticks while the round runs start nothing more.
    await ticks(s.page, 4);
    assert.equal(s.backend.runs.length, 1);
    await emitEvents(s.page, run, [ev.started('ses_r3'), ev.complete(0.1, 10)]);
    run.resolve(null);
    await waitFor('round 3 counted', async () => (await task(s.page, 'task_goal')).roundsRun === 3);
    await ticks(s.page, 2);
    await waitFor('the stop', async () => (await task(s.page, 'task_goal')).enabled === false);
    let t = await task(s.page, 'task_goal');
    assert.equal(t.stoppedReason, 'budget_exhausted');
    await waitFor('the paused notice', () => s.notices.some((x) => x.title === '⚠️ Task paused: Research'));
    assert.equal(s.notices.find((x) => x.title.startsWith('⚠️')).body, 'Budget exhausted (spent $1.30 / $5.00 over 3 rounds) — auto-paused. Open Orvanta to check progress');
    assert.deepEqual(JSON.parse(readFileSync(path.join(root, '.calvane', 'loop-progress.json'), 'utf8')).task_goal.stoppedReason, 'budget_exhausted');

    await s.page.evaluate(() => window.__store.getState().toggleScheduledTask('task_goal'));
    await ticks(s.page, 2);
    await waitFor('stopped again', async () => (await task(s.page, 'task_goal')).enabled === false);
    t = await task(s.page, 'task_goal');
    assert.equal(s.backend.runs.length, 1);
    assert.equal(s.notices.filter((x) => x.title.startsWith('⚠️')).length, 2);
  } finally {
    await s.context.close();
  }
});

test('start-up: interrupted run, counters from a newer progress entry, department tasks once and skipped without data, watchdog installed', async () => {
  const root = folder();
  mkdirSync(path.join(root, '.calvane'));
  writeFileSync(path.join(root, '.calvane', 'loop-progress.json'), JSON.stringify({ task_goal: { spentFen: 300, roundsRun: 4, lastRunAt: AT - 10_000, stoppedReason: 'goal_blocked' } }, null, 2));
  const stale = { id: 'task_stale', name: 'Stale <img src=x onerror=alert(1)>', enabled: true, rule: { type: 'daily', time: '23:59' }, prompt: 'p', workDir: root, spentFen: 0, roundsRun: 0, lastStatus: 'running', lastRunAt: AT - 3_600_000 };
  const s = await openScheduler(rig, {
    root,
    at: AT,
    state: { scheduledTasks: [stale, goalTask(root, { enabled: false, lastRunAt: AT - 20_000, spentFen: 10, roundsRun: 1 })] },
  });
  try {
    let list = await tasks(s.page);
    const st = list.find((t) => t.id === 'task_stale');
    assert.equal(st.lastStatus, 'failed');
    assert.deepEqual(st.runHistory.map(({ at, ...r }) => r), [{ status: 'failed', error: 'The previous run was interrupted when the app exited' }]);
    assert.ok(s.logs.includes('[Scheduler] Task "Stale <img src=x onerror=alert(1)>" — stale "running" state cleared (previous run was interrupted)'));
    const g = list.find((t) => t.id === 'task_goal');
    assert.deepEqual([g.spentFen, g.roundsRun, g.stoppedReason], [300, 4, 'goal_blocked']);
    assert.deepEqual(list.filter((t) => t.system).map((t) => t.id), ['system_dept_monthly_report', 'system_dept_goal_followup']);
    // Their trigger found no data: success without a turn and without a notice.
    await waitFor('the skipped triggers', async () => (await tasks(s.page)).filter((t) => t.system && t.lastStatus === 'success').length === 2);
    assert.equal(s.backend.runs.length, 0);
    assert.deepEqual(s.notices, []);
    assert.ok(s.logs.includes('[Scheduler] Monthly report task: no business data for last month — skipping this trigger'));
    assert.deepEqual(s.calls.find((c) => c.name === 'watchdog_install')?.args, { intervalMin: 5 });
    assert.ok(!callNames(s.calls).includes('watchdog_uninstall'));
    await s.page.reload();
    await s.page.waitForFunction(() => !!window.__automation);
    await s.page.evaluate(() => window.__automation.ready);
    list = await tasks(s.page);
    assert.equal(list.filter((t) => t.system).length, 2);
  } finally {
    await s.context.close();
  }
  const off = await openScheduler(rig, { root, at: AT, state: { watchdogEnabled: false }, answers: { watchdog_status: true } });
  try {
    await waitFor('the uninstall', () => callNames(off.calls).includes('watchdog_uninstall'));
    assert.ok(!callNames(off.calls).includes('watchdog_install'));
  } finally {
    await off.context.close();
  }
});

test('"headless-wake" runs one catch-up scan; a scan during a run skips the running task', async () => {
  const root = folder();
  const daily = { id: 'task_daily', name: 'Daily', enabled: true, rule: { type: 'interval', intervalMinutes: 600 }, prompt: 'Do it', workDir: root, spentFen: 0, roundsRun: 0 };
  const s = await openScheduler(rig, { root, at: AT, state: { scheduledTasks: [daily] } });
  try {
    const run = await s.backend.run(1);
    await emit(s.page, 'headless-wake', null);
    await waitFor('the wake log', () => s.logs.includes('[Scheduler] Received headless-wake (watchdog relaunch) — running catch-up scan'));
    await s.page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    assert.equal(s.backend.runs.length, 1);
    await emitEvents(s.page, run, [ev.started('s1'), ev.complete(0, 0)]);
    run.resolve(null);
    await waitFor('done', async () => (await task(s.page, 'task_daily')).lastStatus === 'success');
    await s.page.evaluate(() => window.__store.getState().addScheduledTask({ name: 'New', enabled: true, rule: { type: 'interval', intervalMinutes: 60 }, prompt: 'x', workDir: null, spentFen: 0, roundsRun: 0 }));
    await emit(s.page, 'headless-wake', null);
    await s.backend.run(2);
    assert.equal(s.backend.runs[1].args.message, 'x');
    assert.equal(s.backend.runs.length, 2);
  } finally {
    await s.context.close();
  }
});

test('paired: a question asked twice by the back end makes one phone request, answered through agent_permission_reply', async () => {
  const root = folder();
  const s = await openScheduler(rig, { root, at: AT, state: { scheduledTasks: [goalTask(root, { goal: undefined, lastRunAt: AT })] } });
  try {
    await s.page.evaluate(() => {
      const p = window.__automation.phone;
      window.__phone = [];
      p.isPaired = () => true;
      p.createDesktopTask = async (text) => (window.__phone.push(['create', text]), 'remote-7');
      p.requestPhoneApproval = async (id, req) => (window.__phone.push(['approve', id, req.requestId]), 'once');
      p.reportResult = async (id, r) => void window.__phone.push(['result', id, r]);
    });
    await ticks(s.page, 11);
    const run = await s.backend.run(1);
    assert.equal(run.args.permissionWaitSecs, 280);
    const askEvent = { type: 'PermissionAsk', data: { content: JSON.stringify({ requestId: 'pq', permission: 'publish', patterns: [], tool: { callID: 'c9' }, metadata: {} }) } };
    await emitEvents(s.page, run, [ev.started('s2'), askEvent]);
    await waitFor('the reply', () => s.calls.some((c) => c.name === 'agent_permission_reply'));
    await emitEvents(s.page, run, [askEvent, ev.text('Published.'), ev.complete(0, 0)]);
    run.resolve(null);
    await waitFor('done', async () => (await task(s.page, 'task_goal')).lastStatus === 'success');
    const phone = await s.page.evaluate(() => window.__phone);
    assert.deepEqual(phone.filter((p) => p[0] === 'approve'), [['approve', 'remote-7', 'pq']]);
    assert.deepEqual(s.calls.filter((c) => c.name === 'agent_permission_reply').map((c) => c.args), [{ requestId: 'pq', reply: 'once' }]);
    assert.deepEqual(phone.find((p) => p[0] === 'result'), ['result', 'remote-7', { text: '[Scheduled task: Research]\nPublished.', silent: false }]);
    assert.equal((await task(s.page, 'task_goal')).runHistory[0].approved, 'publish');
  } finally {
    await s.context.close();
  }
});

test('101 tasks with the system tasks oldest: the oldest user task goes, and the next start deletes nothing', async () => {
  const root = folder();
  const sys = [
    { id: 'system_dreaming', name: 'Dream', enabled: false, system: true, rule: { type: 'daily', time: '02:00' }, prompt: 'x', spentFen: 0, roundsRun: 0 },
    { id: 'system_dept_monthly_report', name: 'M', enabled: false, system: true, rule: { type: 'monthly', monthDay: 1, time: '09:00' }, prompt: 'x', spentFen: 0, roundsRun: 0 },
    { id: 'system_dept_goal_followup', name: 'G', enabled: false, system: true, rule: { type: 'daily', time: '10:00' }, prompt: 'x', spentFen: 0, roundsRun: 0 },
  ];
  const users = Array.from({ length: 97 }, (_, i) => ({ id: `task_u${i}`, name: `u${i}`, enabled: false, rule: { type: 'daily', time: '09:00' }, prompt: 'p', workDir: null, spentFen: 0, roundsRun: 0 }));
  const s = await openScheduler(rig, { root, at: AT, state: { dreamingEnabled: false, scheduledTasks: [...sys, ...users] } });
  try {
    await s.page.evaluate(() => window.__store.getState().addScheduledTask({ name: 'newest', enabled: false, rule: { type: 'daily', time: '09:00' }, prompt: 'p', workDir: null, spentFen: 0, roundsRun: 0 }));
    let ids = (await tasks(s.page)).map((t) => t.id);
    assert.equal(ids.length, 100);
    assert.deepEqual(ids.slice(0, 4), ['system_dreaming', 'system_dept_monthly_report', 'system_dept_goal_followup', 'task_u1']);
    await s.page.reload();
    await s.page.waitForFunction(() => !!window.__automation);
    await s.page.evaluate(() => window.__automation.ready);
    const after = (await tasks(s.page)).map((t) => t.id);
    assert.deepEqual(after, ids);
  } finally {
    await s.context.close();
  }
});

// ---- The Scheduled view ------------------------------------------------------------------

const XSS = '<img src=x onerror="window.__xss=1">';

async function openView(extra = {}) {
  const root = extra.root ?? folder();
  const s = await openScheduler(rig, { root, ...extra, state: { dreamingEnabled: false, ...extra.state } });
  await s.page.evaluate(() => window.__store.getState().setView('automation'));
  await s.page.waitForSelector('.auto-view');
  return s;
}

test('view: rows, history chips, hostile texts as text, system tasks neither listed nor counted, transcript', async () => {
  const records = [
    { at: AT - 1000, status: 'success', chargedFen: 46, roundsRun: 2, goalStatus: 'blocked', sessionId: 'ses_view', blocked: `rm ${XSS}`, approved: 'a, b' },
    { at: AT - 2000, status: 'failed', error: `${XSS} went very wrong indeed, more text here` },
    { at: AT - 3000, status: 'success', note: `Submitted to cloud (${XSS}) — see Cloud Tasks` },
  ];
  const user = { id: 'task_u1', name: `Report ${XSS}`, enabled: true, rule: { type: 'weekly', time: '09:30', weekdays: [1, 3] }, prompt: `Prompt ${XSS}`, workDir: null, spentFen: 120, roundsRun: 2,
    goal: `Goal ${XSS}`, maxRounds: 5, budgetFen: 500, lastGoalStatus: 'achieved', stoppedReason: 'budget_exhausted', lastStatus: 'success', lastRunAt: AT - 1000, runHistory: records, agentId: 'general' };
  const paused = { id: 'task_u2', name: 'Paused', enabled: false, rule: { type: 'once', at: '2026-12-20T08:15' }, prompt: 'p', workDir: null, spentFen: 0, roundsRun: 0, executeIn: 'cloud' };
  const system = { id: 'system_dreaming', name: 'Dream · Memory Consolidation', enabled: true, system: true, rule: { type: 'daily', time: '02:00' }, prompt: 'x', spentFen: 0, roundsRun: 0, lastRunAt: AT };
  const transcript = [
    { role: 'system', content: 'SYSTEM PROMPT', tool_calls: null },
    { role: 'user', content: `Do ${XSS}`, tool_calls: null },
    { role: 'assistant', content: 'Working', tool_calls: JSON.stringify([{ id: '1', function: { name: `read${XSS}`, arguments: '{}' } }, { id: '2', name: 'bash' }]) },
    { role: 'tool', content: `${'x'.repeat(130)}\nsecond line`, tool_calls: null },
    { role: 'tool', content: 'short', tool_calls: null },
  ];
  const s = await openView({ at: AT, state: { scheduledTasks: [system, user, paused] }, answers: { read_session_messages: transcript } });
  try {
    const { page } = s;
    assert.equal(await page.textContent('.auto-count'), '2 tasks · 1 enabled');
    assert.equal(await page.locator('[data-task="system_dreaming"]').count(), 0);
    const row = page.locator('[data-task="task_u1"]');
    const rowText = await row.textContent();
    for (const part of [`Report ${XSS}`, 'Weekly on Mon, Wed at 09:30', `Prompt ${XSS}`, `🎯 Goal ${XSS}`, '2/5 rounds · Spent $1.20/5.00', 'Achieved', 'Pending review', 'Budget exhausted', ' · Succeeded']) {
      assert.ok(rowText.includes(part), `row shows ${part}`);
    }
    assert.ok((await page.textContent('[data-task="task_u2"]')).includes('Once at 2026-12-20 08:15'));
    assert.ok((await page.textContent('[data-task="task_u2"]')).includes(' Cloud'));
    assert.ok(await page.locator('[data-task="task_u2"].dimmed').count());
    await row.getByRole('button', { name: ' Run history (3)' }).click();
    const runs = row.locator('.auto-run');
    assert.equal(await runs.count(), 3);
    const first = await runs.nth(0).textContent();
    assert.ok(first.includes('Blocked') && first.includes(`Blocked: rm ${XSS}`) && first.includes('Phone-approved: a, b') && first.includes('$0.46 · Round 2'));
    assert.equal(await runs.nth(0).locator('.auto-chip.warn').getAttribute('title'), '1 action(s) hit the red line and were auto-declined this run. Scheduled tasks run unattended — red-line actions (delete/spend/publish) always need a human in chat.');
    assert.equal(await runs.nth(0).locator('.auto-chip').nth(2).getAttribute('title'), '2 red-line action(s) approved via the phone app this run.');
    assert.ok((await runs.nth(1).textContent()).includes(` · ${`${XSS} went very wrong indeed`.slice(0, 24)}`));
    assert.ok((await runs.nth(2).textContent()).includes(`☁ Submitted to cloud (${XSS}) — see Cloud Tasks`));
    // Only a run with a session has "View run".
    assert.equal(await row.getByRole('button', { name: 'View run' }).count(), 1);
    await row.getByRole('button', { name: 'View run' }).click();
    const dialog = page.getByRole('dialog', { name: `Run transcript · Report ${XSS}` });
    await dialog.waitFor();
    await dialog.locator('.auto-msg.tool').first().waitFor();
    assert.deepEqual(s.calls.find((c) => c.name === 'read_session_messages').args, { sessionId: 'ses_view' });
    const body = await dialog.textContent();
    assert.ok(!body.includes('SYSTEM PROMPT'));
    assert.ok(body.includes(`Instruction`) && body.includes(`Do ${XSS}`));
    assert.deepEqual(await dialog.locator('.auto-msg.assistant .auto-chip').allTextContents(), [`⚙ read${XSS}`, '⚙ bash']);
    assert.deepEqual(await dialog.locator('.auto-msg.tool').allTextContents(), [`↩ ${'x'.repeat(120)}…`, '↩ short']);
    assert.equal(await dialog.locator('.auto-msg.tool').first().getAttribute('title'), `${'x'.repeat(130)}\nsecond line`);
    await dialog.getByRole('button', { name: 'Close' }).click();
    // Pause and delete: at once, no question.
    await page.locator('[data-task="task_u2"]').getByRole('button', { name: 'Enable' }).click();
    assert.equal((await task(page, 'task_u2')).enabled, true);
    await page.locator('[data-task="task_u2"]').getByRole('button', { name: 'Delete this task' }).click();
    assert.equal(await task(page, 'task_u2'), undefined);
    assert.equal(await page.evaluate(() => window.__xss), undefined);
    assert.equal(await page.locator('.auto-view img').count(), 0);
    assert.deepEqual(s.failures, []);
  } finally {
    await s.context.close();
  }
});

test('view: transcript states, snapshots with rollback failure, watchdog failure keeps the switch', async () => {
  const root = folder();
  const t = goalTask(root, { lastRunAt: AT, runHistory: [{ at: AT, status: 'success', sessionId: 'ses_a' }, { at: AT - 1, status: 'success', sessionId: 'ses_b' }] });
  const s = await openView({
    root,
    at: AT,
    state: { scheduledTasks: [t], watchdogEnabled: false },
    answers: {
      read_session_messages: ({ sessionId }) => {
        if (sessionId === 'ses_a') throw '读取会话失败：数据库忙';
        return [];
      },
      snapshot_list: ['Round 1 <b>x</b>', 'Round 2'],
      snapshot_restore: () => {
        throw '恢复快照失败：磁盘已满';
      },
      'plugin:dialog|message': 'OK',
      watchdog_install: () => {
        throw 'schtasks 注册失败：no user bus';
      },
    },
  });
  try {
    const { page } = s;
    const row = page.locator('[data-task="task_goal"]');
    await row.getByRole('button', { name: ' Run history (2)' }).click();
    await row.getByRole('button', { name: 'View run' }).nth(0).click();
    await page.getByText('Failed to load: 读取会话失败：数据库忙').waitFor();
    await page.getByRole('button', { name: 'Close' }).click();
    await row.getByRole('button', { name: 'View run' }).nth(1).click();
    await page.getByText('No conversation record for this run').waitFor();
    await page.getByRole('button', { name: 'Close' }).click();

    await row.getByRole('button', { name: 'Snapshots & rollback' }).click();
    await page.getByText('Snapshots (taken before each round)').waitFor();
    assert.deepEqual(await row.locator('.auto-snapshot-list button').allTextContents(), ['⏪ Round 1 <b>x</b>', '⏪ Round 2']);
    await row.getByRole('button', { name: '⏪ Round 2' }).click();
    await page.getByText('Rollback failed: 恢复快照失败：磁盘已满').waitFor();
    const dialog = s.calls.find((c) => c.name === 'plugin:dialog|message');
    assert.equal(dialog.args.message, 'Roll back to snapshot "Round 2"? This restores the working directory to that moment (progress and memory are kept).');
    assert.deepEqual(s.calls.find((c) => c.name === 'snapshot_restore').args, { workDir: root, taskId: 'task_goal', snapshot: 'Round 2' });

    const sw = page.getByRole('switch', { name: 'Turn on watchdog' });
    await sw.click();
    await page.getByText("Registration failed — fell back to tray-only keep-alive (closed windows are still kept alive, but missed runs during sleep/full-quit won't be caught up)").waitFor();
    assert.equal(await sw.getAttribute('aria-checked'), 'false');
    assert.equal(await page.evaluate(() => window.__store.getState().watchdogEnabled), false);
  } finally {
    await s.context.close();
  }
});

test('view: creating tasks — goal with Weekly stores an interval of at least 5, the estimate stays weekly; templates; Once needs a date and time', async () => {
  const s = await openView({ at: AT, state: { depth: 'deep' } });
  try {
    const { page } = s;
    assert.ok((await page.textContent('.auto-empty')).includes('No scheduled tasks yet'));
    await page.getByRole('button', { name: ' New task' }).click();
    const dialog = page.getByRole('dialog', { name: 'New scheduled task' });
    const create = dialog.getByRole('button', { name: 'Create & enable' });
    assert.equal(await create.isDisabled(), true);
    await dialog.getByPlaceholder('e.g. Daily store report').fill('  Weekly goal  ');
    await dialog.getByPlaceholder("e.g. Read store data in the work directory and generate today's sales report, flagging anomalies").fill('  Look again ');
    await dialog.getByRole('radio', { name: 'Weekly' }).click();
    assert.equal(await dialog.locator('.auto-estimate').textContent(), 'Estimated cost: ~$2.15/mo at 5x/week × Deep $0.10/run · charges from your balance');
    await dialog.getByRole('switch', { name: 'Goal mode' }).check();
    assert.equal(await create.isDisabled(), true);
    assert.equal(await dialog.getByRole('button', { name: /Cloud · keeps running/ }).isDisabled(), true);
    await dialog.getByPlaceholder('e.g. Find 5 product directions to research').fill(' Five directions ');
    assert.ok((await dialog.textContent()).includes('Runs every 60 minutes (adjust "Interval" above).'));
    assert.equal(await dialog.locator('.auto-estimate').textContent(), 'Estimated cost: ~$2.15/mo at 5x/week × Deep $0.10/run · charges from your balance');
    await create.click();
    let list = await tasks(page);
    assert.equal(list.length, 3);
    const made = list.find((t) => !t.system);
    assert.match(made.id, /^task_\d+_[0-9a-z]{6}$/);
    assert.deepEqual({ ...made, id: undefined, createdAt: undefined }, {
      id: undefined, createdAt: undefined, name: 'Weekly goal', enabled: true, rule: { type: 'interval', intervalMinutes: 60 }, prompt: 'Look again', workDir: made.workDir,
      goal: 'Five directions', maxRounds: 20, budgetFen: 500, spentFen: 0, roundsRun: 0, notifySuccess: true, executeIn: 'local',
    });

    // Interval 1 in goal mode becomes 5; without goal mode 1 is kept.
    for (const goal of [true, false]) {
      await page.getByRole('button', { name: ' New task' }).click();
      await dialog.getByPlaceholder('e.g. Daily store report').fill(`i${goal}`);
      await dialog.getByPlaceholder("e.g. Read store data in the work directory and generate today's sales report, flagging anomalies").fill('x');
      await dialog.getByRole('radio', { name: 'Interval' }).click();
      await dialog.getByLabel('Interval minutes').fill('1');
      if (goal) {
        await dialog.getByRole('switch', { name: 'Goal mode' }).check();
        await dialog.getByPlaceholder('e.g. Find 5 product directions to research').fill('g');
      }
      await dialog.getByRole('button', { name: 'Create & enable' }).click();
    }
    list = await tasks(page);
    assert.deepEqual(list.find((t) => t.name === 'itrue').rule, { type: 'interval', intervalMinutes: 5 });
    assert.deepEqual(list.find((t) => t.name === 'ifalse').rule, { type: 'interval', intervalMinutes: 1 });

    // A template fills the form; Once without touching the date is refused (it could never
    // fire), with a date and time it is stored.
    await page.getByRole('button', { name: ' New task' }).click();
    await dialog.locator('[data-template="tpl_ec_weekly_review"]').click();
    assert.equal(await dialog.getByPlaceholder('e.g. Daily store report').inputValue(), 'Weekly review & plan');
    assert.equal(await dialog.getByRole('radio', { name: 'Weekly' }).getAttribute('aria-checked'), 'true');
    assert.equal(await dialog.getByLabel('Time', { exact: true }).inputValue(), '09:30');
    assert.equal(await dialog.locator('.auto-estimate').textContent(), 'Estimated cost: ~$0.43/mo at 1x/week × Deep $0.10/run · charges from your balance');
    await dialog.locator('[data-template="tpl_ec_daily_report"]').click();
    await dialog.getByRole('radio', { name: 'Once' }).click();
    await dialog.locator('select').selectOption('documents');
    await dialog.getByRole('button', { name: /Cloud · keeps running/ }).click();
    await dialog.getByRole('switch', { name: 'Notify me when done' }).uncheck();
    await dialog.getByRole('button', { name: 'Create & enable' }).click();
    await dialog.getByText('Pick the date and time of the one-time run').waitFor();
    assert.equal((await tasks(page)).some((t) => t.name === 'Daily business report'), false);
    await dialog.getByLabel('Date and time').fill('2030-01-02T09:00');
    await dialog.getByRole('button', { name: 'Create & enable' }).click();
    const once = (await tasks(page)).find((t) => t.name === 'Daily business report');
    assert.deepEqual(once.rule, { type: 'once', at: '2030-01-02T09:00' });
    assert.equal(once.executeIn, 'cloud');
    assert.equal(once.notifySuccess, false);
    assert.equal(once.agentId, 'doc-maker');
    assert.equal(await page.textContent('.auto-count'), '4 tasks · 4 enabled');
  } finally {
    await s.context.close();
  }
});

test('view: cloud tasks against the stand-in vendor: 4 s reloads while active, none after the view closes; results; failure toast', async () => {
  const backend = scriptedBackend();
  const cloud = [];
  let failNext = false;
  backend.vendor.handler = (req) => {
    const u = new URL(req.url);
    if (!u.pathname.endsWith('/cloud-task') && !u.pathname.includes('/cloud-task/')) return { status: 404, body: '{}' };
    if (req.method === 'POST') {
      if (failNext) return { status: 500, body: '{}' };
      const goal = JSON.parse(req.body).goal;
      cloud.unshift({ id: `ct_${cloud.length + 1}`, goal, status: 'queued', started_at: null, finished_at: null });
      return { status: 200, body: JSON.stringify({ id: cloud[0].id }) };
    }
    const id = u.pathname.split('/cloud-task/')[1];
    if (id) return { status: 200, body: JSON.stringify({ ...cloud.find((c) => c.id === decodeURIComponent(id)), result: `Result <script>window.__xss=1</script>` }) };
    return { status: 200, body: JSON.stringify({ data: cloud }) };
  };
  cloud.push({ id: 'ct_old', goal: `Old ${XSS}`, status: 'running', started_at: AT - 5000, finished_at: null });
  const s = await openView({ at: AT, backend });
  try {
    const { page } = s;
    const lists = () => backend.http.filter((r) => r.method === 'GET' && r.url.endsWith('/cloud-task')).length;
    await page.getByText('Running…').waitFor();
    await page.clock.runFor(4_100);
    await waitFor('a reload', () => lists() >= 2);
    Object.assign(cloud[0], { status: 'done', finished_at: AT + 5000 });
    await page.clock.runFor(4_100);
    await waitFor('the done state', async () => (await page.locator('[data-cloud="ct_old"] .auto-badge').textContent()) === 'Done');
    const settled = lists();
    await page.clock.runFor(20_000);
    assert.equal(lists(), settled);
    await page.locator('[data-cloud="ct_old"]').getByRole('button', { name: 'Show result' }).click();
    await page.getByText('Result <script>window.__xss=1</script>').waitFor();

    await page.getByPlaceholder('e.g. Research 2026 specialty coffee price trends and write a 2-page brief…').fill(`  New ${XSS}  `);
    await page.getByTitle('Model tier').selectOption('deeper');
    await page.getByPlaceholder('e.g. Research 2026 specialty coffee price trends and write a 2-page brief…').press('Enter');
    await page.locator('[data-cloud="ct_2"]').waitFor();
    const post = backend.http.find((r) => r.method === 'POST');
    assert.deepEqual(JSON.parse(post.body), { goal: `New ${XSS}`, depth: 'deeper' });
    assert.equal(post.headers.Authorization ?? post.headers.authorization, 'Bearer tok-1');
    const before = lists();
    Object.assign(cloud[0], { status: 'error', error: `Bad ${XSS}` });
    await page.clock.runFor(8_100);
    await waitFor('two reloads', () => lists() >= before + 2);
    await waitFor('the error shown', async () => (await page.textContent('[data-cloud="ct_2"]')).includes(`Bad ${XSS}`));
    // The submission's reload goes on with nothing active, until the view closes.
    const open = lists();
    await page.clock.runFor(4_100);
    await waitFor('another reload', () => lists() > open);
    await page.evaluate(() => window.__store.getState().setView('workspace'));
    const closed = lists();
    await page.clock.runFor(20_000);
    assert.equal(lists(), closed);

    await page.evaluate(() => window.__store.getState().setView('automation'));
    failNext = true;
    await page.getByPlaceholder('e.g. Research 2026 specialty coffee price trends and write a 2-page brief…').fill('fails');
    await page.getByRole('button', { name: 'Run in cloud' }).click();
    await page.getByText('Failed to start cloud task — check your connection or sign in').waitFor();
    assert.equal(await page.evaluate(() => window.__xss), undefined);
  } finally {
    await s.context.close();
  }
});

test('dreaming switch adds its task once and sets its time; the list still hides it', async () => {
  const s = await openView({ at: AT });
  try {
    const { page } = s;
    await page.getByRole('switch', { name: 'Turn on dreaming' }).click();
    let d = await task(page, 'system_dreaming');
    assert.deepEqual([d.enabled, d.system, d.rule], [true, true, { type: 'daily', time: '02:00' }]);
    assert.ok((await page.textContent('[data-card="dreaming"]')).includes('Every night at 02:00'));
    await page.getByLabel('Dreaming time').fill('03:15');
    d = await task(page, 'system_dreaming');
    assert.deepEqual(d.rule, { type: 'daily', time: '03:15' });
    assert.ok((await page.textContent('[data-card="dreaming"]')).includes('Every night at 03:15'));
    await page.getByRole('switch', { name: 'Turn off dreaming' }).click();
    assert.equal((await task(page, 'system_dreaming')).enabled, false);
    assert.equal((await tasks(page)).filter((t) => t.id === 'system_dreaming').length, 1);
    assert.ok((await page.textContent('.auto-empty')).includes('No scheduled tasks yet'));
  } finally {
    await s.context.close();
  }
});
