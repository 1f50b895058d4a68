// Sign-in, sign-out and the update badge in Chromium: the stand-in vendor answers through the
// forwarded HTTP plugin, the shell's own bridge script carries the scripted host commands, and
// the page clock drives the scan poll and the update poller.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { openInterface, sharedRig, waitFor as until } from './chat_rig.mjs';
import { emit } from './rig.mjs';

const rig = sharedRig({ vendor: true });

const scenario = (s) => fetch(`${rig.vendor.origin}/__scenario`, { method: 'POST', body: JSON.stringify(s) });
const release = () => fetch(`${rig.vendor.origin}/__release`, { method: 'POST' });
const requests = async (path) => (await rig.vendor.requests()).filter((r) => !path || r.path === path);

const ACCOUNT = { id: 'u1', email: 'ann@example.com', display_name: 'Ann', subscription_plan: 'plus_cn', token_balance: 150, subscription_balance: 1000 };
const CLOCK_START = Date.UTC(2026, 11, 17, 9, 0, 0);
const XSS = `<img src=x onerror="window.__pwned=1">`;

// The interface with the bridge, the vendor at the stand-in, the page clock when asked.
async function openPage({ answers = {}, clock = false, init = '', token = null } = {}) {
  const { context, page, failures, calls } = await openInterface(rig, {
    answers,
    init:
      `window.__ORV_VENDOR_ORIGIN__ = ${JSON.stringify(rig.vendor.origin)}; window.__QV_E2E__ = true;` +
      `window.__violations = []; document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(e.violatedDirective));` +
      (token ? `if (!sessionStorage.getItem('seeded')) { sessionStorage.setItem('seeded', '1'); localStorage.setItem('qv-token', ${JSON.stringify(token)}); }` : '') +
      init,
    // A paused page clock: time moves only when the test runs it. It starts a minute early: it
    // runs until paused, and a loaded machine can take seconds between the two steps.
    onPage: async (p) => {
      if (!clock) return;
      await p.clock.install({ time: CLOCK_START - 60_000 });
      await p.clock.pauseAt(CLOCK_START + 1000);
    },
  });
  const done = async () => {
    assert.deepEqual(await page.evaluate(() => window.__violations), []);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(failures, []);
  };
  return { context, page, failures, calls, done };
}

const store = (page, fn) => page.evaluate(`(${fn})(window.__store.getState())`);
const local = (page, key) => page.evaluate((k) => localStorage.getItem(k), key);
const errorLine = (page) => page.textContent('.login-error');

async function openEmailTab(page) {
  await page.click('.sign-in');
  await page.waitForSelector('.login-dialog');
  await page.click('.login-dialog >> text=Use email instead');
}

