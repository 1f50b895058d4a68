// The cloud chat inside the shell: the page's stream request goes through the shell's HTTP
// plugin (forwarded for real by the rig) to the stand-in vendor's chat stream.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { activeTask, openChat, scriptedBackend, sharedRig, state, typeAndSend } from './chat_rig.mjs';

const rig = sharedRig({ vendor: { replies: { '*': [{ text: 'cloud answer over the shell', chunk_chars: 5 }] }, require_token: 'tok-1' } });

test('a cloud turn streams through the HTTP plugin with the bearer token', async () => {
  // The rig's own forwarding answers the HTTP plugin: the request really reaches the stand-in.
  const backend = scriptedBackend();
  for (const key of Object.keys(backend.answers)) if (key.startsWith('plugin:http|')) delete backend.answers[key];
  const { context, page, failures, calls } = await openChat(rig, {
    backend,
    init: `window.__ORV_VENDOR_ORIGIN__ = ${JSON.stringify(rig.vendor.origin)};`,
  });
  try {
    await page.evaluate(() => window.__store.setState({ useLocalEngine: false }));
    assert.equal(await state(page, (s) => s.useLocalEngine), false);
    await typeAndSend(page, 'hello cloud');
    await page.evaluate(() => window.__sendDone);
    const task = await activeTask(page);
    const answer = task.messages.filter((m) => m.role === 'assistant').at(-1);
    assert.ok(answer.content.startsWith('cloud answer over the shell'), answer.content);
    const all = (await rig.vendor.requests()).filter((r) => r.path === '/desk/api/ai/chat/stream');
    // The finished turn also asks for the conversation's title (its own request).
    const isTitle = (r) => r.body.message_history[0].content.startsWith('Summarize the core topic of the following conversation');
    const streamed = all.filter((r) => !isTitle(r));
    assert.equal(streamed.length, 1);
    assert.ok(all.filter(isTitle).length <= 1);
    assert.equal(streamed[0].headers.authorization, 'Bearer tok-1');
    assert.deepEqual(streamed[0].body.message_history.at(-1), { role: 'user', content: 'hello cloud' });
    assert.ok(calls.some((c) => c.name === 'plugin:http|fetch' && c.args.clientConfig.url === `${rig.vendor.origin}/desk/api/ai/chat/stream`));
    assert.ok(!calls.some((c) => c.name === 'agent_run'), 'no local turn');
    assert.deepEqual(failures, []);
  } finally {
    await context.close();
  }
});
