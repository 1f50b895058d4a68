// The Settings view in Chromium under the shell's policy: the sections' texts and flows over the
// rig's bridge, the vendor calls against the stand-in vendor, engine downloads on scripted
// progress channels, diagnostics and the problem report, the e-mail draft card.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { emitEvents, ev, openChat, openInterface, sharedRig, typeAndSend, waitFor } from './chat_rig.mjs';

const rig = sharedRig({ vendor: true });

const XSS = '<img src=x onerror="window.__pwned=1"><script>window.__pwned=1</script>';
const sendTo = (page, ref, text) => page.evaluate(([id, t]) => window.__ORV__._deliver([[0, id, t]]), [Number(String(ref).split(':')[1]), text]);

// A promise the test settles: a command held until the test answers it.
function gate() {
  let resolve;
  let reject;
  const promise = new Promise((a, b) => ((resolve = a), (reject = b)));
  return { promise, resolve, reject };
}

async function openSettings({ section = 'account', answers = {}, init = '', signedIn = false, scenario } = {}) {
  if (scenario) await fetch(`${rig.vendor.origin}/__scenario`, { method: 'POST', body: JSON.stringify(scenario) });
  const dialogs = [];
  const consoleLines = [];
  const opened = await openInterface(rig, {
    answers: { get_default_workdir: '', 'plugin:dialog|message': (a) => (dialogs.push(a.message), 'OK'), ...answers },
    init: `window.__QV_E2E__ = true; window.__ORV_VENDOR_ORIGIN__ = ${JSON.stringify(rig.vendor.origin)};`
      + (signedIn ? ` if (!localStorage.getItem('qv-token')) localStorage.setItem('qv-token', 'tok-settings');` : '') + (init ? `\n${init}` : ''),
    onPage: (page) => page.on('console', (m) => consoleLines.push(m.text())),
  });
  await opened.page.evaluate((s) => {
    window.__store.getState().setSettingsSection(s);
    window.__store.getState().setView('settings');
  }, section);
  return { ...opened, dialogs, consoleLines };
}

const go = (page, section) => page.evaluate((s) => window.__store.getState().setSettingsSection(s), section);
const toasts = (page) => page.locator('.toast').allTextContents();
async function waitToast(page, text) {
  await page.locator('.toast', { hasText: text }).first().waitFor({ timeout: 30_000 });
}
const pwned = (page) => page.evaluate(() => window.__pwned === 1);

test('sections: titles, hosted views, account rows, nickname, shortcuts, work-folder switcher', async () => {
  const { context, page, failures } = await openSettings({ section: 'nowhere', answers: { 'plugin:dialog|open': '/picked/folder' } });
  try {
    await page.locator('.view-titles h1', { hasText: 'Settings' }).waitFor();
    assert.equal(await page.locator('.view-titles p').textContent(), 'Account, appearance, features and advanced settings');
    assert.equal(await page.locator('.settings-page').innerText(), '');
    for (const [key, title] of [['_billing', 'Plans & balance'], ['_content', 'Artifacts'], ['_creator', 'Creator Center'], ['_invite', 'Invite & Earn'], ['_learning', 'Learning review']]) {
      await go(page, key);
      await page.locator('.view-titles h1', { hasText: title }).waitFor();
    }
    // The sidebar lists Creator Center after Invite & Earn.
    const items = await page.locator('.rail').innerText();
    assert.ok(items.indexOf('Invite & Earn') < items.indexOf('Creator Center'), items);

    await go(page, 'account');
    await page.getByText('Sign in to your Orvanta account').waitFor();
    await page.evaluate(() => window.__store.getState().patch({ user: { id: 'u', email: 'ann@example.com', name: '', plan: 'Pro', token_balance: 0, subscription_balance: 0 } }));
    await page.getByText('Top-up credits').waitFor();
    assert.equal(await page.locator('[data-amount="credits"]').textContent(), '$0.00');
    assert.equal(await page.getByText('Plan allowance').count(), 0);
    assert.equal(await page.locator('.avatar.big').textContent(), 'A');
    await page.evaluate(() => window.__store.getState().patch({ user: { id: 'u', email: 'ann@example.com', name: 'Ann', plan: '', token_balance: 1234, subscription_balance: 500 } }));
    assert.equal(await page.locator('[data-amount="plan"]').textContent(), '$5.00');
    const nick = page.locator('#nickname');
    await nick.fill('  Captain ');
    await nick.blur();
    assert.equal(await page.evaluate(() => window.__store.getState().userNickname), 'Captain');
    await nick.fill('   ');
    await nick.blur();
    assert.equal(await page.evaluate(() => window.__store.getState().userNickname), 'boss');
    assert.equal(await nick.inputValue(), 'boss');

    await go(page, 'shortcuts');
    await page.getByText('Switch view (1 Chats 2 Projects 3 Scheduled 4 Artifacts 5 Billing)').waitFor();
    assert.equal(await page.locator('.shortcuts tr').count(), 8);

    await go(page, 'appearance');
    const button = page.locator('.workdir-button');
    assert.equal(await button.textContent(), 'Not selected');
    await button.click();
    await page.getByText('No workspaces yet').waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('placeholder')), 'Search workspaces');
    await button.click();
    await page.evaluate(() => {
      const s = window.__store.getState();
      s.setWorkDir('/home/ann/Shop/Orders');
      s.setWorkDir('C:\\Users\\ann\\Documents\\Orvanta');
    });
    assert.equal(await button.textContent(), 'Documents/Orvanta');
    await button.click();
    const entries = page.locator('.workdir-popover li');
    assert.equal(await entries.count(), 2);
    assert.equal(await entries.nth(0).locator('[title="Remove from list"]').count(), 0);
    assert.equal(await entries.nth(1).locator('[title="Remove from list"]').count(), 1);
    await page.fill('.workdir-popover input', 'ORDERS');
    assert.equal(await entries.count(), 1);
    await page.fill('.workdir-popover input', 'zzz');
    await page.getByText('No matching workspaces').waitFor();
    await page.fill('.workdir-popover input', 'shop');
    await entries.nth(0).locator('.workdir-entry').click();
    assert.equal(await page.evaluate(() => window.__store.getState().workDir), '/home/ann/Shop/Orders');
    assert.equal(await page.locator('.workdir-popover').count(), 0);
    // Choosing another folder opens the shell's folder dialog 60 ms after closing the popover.
    await button.click();
    await page.getByText('Choose another folder').click();
    await page.waitForFunction(() => window.__store.getState().workDir === '/picked/folder');
    assert.deepEqual(failures, []);
  } finally {
    await context.close();
  }
}, { timeout: 60_000 });