test('e-mail sign-in: token stored, account filled, hydration again, a chat with the chief; failures in the dialog', async () => {
  await scenario({
    routes: {
      'POST /desk/api/auth/login': [{ status: 401, body: {} }, { status: 403, body: { error: XSS } }, { hold: true, body: { token: 'tok-ann' } }],
      'GET /desk/api/auth/me': { body: ACCOUNT },
    },
  });
  const { context, page, calls, done } = await openPage();
  try {
    await openEmailTab(page);
    await page.click('.login-form button[type=submit]');
    assert.equal(await errorLine(page), 'Enter a valid email address');
    await page.fill('[aria-label="Email address"]', 'ann@example');
    await page.click('.login-form button[type=submit]');
    assert.equal(await errorLine(page), 'Enter a valid email address');
    await page.fill('[aria-label="Email address"]', ' ann@example.com ');
    await page.fill('[aria-label="Password"]', '   ');
    await page.press('[aria-label="Password"]', 'Enter');
    assert.equal(await errorLine(page), 'Enter your password');

    await page.fill('[aria-label="Password"]', 'secret-1');
    await page.press('[aria-label="Password"]', 'Enter');
    await page.waitForFunction(() => document.querySelector('.login-error')?.textContent === 'Login failed');
    await page.click('.login-form button[type=submit]');
    await page.waitForFunction((x) => document.querySelector('.login-error')?.textContent === x, XSS);
    assert.equal(await page.$('.login-error img'), null, 'a server error stays text');

    // The third attempt is held by the vendor: a second submit meanwhile sends nothing.
    const hydrationsBefore = calls.filter((c) => c.name === 'agent_set_enabled_capabilities').length;
    await page.click('.login-form button[type=submit]');
    await until('the held login', async () => (await requests('/desk/api/auth/login')).length === 3);
    await page.press('[aria-label="Password"]', 'Enter');
    await page.evaluate(() => document.querySelector('.login-form').requestSubmit());
    // A request not sent leaves no sign to wait for: a moment for a wrong one to reach the vendor.
    await new Promise((r) => setTimeout(r, 200));
    assert.equal((await requests('/desk/api/auth/login')).length, 3, 'one request for a double submit');
    await release();

    await page.waitForSelector('.login-dialog', { state: 'detached' });
    const logins = await requests('/desk/api/auth/login');
    assert.deepEqual(logins[2].body, { phone: 'ann@example.com', password: 'secret-1' });
    assert.equal(await local(page, 'qv-token'), 'tok-ann');
    assert.equal(await local(page, 'qv_login_phone'), 'ann@example.com');
    assert.equal(await local(page, 'qv_remember_pwd'), null);
    const user = await store(page, (s) => s.user);
    assert.deepEqual(user, { id: 'u1', email: 'ann@example.com', name: 'Ann', plan: 'plus_cn', token_balance: 150, subscription_balance: 1000, subscription_expires_at: null, orvanta_uid: null });
    const me = await requests('/desk/api/auth/me');
    assert.equal(me.at(-1).headers.authorization, 'Bearer tok-ann');
    await until('hydration again', () => calls.filter((c) => c.name === 'agent_set_enabled_capabilities').length > hydrationsBefore);
    assert.equal(await store(page, (s) => s.activeAgentId), 'general');
    assert.equal(await store(page, (s) => s.tasks.find((t) => t.id === s.activeTaskId).messages.length), 0);
    assert.equal(await page.textContent('.balance'), '$11.50');
    // The password went nowhere but the request.
    assert.equal(await page.evaluate(() => JSON.stringify(localStorage).includes('secret-1')), false);
    await done();
  } finally {
    await context.close();
  }
});

test('registration checks in order, sends the cleaned username, asks for verification', async () => {
  await scenario({ routes: { 'GET /desk/api/auth/me': { body: { ...ACCOUNT, display_name: 'Bo' } } } });
  const { context, page, done } = await openPage();
  try {
    await page.click('.sign-in');
    await page.click('.login-dialog >> text=No account yet? Register');
    const submit = () => page.click('.login-form button[type=submit]');
    await page.fill('[aria-label="Email address"]', 'bo+news@example');
    await submit();
    assert.equal(await errorLine(page), 'Enter a valid email address');
    await page.fill('[aria-label="Email address"]', 'bo+news@example.com');
    await page.fill('[aria-label="Password (min 6 characters)"]', '12345');
    await submit();
    assert.equal(await errorLine(page), 'Password must be at least 6 characters');
    await page.fill('[aria-label="Password (min 6 characters)"]', '123456');
    await page.fill('[aria-label="Confirm password"]', '123457');
    await submit();
    assert.equal(await errorLine(page), "Passwords don't match");
    await page.fill('[aria-label="Confirm password"]', '123456');
    await page.fill('[aria-label="Nickname (optional)"]', '  Bo  ');
    // The notice shows for 3.5 s from the moment the account exists: watched for from the submit
    // on, so that a slow sign-in after it cannot hide it.
    const notice = page.waitForSelector('text=Account created! A verification email is on its way to bo+news@example.com.');
    notice.catch(() => {});
    await submit();
    await page.waitForSelector('.login-dialog', { state: 'detached' });
    const [reg] = await requests('/desk/api/auth/register');
    assert.deepEqual(reg.body, { email: 'bo+news@example.com', username: 'bonews', password: '123456', display_name: 'Bo' });
    await until('the verification request', async () => (await requests('/desk/api/auth/email-verify/request')).length === 1);
    assert.equal(await local(page, 'qv-token'), 'tok-register');
    await notice;
    await done();
  } finally {
    await context.close();
  }
});

