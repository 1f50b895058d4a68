// End-to-end: a conversation typed into the page reaches the model (the stand-in vendor), a tool
// call that needs permission is asked and answered from the page, and a stop ends a turn.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { AppSession, agentRunState as runState, startAgentRun as startRun, startVendor, waitFor } from './harness.mjs';

test('a conversation, a permission question and a stop, all from the page', async (t) => {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'orv-agent-e2e-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const work = path.join(dir, 'work');
  const note = path.join(work, 'note.txt');
  const vendor = await startVendor(dir, {
    replies: {
      '*': [
        { text: '你好！我是替身模型。' },
        { tool_calls: [{ id: 'w1', name: 'write', arguments: JSON.stringify({ path: note, content: 'hello' }) }] },
        { text: '文件写好了。' },
        { events: [{ content: '这是一段很长的' }, { hang: true }] },
      ],
    },
  });
  t.after(() => vendor.child.kill('SIGTERM'));
  const app = await AppSession.start({ vendorOrigin: vendor.origin });
  t.after(() => app.close());
  const { driver } = app;
  const base = { depth: 'normal', userToken: 'tok-e2e', workDir: work };
  mkdirSync(work, { recursive: true });

  // 1. The answer streams into the page; the command answers null when the turn has ended.
  await startRun(driver, 'hello', { ...base, message: '你好' });
  const hello = await waitFor('the first turn', async () => {
    const r = await runState(driver, 'hello');
    return r.done && r;
  }, 20000);
  assert.deepEqual(hello.done, { ok: true, value: null });
  const types = hello.events.map((e) => e.type);
  assert.equal(types[0], 'TurnStarted');
  assert.equal(types.at(-1), 'TurnComplete');
  const text = hello.events.filter((e) => e.type === 'Text').map((e) => e.data.content).join('');
  assert.equal(text, '你好！我是替身模型。');

  // 2. In "ask" mode the write is put to the user; the page answers "once", the tool runs.
  await startRun(driver, 'write', { ...base, message: '写个文件', permissionMode: 'ask' }, 'once');
  const write = await waitFor('the tool turn', async () => {
    const r = await runState(driver, 'write');
    return r.done && r;
  }, 30000);
  assert.deepEqual(write.done, { ok: true, value: null });
  assert.ok(write.events.some((e) => e.type === 'PermissionAsk'), JSON.stringify(write.events.map((e) => e.type)));
  assert.equal(readFileSync(note, 'utf8'), 'hello');
  assert.equal(write.events.at(-1).type, 'TurnComplete');

  // 3. A stop mid-stream ends the turn at once.
  await startRun(driver, 'stop', { ...base, message: '讲个长故事' });
  const started = await waitFor('the streaming turn', async () => {
    const r = await runState(driver, 'stop');
    return r.events.some((e) => e.type === 'Text') && r;
  }, 20000);
  const session = started.events.find((e) => e.type === 'TurnStarted').data.session_id;
  assert.deepEqual(await app.invoke('agent_interject', { sessionId: session, message: '再补充一点' }), { ok: true, value: true });
  assert.deepEqual(await app.invoke('agent_abort', { sessionId: session }), { ok: true, value: null });
  const stopped = await waitFor('the stopped turn', async () => {
    const r = await runState(driver, 'stop');
    return r.done && r;
  }, 10000);
  assert.ok(stopped.done, 'the run answered');
  // The session is free again: the history holds the stop's user message and the interjection.
  const messages = await app.invoke('read_session_messages', { sessionId: session });
  assert.equal(messages.ok, true);
  assert.ok(messages.value.some((m) => m.role === 'user' && m.content === '再补充一点'), JSON.stringify(messages.value));
  assert.deepEqual(await app.invoke('agent_interject', { sessionId: session, message: '晚了' }), { ok: true, value: false });
  assert.ok(existsSync(note));
});