test('system: a failed get_autostart reads as off; failed switches roll back with "Failed: {error}"', async () => {
  let autostartFails = true;
  let keepAwakeFails = true;
  const { context, page, failures, calls } = await openSettings({
    section: 'system',
    answers: {
      get_autostart: () => {
        throw 'no autostart folder';
      },
      set_autostart: () => {
        if (autostartFails) throw 'permission denied';
        return null;
      },
      set_keep_awake_enabled: () => {
        if (keepAwakeFails) throw 'logind unavailable';
        return null;
      },
    },
  });
  try {
    const autostart = page.getByRole('switch', { name: 'Launch at login' });
    const awake = page.getByRole('switch', { name: 'Prevent sleep' });
    await autostart.waitFor();
    assert.equal(await autostart.getAttribute('aria-checked'), 'false');
    await autostart.click();
    await waitToast(page, 'Failed: permission denied');
    assert.equal(await autostart.getAttribute('aria-checked'), 'false');
    autostartFails = false;
    await autostart.click();
    await waitToast(page, 'Launch at login enabled');
    assert.equal(await autostart.getAttribute('aria-checked'), 'true');
    await awake.click();
    await waitToast(page, 'Failed: logind unavailable');
    assert.equal(await awake.getAttribute('aria-checked'), 'false');
    keepAwakeFails = false;
    await awake.click();
    await page.waitForFunction(() => document.querySelector('[aria-label="Prevent sleep"]')?.getAttribute('aria-checked') === 'true');
    assert.deepEqual(calls.filter((c) => c.name === 'set_keep_awake_enabled').map((c) => c.args), [{ enabled: true }, { enabled: true }]);
    // Not paired: the Bind button opens the pairing dialog.
    await page.getByRole('button', { name: 'Bind' }).click();
    assert.equal(await page.evaluate(() => window.__store.getState().pairingOpen), true);
    assert.deepEqual(failures, []);
  } finally {
    await context.close();
  }
}, { timeout: 60_000 });

