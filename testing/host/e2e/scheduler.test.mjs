// End-to-end: a scheduled goal task runs a real turn through the real back end (stand-in vendor)
// in a folder other than the current one, from the start-up catch-up; its snapshot is listed and
// restored; its transcript shows in the Scheduled view; a second launch wakes a catch-up scan; the
// watchdog switch installs and removes the systemd user units (over the recording systemctl).
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { AppSession, startVendor, systemctlCalls, reloadPage, waitFor, makeWorkFolder } from './harness.mjs';

const STATE = '# State\n\n<!-- goal-loop -->\ngoal_status: in_progress\ngoal: Five directions\nnext_action: find the sixth\n<!-- /goal-loop -->\n';

test('a scheduled goal round in another folder, its snapshot, transcript, a wake-up catch-up and the watchdog units', async (t) => {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'orv-e2e-'));
  const goalDir = path.join(dir, 'home', 'projects', 'goal');
  const vendor = await startVendor(dir, {
    replies: {
      '*': [
        { tool_calls: [{ id: 'w1', name: 'write', arguments: JSON.stringify({ path: path.join(goalDir, 'STATE.md'), content: STATE }) }] },
        { text: 'Round done.' },
        { text: 'Hello.' },
      ],
    },
  });
  t.after(() => vendor.child.kill('SIGTERM'));
  const app = await AppSession.start({
    testHooks: true,
    dir,
    beforeStart: (s) => {
      s.env.QV_VENDOR_ORIGIN = vendor.origin;
      makeWorkFolder(s);
      mkdirSync(goalDir, { recursive: true });
      writeFileSync(path.join(goalDir, 'notes.txt'), 'before');
    },
  });
  t.after(() => app.close());
  const { driver } = app;

  // At start the switch (on by default) installed the watchdog through systemctl.
  await waitFor('the watchdog install', () => systemctlCalls(app).some((l) => l.startsWith('--user enable --now CalvaneWatchdog.timer')), 15000);
  const units = path.join(app.env.XDG_CONFIG_HOME, 'systemd', 'user');
  assert.ok(existsSync(path.join(units, 'CalvaneWatchdog.timer')));
  assert.ok(existsSync(path.join(units, 'CalvaneWatchdog.service')));

  // The task, stored; the reload's start-up catch-up runs it (interval, never run).
  await driver.executeScript(
    `const [dir] = arguments;
     localStorage.setItem('qv-token', 'tok-e2e');
     window.__store.getState().addScheduledTask({ id: 'task_e2e_goal', name: 'Goal e2e', enabled: true, rule: { type: 'interval', intervalMinutes: 600 },
       prompt: 'Find one more direction', workDir: dir, goal: 'Five directions', maxRounds: 5, budgetFen: 500, spentFen: 0, roundsRun: 0, notifySuccess: false, executeIn: 'local' });`,
    goalDir,
  );
  await waitFor('the stored task', () => driver.executeScript("return (localStorage.getItem('qv-workspace') || '').includes('task_e2e_goal')"));
  await reloadPage(driver, 'window.__automation');
  const task = () => driver.executeScript("return JSON.parse(JSON.stringify(window.__store.getState().scheduledTasks.find((t) => t.id === 'task_e2e_goal') || null))");
  const done = await waitFor('the round', async () => {
    const x = await task();
    return x && (x.lastStatus === 'success' || x.lastStatus === 'failed') && x;
  }, 40000);
  assert.equal(done.lastStatus, 'success', JSON.stringify(done.runHistory));
  assert.equal(readFileSync(path.join(goalDir, 'STATE.md'), 'utf8'), STATE);
  assert.equal(done.lastGoalStatus, 'in_progress');
  assert.equal(done.roundsRun, 1);
  const record = done.runHistory[0];
  assert.equal(record.goalStatus, 'in_progress');
  assert.ok(record.sessionId);
  const progress = await waitFor('the progress file', () => {
    const f = path.join(goalDir, '.calvane', 'loop-progress.json');
    return existsSync(f) && JSON.parse(readFileSync(f, 'utf8')).task_e2e_goal?.lastRunAt && readFileSync(f, 'utf8');
  });
  assert.deepEqual(JSON.parse(progress).task_e2e_goal, { spentFen: done.spentFen, roundsRun: 1, lastRunAt: done.lastRunAt, lastGoalStatus: 'in_progress' });
  assert.equal(progress, JSON.stringify(JSON.parse(progress), null, 2));
  // The model's request went out with the scheduled run's prompt.
  const requests = await vendor.requests();
  const chat = requests.find((r) => r.path.endsWith('/chat/completions'));
  assert.ok(JSON.stringify(chat.body.messages).includes('[Goal loop: Goal e2e] This is iteration 1 toward the goal'));

  // The snapshot taken before the round: listed, and restored.
  writeFileSync(path.join(goalDir, 'notes.txt'), 'after');
  const snaps = await driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     window.__automation.listSnapshots(arguments[0], 'task_e2e_goal').then(done, (e) => done({ error: String(e) }));`,
    goalDir,
  );
  assert.equal(snaps.length, 1, JSON.stringify(snaps));
  assert.match(snaps[0], /Round ?1$/);
  const restored = await driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     window.__automation.restoreSnapshot(arguments[0], 'task_e2e_goal', arguments[1]).then((v) => done({ ok: v }), (e) => done({ error: String(e) }));`,
    goalDir,
    snaps[0],
  );
  assert.ok(!restored.error, JSON.stringify(restored));
  assert.equal(readFileSync(path.join(goalDir, 'notes.txt'), 'utf8'), 'before');

  // "View run" in the Scheduled view shows the turn.
  await driver.executeScript("window.__store.getState().setView('automation')");
  await waitFor('the row', () => driver.executeScript(`return !!document.querySelector('[data-task="task_e2e_goal"]')`), 10000);
  await driver.executeScript(`[...document.querySelectorAll('[data-task="task_e2e_goal"] button')].find((b) => b.textContent.includes('Run history')).click()`);
  await driver.executeScript(`[...document.querySelectorAll('[data-task="task_e2e_goal"] button')].find((b) => b.textContent === 'View run').click()`);
  const transcript = await waitFor('the transcript', () =>
    driver.executeScript(`const d = document.querySelector('.auto-transcript'); return d && d.querySelector('.auto-msg') ? d.textContent : null`), 10000);
  assert.ok(transcript.includes('Instruction') && transcript.includes('Find one more direction'), transcript);
  assert.ok(transcript.includes('⚙ write'), transcript);

  // A second launch wakes the running program; its catch-up scan runs a missed monthly task
  // (a day of the month before today: missed, but not due at a tick).
  await driver.executeScript(
    `const day = new Date().getDate();
     window.__store.getState().addScheduledTask({ id: 'task_e2e_wake', name: 'Wake e2e', enabled: true, rule: { type: 'monthly', monthDay: Math.max(1, day - 1), time: '00:00' },
       prompt: 'Say hello', workDir: null, spentFen: 0, roundsRun: 0, notifySuccess: false, executeIn: 'local' });`,
  );
  const wakeEvents = (await app.events()).filter(([e]) => e === 'headless-wake').length;
  assert.equal(app.launchAgain(['--headless']), 0);
  await waitFor('the wake event', async () => (await app.events()).filter(([e]) => e === 'headless-wake').length > wakeEvents, 10000);
  const woke = await waitFor('the catch-up run', async () => {
    const x = await driver.executeScript("return JSON.parse(JSON.stringify(window.__store.getState().scheduledTasks.find((t) => t.id === 'task_e2e_wake')))");
    return x.lastStatus && x.lastStatus !== 'running' && x;
  }, 30000);
  assert.equal(woke.lastStatus, 'success', JSON.stringify(woke.runHistory));

  // The switch off removes the units; on installs them again.
  await driver.executeScript(`document.querySelector('[role="switch"][aria-label="Turn off watchdog"]').click()`);
  await waitFor('the units removed', () => !existsSync(path.join(units, 'CalvaneWatchdog.timer')), 10000);
  await waitFor('the switch off', async () => (await driver.executeScript('return window.__store.getState().watchdogEnabled')) === false);
  assert.ok(systemctlCalls(app).some((l) => l.startsWith('--user disable --now CalvaneWatchdog.timer')));
  await driver.executeScript(`document.querySelector('[role="switch"][aria-label="Turn on watchdog"]').click()`);
  await waitFor('the units back', () => existsSync(path.join(units, 'CalvaneWatchdog.timer')), 10000);
  await waitFor('the switch on', async () => (await driver.executeScript('return window.__store.getState().watchdogEnabled')) === true);
});
