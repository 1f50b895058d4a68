// The web interface in Chromium under the shell's policy, with and without the shell's bridge.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { openInterface, sharedRig, waitFor as until } from './chat_rig.mjs';
import { startVendor } from './rig.mjs';

const rig = sharedRig();

const VIOLATIONS = `window.__violations = []; document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(e.violatedDirective + ' ' + e.blockedURI));`;
const openPage = ({ bridge = true, answers, init = '', query = '' } = {}) => openInterface(rig, { bridge, answers, init: `${VIOLATIONS}\n${init}`, query });

const stored = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('qv-workspace') ?? 'null'));

test('boots under the policy with the bridge: default work directory, capability list, state kept across a reload', async () => {
  const { context, page, failures, calls } = await openPage();
  try {
    await page.waitForFunction(() => JSON.parse(localStorage.getItem('qv-workspace') ?? '{}').state?.workDir);
    assert.deepEqual(await page.evaluate(() => window.__violations), []);
    assert.equal(await page.evaluate(() => performance.getEntriesByName('orv-rail-interactive').length), 1);
    const s = await stored(page);
    assert.equal(s.version, 0);
    assert.deepEqual(Object.keys(s), ['state', 'version']);
    assert.equal(s.state.workDir, '/tmp/orv-rig-work');
    assert.equal(s.state.useLocalEngine, true);
    // Hydration ends by sending the capability list.
    const caps = await until('the capability list', () => calls.find((c) => c.name === 'agent_set_enabled_capabilities'));
    assert.deepEqual(caps?.args, { names: ['cua-driver', 'calvane-rag', 'sheetkit', 'webhand', 'docs', 'calvane-excel', 'pdf', 'calvane-hot'] });
    assert.deepEqual(calls.find((c) => c.name === 'fs_declare_work_dirs')?.args, { dirs: ['/tmp/orv-rig-work'] });
    // The project description lookup listed the work directory (refused here).
    assert.ok(calls.some((c) => c.name === 'plugin:fs|read_dir' && c.args.path === '/tmp/orv-rig-work'));

    // Ctrl+B collapses the rail; the state survives a reload without asking for the default again.
    await page.keyboard.press('Control+b');
    await page.waitForSelector('.rail.collapsed');
    const before = calls.filter((c) => c.name === 'get_default_workdir').length;
    await page.reload();
    await page.waitForSelector('.rail.collapsed');
    assert.equal(calls.filter((c) => c.name === 'get_default_workdir').length, before);
    assert.equal((await stored(page)).state.railCollapsed, true);
    assert.deepEqual(failures, []);
  } finally {
    await context.close();
  }
});

test('an unknown stored theme starts dark and is rewritten', async () => {
  const { context, page, failures } = await openPage({ init: "if (!sessionStorage.getItem('seeded')) { localStorage.setItem('qv-theme-v8', 'blue'); localStorage.setItem('qv-theme', 'old'); sessionStorage.setItem('seeded', '1'); }" });
  try {
    assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-theme')), 'dark');
    assert.equal(await page.evaluate(() => localStorage.getItem('qv-theme-v8')), 'dark');
    assert.equal(await page.evaluate(() => localStorage.getItem('qv-theme')), null);
    await page.click('button[title="Switch to light"]');
    assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-theme')), 'light');
    await page.waitForSelector('text=Light mode on');
    assert.deepEqual(failures, []);
  } finally {
    await context.close();
  }
});

test('a tampered inline theme script does not run', async () => {
  const { context, page } = await openPage({
    query: '?tamper',
  });
  try {
    const violations = await page.evaluate(() => window.__violations);
    assert.equal(violations.length, 1, JSON.stringify(violations));
    assert.match(violations[0], /^script-src-elem inline/);
    // The interface itself still starts (its bundle is hashed and from 'self').
    assert.ok(await page.isVisible('.rail'));
  } finally {
    await context.close();
  }
});

test('without the bridge: no local engine, no shell calls, no errors', async () => {
  const { context, page, failures } = await openPage({ bridge: false, init: 'window.__QV_E2E__ = true;' });
  try {
    assert.equal(await page.evaluate(() => typeof window.__ORV__), 'undefined');
    assert.equal(await page.evaluate(() => window.__store.getState().useLocalEngine), false);
    await page.evaluate(() => localStorage.setItem('qv-workspace', JSON.stringify({ state: { useLocalEngine: true }, version: 0 })));
    await page.reload();
    await page.waitForSelector('.rail');
    assert.equal(await page.evaluate(() => window.__store.getState().useLocalEngine), false);
    assert.deepEqual(failures, []);
  } finally {
    await context.close();
  }
});

test('the rail is interactive while the vendor still holds /auth/me; the account then arrives through the HTTP plugin', async () => {
  const account = { id: 'u1', email: 'ann@example.com', name: 'Ann', plan: 'pro', token_balance: 150, subscription_balance: 1000 };
  const vendor = await startVendor({ routes: { 'GET /desk/api/auth/me': [{ hold: true, body: account }] } });
  const { context, page, failures } = await openPage({
    init: `window.__ORV_VENDOR_ORIGIN__ = ${JSON.stringify(vendor.origin)}; if (!localStorage.getItem('qv-token')) localStorage.setItem('qv-token', 'tok-1');`,
  });
  try {
    const asked = await until('the account request', async () => (await vendor.requests()).find((r) => r.path === '/desk/api/auth/me'), 10000);
    assert.equal(asked.headers.authorization, 'Bearer tok-1');
    // The request is still held: the rail answers the keyboard and shows no balance yet.
    await page.keyboard.press('Control+b');
    await page.waitForSelector('.rail.collapsed');
    await page.keyboard.press('Control+b');
    await page.waitForSelector('.rail:not(.collapsed)');
    assert.equal(await page.isVisible('.balance'), false);
    await fetch(`${vendor.origin}/__release`, { method: 'POST' });
    await page.waitForSelector('.balance');
    assert.equal(await page.textContent('.balance'), '$11.50');
    assert.deepEqual((await stored(page)).state.user, { ...account, subscription_expires_at: null, orvanta_uid: null });
    assert.deepEqual(failures, []);
  } finally {
    await context.close();
    await vendor.stop();
  }
});

test('each page opens in a context of its own: what one stored, the next does not see', async () => {
  const first = await openPage();
  try {
    await first.page.waitForFunction(() => JSON.parse(localStorage.getItem('qv-workspace') ?? '{}').state?.workDir);
    await first.page.evaluate(async () => {
      localStorage.setItem('rig-left', '1');
      sessionStorage.setItem('rig-left', '1');
      document.cookie = 'rig-left=1';
      await caches.open('rig-left');
      await new Promise((resolve, reject) => {
        const open = indexedDB.open('rig-left');
        open.onsuccess = () => (open.result.close(), resolve());
        open.onerror = () => reject(open.error);
      });
    });
  } finally {
    await first.context.close();
  }
  const next = await openPage();
  try {
    const left = await next.page.evaluate(async () => ({
      local: localStorage.getItem('rig-left'),
      session: sessionStorage.getItem('rig-left'),
      cookie: document.cookie,
      caches: await caches.keys(),
      databases: (await indexedDB.databases()).map((d) => d.name).filter((n) => n !== 'calvane'),
    }));
    assert.deepEqual(left, { local: null, session: null, cookie: '', caches: [], databases: [] });
  } finally {
    await next.context.close();
  }
});
