// The chat turn driver in Chromium over the stand-in bridge, continued: the employee prompt the
// turn carries, Stop before the turn reached the back end, capability events, closing and
// switching tabs, and deep research started by an ordinary send.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import { activeTask, dbRecords, emitEvents, ev, scriptedBackend, sharedRig, state, typeAndSend, waitFor, waitToast, withChat } from './chat_rig.mjs';

const rig = sharedRig();

const named = (calls, name) => calls.filter((c) => c.name === name);
const answerOf = (task) => task.messages.filter((m) => m.role === 'assistant').at(-1);

// The reviewed prompt files of the prompt assembly, made at this time in this time zone.
const golden = (name) => readFileSync(new URL(`../../app/ui/src/chat/prompt/golden/${name}.txt`, import.meta.url), 'utf8');
const GOLDEN_NOW = Date.UTC(2026, 11, 14, 12, 45, 7);

test('the recorded agent_run carries the golden employee prompt for the same store', async () => {
  const backend = scriptedBackend();
  await withChat(rig, { backend, contextOptions: { timezoneId: 'America/Los_Angeles' }, fixedTime: GOLDEN_NOW }, async ({ page }) => {
    const rows = [
      ['chief-auto-deep', { permissionMode: 'auto', taskBudgetUsd: null }, 'Summarise what we decided about the supplier contract last week', null],
      ['chief-plan-budget', { permissionMode: 'plan', taskBudgetUsd: 5 }, 'Plan the move of our shop to a new platform', 5],
    ];
    // The golden prompts hold no department structure: the default chart, made at the end of
    // start-up, is taken away once it is there (sent before it, the first turn would race it).
    await waitFor('the start-up chart', () => page.evaluate(() => window.__store.getState().orgChart !== null));
    let n = 0;
    for (const [name, settings, text, budget] of rows) {
      n++;
      await page.evaluate(([p, first]) => {
        if (!first) window.__store.getState().newTask();
        window.__store.setState({ userNickname: 'Alex', depth: 'deep', projectContext: null, orgChart: null, ...p });
      }, [settings, n === 1]);
      await typeAndSend(page, text);
      const run = await backend.run(n);
      assert.equal(run.args.agentPrompt, golden(name), name);
      assert.equal(run.args.budgetUsdLimit, budget);
      assert.equal(run.args.permissionMode, settings.permissionMode);
      await emitEvents(page, run, [ev.text('ok'), ev.complete()]);
      run.resolve(null);
      await page.evaluate(() => window.__sendDone);
    }
  });
});

test('Stop while the turn is still being prepared: nothing reaches the back end, no retry, the next send runs', async () => {
  const backend = scriptedBackend();
  await withChat(rig, { backend, clock: true }, async ({ page, calls }) => {
    await page.evaluate(() => {
      const s = window.__store.getState();
      window.__store.setState({ input: 'stop me at once' });
      window.__sendDone = s.send();
      s.stop();
    });
    await page.evaluate(() => window.__sendDone);
    let task = await activeTask(page);
    assert.equal(task.streaming, false);
    assert.equal(task.lastResult, 'error');
    assert.equal(answerOf(task).content, '(The AI did not provide a reply. Possible causes: (1) insufficient account balance; (2) the service is temporarily unavailable. Please check your balance and try again.)');
    // The retry delay and more pass on the page clock; a retry would have been counted at once.
    await page.clock.runFor(2000);
    assert.equal(task.autoRetryCount ?? 0, 0);
    assert.equal(backend.runs.length, 0, 'no agent_run for a stopped turn, nor a retry');
    assert.equal(named(calls, 'snapshot_create').length, 0);

    await typeAndSend(page, 'now for real');
    const run = await backend.run(1);
    assert.equal(run.args.message, 'now for real');
    await emitEvents(page, run, [ev.text('fine'), ev.complete()]);
    run.resolve(null);
    await page.evaluate(() => window.__sendDone);
    task = await activeTask(page);
    assert.equal(answerOf(task).content, 'fine');
  });
});