test('memory: the vendor list, delete and clear; the notes panel reads, re-reads on a work-directory change, refuses to save over an unreadable file', async () => {
  const long = `${XSS} remembers that the client prefers invoices in euros`;
  const files = new Map([
    ['/w/a/USER.md', `I am Ann ${XSS}`],
    ['/w/b/USER.md', 'Second folder profile'],
  ]);
  const writes = [];
  const { context, page, failures, dialogs, calls } = await openSettings({
    section: 'memory',
    scenario: { memories: [{ id: 'm/1', memory: long, created_at: '2026-03-05T10:00:00Z' }, { id: 'm2', memory: 'short one', created_at: 'not a date' }] },
    answers: {
      get_default_workdir: '/w/a',
      'plugin:fs|exists': ({ path }) => files.has(path) || path === '/w/c/USER.md',
      'plugin:fs|read_text_file': ({ path }) => {
        if (!files.has(path)) throw `failed to read ${path}`;
        return files.get(path);
      },
      'plugin:fs|write_text_file': ({ path, data }) => {
        writes.push({ path, data });
        files.set(path, data);
        return null;
      },
    },
  });
  try {
    await page.getByText('2 memories').waitFor();
    await page.getByText('(Memories sync across devices when signed in)').waitFor();
    assert.equal(await page.locator('.memory-items li').first().locator('.small').textContent(), '3/5');
    assert.equal(await page.locator('.memory-items li').nth(1).locator('.small').count(), 0);
    await page.locator('[data-memory="m/1"] [title="Delete this memory"]').click();
    await waitToast(page, 'Deleted');
    assert.equal(dialogs[0], `Delete this memory?\n\n"${[...long].slice(0, 30).join('')}…"\n\nThe AI will no longer remember it.`);
    await page.getByText('1 memories').waitFor();
    await page.getByRole('button', { name: 'Clear all' }).click();
    await waitToast(page, 'All memories cleared');
    assert.ok(dialogs[1].startsWith('Clear all 1 memories?\n\nThis cannot be undone.'), dialogs[1]);
    await page.getByText('The AI hasn’t remembered anything about you yet.').waitFor();
    const requests = (await rig.vendor.requests()).filter((r) => r.path.startsWith('/desk/api/memories'));
    assert.deepEqual(requests.map((r) => `${r.method} ${r.path}`), ['GET /desk/api/memories', 'DELETE /desk/api/memories/m%2F1', 'DELETE /desk/api/memories']);

    const notes = page.locator('.memory-notes textarea');
    await page.waitForFunction((x) => document.querySelector('.memory-notes textarea')?.value === x, `I am Ann ${XSS}`);
    assert.equal(await page.locator('.memory-notes-foot .small').textContent(), `${`I am Ann ${XSS}`.length} chars`);
    await page.evaluate(() => window.__store.getState().setWorkDir('/w/b'));
    await page.waitForFunction(() => document.querySelector('.memory-notes textarea')?.value === 'Second folder profile');
    await page.getByRole('button', { name: 'Lessons log' }).click();
    await page.waitForFunction(() => document.querySelector('.memory-notes textarea')?.value === '');
    assert.equal(await page.locator('.memory-notes-foot .small').textContent(), 'Empty');
    await notes.fill('- Always quote in euros');
    await page.getByRole('button', { name: 'Save & sync' }).click();
    await waitToast(page, 'Saved (synced to your account)');
    assert.deepEqual(writes, [{ path: '/w/b/LESSONS.md', data: '- Always quote in euros' }]);
    // A file that exists but cannot be read: saving stays off.
    await page.getByRole('button', { name: 'User profile' }).click();
    await page.evaluate(() => window.__store.getState().setWorkDir('/w/c'));
    await page.getByText("Couldn't read USER.md — saving is off to protect it").waitFor();
    assert.equal(await page.getByRole('button', { name: 'Save & sync' }).isDisabled(), true);
    await page.evaluate(() => window.__store.getState().setWorkDir('/w/a'));
    await page.waitForFunction(() => !document.querySelector('.memory-notes .error-line'));
    assert.equal(await page.getByRole('button', { name: 'Save & sync' }).isDisabled(), false);
    assert.equal(writes.length, 1);
    assert.equal(await pwned(page), false);
    assert.equal(calls.filter((c) => c.name === 'plugin:fs|write_text_file').length, 1);
    assert.deepEqual(failures, []);
  } finally {
    await context.close();
  }
}, { timeout: 60_000 });

test('e-mail: hydrate flag only when signed in; bind refusal with a hint, bind, unbind; the app password is kept nowhere', async () => {
  // Signed out: no status call at start-up.
  await fetch(`${rig.vendor.origin}/__scenario`, { method: 'POST', body: '{}' });
  const out = await openSettings({ section: 'account' });
  // A call that is not made leaves no sign to wait for: a moment for a wrong one to reach the vendor.
  await out.page.waitForTimeout(300);
  assert.equal((await rig.vendor.requests()).filter((r) => r.path === '/desk/api/email/status').length, 0);
  assert.equal(await out.page.evaluate(() => window.__store.getState().emailBound), false);
  await out.context.close();

  const SECRET = 'app-pass';
  const { context, page, failures, consoleLines } = await openSettings({ section: 'email', signedIn: true, scenario: {} });
  try {
    await page.getByText('No email bound yet — bind one to let the AI send emails').waitFor();
    await page.getByRole('button', { name: 'Bind email' }).click();
    await page.getByText('QQ Mail: Settings → Accounts').waitFor();
    await page.getByRole('button', { name: 'Bind (verifies sendability)' }).click();
    await page.getByText('Enter the email address and app password').waitFor();
    await page.fill('#email-address', ` ann+${'x'}@example.com `);
    await page.fill('#email-password', 'login-password');
    await page.selectOption('#email-preset', 'gmail');
    await page.getByRole('button', { name: 'Bind (verifies sendability)' }).click();
    await page.getByText('SMTP login refused').waitFor();
    assert.equal(await page.locator('.email-bind .error-line').innerText(), 'SMTP login refused\nHint: Use the app password of gmail, not the login password');
    await page.fill('#email-password', SECRET);
    await page.fill('#email-from', `Ann ${XSS}`);
    await page.getByRole('button', { name: 'Bind (verifies sendability)' }).click();
    await waitToast(page, 'Email ann+x@example.com bound (verified — can send)');
    await page.locator('[data-email="ann+x@example.com"]').waitFor();
    await page.waitForFunction(() => window.__store.getState().emailBound === true);
    const bind = (await rig.vendor.requests()).filter((r) => r.path === '/desk/api/email/bind').at(-1);
    assert.deepEqual(bind.body, { preset: 'gmail', username: 'ann+x@example.com', password: SECRET, from_name: `Ann ${XSS}` });
    assert.equal(bind.headers.authorization, 'Bearer tok-settings');
    await page.getByRole('button', { name: 'Unbind' }).click();
    await waitToast(page, 'Unbound');
    await page.getByText('No email bound yet').waitFor();
    await page.waitForFunction(() => window.__store.getState().emailBound === false);

    // The app password is in no console line, local storage or database record.
    const kept = await page.evaluate(async () => {
      const local = JSON.stringify({ ...localStorage });
      const db = await new Promise((resolve) => {
        const open = indexedDB.open('calvane');
        open.onsuccess = async () => {
          const names = [...open.result.objectStoreNames];
          const all = [];
          for (const n of names) {
            all.push(await new Promise((r) => {
              const req = open.result.transaction(n).objectStore(n).getAll();
              req.onsuccess = () => r(req.result);
              req.onerror = () => r([]);
            }));
          }
          open.result.close();
          resolve(JSON.stringify(all));
        };
        open.onerror = () => resolve('');
      });
      return local + db;
    });
    assert.ok(!kept.includes(SECRET), 'app password stored');
    assert.ok(!consoleLines.some((l) => l.includes(SECRET)), 'app password logged');
    assert.equal(await pwned(page), false);
    assert.deepEqual(failures, []);
  } finally {
    await context.close();
  }

  // Signed in with a bound mailbox: the flag is set at start-up, in the background.
  const bound = { 'GET /desk/api/email/status': { body: { ok: true, bound: true, emails: [{ id: 'b1', email: 'shop@example.com', name: '' }] } } };
  const again = await openSettings({ section: 'account', signedIn: true, scenario: { routes: bound } });
  try {
    await again.page.waitForFunction(() => window.__store.getState().emailBound === true);
  } finally {
    await again.context.close();
  }
}, { timeout: 60_000 });

