// End-to-end: a user's tool server (the npm everything server, over standard streams) set up from
// the page, called by the model (the stand-in vendor), and stopped from the page while its tool
// runs: the turn ends at once, and the conversation's next message uses the same server at once.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { AppSession, agentRunState as runState, startAgentRun as startRun, startVendor, waitFor } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const everything = path.join(here, '..', '..', 'node_modules', '@modelcontextprotocol', 'server-everything', 'dist', 'index.js');

const finished = (driver, name, ms) =>
  waitFor(`the turn "${name}"`, async () => {
    const r = await runState(driver, name);
    return r.done && r;
  }, ms);
const toolResults = (run) =>
  run.events.filter((e) => e.type === 'ToolResult').map((e) => JSON.parse(e.data.content));

test('Stop during a tool-server call ends the turn at once and the server serves the next message', async (t) => {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'orv-toolserver-e2e-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const slow = 'ev_trigger-long-running-operation';
  const vendor = await startVendor(dir, {
    replies: {
      '*': [
        { text: '就绪。' },
        { tool_calls: [{ id: 'l1', name: slow, arguments: JSON.stringify({ duration: 90, steps: 90 }) }] },
        { tool_calls: [{ id: 'e1', name: 'ev_echo', arguments: JSON.stringify({ message: 'still here' }) }] },
        { text: '回声已收到。' },
      ],
    },
  });
  t.after(() => vendor.child.kill('SIGTERM'));
  const app = await AppSession.start({ vendorOrigin: vendor.origin });
  t.after(() => app.close());
  const { driver } = app;
  const work = path.join(dir, 'work');
  mkdirSync(work, { recursive: true });
  const base = { depth: 'normal', userToken: 'tok-e2e', workDir: work };

  // The user's server, saved as the Connectors section saves it; the first turn starts it.
  const entry = { type: 'local', command: ['node', everything, 'stdio'], environment: { ORV_E2E_KEY: 'k-e2e' } };
  const saved = await app.invoke('set_mcp_servers', { mcpServersJson: `"ev": ${JSON.stringify(entry)}` });
  assert.deepEqual(saved, { ok: true, value: null });
  await startRun(driver, 'ready', { ...base, message: '你好' });
  const ready = await finished(driver, 'ready', 30000);
  const session = ready.events.find((e) => e.type === 'TurnStarted').data.session_id;
  await waitFor('the user server', async () => {
    const listed = await app.invoke('agent_list_mcp', {});
    return listed.ok && JSON.stringify(listed.value).includes('"ev"');
  }, 30000);

  // The model calls a tool that runs for a minute and a half; Stop while it runs.
  await startRun(driver, 'long', { ...base, sessionId: session, message: '跑个长任务' });
  await waitFor('the tool call', async () => {
    const r = await runState(driver, 'long');
    return r.events.some((e) => e.type === 'ToolCall' && JSON.parse(e.data.content).name === slow);
  }, 30000);
  const stoppedAt = Date.now();
  assert.deepEqual(await app.invoke('agent_abort', { sessionId: session }), { ok: true, value: null });
  const long = await finished(driver, 'long', 30000);
  assert.ok(long.doneAt - stoppedAt < 10000, `the turn ended ${long.doneAt - stoppedAt} ms after Stop`);
  assert.deepEqual(toolResults(long).map((r) => r.output), [`（操作已被取消：${slow}）`]);

  // The next message of the conversation goes through the same server without waiting.
  const nextAt = Date.now();
  await startRun(driver, 'after', { ...base, sessionId: session, message: '再试一次' });
  const after = await finished(driver, 'after', 30000);
  assert.ok(after.doneAt - nextAt < 20000, `the next turn took ${after.doneAt - nextAt} ms`);
  assert.deepEqual(toolResults(after).map((r) => r.output), ['Echo: still here']);
  const text = after.events.filter((e) => e.type === 'Text').map((e) => e.data.content).join('');
  assert.equal(text, '回声已收到。');
});