test('password reset: e-mail step, digits-only code, checks, back to sign-in', async () => {
  await scenario({ routes: { 'POST /desk/api/auth/email-reset/confirm': [{ status: 400, body: { error: 'Code expired' } }, { body: { ok: true } }] } });
  const { context, page, done } = await openPage();
  try {
    await openEmailTab(page);
    await page.fill('[aria-label="Email address"]', 'cy@example.com');
    await page.click('text=Forgot password?');
    assert.equal(await page.inputValue('[aria-label="Email address"]'), 'cy@example.com');
    await page.click('text=Send reset code');
    await page.waitForSelector('text=Reset code sent — check your inbox (also spam folder). It expires in 10 minutes.');
    assert.deepEqual((await requests('/desk/api/auth/email-reset/request'))[0].body, { email: 'cy@example.com' });
    await page.fill('[aria-label="6-digit code"]', 'a1b2c3d4e5f6g7h8');
    assert.equal(await page.inputValue('[aria-label="6-digit code"]'), '123456');
    await page.fill('[aria-label="6-digit code"]', '12x3');
    const submit = () => page.click('.login-form button[type=submit]');
    await submit();
    assert.equal(await errorLine(page), 'Enter the 6-digit code from the email');
    await page.fill('[aria-label="6-digit code"]', '654321');
    await page.fill('[aria-label="New password (min 6 characters)"]', 'abc');
    await submit();
    assert.equal(await errorLine(page), 'Password must be at least 6 characters');
    await page.fill('[aria-label="New password (min 6 characters)"]', 'abcdef');
    await page.fill('[aria-label="Confirm password"]', 'abcdeg');
    await submit();
    assert.equal(await errorLine(page), "Passwords don't match");
    await page.fill('[aria-label="Confirm password"]', 'abcdef');
    await submit();
    await page.waitForFunction(() => document.querySelector('.login-error')?.textContent === 'Code expired');
    await submit();
    await page.waitForSelector('text=Password reset — sign in with your new password.');
    assert.ok(await page.isVisible('[aria-label="Password"]'), 'back on the sign-in tab');
    assert.deepEqual((await requests('/desk/api/auth/email-reset/confirm'))[1].body, { email: 'cy@example.com', code: '654321', new_password: 'abcdef' });
    await done();
  } finally {
    await context.close();
  }
});

test('scan: polls every 2 s, a fourth-minute confirmation signs in and pairs, 5 minutes expire, closing stops the timer', async () => {
  const confirmedAt = 3.5 * 60_000;
  await scenario({
    routes: {
      'POST /v2/desktop/login/generate': [{ body: { qrContent: 'orvanta://scan?c=A', code: 'A' } }, { body: { qrContent: 'orvanta://scan?c=B', code: 'B' } }, { body: { qrContent: 'orvanta://scan?c=C', code: 'C' } }],
      'GET /desk/api/auth/me': { body: ACCOUNT },
    },
  });
  const { context, page, done } = await openPage({ clock: true });
  const polls = async () => (await requests('/v2/desktop/login/status')).length;
  try {
    await page.click('.sign-in');
    await page.waitForSelector('canvas.qr[data-qr=shown]');
    assert.ok(await page.isVisible('text=Waiting for phone confirmation…'));
    assert.deepEqual((await requests('/v2/desktop/login/generate'))[0].body, { machineInfo: { os: await page.evaluate(() => navigator.platform || 'unknown') } });
    await page.clock.runFor(1999);
    assert.equal(await polls(), 0);
    await page.clock.runFor(1);
    await until('the first poll', async () => (await polls()) === 1);
    await page.clock.runFor(2000);
    await until('the second poll', async () => (await polls()) === 2);
    await page.clock.runFor(2000);
    await until('the third poll', async () => (await polls()) === 3);
    assert.equal((await requests('/v2/desktop/login/status'))[0].path, '/v2/desktop/login/status');

    // Closing stops the timer.
    await page.click('.login-dialog [aria-label=Close]');
    await page.clock.runFor(10_000);
    // A poll a timer had sent would be on its way to the vendor (another process): a moment for it.
    await new Promise((r) => setTimeout(r, 200));
    assert.equal(await polls(), 3);

    // Code B: five minutes without a confirmation.
    await page.click('.sign-in');
    await page.waitForSelector('canvas.qr[data-qr=shown]');
    await page.clock.fastForward(300_000);
    await page.waitForSelector('text=Code expired — it\'s valid for 5 minutes');
    const after = await polls();
    await page.clock.runFor(10_000);
    // As above: a moment for a poll on its way to the vendor.
    await new Promise((r) => setTimeout(r, 200));
    assert.equal(await polls(), after, 'no polling after expiry');

    // Code C: confirmed in the fourth minute.
    await page.click('text=Regenerate QR code');
    await page.waitForSelector('canvas.qr[data-qr=shown]');
    await scenario({
      routes: {
        'GET /v2/desktop/login/status': [{ body: { status: 'pending' } }],
        'GET /desk/api/auth/me': { body: ACCOUNT },
      },
    });
    const polled = await polls();
    await page.clock.fastForward(confirmedAt - 2000);
    await until('the poll of that tick (answered "pending")', async () => (await polls()) > polled);
    await fetch(`${rig.vendor.origin}/__scenario`, {
      method: 'POST',
      body: JSON.stringify({
        routes: {
          'GET /v2/desktop/login/status': { body: { status: 'confirmed', appToken: 'app-1', deviceToken: 'dev-tok', deviceId: 'dev-1', userUid: 'uid-1', deviceName: 'Ann’s phone' } },
          'GET /desk/api/auth/me': { body: ACCOUNT },
        },
      }),
    });
    await page.clock.runFor(2000);
    await page.waitForSelector('.login-dialog', { state: 'detached' });
    assert.deepEqual((await requests('/desk/api/auth/app-scan-login'))[0].body, { appToken: 'app-1' });
    assert.equal(await local(page, 'qv-token'), 'tok-scan');
    assert.deepEqual([await local(page, 'rv-desktop-device-token'), await local(page, 'rv-desktop-device-id'), await local(page, 'rv-desktop-user-uid')], ['dev-tok', 'dev-1', 'uid-1']);
    assert.deepEqual(await store(page, (s) => [s.devicePaired, s.pairedDeviceName, s.user?.id]), [true, 'Ann’s phone', 'u1']);
    await page.waitForSelector('text=Signed in with your phone — device paired automatically');
    await done();
  } finally {
    await context.close();
  }
});