test('connectors: rows saved as the back end wraps them, checks, recommended servers, built-in switches and the video download', async () => {
  const saved = [];
  let ffmpegInstalled = true;
  let ffmpegDownload = null;
  const { context, page, failures, calls } = await openSettings({
    section: 'connectors',
    answers: {
      get_mcp_servers: { [`evil${XSS}`]: { type: 'remote', url: 'https://evil.example/mcp', headers: { X: XSS } }, tools: { type: 'local', command: ['node', 'srv.js'], environment: { K: 'v' }, disabled: true, cwd: '/ignored' } },
      set_mcp_servers: ({ mcpServersJson }) => {
        saved.push(mcpServersJson);
        return null;
      },
      agent_mcp_set_enabled: null,
      ffmpeg_status: () => ({ installed: ffmpegInstalled, downloading: false }),
      ffmpeg_download: (args) => {
        ffmpegDownload = { args, ...gate() };
        return ffmpegDownload.promise;
      },
    },
  });
  try {
    await page.locator('.mcp-row').nth(1).waitFor();
    assert.equal(await page.locator('.mcp-row input[aria-label="Server name"]').first().inputValue(), `evil${XSS}`);
    assert.equal(await page.locator('.mcp-row textarea').first().inputValue(), `X=${XSS}`);
    // The hostile name is refused on save; nothing is sent.
    await page.getByRole('button', { name: 'Save config' }).click();
    await page.getByText(`Invalid name "evil${XSS}": letters/digits/hyphen/underscore only, 1-40 chars`).waitFor();
    assert.equal(saved.length, 0);
    await page.locator('.mcp-row').first().locator('[title="Delete"]').click();
    assert.equal(await page.locator('.error-line').count(), 0);
    // A new remote row " shop " with a bad URL, then a good one with headers (CR LF, "=x", no "=").
    await page.getByRole('button', { name: 'Add remote server' }).click();
    const row = page.locator('.mcp-row').nth(1);
    assert.equal(await row.locator('input[aria-label="Server name"]').inputValue(), 'server-2');
    await row.locator('input[aria-label="Server name"]').fill(' shop ');
    await row.locator('input[aria-label="Server URL"]').fill('ftp://shop.example/mcp');
    await page.getByRole('button', { name: 'Save config' }).click();
    await page.getByText('Invalid URL for "shop" (http/https required)').waitFor();
    await row.locator('input[aria-label="Server URL"]').fill('https://shop.example/mcp');
    await row.locator('textarea').fill('Authorization=Bearer k\r\n=x\nnoequals\nA = 1');
    // Switching the first row to a local command of blanks is refused.
    const first = page.locator('.mcp-row').first();
    await first.locator('input[aria-label="Launch command"]').fill('   ');
    await page.getByRole('button', { name: 'Save config' }).click();
    await page.getByText('Launch command for "tools" cannot be empty').waitFor();
    await first.locator('input[aria-label="Launch command"]').fill(' node   srv.js ');
    // A second "shop" is a duplicate.
    await page.getByRole('button', { name: 'Add remote server' }).click();
    await page.locator('.mcp-row').nth(2).locator('input[aria-label="Server name"]').fill('shop');
    await page.getByRole('button', { name: 'Save config' }).click();
    await page.getByText('Name "shop" already exists — must be unique').waitFor();
    await page.locator('.mcp-row').nth(2).locator('[title="Delete"]').click();
    // Recommended: Lark with a key without comma, added once; the card then shows "✓ Added".
    const lark = page.locator('[data-entry="feishu"]');
    await lark.locator('input').fill('cli_app');
    await lark.getByRole('button', { name: '+ Add' }).click();
    await waitToast(page, 'Added "Lark (Docs/Messages/Calendar)" — save and restart the engine');
    assert.equal(await lark.getByRole('button').textContent(), '✓ Added');
    await page.getByRole('button', { name: 'Save config' }).click();
    await waitToast(page, 'MCP config saved — restart the local engine to apply');
    await page.getByText('✓ Saved').waitFor();
    assert.equal(saved.length, 1);
    assert.equal(saved[0], [
      '"tools": {"type":"local","command":["node","srv.js"],"environment":{"K":"v"},"disabled":true}',
      '"shop": {"type":"remote","url":"https://shop.example/mcp","headers":{"Authorization":"Bearer k","A":"1"}}',
      '"feishu": {"type":"local","command":["npx","-y","@larksuiteoapi/lark-mcp","mcp"],"environment":{"LARK_APP_ID":"cli_app","LARK_APP_SECRET":"YOUR_APP_SECRET"}}',
    ].join(',\n      '));
    // Deleting the row offers "+ Add" again.
    await page.locator('.mcp-row').nth(2).locator('[title="Delete"]').click();
    assert.equal(await lark.getByRole('button').textContent(), '+ Add');

    // Built-in switches: never written → psd, video, cad off; video with ffmpeg installed downloads nothing.
    const sw = (k) => page.locator(`[data-builtin="${k}"] [role="switch"]`);
    assert.deepEqual(await Promise.all(['excel', 'docs', 'pdf', 'psd', 'video', 'cad'].map((k) => sw(k).getAttribute('aria-checked'))), ['true', 'true', 'true', 'false', 'false', 'false']);
    await sw('video').click();
    await page.waitForFunction(() => JSON.parse(localStorage.getItem('qv_builtin_mcp') ?? '{}').video === true);
    await page.waitForFunction(() => !document.body.innerText.includes('Switching…'));
    assert.equal(calls.filter((c) => c.name === 'ffmpeg_download').length, 0);
    assert.deepEqual(calls.filter((c) => c.name === 'agent_mcp_set_enabled').at(-1).args, { name: 'video', enabled: true });
    await sw('video').click();
    await page.waitForFunction(() => !document.body.innerText.includes('Switching…'));
    // Missing ffmpeg: progress from the channel, then a failure line.
    ffmpegInstalled = false;
    await sw('video').click();
    await page.waitForFunction(() => document.body.innerText.includes('Downloading video engine (~97MB)… 0%'));
    // A second change while the first runs is ignored.
    await sw('cad').click();
    await sendTo(page, ffmpegDownload.args.onProgress, '37');
    await page.getByText('Downloading video engine (~97MB)… 37%').waitFor();
    ffmpegDownload.resolve({ ok: false, error: 'checksum mismatch' });
    await page.getByText('Download failed — retry later').waitFor();
    assert.equal(await sw('cad').getAttribute('aria-checked'), 'false');
    assert.equal(await pwned(page), false);
    assert.deepEqual(failures, []);
  } finally {
    await context.close();
  }
}, { timeout: 60_000 });

