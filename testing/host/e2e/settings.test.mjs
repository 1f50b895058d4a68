// End-to-end: the Settings view in the real window over the real back end and the stand-in vendor:
// tool-server rows through the back end's file, launch at login, the log folder, a self-check,
// a problem report that carries no chat text nor token, and the spreadsheet engine's download.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { AppSession, startVendor, waitFor } from './harness.mjs';

// Page helpers: clicks and field values as a user's input (React reads the input events).
const PAGE_HELPERS = `
  window.__t = {
    text: () => document.body.innerText,
    button: (label, root) => [...(root || document).querySelectorAll('button')].find((b) => b.textContent.trim() === label),
    click(label, root) { const b = this.button(label, root); if (!b) throw new Error('no button ' + label); b.click(); return true; },
    fill(el, value) {
      const proto = el.tagName === 'TEXTAREA' ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
      Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, value);
      el.dispatchEvent(new Event('input', { bubbles: true }));
      return true;
    },
  };
  return true;`;

test('settings in the real window: tool servers, launch at login, logs, self-check, a clean report, the spreadsheet engine', async (t) => {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'orv-settings-e2e-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const CANARY_TEXT = 'CANARY-INTERJECTION-7f3a';
  const CANARY_TOKEN = 'canary-token-91bd';
  // The spreadsheet engine: a 5 MiB program served in 2 MiB ranges, each answer held a little.
  const exe = Buffer.alloc(5 * 1024 * 1024, 0x20);
  Buffer.from('#!/bin/sh\nexit 0\n').copy(exe);
  const exeFile = path.join(dir, 'sheetkit.bin');
  writeFileSync(exeFile, exe);
  const sha256 = createHash('sha256').update(exe).digest('hex');
  const work = path.join(dir, 'work');
  mkdirSync(work, { recursive: true });
  writeFileSync(path.join(work, 'note.txt'), 'a note');
  const vendor = await startVendor(dir, {
    replies: {
      '*': [
        { events: [{ content: 'Reading the note.' }, { sleep_ms: 1500 }, { tool_call: { index: 0, id: 'r1', name: 'read', arguments: JSON.stringify({ path: path.join(work, 'note.txt') }) } }, { finish: 'tool_calls' }] },
        { text: 'Done.' },
      ],
    },
    routes: {
      'GET /sheetkit/manifest.json': { body: { version: '1.0.0', sha256, size: exe.length } },
      'GET /sheetkit/sheetkit-1.0.0.exe': { body_file: exeFile, ranges: true, header_delay_ms: 600 },
    },
  });
  t.after(() => vendor.child.kill('SIGTERM'));

  let opened;
  let dataRoot;
  let configHome;
  const app = await AppSession.start({
    testHooks: true,
    beforeStart: (s) => {
      s.env.QV_VENDOR_ORIGIN = vendor.origin;
      dataRoot = s.env.QV_DATA_ROOT;
      configHome = s.env.XDG_CONFIG_HOME;
      mkdirSync(path.join(dataRoot, 'opencode-config'), { recursive: true });
      writeFileSync(path.join(dataRoot, 'opencode-config', 'mcp-servers.json'), JSON.stringify({
        webhand: { type: 'local', command: ['should-stay-hidden'] },
        shop: { type: 'remote', url: 'https://shop.example/mcp' },
      }));
      // A recording opener first on PATH: "View logs" goes through xdg-open.
      const bin = path.join(s.dir, 'bin');
      mkdirSync(bin, { recursive: true });
      opened = path.join(s.dir, 'opened.txt');
      writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\necho "$1" >> '${opened}'\n`, { mode: 0o755 });
      s.env.PATH = `${bin}:${s.env.PATH}`;
    },
  });
  t.after(() => app.close());
  const { driver } = app;
  const js = (code, ...args) => driver.executeScript(code, ...args);
  await waitFor('the store', () => js('return !!window.__store'));
  await js(PAGE_HELPERS);
  const show = (section) => js('const s = window.__store.getState(); s.setSettingsSection(arguments[0]); s.setView("settings"); return true;', section);
  const bodyHas = (text) => js('return document.body.innerText.includes(arguments[0])', text);

  // 1. Tool servers: the reserved name is hidden; a new row is saved, wrapped by the back end, read back.
  await show('connectors');
  await waitFor('the rows', () => js('return document.querySelectorAll(".mcp-row").length === 1'));
  assert.equal(await js('return document.querySelector(".mcp-row input").value'), 'shop');
  await js('return window.__t.click("Add remote server")');
  await js(`const row = document.querySelectorAll(".mcp-row")[1];
            window.__t.fill(row.querySelector('input[aria-label="Server name"]'), " crm ");
            window.__t.fill(row.querySelector('input[aria-label="Server URL"]'), "http://127.0.0.1:9/mcp");
            window.__t.fill(row.querySelector('textarea'), "X-Key=abc");
            return true;`);
  await js('return window.__t.click("Save config")');
  await waitFor('the save', () => bodyHas('✓ Saved'));
  const file = readFileSync(path.join(dataRoot, 'opencode-config', 'mcp-servers.json'), 'utf8');
  assert.deepEqual(JSON.parse(file), {
    shop: { type: 'remote', url: 'https://shop.example/mcp' },
    crm: { type: 'remote', url: 'http://127.0.0.1:9/mcp', headers: { 'X-Key': 'abc' } },
  });
  await show('about');
  await show('connectors');
  await waitFor('the rows read back', () => js('return [...document.querySelectorAll(".mcp-row input[aria-label=\\"Server name\\"]")].map((i) => i.value).join(",") === "crm,shop"'));

  // 2. Launch at login writes and removes the autostart entry.
  const entry = path.join(configHome, 'autostart', 'app.desktop');
  await show('system');
  await waitFor('the switch', () => js('return !!document.querySelector("[aria-label=\\"Launch at login\\"]")'));
  await js('document.querySelector("[aria-label=\\"Launch at login\\"]").click(); return true;');
  await waitFor('the autostart entry', () => existsSync(entry));
  await waitFor('the toast', () => bodyHas('Launch at login enabled'));
  await js('document.querySelector("[aria-label=\\"Launch at login\\"]").click(); return true;');
  await waitFor('the entry removed', () => !existsSync(entry));

  // 3. "View logs" reaches the opener with the log folder.
  await show('about');
  await waitFor('the about section', () => bodyHas('Feedback & help'));
  await js('return window.__t.click("Open folder")');
  await waitFor('the opener', () => existsSync(opened));
  assert.equal(readFileSync(opened, 'utf8').trim(), dataRoot);

  // 4. A real turn with an interjection holding a canary, under a canary token.
  await js('localStorage.setItem("qv-token", arguments[0]); return true;', CANARY_TOKEN);
  await js(`window.__run = { events: [], done: false };
            const onEvent = new window.__ORV__.Channel((text) => window.__run.events.push(JSON.parse(text)));
            window.__ORV__.invoke('agent_run', { message: 'read my note', depth: 'normal', userToken: arguments[0], workDir: arguments[1], permissionMode: 'auto', onEvent })
              .then(() => (window.__run.done = true), (e) => (window.__run.done = String(e)));
            return true;`, CANARY_TOKEN, work);
  const session = await waitFor('the turn to start', () => js('const e = window.__run.events.find((x) => x.type === "TurnStarted"); return e && e.data.session_id'));
  const interjected = await app.invoke('agent_interject', { sessionId: session, message: `please also mention ${CANARY_TEXT}` });
  assert.deepEqual(interjected, { ok: true, value: true });
  await waitFor('the turn to end', () => js('return window.__run.done'), 30000);
  assert.equal(await js('return window.__run.done'), true);
  await waitFor('the interjection in the main log', () => readFileSync(path.join(dataRoot, 'calvane.log'), 'utf8').includes(CANARY_TEXT));

  // 5. The report: a real self-check prints; neither canary is previewed or sent.
  await js('return window.__t.click("Submit feedback")');
  await waitFor('the dialog', () => bodyHas('Report a problem'));
  await js('return window.__t.click("Preview what will be sent")');
  const preview = await waitFor('the preview', async () => {
    const t = await js('return document.querySelector(".bundle-preview")?.textContent ?? ""');
    return t.startsWith('{') && t;
  });
  assert.ok(preview.includes('"recent_main_logs"'), preview.slice(0, 400));
  const leaks = preview.split('\n').filter((l) => l.includes(CANARY_TEXT) || l.includes(CANARY_TOKEN));
  assert.deepEqual(leaks, [], 'a canary in the preview');
  await js('window.__t.fill(document.querySelector("#report-content"), "The engine switch did nothing"); return true;');
  await js('return window.__t.click("Submit feedback", document.querySelector(".report-dialog"))');
  await waitFor('the success toast', () => bodyHas("Feedback submitted — thanks, we'll look into it"));
  const posts = (await vendor.requests()).filter((r) => r.path === '/desk/api/feedback/desktop');
  assert.equal(posts.length, 1);
  const sent = JSON.stringify(posts[0].body);
  assert.ok(!sent.includes(CANARY_TEXT) && !sent.includes(CANARY_TOKEN), 'a canary in the report');
  const report = JSON.parse(posts[0].body.diagnostics).doctor_report;
  assert.match(report, /^Orvanta self-check v\S+ \(linux\/\S+\)\nTime: .+\nPassed \d+\/\d+ checks:\n\n/);
  assert.ok(report.includes('Work directory writable') && report.includes('Local database (IndexedDB)'), report);

  // 6. The spreadsheet engine: switched off and on, it downloads from the vendor with progress.
  await show('knowledge');
  const sheetSwitch = 'document.querySelector("[data-engine-row=\\"sheetkit\\"] [role=\\"switch\\"]")';
  await waitFor('the engine rows', () => js(`return !!${sheetSwitch}`));
  await js(`${sheetSwitch}.click(); return true;`);
  await waitFor('switched off', () => js('return !window.__store.getState().sheetkitEnabled'));
  await js(`${sheetSwitch}.click(); return true;`);
  const progress = await waitFor('a progress line', () => js('const m = /Downloading spreadsheet engine (\\d+)% \\(~31MB, runs in background\\)/.exec(document.body.innerText); return m && Number(m[1]) > 0 && Number(m[1]) < 100 && m[0]'));
  assert.ok(progress, 'progress shown');
  await waitFor('the engine ready', () => js('return window.__store.getState().sheetkitReady'), 30000);
  const status = await app.invoke('sheetkit_status');
  assert.equal(status.ok, true);
  assert.equal(status.value.installed, true);
});