test('Google: both buttons wait, the browser gets the vendor page, a time-out leaves the dialog usable', async () => {
  let rejectWait;
  const answers = {
    oauth_loopback_begin: ({ state }) => (/^[0-9a-f]{32}$/.test(state) ? 41234 : Promise.reject('invalid oauth state')),
    oauth_loopback_wait: () => new Promise((_, reject) => (rejectWait = reject)),
    'plugin:shell|open': null,
  };
  // The phone sign-in polls from the dialog's start: the code the scan case confirmed must not
  // sign this page in before its Google wait ends.
  await scenario({ routes: { 'GET /v2/desktop/login/status': { body: { status: 'pending' } } } });
  const { context, page, calls, done } = await openPage({ answers });
  try {
    await openEmailTab(page);
    await page.click('text=Continue with Google');
    await page.waitForSelector('text=Waiting for Google…');
    assert.equal(await page.isDisabled('.oauth-google'), true);
    assert.equal(await page.isDisabled('.oauth-apple'), true);
    const begin = calls.find((c) => c.name === 'oauth_loopback_begin');
    const open = await until('the browser', () => calls.find((c) => c.name === 'plugin:shell|open'));
    assert.equal(open.args.path, `${rig.vendor.origin}/desk/oauth/google?port=41234&state=${begin.args.state}`);
    const wait = calls.find((c) => c.name === 'oauth_loopback_wait');
    assert.deepEqual(wait.args, { state: begin.args.state, timeoutSecs: 180 });
    rejectWait('OAuth timed out. Please try again.');
    await page.waitForFunction(() => document.querySelector('.login-error')?.textContent === 'OAuth timed out. Please try again.');
    assert.equal(await page.isDisabled('.oauth-google'), false);
    assert.equal(await page.isDisabled('.oauth-apple'), false);
    assert.equal(await local(page, 'qv-token'), null);
    await done();
  } finally {
    await context.close();
  }
});

