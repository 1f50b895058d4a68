// End-to-end: a paired program keeps its ws:// link to the stand-in vendor's real-time endpoint,
// tells the back end it is online, and runs a pushed service task through the real back end: the
// phone's files land in the work folder, the turn's write question is answered from the stand-in
// phone, and the result is posted. Without a vendor origin setting, the page admits a socket to the
// build's vendor host over wss and refuses one to another host.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readlinkSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { AppSession, reloadPage, startVendor, waitFor } from './harness.mjs';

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

  await reloadPage(driver, 'window.__ORV__ && document.readyState === "complete"', {
    before: `localStorage.setItem('qv-token', 'tok-e2e');
     localStorage.setItem('rv-desktop-device-token', 'dev-tok');
     localStorage.setItem('rv-desktop-device-id', 'dev-1');
     localStorage.setItem('rv-desktop-user-uid', 'u1');`,
  });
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

// The build's vendor host, and another name the test resolves to the same listener.
const VENDOR_HOST = 'vendor.orvanta.example';
const OTHER_HOST = 'other.orvanta.example';
const TRUST_STORE = '/etc/ssl/certs/ca-certificates.crt';

// True inside the mount namespace in_netns.sh --own-mounts made: only there may the test bind its
// hosts file and trust store over the system's.
function ownMountNamespace() {
  const outer = process.env.ORV_OUTER_MOUNT_NS;
  try {
    return !!outer && readlinkSync('/proc/self/ns/mnt') !== outer;
  } catch {
    return false;
  }
}

test('compiled-in origin: wss to the vendor host is admitted, another host is refused by the page policy', async (t) => {
  if (!ownMountNamespace() || !existsSync(TRUST_STORE)) return t.skip('needs a private mount namespace and the system trust store');
  const dir = mkdtempSync(path.join(os.tmpdir(), 'orv-e2e-'));
  // Both names resolve to loopback and the certificate covers both, so only the policy tells them apart.
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '1', '-subj', `/CN=${VENDOR_HOST}`,
    '-addext', `subjectAltName=DNS:${VENDOR_HOST},DNS:${OTHER_HOST}`,
    '-keyout', path.join(dir, 'key.pem'), '-out', path.join(dir, 'cert.pem')], { stdio: 'ignore' });
  writeFileSync(path.join(dir, 'hosts'), `${readFileSync('/etc/hosts', 'utf8')}\n127.0.0.1 ${VENDOR_HOST} ${OTHER_HOST}\n`);
  writeFileSync(path.join(dir, 'trust.crt'), readFileSync(TRUST_STORE, 'utf8') + readFileSync(path.join(dir, 'cert.pem'), 'utf8'));
  // The web view's resolver asks only for address families the machine has beyond loopback: an
  // address of the namespace's own lets the name resolve.
  execFileSync('ip', ['address', 'add', '10.213.0.1/32', 'dev', 'lo']);
  execFileSync('mount', ['--bind', path.join(dir, 'hosts'), '/etc/hosts']);
  execFileSync('mount', ['--bind', path.join(dir, 'trust.crt'), TRUST_STORE]);
  // The namespace ends with the test run; unmounting early only tidies up.
  t.after(() => {
    for (const target of [TRUST_STORE, '/etc/hosts']) execFileSync('umount', ['-l', target], { stdio: 'ignore' });
  });
  const vendor = await startVendor(dir, { remote: { devices: [DEVICE] } },
    ['--tls-cert', path.join(dir, 'cert.pem'), '--tls-key', path.join(dir, 'key.pem'), '--tls-port', '443']);
  t.after(() => vendor.child.kill('SIGTERM'));
  assert.equal(vendor.tls_port, 443);
  const app = await AppSession.start({ dir, beforeStart: (s) => delete s.env.QV_VENDOR_ORIGIN });
  t.after(() => app.close());

  // Each probe: "open", "error", "timeout" or "refused: <name>", and the policy violations seen.
  const probe = (url) =>
    app.driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       const violations = [];
       const seen = (e) => violations.push(e.violatedDirective + ' ' + e.blockedURI);
       document.addEventListener('securitypolicyviolation', seen);
       let over = false;
       const finish = (outcome) => !over && (over = true) && setTimeout(() => { document.removeEventListener('securitypolicyviolation', seen); done({ outcome, violations }); }, 200);
       try {
         const ws = new WebSocket(arguments[0]);
         ws.onopen = () => { ws.close(); finish('open'); };
         ws.onerror = () => finish('error');
       } catch (e) {
         finish('refused: ' + e.name);
       }
       setTimeout(() => finish('timeout'), 15000);`,
      url,
    );
  const admitted = await probe(`wss://${VENDOR_HOST}/connection/websocket`);
  assert.deepEqual(admitted, { outcome: 'open', violations: [] });
  const refused = await probe(`wss://${OTHER_HOST}/connection/websocket`);
  assert.notEqual(refused.outcome, 'open');
  assert.equal(refused.violations.length, 1, JSON.stringify(refused));
  assert.match(refused.violations[0], new RegExp(`^connect-src wss://${OTHER_HOST}`));
  // Only the admitted socket reached the listener.
  const state = await fetch(`${vendor.origin}/__remote/state`).then((r) => r.json());
  assert.equal(state.ws.filter((e) => e.event === 'open').length, 1, JSON.stringify(state.ws));
});