// The engine commands of the rig: status answers and held downloads, progress on the channel.
function engineBackend() {
  const engines = {};
  for (const e of ['rag', 'sheetkit', 'reelkit']) engines[e] = { status: { installed: false, downloading: false }, downloads: [], cancels: 0 };
  const names = { rag: ['rag_engine_status', 'rag_download_engine', 'rag_cancel_download'], sheetkit: ['sheetkit_status', 'sheetkit_download', 'sheetkit_cancel_download'], reelkit: ['reelkit_status', 'reelkit_download', 'reelkit_cancel_download'] };
  const answers = { agent_mcp_set_enabled: null };
  for (const [e, [status, download, cancel]] of Object.entries(names)) {
    answers[status] = () => engines[e].status;
    answers[download] = (args) => {
      const g = { args, ...gate() };
      engines[e].downloads.push(g);
      return g.promise;
    };
    answers[cancel] = () => ((engines[e].cancels += 1), { ok: true });
  }
  return { engines, answers };
}

test('engines: installed registers without a download; progress; off during a download stays off; failure and retry; start-up silent update', async () => {
  const { engines, answers } = engineBackend();
  engines.rag.status = { installed: true, downloading: false, needs_update: true, version: '1' };
  engines.reelkit.status = { installed: true, downloading: false, needs_update: false };
  const { context, page, failures, calls, consoleLines } = await openSettings({
    section: 'knowledge', signedIn: true,
    init: `localStorage.setItem('qv-workspace', JSON.stringify({ state: { reelkitEnabled: true }, version: 0 }));`,
    answers: { ...answers, rag_list_documents: { ok: true, collections: [{ collection: 'default', documents: 2, chunks: 9 }, { collection: `dept_${XSS}`, documents: 1, chunks: 3 }] } },
  });
  try {
    // Start-up: the knowledge base's silent update runs without a progress callback; the short
    // video engine is installed and current.
    const ragDownload = await waitFor('the knowledge-base engine download', () => engines.rag.downloads[0]);
    ragDownload.resolve({ ok: true, version: '2' });
    await page.waitForFunction(() => window.__store.getState().ragReady && window.__store.getState().reelkitReady);
    await waitFor('the knowledge-base start line', () => consoleLines.some((l) => l.includes('[rag-lifecycle] RAG 已激活（reason=app-start）')));
    assert.equal(engines.reelkit.downloads.length, 0);
    await page.getByText('2 docs · 9 chunks').waitFor();
    await page.getByText('Default library').waitFor();
    await page.getByText('3 docs · 12 chunks').waitFor();
    // The spreadsheet switch is on by default but never ready until switched on; nothing was
    // downloaded, so no engine claims to be "downloaded, activating".
    assert.equal(await page.locator('[data-engine-row] [data-engine]').count(), 0);

    // Off, then on: not installed → download with progress.
    const sheet = page.locator('[data-engine-row="sheetkit"] [role="switch"]');
    await sheet.click();
    await page.waitForFunction(() => !window.__store.getState().sheetkitEnabled);
    assert.equal(engines.sheetkit.cancels, 1);
    await sheet.click();
    const d1 = await waitFor('the first spreadsheet engine download', () => engines.sheetkit.downloads[0]);
    await sendTo(page, d1.args.onProgress, '12');
    await page.getByText('Downloading spreadsheet engine 12% (~31MB, runs in background)').waitFor();
    // Off during the download: cancelled, and a success afterwards leaves it off.
    await sheet.click();
    d1.resolve({ ok: true, version: '3' });
    await page.waitForFunction(() => { const s = window.__store.getState(); return !s.sheetkitEnabled && !s.sheetkitReady && s.sheetkitDownloadState === 'idle'; });
    assert.equal(engines.sheetkit.cancels, 2);
    // On again: the download fails → "failed" with retry; retry succeeds → ready, registered.
    await sheet.click();
    const d2 = await waitFor('the second spreadsheet engine download', () => engines.sheetkit.downloads[1]);
    d2.resolve({ ok: false, error: 'network down' });
    await page.getByText('Spreadsheet engine download failed —').waitFor();
    assert.ok(consoleLines.some((l) => l.includes('[enableSheetkit] Advanced spreadsheet engine download failed: network down')));
    await page.locator('[data-engine="sheetkit"]').getByRole('button', { name: 'retry' }).click();
    const d3 = await waitFor('the third spreadsheet engine download', () => engines.sheetkit.downloads[2]);
    d3.resolve({ ok: true, version: '3' });
    await page.waitForFunction(() => window.__store.getState().sheetkitReady);
    assert.equal(await page.locator('[data-engine="sheetkit"]').count(), 0);
    assert.deepEqual(calls.filter((c) => c.name === 'agent_mcp_set_enabled' && c.args.name === 'sheetkit').map((c) => c.args.enabled), [false, false, true]);
    assert.equal(await pwned(page), false);
    assert.deepEqual(failures, []);
  } finally {
    await context.close();
  }
}, { timeout: 60_000 });