test('sign-out with a market employee active: token, image provider, bookmarks and custom employees gone, chat with the chief', async () => {
  await scenario({ routes: { 'GET /desk/api/auth/me': { body: { ...ACCOUNT, display_name: XSS } } } });
  const { context, page, done } = await openPage({ token: 'tok-1', init: `if (!sessionStorage.getItem('img')) { sessionStorage.setItem('img', '1'); localStorage.setItem('qv-image-provider', 'cloud'); }` });
  try {
    await page.waitForSelector('.balance');
    await page.evaluate((x) => (window.__xss = x), XSS);
    await page.evaluate(() => {
      const s = window.__store.getState();
      const market = { id: 'mk-1', name: `Market ${window.__xss}`, role: 'Sells', source: 'market' };
      const custom = { id: 'cu-1', name: 'Mine', role: 'Helps', source: 'custom', isCustom: true };
      window.__store.setState({
        agents: [...s.agents, market, custom],
        customAgents: [custom],
        marketAgentBookmarks: { 'mk-1': { id: 'mk-1', name: 'Market Maker', description: 'Sells' } },
      });
      window.__store.getState().setActiveAgent('mk-1');
    });
    // Hostile names stay text: the titlebar's employee, the account menu's name.
    assert.ok((await page.textContent('.tb-focus')).includes(XSS));
    await page.click('.account-btn');
    assert.equal(await page.textContent('.menu-head'), XSS);
    assert.equal(await page.$('.menu-head img, .tb-focus img'), null);
    await page.click('text=Sign out');
    assert.equal(await local(page, 'qv-token'), null);
    assert.equal(await local(page, 'qv-image-provider'), null);
    const s = await store(page, (st) => ({ user: st.user, active: st.activeAgentId, ids: st.agents.map((a) => a.id), bookmarks: st.marketAgentBookmarks, custom: st.customAgents }));
    assert.equal(s.user, null);
    assert.equal(s.active, 'general');
    assert.ok(!s.ids.includes('mk-1') && !s.ids.includes('cu-1'));
    assert.deepEqual(s.bookmarks, {});
    assert.deepEqual(s.custom, []);
    await page.waitForSelector('.sign-in');
    // A reload keeps them gone.
    await page.reload();
    await page.waitForSelector('.sign-in');
    assert.deepEqual(await store(page, (st) => [st.customAgents.length, Object.keys(st.marketAgentBookmarks).length, st.user]), [0, 0, null]);
    await done();
  } finally {
    await context.close();
  }
});

test('remember password: keyring missing disables the box; stored only after set succeeds; a failed set is reported; prefilled next time', async () => {
  const keyring = { available: false, stored: null, failSet: null, gets: 0 };
  const answers = {
    'plugin:credentials|available': () => (keyring.available ? true : Promise.reject('Secret Service unavailable: The name org.freedesktop.secrets was not provided by any .service files')),
    'plugin:credentials|get': () => (keyring.gets++, keyring.stored),
    'plugin:credentials|set': ({ password }) => (keyring.failSet ? Promise.reject(keyring.failSet) : ((keyring.stored = password), null)),
    'plugin:credentials|delete': () => ((keyring.stored = null), null),
  };
  await scenario({ routes: { 'GET /desk/api/auth/me': { body: ACCOUNT } } });
  const { context, page, calls, done } = await openPage({ answers });
  const signIn = async (password, tick) => {
    await openEmailTab(page);
    await page.fill('[aria-label="Email address"]', 'ann@example.com');
    await page.fill('[aria-label="Password"]', password);
    if (tick !== undefined) await page.setChecked('.remember input', tick);
    await page.click('.login-form button[type=submit]');
    await page.waitForSelector('.login-dialog', { state: 'detached' });
    await page.evaluate(() => window.__store.getState().doLogout());
  };
  try {
    await openEmailTab(page);
    await until('the keyring answer', async () => page.isDisabled('.remember input'));
    assert.equal(await page.getAttribute('.remember', 'title'), "No system keyring (Secret Service) is running — the password can't be remembered");
    await page.click('.login-dialog [aria-label=Close]');

    keyring.available = true;
    keyring.failSet = 'Secret Service unavailable: Cannot create an item in a locked collection';
    await signIn('pw-one', true);
    await page.waitForSelector('text=Password not remembered: Secret Service unavailable: Cannot create an item in a locked collection');
    assert.equal(await local(page, 'qv_remember_pwd'), null);
    assert.equal(keyring.gets, 0, 'never read while the box was off');

    keyring.failSet = null;
    await signIn('pw-two', true);
    assert.equal(await local(page, 'qv_remember_pwd'), '1');
    assert.equal(keyring.stored, 'pw-two');
    assert.equal(await page.evaluate(() => JSON.stringify(localStorage).includes('pw-two')), false);

    await openEmailTab(page);
    await until('the remembered password', async () => (await page.inputValue('[aria-label="Password"]')) === 'pw-two');
    assert.equal(await page.isChecked('.remember input'), true);
    assert.equal(await page.inputValue('[aria-label="Email address"]'), 'ann@example.com');
    await page.setChecked('.remember input', false);
    await page.click('.login-form button[type=submit]');
    await page.waitForSelector('.login-dialog', { state: 'detached' });
    assert.equal(keyring.stored, null);
    assert.equal(await local(page, 'qv_remember_pwd'), null);
    assert.ok(calls.some((c) => c.name === 'plugin:credentials|delete'));
    await page.evaluate(() => window.__store.getState().doLogout());
    const gets = keyring.gets;
    await openEmailTab(page);
    // A keyring read not made leaves no sign to wait for: a moment for a wrong one.
    await new Promise((r) => setTimeout(r, 200));
    assert.equal(await page.inputValue('[aria-label="Password"]'), '');
    assert.equal(keyring.gets, gets, 'no keyring read when not remembered');
    await done();
  } finally {
    await context.close();
  }
});