test('capability events: a download switches the engine on with its toast; enabled capabilities switch on and are synced', async () => {
  const backend = scriptedBackend();
  await withChat(rig, { backend }, async ({ page, calls }) => {
    await page.evaluate(() => window.__store.setState({ sheetkitEnabled: false, computerUseEnabled: false, browserControlEnabled: false, browserPanelOpen: false }));
    await typeAndSend(page, 'make a spreadsheet and click around');
    const run = await backend.run(1);
    const syncsBefore = named(calls, 'agent_set_enabled_capabilities').length;
    await emitEvents(page, run, [
      ev.started('s-cap'),
      { type: 'CapabilityNeedsDownload', data: { capability: 'sheetkit', label: 'Spreadsheets' } },
      { type: 'CapabilityEnabled', data: { capability: 'cua-driver', label: 'Desktop control' } },
      { type: 'CapabilityEnabled', data: { capability: 'webhand', label: 'Browser control' } },
    ]);
    await waitFor('the switches', () =>
      state(page, (s) => s.computerUseEnabled && s.browserControlEnabled && s.browserPanelOpen),
    );
    for (const t of ['Downloading the "Spreadsheets" engine — it will be enabled automatically when ready…', '"Desktop control" capability enabled', '"Browser control" capability enabled']) {
      await waitToast(page, t);
    }
    await waitFor('the capability syncs', () => named(calls, 'agent_set_enabled_capabilities').length >= syncsBefore + 2);
    const names = named(calls, 'agent_set_enabled_capabilities').at(-1).args.names;
    for (const n of ['cua-driver', 'webhand']) assert.ok(names.includes(n), names.join(','));
    await emitEvents(page, run, [ev.text('done'), ev.complete()]);
    run.resolve(null);
    await page.evaluate(() => window.__sendDone);
  });
});

test('tabs: a queued message waits for its task to be active again; closing aborts a running turn and archives the saved chat', async () => {
  const backend = scriptedBackend();
  await withChat(rig, { backend, clock: true }, async ({ page, calls }) => {
    // A is running; a second message for A is queued; the user moves to B before A ends.
    await typeAndSend(page, 'task A');
    const runA = await backend.run(1);
    const a = await activeTask(page);
    await typeAndSend(page, 'A again later');
    assert.deepEqual(await state(page, (s) => s.messageQueue.map((q) => q.text)), ['A again later']);
    await page.evaluate(() => window.__store.getState().newTask());
    await emitEvents(page, runA, [ev.started(a.sessionId), ev.text('alpha'), ev.complete()]);
    runA.resolve(null);
    await waitFor('A done', () => state(page, (s) => s.tasks[0].lastResult === 'done'));
    // The queue's drain delay and more pass on the page clock.
    await page.clock.runFor(400);
    assert.equal(backend.runs.length, 1, 'not sent while A is in the background');
    assert.deepEqual(await state(page, (s) => s.messageQueue.map((q) => q.text)), ['A again later']);
    await page.evaluate((id) => window.__store.getState().switchTask(id), a.id);
    const runA2 = await backend.run(2);
    assert.equal(runA2.args.message, 'A again later');
    assert.equal(runA2.args.sessionId, a.sessionId);
    await emitEvents(page, runA2, [ev.started(a.sessionId), ev.text('alpha two'), ev.complete()]);
    runA2.resolve(null);
    await waitFor('A idle', async () => !(await activeTask(page)).streaming);

    // B runs; closing it aborts its turn under its id, it is not retried, A becomes active.
    const b = await state(page, (s) => s.tasks[1].id);
    await page.evaluate((id) => window.__store.getState().switchTask(id), b);
    await typeAndSend(page, 'task B');
    const runB = await backend.run(3);
    await emitEvents(page, runB, [ev.started('s-b'), ev.text('beta')]);
    await page.evaluate((id) => window.__store.getState().closeTask(id), b);
    await waitFor('the abort', () => named(calls, 'agent_abort').some((c) => c.args.sessionId === 's-b'));
    assert.deepEqual(await state(page, (s) => [s.tasks.length, s.activeTaskId, s.streaming]), [1, a.id, false]);
    runB.resolve(null);

    // Closing the last tab archives its saved chat (its time kept) and leaves a new empty chat.
    const before = (await dbRecords(page, 'sessions')).find((r) => r.id === a.sessionId);
    assert.equal(before.archived ?? false, false);
    await page.evaluate((id) => window.__store.getState().closeTask(id), a.id);
    const archived = await waitFor('the archived record', async () => (await dbRecords(page, 'sessions')).find((r) => r.id === a.sessionId && r.archived));
    assert.equal(archived.updatedAt, before.updatedAt);
    assert.equal(archived.messages.length, 4);
    const left = await state(page, (s) => s.tasks.map((t) => [t.agentId, t.messages.length, t.id === s.activeTaskId]));
    assert.deepEqual(left, [['general', 0, true]]);
    await page.clock.runFor(1600);
    assert.equal(backend.runs.length, 3, 'nothing retried');
  });
});

