// End-to-end: the chat's main road in the real window, with the real back end and the stand-in
// vendor. Text typed into the composer streams into the timeline; the model request carries the
// employee's prompt the page built; Stop while the first run waits for its tool servers; an edit
// drops the old exchange from the next request; in "ask" mode a write allowed once from the
// permission bar happens once; a cloud turn's summary lands in STATE.md through the shell's files.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { By } from 'selenium-webdriver';
import { AppSession, startVendor, reloadPage, waitFor, makeWorkFolder } from './harness.mjs';

const README = `# Tea shop\n${'We sell loose-leaf tea online. '.repeat(8)}`;
const HELLO_ANSWER = 'Hello! I am the stand-in model, answering in small pieces.';

// A reply streamed slowly enough to be seen growing.
const slowText = (text) => ({ text, chunk_chars: 8, delay_ms: 300 });
const write = (id, file, content) => ({ tool_calls: [{ id, name: 'write', arguments: JSON.stringify({ path: file, content }) }] });

// A JSON-safe projection of the store, chosen by `fn` (its source is run in the page).
const state = (driver, fn) => driver.executeScript(`return (${fn})(window.__store.getState())`);
const activeTask = (driver) =>
  state(driver, (s) => {
    const t = s.tasks.find((x) => x.id === s.activeTaskId);
    return JSON.parse(JSON.stringify({ ...t, cancel: undefined }));
  });
const answerOf = (task) => task.messages.filter((m) => m.role === 'assistant').at(-1);
const requests = async (vendor) => (await vendor.requests()).filter((r) => r.method === 'POST');
const chatRequests = async (vendor) => (await requests(vendor)).filter((r) => r.path === '/desk/api/llm/v1/chat/completions');
const lastUser = (body) => body.messages.filter((m) => m.role === 'user').at(-1)?.content;
const textOf = (m) => (typeof m.content === 'string' ? m.content : (m.content ?? []).map((p) => p.text ?? '').join(''));

async function typeAndSend(driver, text) {
  const box = await driver.findElement(By.css('.composer textarea'));
  await box.sendKeys(text);
  await waitFor('the typed text', async () => (await state(driver, (s) => s.input)) === text);
  await driver.findElement(By.css('.composer button[title="Send (Enter)"]')).click();
}

const clickButton = async (driver, scope, label) =>
  (await driver.findElement(By.xpath(`//*[contains(@class, "${scope}")]//button[normalize-space(.)="${label}"]`))).click();

const idle = (driver, what, ms = 20000) =>
  waitFor(what, async () => {
    const t = await activeTask(driver);
    return !t.streaming && t.lastResult !== null && t;
  }, ms);