test('update: probes at 5 s and every 4 h, the badge and notes, one install for two clicks, retries at 2 s and 4 s', async () => {
  const checks = [];
  const installs = [];
  let check = '1.0.2 → v1.0.3';
  let installAnswer = () => Promise.reject('下载失败：connection reset');
  await scenario({ routes: { 'GET /desk/api/desktop/latest': { body: { notes: `## 新功能\n- Voice ${XSS}\n### Fixes\n- Crash`, pub_date: '2026-12-01T10:00:00Z' } } } });
  const answers = {
    check_for_update: () => (checks.push(1), check),
    install_update: () => (installs.push(Date.now()), installAnswer()),
  };
  const { context, page, done } = await openPage({ answers, clock: true });
  try {
    await page.clock.runFor(4999);
    assert.equal(checks.length, 0);
    await page.clock.runFor(1);
    await page.waitForSelector('.update-badge');
    assert.equal(await page.getAttribute('.update-badge', 'aria-label'), 'New version v1.0.3 available — click to view');
    await page.click('.update-badge');
    await page.waitForSelector('.update-panel');
    assert.equal(await page.textContent('.update-version'), 'v1.0.3 · December 1, 2026');
    assert.deepEqual(await page.$$eval('.update-section-label', (e) => e.map((x) => x.textContent.trim())), ['✨ 新功能', '🛠 Fixes']);
    assert.equal(await page.textContent('.update-section li'), `Voice ${XSS}`);

    // Two quick clicks: one installation; retries after 2 s and 4 s; then the error toast.
    await page.evaluate(() => {
      const b = document.querySelector('.update-now');
      b.click();
      b.click();
    });
    await until('the first attempt', () => installs.length === 1);
    await page.waitForSelector('text=Update failed — retrying automatically in 2s (1/2)…');
    await page.clock.runFor(1999);
    assert.equal(installs.length, 1);
    await page.clock.runFor(1);
    await until('the second attempt', () => installs.length === 2);
    await page.waitForSelector('text=Update failed — retrying automatically in 4s (2/2)…');
    await page.clock.runFor(4000);
    await until('the third attempt', () => installs.length === 3);
    await page.waitForSelector('text=Update failed (retried 2 times): 下载失败：connection reset');

    // Progress from the host: percentages, then done closes the panel.
    installAnswer = () => new Promise(() => {});
    await page.click('.update-now');
    await until('the fourth attempt', () => installs.length === 4);
    await emit(page, 'update-progress', { phase: 'downloading', downloaded: 0, total: 0, version: '1.0.3' });
    await page.waitForSelector('text=Downloading & installing…');
    assert.equal(await page.textContent('.update-percent'), '0%');
    await emit(page, 'update-progress', { phase: 'downloading', downloaded: 500, total: 2000, version: '1.0.3' });
    await page.waitForFunction(() => document.querySelector('.update-percent')?.textContent === '25%');
    await emit(page, 'update-progress', { phase: 'downloading', downloaded: 5000, total: 2000, version: '1.0.3' });
    await page.waitForFunction(() => document.querySelector('.update-percent')?.textContent === '100%');
    await emit(page, 'update-progress', { phase: 'done', downloaded: 0, total: 0, version: '1.0.3' });
    await page.waitForSelector('text=Update complete — restarting…');
    await page.clock.runFor(1500);
    await page.waitForSelector('.update-panel', { state: 'detached' });

    // Four hours on: nothing offered any more hides the badge.
    check = null;
    await page.clock.runFor(14_400_000 - 12_500 - 1); // 12.5 s of page time have run since the poller mounted
    // A moment for a wrong early probe on its way through the bridge.
    await new Promise((r) => setTimeout(r, 200));
    assert.equal(checks.length, 1);
    await page.clock.runFor(1);
    await until('the second probe', () => checks.length === 2);
    await page.waitForSelector('.update-badge', { state: 'detached' });
    await done();
  } finally {
    await context.close();
  }
});