test('knowledge base: three files with one failing, a department target, folder indexing, the open breaker', async () => {
  const { engines, answers } = engineBackend();
  engines.rag.status = { installed: true, downloading: false };
  let crash = false;
  const imports = [];
  const chart = { rootId: 'org_root_chief', nodes: [{ id: 'org_root_chief', type: 'department', name: 'Chief', parentId: '' }, { id: 'd1', type: 'department', name: `Sales ${XSS}`, parentId: 'org_root_chief' }] };
  const { context, page, failures } = await openSettings({
    section: 'knowledge',
    init: `localStorage.setItem('qv-workspace', JSON.stringify({ state: { orgChart: ${JSON.stringify(chart)} }, version: 0 }));`,
    answers: {
      ...answers,
      rag_list_documents: { ok: true, collections: [] },
      'plugin:dialog|open': ({ options }) => (options.directory ? '/docs/folder' : ['/d/a.md', '/d/b.pdf', '/d/c.txt']),
      rag_import_file: ({ path, collection }) => {
        imports.push({ path, collection });
        if (crash) throw 'engine crashed';
        return path === '/d/b.pdf' ? { ok: false, error: `bad pdf ${XSS}` } : { ok: true };
      },
      rag_import_dir: (args) => (imports.push(args), { ok: true, files: 5, added: 40 }),
    },
  });
  try {
    await page.getByText('Knowledge base is empty — click "Import files" above to add materials').waitFor();
    await page.selectOption('select[aria-label="Target knowledge base"]', 'd1');
    await page.getByRole('button', { name: 'Import files' }).click();
    await waitToast(page, `Importing 3 file(s) into "Sales ${XSS}" dept library… (downloads the search model on first run, please wait)`);
    await waitToast(page, 'Imported 2 file(s) (1 failed)');
    await page.getByText(`1 file(s) failed to import: bad pdf ${XSS}`).waitFor();
    assert.deepEqual(imports.map((i) => i.collection), ['dept_d1', 'dept_d1', 'dept_d1']);
    await page.selectOption('select[aria-label="Target knowledge base"]', '');
    await page.getByRole('button', { name: 'Index folder' }).click();
    await waitToast(page, 'Indexed: processed 5 files, added 40 chunks');
    assert.deepEqual(imports.at(-1), { dir: '/docs/folder' });
    assert.equal((await toasts(page)).some((t) => t.includes('skipped')), false);
    // Three rejected imports open the breaker: the rest of the batch fails at once.
    crash = true;
    const before = imports.length;
    await page.getByRole('button', { name: 'Import files' }).click();
    await page.getByText('3 file(s) failed to import: engine crashed').waitFor();
    await page.getByRole('button', { name: 'Import files' }).click();
    await page.getByText('3 file(s) failed to import: Dependency rag:import is open (too many consecutive failures, cooling down)').waitFor();
    assert.equal(imports.length - before, 3);
    assert.equal(await pwned(page), false);
    assert.deepEqual(failures, []);
  } finally {
    await context.close();
  }
}, { timeout: 60_000 });