test('deep research through send(): planning, rounds, synthesis, export line and total; Stop in a round gives "Cancelled"', async () => {
  const backend = scriptedBackend();
  await withChat(rig, { backend, clock: true }, async ({ page, calls }) => {
    await typeAndSend(page, '帮我做一份奶茶店的竞品分析');
    const plan = await backend.run(1);
    assert.equal(plan.args.agentId, 'general');
    assert.equal(plan.args.depth, 'deep');
    assert.equal(plan.args.sessionId, null);
    assert.equal(plan.args.images, null);
    assert.match(plan.args.message, /帮我做一份奶茶店的竞品分析/);
    assert.match(plan.args.agentPrompt, /Platform capabilities/);
    await emitEvents(page, plan, [ev.started('p-1'), ev.text('```json\n{"subQuestions": ["Prices of the rival shops", "Menus of the rival shops"]}\n```'), ev.complete(0.05, 100)]);
    plan.resolve(null);
    for (const [n, answer] of [[2, 'Rivals charge 15 yuan.'], [3, 'Rivals sell fruit tea.']]) {
      const round = await backend.run(n);
      assert.equal(round.args.sessionId, null);
      assert.match(round.args.message, n === 2 ? /Prices of the rival shops/ : /Menus of the rival shops/);
      await emitEvents(page, round, [ev.started(`r-${n}`), ev.text(answer), ev.complete(0.2, 300)]);
      round.resolve(null);
    }
    const synthesis = await backend.run(4);
    assert.match(synthesis.args.message, /Rivals charge 15 yuan\./);
    await emitEvents(page, synthesis, [ev.started('s-4'), ev.text('# Milk tea rivals\nAll cheaper.'), ev.complete(0.2, 400)]);
    synthesis.resolve(null);
    await page.evaluate(() => window.__sendDone);
    let task = await activeTask(page);
    assert.equal(task.lastResult, 'done');
    const text = answerOf(task).content;
    const order = [
      '\n📋 Breaking down the research question and planning search directions…\n',
      '\nBroke the question into 2 sub-questions — starting multi-round research\n',
      '\n🔍 [1/2] Researching: Prices of the rival shops\n',
      'Rivals charge 15 yuan.',
      '\n🔍 [2/2] Researching: Menus of the rival shops\n',
      'Rivals sell fruit tea.',
      '\n📝 All sub-questions researched — synthesizing the structured report…\n',
      '# Milk tea rivals\nAll cheaper.',
      '\n📄 Exporting the report as a Word document…\n',
      '\n\n⚠️ Word export failed (',
      '\n✅ Deep research complete (2 sub-questions, total charged ¥0.60)\n',
      '\n\n💡 The above covers the scope of this research.',
    ];
    let at = -1;
    for (const piece of order) {
      const i = text.indexOf(piece, at + 1);
      assert.ok(i > at, `${JSON.stringify(piece)} after position ${at} in ${JSON.stringify(text)}`);
      at = i;
    }
    // Research turns are not reported to the vendor as turn costs of the chat.
    assert.equal(named(calls, 'agent_run').length, 4);

    // Stop during a round: the round is aborted and the research ends with "Cancelled".
    await typeAndSend(page, '请做一个行业分析：茶叶');
    const plan2 = await backend.run(5);
    await emitEvents(page, plan2, [ev.text('1. Size of the tea market\n2. Main tea brands'), ev.complete()]);
    plan2.resolve(null);
    const round = await backend.run(6);
    await emitEvents(page, round, [ev.started('r-6'), ev.text('partial')]);
    await page.evaluate(() => window.__store.getState().stop());
    await waitFor('the abort', () => named(calls, 'agent_abort').some((c) => c.args.sessionId === 'r-6'));
    round.resolve(null);
    await page.evaluate(() => window.__sendDone);
    task = await activeTask(page);
    assert.equal(answerOf(task).error, 'Cancelled');
    await page.clock.runFor(1600);
    assert.equal(task.autoRetryCount ?? 0, 0);
    assert.equal(backend.runs.length, 6, 'not retried');
  });
});
