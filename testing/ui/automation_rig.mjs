// The scheduler in Chromium: the interface over the rig's bridge with scripted agent_run streams,
// the shell's file-system plugin over real temporary folders, recorded notifications and
// watchdog commands, seeded stored state, and the page clock at a fixed moment.
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { openInterface, scriptedBackend, SIGNED_IN } from './chat_rig.mjs';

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
export async function openScheduler(rig, { root, state = {}, answers = {}, at, backend = scriptedBackend() } = {}) {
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
  const logs = [];
  const opened = await openInterface(rig, {
    answers: backend.answers,
    init: SIGNED_IN + seedState({ workDir: root, ...state }),
    clock: at ?? false,
    onPage: (page) => page.on('console', (m) => logs.push(m.text())),
  });
  const { page } = opened;
  await page.waitForFunction(() => !!window.__automation);
  await page.evaluate(() => window.__automation.ready);
  return { ...opened, backend, notices, logs };
}

export const tasks = (page) => page.evaluate(() => JSON.parse(JSON.stringify(window.__store.getState().scheduledTasks)));
export const task = async (page, id) => (await tasks(page)).find((t) => t.id === id);