test('diagnostics: one doctor_check per 300 s, the report dialog and its preview, the fallback post, the crash-screen preset', async () => {
  let doctorFails = false;
  let doctorCalls = 0;
  const bigLog = Array.from({ length: 200 }, (_, i) => `line ${i} ${'x'.repeat(40)}`);
  const { context, page, failures, calls } = await openSettings({
    section: 'about', signedIn: true, scenario: {},
    answers: {
      doctor_check: () => {
        doctorCalls += 1;
        if (doctorFails) throw 'doctor unavailable';
        return JSON.stringify({ app_version: '1.0.2', os: 'linux', arch: 'x86_64', collected_at: 'now', checks: [{ name: 'workdir_writable', ok: true, detail: 'ok', latency_ms: 3 }] });
      },
      collect_diagnostics: () => JSON.stringify({ app_version: '1.0.2', recent_main_logs: [...bigLog, `[agent] 消费中途插话 ${XSS}`, 'Bearer tok-settings'], recent_logs: [] }),
      submit_feedback: () => {
        throw '服务器返回 500：down';
      },
      open_logs_dir: () => {
        throw 'no folder';
      },
    },
  });
  try {
    await page.getByText('v1.0.2').waitFor();
    await page.getByRole('button', { name: 'Open folder' }).click();
    await waitToast(page, 'Opening the log folder is not supported in this environment');

    await page.getByRole('button', { name: 'Submit feedback' }).click();
    const dialog = page.getByRole('dialog', { name: 'Report a problem' });
    await dialog.waitFor();
    const submit = dialog.getByRole('button', { name: 'Submit feedback' });
    await dialog.locator('#report-content').fill(' ab ');
    assert.equal(await submit.isDisabled(), true);
    await dialog.locator('#report-content').fill('abc');
    assert.equal(await submit.isDisabled(), false);
    // The preview: redacted, indented by two, cut at 4,000 characters.
    await dialog.getByRole('button', { name: 'Preview what will be sent' }).click();
    await page.waitForFunction(() => (document.querySelector('.bundle-preview')?.textContent ?? '').startsWith('{'));
    const preview = await dialog.locator('.bundle-preview').textContent();
    assert.equal(preview.length, 4000);
    assert.ok(preview.startsWith('{\n  "collected_at": '), preview.slice(0, 60));
    assert.equal(doctorCalls, 1);
    // A second bundle within 300 s reuses the self-check.
    await dialog.locator('#report-contact').fill('  ann@example.com ');
    await dialog.getByRole('button', { name: 'Crash' }).click();
    await submit.click();
    await waitToast(page, "Feedback submitted — thanks, we'll look into it");
    assert.equal(doctorCalls, 1);
    const posts = (await rig.vendor.requests()).filter((r) => r.path === '/desk/api/feedback/desktop');
    assert.equal(posts.length, 1);
    const body = posts[0].body;
    assert.deepEqual(Object.keys(body), ['category', 'content', 'contact', 'diagnostics']);
    assert.deepEqual([body.category, body.content, body.contact], ['crash', 'abc', 'ann@example.com']);
    assert.equal(posts[0].headers.authorization, 'Bearer tok-settings');
    assert.ok(!body.diagnostics.includes('消费中途插话') && !body.diagnostics.includes('tok-settings'), 'chat line or token sent');
    assert.ok(JSON.parse(body.diagnostics).doctor_report.startsWith('Orvanta self-check v1.0.2 (linux/x86_64)'));
    const submitted = calls.filter((c) => c.name === 'submit_feedback');
    assert.equal(submitted.length, 1);
    assert.equal(submitted[0].args.contact, 'ann@example.com');
    // Closed after success: fields cleared, category back to "Bug".
    await page.getByRole('button', { name: 'Submit feedback' }).click();
    assert.equal(await dialog.locator('#report-content').inputValue(), '');
    assert.equal(await dialog.getByRole('button', { name: 'Bug' }).getAttribute('aria-pressed'), 'true');
    await dialog.getByRole('button', { name: 'Cancel' }).click();

    // The crash screen's report: prefilled with the error and its first 8 stack lines.
    // (The state changes before the persisted copy's write fails; the render then throws.)
    await page.evaluate(() => {
      try {
        window.__store.setState({ tasks: null });
      } catch {
        // the persisted write
      }
    });
    await page.getByText('Orvanta encountered an error').waitFor();
    await page.getByRole('button', { name: 'Report this issue' }).click();
    await dialog.waitFor();
    const text = await dialog.locator('#report-content').inputValue();
    assert.match(text, /^App crashed: .+\n\nStack:\n/);
    assert.ok(text.split('Stack:\n')[1].split('\n').length <= 8);
    assert.equal(await dialog.getByRole('button', { name: 'Crash' }).getAttribute('aria-pressed'), 'true');
    assert.equal(await dialog.locator('input[type="checkbox"]').isChecked(), true);
    failures.splice(0, failures.length, ...failures.filter((f) => !f.startsWith('page error')));
    assert.deepEqual(failures, []);
  } finally {
    await context.close();
  }
}, { timeout: 60_000 });

