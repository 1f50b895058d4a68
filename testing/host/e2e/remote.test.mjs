// End-to-end: a paired program keeps its ws:// link to the stand-in vendor's real-time endpoint,
// tells the back end it is online, and runs a pushed service task through the real back end: the
// phone's files land in the work folder, the turn's write question is answered from the stand-in
// phone, and the result is posted.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { AppSession, startVendor, waitFor } from './harness.mjs';

const DEVICE = { deviceToken: 'dev-tok', deviceId: 'dev-1', userUid: 'u1', accountToken: 'acct-tok' };

test('paired: the link, online state, and a pushed task with a phone file and a phone approval', async (t) => {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'orv-e2e-'));
  const work = path.join(dir, 'home', 'Documents', 'Orvanta');
  const vendor = await startVendor(dir, {
    remote: { devices: [DEVICE], auto_reply: { reply: 'once', after_ms: 200 } },
    routes: { 'GET /phone/report.txt': { body: 'numbers from the phone' } },
    replies: {
      '*': [
        { tool_calls: [{ id: 'w1', name: 'write', arguments: JSON.stringify({ path: path.join(work, 'summary.md'), content: '# Summary\n' }) }] },
        { text: 'Summary written.' },
      ],
    },
  });
  t.after(() => vendor.child.kill('SIGTERM'));
  const app = await AppSession.start({
    dir,
    beforeStart: (s) => {
      s.env.QV_VENDOR_ORIGIN = vendor.origin;
      mkdirSync(work, { recursive: true });
    },
  });
  t.after(() => app.close());
  const { driver } = app;
  const state = () => fetch(`${vendor.origin}/__remote/state`).then((r) => r.json());
  const control = (p, body) => fetch(`${vendor.origin}${p}`, { method: 'POST', body: JSON.stringify(body) }).then((r) => r.json());

  await driver.executeScript(
    `localStorage.setItem('qv-token', 'tok-e2e');
     localStorage.setItem('rv-desktop-device-token', 'dev-tok');
     localStorage.setItem('rv-desktop-device-id', 'dev-1');
     localStorage.setItem('rv-desktop-user-uid', 'u1');
     location.reload();`,
  );
  await waitFor('the ws link', async () => (await state()).connections.some((c) => c.connected && c.subs.includes('desk:user:u1')), 20000);
  await waitFor('online', async () => (await app.invoke('get_remote_online')).value === true);

  const { id } = await control('/__remote/task', {
    user_message: 'Summarise the report',
    file_urls: [{ url: `${vendor.origin}/phone/report.txt`, name: '../report.txt' }],
    push: true,
  });
  const task = await waitFor('the result', async () => {
    const t2 = (await state()).tasks.find((x) => x.id === id);
    return t2 && (t2.status === 'done' || t2.status === 'error') && t2;
  }, 60000);
  assert.equal(task.status, 'done', JSON.stringify(task));
  assert.equal(task.result.text, 'Summary written.');
  assert.equal(readFileSync(path.join(work, '手机文件', 'report.txt'), 'utf8'), 'numbers from the phone');
  assert.ok(!existsSync(path.join(work, 'report.txt')));
  assert.equal(readFileSync(path.join(work, 'summary.md'), 'utf8'), '# Summary\n');
  const asks = Object.values(task.permissions);
  assert.equal(asks.length, 1);
  assert.equal(asks[0].reply, 'once');
  assert.ok(task.steps.some((s) => s.status === 'completed'));
  // The model saw the phone file's path in the prompt.
  const requests = await fetch(`${vendor.origin}/__requests`).then((r) => r.json());
  const chat = requests.find((r) => r.path.endsWith('/chat/completions'));
  assert.ok(JSON.stringify(chat.body.messages).includes('手机文件/report.txt'));
});
