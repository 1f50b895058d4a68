// The scheduler in Chromium: the interface over the rig's bridge with scripted agent_run streams,
// the shell's file-system plugin over real temporary folders, recorded notifications and
// watchdog commands, seeded stored state, and the page clock at a fixed moment.
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { scriptedBackend } from './chat_rig.mjs';
import { installBridge, watchFailures } from './rig.mjs';

// fs commands beneath `root` only (any other path is refused like an undeclared folder).
export function fsAnswers(root) {
  const inside = (p) => {
    const r = path.resolve(p);
    if (r !== root && !r.startsWith(root + path.sep)) throw 'forbidden path';
    return r;
  };
  return {
    'plugin:fs|read_text_file': ({ path: p }) => {
      const f = inside(p);
      if (!existsSync(f)) throw `not found: ${p}`;
      return readFileSync(f, 'utf8');
    },
    'plugin:fs|write_text_file': ({ path: p, data }) => {
      writeFileSync(inside(p), data);
      return null;
    },
    'plugin:fs|mkdir': ({ path: p, options }) => {
      mkdirSync(inside(p), { recursive: !!options?.recursive });
      return null;
    },
    'plugin:fs|exists': ({ path: p }) => existsSync(inside(p)),
  };
}

export const seedState = (state) =>
  `if (!sessionStorage.getItem('seeded')) { localStorage.setItem('qv-workspace', ${JSON.stringify(JSON.stringify({ state, version: 0 }))}); sessionStorage.setItem('seeded', '1'); }`;

// Opens the interface; `at` (ms) fixes the page clock's start.
export async function openScheduler(chrome, server, { root, state = {}, answers = {}, at, backend = scriptedBackend() } = {}) {
  const notices = [];
  const all = {
    ...fsAnswers(root),
    get_default_workdir: root,
    watchdog_status: false,
    watchdog_install: null,
    watchdog_uninstall: null,
    snapshot_list: [],
    'plugin:notification|is_permission_granted': true,
    'plugin:notification|notify': (a) => void notices.push(a.options),
    ...answers,
  };
  Object.assign(backend.answers, all);
  const context = await chrome.browser.newContext();
  const rig = await installBridge(context, server.origin, backend.answers);
  await context.addInitScript(`window.__QV_E2E__ = true; if (!localStorage.getItem('qv-token')) localStorage.setItem('qv-token', 'tok-1');` + seedState({ workDir: root, ...state }));
  const page = await context.newPage();
  const logs = [];
  page.on('console', (m) => logs.push(m.text()));
  const failures = watchFailures(page);
  if (at !== undefined) await page.clock.install({ time: at });
  await page.goto(`${server.origin}/index.html`);
  await page.waitForSelector('.rail');
  await page.waitForFunction(() => !!window.__automation);
  await page.evaluate(() => window.__automation.ready);
  return { context, page, failures, calls: rig.calls, backend, notices, logs };
}

export const tasks = (page) => page.evaluate(() => JSON.parse(JSON.stringify(window.__store.getState().scheduledTasks)));
export const task = async (page, id) => (await tasks(page)).find((t) => t.id === id);