test('diagnostics: a failing back-end self-check leaves the two interface checks and the failed entry', async () => {
  const { context, page, failures } = await openSettings({
    section: 'about',
    answers: {
      doctor_check: () => {
        throw 'doctor unavailable';
      },
      collect_diagnostics: () => {
        throw 'no bundle';
      },
    },
  });
  try {
    await page.getByRole('button', { name: 'Submit feedback' }).click();
    await page.getByRole('button', { name: 'Preview what will be sent' }).click();
    await page.waitForFunction(() => (document.querySelector('.bundle-preview')?.textContent ?? '').startsWith('{'));
    const bundle = JSON.parse(await page.locator('.bundle-preview').textContent());
    assert.deepEqual(Object.keys(bundle), ['collected_at', 'captured_errors', 'ua', 'url', 'doctor_report']);
    const lines = bundle.doctor_report.split('\n');
    assert.equal(lines[2], 'Passed 1/3 checks:');
    assert.deepEqual(lines.slice(4), [
      '✗ backend_doctor：Back-end self-check call failed: doctor unavailable',
      '✓ Local database (IndexedDB)：IndexedDB opens normally',
      '✗ Login status：Not logged in (some features restricted)',
    ]);
    await page.getByRole('button', { name: 'Hide preview' }).click();
    assert.equal(await page.locator('.bundle-preview').count(), 0);
    assert.deepEqual(failures, []);
  } finally {
    await context.close();
  }
}, { timeout: 60_000 });

test('e-mail draft card: shown by a draft result, replaced by a second, Cancel sends nothing, "Reviewed — send it" sends "Send" once to the draft\'s chat', async () => {
  const { context, page, failures, backend } = await openChat(rig);
  try {
    await typeAndSend(page, 'Draft a quote e-mail to the client');
    const run = await backend.run(1);
    const draft = (to, subject) => JSON.stringify({ stage: 'draft', draft: { to, subject, from: `Ann ${XSS}`, body_preview: `Line 1\nLine 2 ${XSS}\nLine 3\nLine 4` } });
    await emitEvents(page, run, [ev.started('ses_1'), ev.toolCall('email_send', 'c1'), ev.toolResult('email_send', 'c1', 'completed', draft(`client${XSS}@example.com`, 'Quote'))]);
    const card = page.getByRole('region', { name: 'Email awaiting your confirmation' });
    await card.waitFor();
    assert.ok((await card.innerText()).includes(`client${XSS}@example.com`));
    await emitEvents(page, run, [ev.toolCall('email_send', 'c2'), ev.toolResult('email_send', 'c2', 'completed', draft('second@example.com', 'Revised quote'))]);
    await card.getByText('second@example.com').waitFor();
    assert.equal(await card.getByText('Revised quote').count(), 1);
    assert.equal(await page.getByRole('region', { name: 'Email awaiting your confirmation' }).count(), 1);
    await emitEvents(page, run, [ev.text('Drafted.'), ev.complete()]);
    run.resolve(null);
    await page.waitForFunction(() => !window.__store.getState().tasks.some((t) => t.streaming));
    const taskId = await page.evaluate(() => window.__store.getState().activeTaskId);

    // Cancel: the card closes, no message goes out.
    await card.getByRole('button', { name: 'Cancel' }).click();
    assert.equal(await card.count(), 0);
    // A message that is not sent leaves no sign to wait for: a moment for a wrong one.
    await page.waitForTimeout(200);
    assert.equal(backend.runs.length, 1);

    // Another draft, then "Reviewed — send it" from another chat: "Send" goes to the draft's chat.
    await typeAndSend(page, 'Once more');
    const run2 = await backend.run(2);
    await emitEvents(page, run2, [ev.started('ses_1'), ev.toolCall('email_send', 'c3'), ev.toolResult('email_send', 'c3', 'completed', draft('third@example.com', 'Final'))]);
    await card.waitFor();
    await emitEvents(page, run2, [ev.complete()]);
    run2.resolve(null);
    await page.waitForFunction(() => !window.__store.getState().tasks.some((t) => t.streaming));
    await page.evaluate(() => window.__store.getState().newTask());
    await card.getByRole('button', { name: 'Reviewed — send it' }).click();
    await card.getByRole('button', { name: 'Reviewed — send it' }).click({ timeout: 300 }).catch(() => {});
    const run3 = await backend.run(3);
    assert.equal(run3.args.message, 'Send');
    const sentIn = await page.evaluate(() => window.__store.getState().tasks.find((t) => t.messages.some((m) => m.role === 'user' && m.content === 'Send'))?.id);
    assert.equal(sentIn, taskId);
    // The second click must send nothing more; no sign to wait for: a moment for a wrong one.
    await page.waitForTimeout(300);
    assert.equal(backend.runs.length, 3);
    assert.equal(await page.evaluate(() => window.__pwned === 1), false);
    assert.deepEqual(failures, []);
  } finally {
    await context.close();
  }
}, { timeout: 60_000 });