test('the chat in the real window: stream, prompt, Stop, edit, permission bar, cloud snapshot', async (t) => {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'orv-chat-e2e-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  let work;
  const note = () => path.join(work, 'note.txt');
  const vendor = await startVendor(dir, {
    replies: {
      // "deeper" turns: the turn stopped in step 1 would hang here for good.
      'deepseek-v4-pro': [{ events: [{ content: 'Thinking hard' }, { hang: true }] }],
      // Local "deep" turns; the conversation titles the page asks for get nothing from '*'.
      'deepseek-v4-flash': [
        slowText(HELLO_ANSWER),
        { text: 'Second answer.' },
        { text: 'Edited answer.' },
        write('w1', '@NOTE@', 'hello'),
        write('w2', '@NOTE@', 'overwritten'),
        { text: 'Done writing.' },
        // Turns the vendor refuses (402 is never retried by the chat).
        ...Array.from({ length: 3 }, () => ({ status: 402, body: { error: { message: 'Insufficient balance for this turn' } } })),
      ],
    },
  });
  t.after(() => vendor.child.kill('SIGTERM'));
  const app = await AppSession.start({
    testHooks: true,
    beforeStart: (s) => {
      s.env.QV_VENDOR_ORIGIN = vendor.origin;
      work = makeWorkFolder(s);
      writeFileSync(path.join(work, 'README.md'), README);
    },
  });
  t.after(() => app.close());
  const { driver } = app;
  // The write tool calls name the file in the work folder, known only now.
  const scenario = JSON.parse(readFileSync(path.join(dir, 'scenario.json'), 'utf8'));
  for (const r of scenario.replies['deepseek-v4-flash']) {
    for (const c of r.tool_calls ?? []) c.arguments = c.arguments.replace('@NOTE@', note());
  }
  await fetch(`${vendor.origin}/__scenario`, { method: 'POST', body: JSON.stringify(scenario) });

  // Signed in: the page keeps the token in its local storage. The page syncs the capability
  // switches on each load (browser control starts its tool server): wait for the first load's
  // sync, reload with the token, and wait for the second (it comes before the signed-in roster
  // asks the vendor for the callable market employees).
  await waitFor('the first capability sync', async () => (await app.invoke('agent_list_mcp', {})).value?.includes('webhand'), 15000);
  await reloadPage(driver, 'window.__store && document.readyState === "complete"', { before: "localStorage.setItem('qv-token', 'tok-e2e');" });
  await waitFor('the signed-in start-up', async () => (await vendor.requests()).some((r) => r.path === '/desk/api/market/callable'), 15000);
  // Without a tool server that answers at once, the first run waits its full 3 s for tools.
  await app.invoke('agent_set_enabled_capabilities', { names: ['docs', 'calvane-excel', 'pdf', 'calvane-hot'] });
  assert.deepEqual((await app.invoke('agent_list_mcp', {})).value, []);
  await waitFor('the project notes', async () => (await state(driver, (s) => s.projectContext)) === README.trim(), 15000);
  await driver.findElement(By.css('.composer textarea'));

  // 1. The program's first turn waits for its tool servers before the back end registers it;
  //    Stop now ends it all the same, and the next send is not refused.
  await driver.executeScript("window.__store.setState({ depth: 'deeper' })");
  await typeAndSend(driver, 'Think about our tea range');
  await waitFor('the Stop button', () => driver.findElement(By.css('.composer button[title="Stop"]')).then(() => true, () => false), 5000);
  // The session id is made just before agent_run is called.
  const beforeStop = await waitFor('the run', async () => {
    const x = await activeTask(driver);
    return x.sessionId && x;
  }, 10000);
  assert.equal(beforeStop.streaming, true);
  assert.ok(!beforeStop.messages[0].backendTurn, 'Stop comes before the back end registered the turn');
  await driver.findElement(By.css('.composer button[title="Stop"]')).click();
  const stopped = await activeTask(driver);
  assert.equal(stopped.streaming, false);

  // 2. Typed and sent: the answer streams into the timeline until the turn completes.
  await driver.executeScript("window.__store.setState({ depth: 'deep' })");
  await typeAndSend(driver, 'hello there');
  const partial = await waitFor('a part of the answer', async () => {
    const task = await activeTask(driver);
    const a = answerOf(task);
    return task.streaming && a.content && a.content !== HELLO_ANSWER && a.content;
  }, 20000).catch(async (e) => {
    console.log(JSON.stringify(await activeTask(driver)), JSON.stringify((await vendor.requests()).map((r) => [r.seq, r.method, r.path, r.model, r.time_ms])));
    throw e;
  });
  assert.ok(HELLO_ANSWER.startsWith(partial), partial);
  let task = await idle(driver, 'the first answer');
  assert.equal(task.lastResult, 'done', JSON.stringify(answerOf(task)));
  assert.equal(answerOf(task).content, HELLO_ANSWER);
  assert.equal(answerOf(task).error, undefined);
  await waitFor('the answer on the page', async () => (await driver.findElement(By.css('.chat-column')).getText()).includes(HELLO_ANSWER));
  assert.ok(task.timeline.every((e) => e.status === 'done'));
  // The stopped turn never finished: the deeper model's request (if it went out) hung until the
  // abort, and nothing else waited for it.
  const stoppedRun = (await chatRequests(vendor)).filter((r) => r.model === 'deepseek-v4-pro');
  assert.ok(stoppedRun.length <= 1, JSON.stringify(stoppedRun.map((r) => r.seq)));

  // The model request of that turn holds, in its system message, the employee's prompt the page
  // builds for this task and text (at the time the prompt states), project notes included.
  const helloRequest = (await chatRequests(vendor)).find((r) => lastUser(r.body)?.includes('hello there'));
  assert.ok(helloRequest, 'the turn reached the model');
  const system = helloRequest.body.messages.filter((m) => m.role === 'system').map(textOf).join('\n');
  const when = system.match(/The user's local time is now (\d+)\/(\d+)\/(\d+), (\d\d):(\d\d):(\d\d),/);
  assert.ok(when, 'the prompt states the time');
  const agentPrompt = await driver.executeAsyncScript(
    `const [taskId, p, done] = arguments;
     const at = new Date(+p[3], +p[1] - 1, +p[2], +p[4], +p[5], +p[6]).getTime();
     window.__prompt.prepare(taskId, 'hello there', at).then(done, (e) => done('failed: ' + e));`,
    task.id,
    [...when],
  );
  assert.ok(agentPrompt && agentPrompt.includes('[Current time]'), agentPrompt);
  assert.ok(agentPrompt.includes('We sell loose-leaf tea online.'), 'the project notes are part of the prompt');
  assert.ok(agentPrompt.includes(`${vendor.origin}/desk/api/ai/image/gen`), 'the capabilities name the stand-in vendor');
  assert.ok(system.includes(agentPrompt), 'the system message holds the page\'s prompt');

  // 3. An edit of an earlier message drops its exchange from the back end's history too.
  await typeAndSend(driver, 'second question');
  task = await idle(driver, 'the second answer');
  assert.equal(answerOf(task).content, 'Second answer.');
  const second = task.messages.find((m) => m.content === 'second question');
  await driver.executeScript('return window.__store.getState().editMessage(arguments[0], arguments[1])', second.id, 'second question, reworded');
  task = await waitFor('the edited answer', async () => {
    const x = await activeTask(driver);
    return !x.streaming && answerOf(x).content === 'Edited answer.' && x;
  }, 20000);
  assert.deepEqual(task.messages.filter((m) => m.role === 'user').map((m) => m.content).slice(-2), ['hello there', 'second question, reworded']);
  const edited = (await chatRequests(vendor)).find((r) => lastUser(r.body)?.includes('second question, reworded'));
  assert.ok(edited, 'the edited turn reached the model');
  const history = edited.body.messages.map(textOf).join('\n');
  assert.ok(history.includes('hello there') && history.includes(HELLO_ANSWER), 'the earlier exchange stays');
  assert.ok(!history.includes('Second answer.'), 'the old answer is gone');
  assert.ok(!history.replaceAll('second question, reworded', '').includes('second question'), 'the old question is gone');

  // 4. "ask" mode: the write is put on the permission bar; "Allow once" lets exactly this one write
  //    happen, the next write asks again and is rejected.
  await driver.executeScript("const s = window.__store.getState(); s.newTask(); s.setPermissionMode('ask');");
  await typeAndSend(driver, 'write the note');
  await waitFor('the permission bar', () => driver.findElement(By.css('.permission-bar button')).then(() => true, () => false), 20000);
  const target = note().length > 48 ? `${note().slice(0, 45)}…` : note();
  assert.ok((await driver.findElement(By.css('.permission-bar')).getText()).includes(`Write file: ${target}`));
  assert.equal(existsSync(note()), false);
  await clickButton(driver, 'permission-bar', 'Allow once');
  await waitFor('the written note', () => existsSync(note()) && readFileSync(note(), 'utf8') === 'hello', 20000);
  await waitFor('the second question', async () => {
    const bar = await driver.findElements(By.css('.permission-bar button'));
    return bar.length > 0 && (await state(driver, (s) => s.pendingPermission?.requestId)) !== null;
  }, 20000);
  await clickButton(driver, 'permission-bar', 'Reject');
  task = await idle(driver, 'the writing turn');
  assert.equal(answerOf(task).content, 'Done writing.');
  assert.equal(readFileSync(note(), 'utf8'), 'hello');

  // 4b. A failed turn: the answer carries the turn's own failure text, every time. The turn's
  //     Error event reaches the page before agent_run's rejection, so the chat never labels it a
  //     failed start ("AI engine failed to start: …").
  for (let i = 0; i < 3; i++) {
    await driver.executeScript('window.__store.getState().newTask()');
    await typeAndSend(driver, `a refused turn ${i}`);
    task = await idle(driver, 'the refused turn');
    assert.equal(task.lastResult, 'error', JSON.stringify(answerOf(task)));
    const failure = answerOf(task).error ?? '';
    assert.ok(failure && !failure.startsWith('AI engine failed to start'), failure);
  }

  // 5. A cloud turn over 12 earlier messages: the summary is appended to the work folder's
  //    STATE.md through the shell's file plugin, after what the file held.
  writeFileSync(path.join(work, 'STATE.md'), '# State\nkept line\n');
  // The cloud chat route answers from '*': the summary, the turn and any title the page asks for
  // (a title request of an earlier turn may still come) all get the same text.
  const CLOUD = 'Earlier: the user greeted the assistant and asked about tea.';
  scenario.replies['*'] = Array.from({ length: 8 }, () => ({ text: CLOUD }));
  await fetch(`${vendor.origin}/__scenario`, { method: 'POST', body: JSON.stringify(scenario) });
  await driver.executeScript(
    `const s = window.__store.getState();
     s.newTask();
     const messages = Array.from({ length: 12 }, (_, i) => ({ id: 'm' + i, role: i % 2 ? 'assistant' : 'user', content: 'message ' + i, timestamp: i }));
     window.__store.setState((x) => ({ useLocalEngine: false, tasks: x.tasks.map((t) => (t.id === x.activeTaskId ? { ...t, messages } : t)) }));`,
  );
  await typeAndSend(driver, 'and now?');
  task = await idle(driver, 'the cloud answer');
  assert.ok(answerOf(task).content.startsWith(CLOUD), answerOf(task).content);
  const stateFile = readFileSync(path.join(work, 'STATE.md'), 'utf8');
  assert.ok(stateFile.startsWith('# State\nkept line\n\n<!-- compaction-snapshot @ '), stateFile);
  assert.match(stateFile, /## Conversation compaction snapshot \(\d\d\/\d\d\/\d{4}, \d\d:\d\d:\d\d\)\n/);
  assert.ok(stateFile.endsWith(`\n${CLOUD}\n<!-- /compaction-snapshot -->\n`), stateFile);
  const cloud = (await requests(vendor)).filter((r) => r.path === '/desk/api/ai/chat/stream');
  assert.ok(cloud.length >= 2, JSON.stringify(cloud.map((r) => r.seq)));
});
