// The interface as a new user meets it, in Chromium: damaged stored conversations, a conversation
// opened after another, Stop while a write waits for permission, the title bar after a generated
// title, the scheduled-task form's rules, dialogs in a small window, plan names and counts.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { activeTask, emitEvents, ev, openChat, putRecords, scriptedBackend, sharedRig, state, typeAndSend, waitFor } from './chat_rig.mjs';

const rig = sharedRig();
const NOW = Date.now();

const session = (id, title, extra = {}) => ({
  id, title, agentId: 'general', createdAt: NOW, updatedAt: NOW, titleSource: 'first_input', ocSessionId: null, timeline: [],
  messages: [{ id: `${id}-u`, role: 'user', content: `question about ${title}`, timestamp: NOW }, { id: `${id}-a`, role: 'assistant', content: `answer ${title}`, timestamp: NOW + 1 }],
  ...extra,
});

// Stores these conversations and loads the page again, so that it starts with them.
async function startWith(page, sessions) {
  await putRecords(page, 'sessions', sessions);
  await page.reload();
  await page.waitForSelector('.rail .conv');
}

const crashed = (page) => page.evaluate(() => document.body.innerText.includes('Orvanta encountered an error'));

// Records as another build or a damaged database may hold them.
const DAMAGED = [
  ['null first message text', { messages: [{ id: 'm1', role: 'user', content: null, timestamp: NOW }, { id: 'm2', role: 'assistant', content: 'fine', timestamp: NOW }] }],
  ['messages not a list', { messages: { 0: 'x' } }],
  ['a message that is no object, content a number', { messages: [null, 'text', { id: 'm3', role: 'assistant', content: 42 }] }],
  ['timeline a text, title a number', { timeline: 'broken', title: 7 }],
  ['images not a list', { messages: [{ id: 'm4', role: 'user', content: 'see', images: 'x' }] }],
];

test('first use: a damaged stored conversation never stops the interface, at start or when opened', async () => {
  const chat = await openChat(rig);
  const { page, failures } = chat;
  try {
    await startWith(page, [
      session('ok', 'Tea prices', { updatedAt: NOW - 10 }),
      ...DAMAGED.map(([name, over], i) => ({ ...session(`bad${i}`, name), updatedAt: NOW - i, ...over })),
    ]);
    assert.equal(await crashed(page), false, 'the start with damaged records');
    for (let i = 0; i < DAMAGED.length; i++) {
      await page.click(`.conv-row[data-id="bad${i}"] .conv`);
      await waitFor(`the record ${DAMAGED[i][0]}`, async () => (await activeTask(page)).sessionId === `bad${i}`);
      assert.equal(await crashed(page), false, DAMAGED[i][0]);
    }
    const t = await activeTask(page);
    assert.deepEqual(t.messages.map((m) => [m.role, m.content]), [['user', 'see']]);
    // The good conversation still opens and shows.
    await page.click('.conv-row[data-id="ok"] .conv');
    await page.getByText('answer Tea prices').waitFor();
    assert.deepEqual(failures, []);
  } finally {
    await chat.context.close();
  }
});

test('first use: opening a stored conversation shows none of the previous one\'s specialists, hand-over or tickets', async () => {
  const chat = await openChat(rig);
  const { page } = chat;
  try {
    await startWith(page, [session('a', 'Launch plan'), session('b', 'Hiring notes', { updatedAt: NOW - 5 })]);
    await page.click('.conv-row[data-id="a"] .conv');
    // Conversation a's turn delegated work to a specialist.
    await page.evaluate(() => {
      const s = window.__store.getState();
      const ticket = { id: 'tk1', slug: 'copy-writer', agentName: 'Copy Writer', description: 'Draft the launch mail', status: 'completed', steps: [], report: 'Drafted.', startedAt: Date.now() - 1000, finishedAt: Date.now() };
      window.__store.setState({ tasks: s.tasks.map((t) => (t.id === s.activeTaskId ? { ...t, tickets: [ticket], flow: [{ kind: 'text', upto: 3 }, { kind: 'ticket', ticketId: 'tk1' }] } : t)) });
    });
    await page.getByText('Specialists on this task').waitFor();
    await page.click('.conv-row[data-id="b"] .conv');
    await page.getByText('answer Hiring notes').waitFor();
    const t = await activeTask(page);
    assert.deepEqual([t.sessionId, t.tickets, t.flow], ['b', undefined, undefined]);
    assert.equal(await page.getByText('Specialists on this task').count(), 0);
    assert.equal(await page.getByText('Copy Writer').count(), 0);
  } finally {
    await chat.context.close();
  }
});

test('first use: Stop while a write waits for permission takes down the bar, its countdown and the changes offered', async () => {
  const backend = scriptedBackend();
  const chat = await openChat(rig, { backend });
  const { page, failures } = chat;
  try {
    await typeAndSend(page, 'write the note');
    const run = await backend.run(1);
    const ask = {
      type: 'PermissionAsk',
      data: { content: JSON.stringify({ requestId: 'r1', permission: 'write', patterns: ['note.txt'], tool: { callID: 'c1' }, metadata: { files: [{ relativePath: 'note.txt', type: 'add', newContent: 'hello' }] } }) },
    };
    await emitEvents(page, run, [ev.started('s-perm'), ask]);
    await page.waitForSelector('.permission-bar');
    await page.getByRole('button', { name: 'Accept changes' }).waitFor();
    await page.click('.composer button[title="Stop"]');
    await waitFor('the bar to go', async () => (await page.$('.permission-bar')) === null);
    assert.equal(await page.getByRole('button', { name: 'Accept changes' }).count(), 0);
    assert.equal(await page.getByText('⏱️').count(), 0);
    assert.deepEqual(await state(page, (s) => [s.pendingPermission, s.pendingPermissionsByTask]), [null, {}]);
    // The next turn asks afresh and gets its bar.
    run.resolve(null);
    await typeAndSend(page, 'again');
    const run2 = await backend.run(2);
    await emitEvents(page, run2, [ev.started('s-perm'), ev.ask('r2', 'write', ['other.txt'])]);
    await page.waitForSelector('.permission-bar');
    assert.deepEqual(failures, []);
  } finally {
    await chat.context.close();
  }
});

test('first use: the title bar shows a generated title, without the "AI will summarize" note', async () => {
  const chat = await openChat(rig);
  const { page } = chat;
  try {
    await startWith(page, [
      session('g', 'Loose-leaf tea pricing', { titleSource: 'generated', titleMessageId: 'g-u' }),
      session('f', 'first input title', { updatedAt: NOW - 5 }),
    ]);
    await page.click('.conv-row[data-id="f"] .conv');
    await waitFor('the first input title', async () => (await page.textContent('.titlebar .tb-title')) === '✦question about first input title' || (await page.textContent('.titlebar .tb-title')).includes('question about first input title'));
    assert.match(await page.getAttribute('.titlebar .tb-title', 'title'), /AI will summarize/);
    await page.click('.conv-row[data-id="g"] .conv');
    await waitFor('the generated title', async () => (await page.textContent('.titlebar .tb-title')) === 'Loose-leaf tea pricing');
    assert.equal(await page.getAttribute('.titlebar .tb-title', 'title'), 'Loose-leaf tea pricing');
    assert.equal(await page.$('.titlebar .sparkle'), null);
  } finally {
    await chat.context.close();
  }
});

const openCreateDialog = async (page) => {
  await page.evaluate(() => window.__store.getState().setView('automation'));
  await page.getByRole('button', { name: 'New task' }).first().click();
  const dialog = page.getByRole('dialog', { name: 'New scheduled task' });
  await dialog.waitFor();
  await dialog.getByPlaceholder('e.g. Daily store report').fill('Morning report');
  await dialog.getByPlaceholder(/^e\.g\. Read store data/).fill('Write the report');
  return dialog;
};
const userTasks = (page) => state(page, (s) => s.scheduledTasks.filter((t) => !String(t.id).startsWith('system_')).map((t) => t.rule));

test('first use: the scheduled-task form refuses a rule that can never fire and keeps the time of day when leaving "Once"', async () => {
  const chat = await openChat(rig);
  const { page } = chat;
  try {
    // "Once" with no date and time: refused with a message, nothing stored.
    let dialog = await openCreateDialog(page);
    await dialog.getByRole('radio', { name: 'Once' }).click();
    await dialog.getByRole('button', { name: 'Create & enable' }).click();
    await dialog.getByText('Pick the date and time of the one-time run').waitFor();
    assert.deepEqual(await userTasks(page), []);
    // A date and time, then "Daily": the shared value becomes its time of day.
    await dialog.getByLabel('Date and time').fill('2030-01-02T08:30');
    await dialog.getByRole('radio', { name: 'Daily' }).click();
    assert.equal(await dialog.getByLabel('Time', { exact: true }).inputValue(), '08:30');
    await dialog.getByRole('button', { name: 'Create & enable' }).click();
    await dialog.waitFor({ state: 'detached' });
    assert.deepEqual(await userTasks(page), [{ type: 'daily', time: '08:30' }]);

    // "Weekly" with every day unpicked: refused.
    dialog = await openCreateDialog(page);
    await dialog.getByRole('radio', { name: 'Weekly' }).click();
    for (const d of ['Mon', 'Tue', 'Wed', 'Thu', 'Fri']) await dialog.getByRole('button', { name: d, exact: true }).click();
    await dialog.getByRole('button', { name: 'Create & enable' }).click();
    await dialog.getByText('Pick at least one day of the week').waitFor();
    assert.equal((await userTasks(page)).length, 1);
    // A picked date and time under "Once" is stored as it is.
    await dialog.getByRole('radio', { name: 'Once' }).click();
    await dialog.getByLabel('Date and time').fill('2030-01-02T08:30');
    await dialog.getByRole('button', { name: 'Create & enable' }).click();
    await dialog.waitFor({ state: 'detached' });
    assert.deepEqual((await userTasks(page))[1], { type: 'once', at: '2030-01-02T08:30' });
  } finally {
    await chat.context.close();
  }
});

// Each dialog in a window of the given size: it lies inside the window and its Close (or Cancel)
// button is on screen and is what a click at its centre reaches.
const DIALOGS = [
  ['pairing, 1400 x 900', { width: 1400, height: 900 }, (p) => p.evaluate(() => window.__store.setState({ pairingOpen: true })), 'Connect your computer', 'Close'],
  ['pairing, 900 x 560', { width: 900, height: 560 }, (p) => p.evaluate(() => window.__store.setState({ pairingOpen: true })), 'Connect your computer', 'Close'],
  ['new scheduled task, 900 x 560', { width: 900, height: 560 }, async (p) => {
    await p.evaluate(() => window.__store.getState().setView('automation'));
    await p.getByRole('button', { name: 'New task' }).first().click();
  }, 'New scheduled task', 'Cancel'],
];

for (const [name, viewport, open, label, close] of DIALOGS) {
  test(`first use: a dialog fits the window and its ${close} is reachable (${name})`, async () => {
    const chat = await openChat(rig, { contextOptions: { viewport } });
    const { page } = chat;
    try {
      await open(page);
      const dialog = page.getByRole('dialog', { name: label });
      await dialog.waitFor();
      const box = await dialog.boundingBox();
      assert.ok(box.y >= 0 && box.y + box.height <= viewport.height + 0.5, `height ${JSON.stringify(box)}`);
      assert.ok(box.x >= 0 && box.x + box.width <= viewport.width + 0.5, `width ${JSON.stringify(box)}`);
      if (label === 'Connect your computer') assert.ok(box.width > 600, `the pairing dialog keeps its own width: ${box.width}`);
      const button = dialog.getByRole('button', { name: close, exact: true });
      const b = await button.boundingBox();
      assert.ok(b.y >= 0 && b.y + b.height <= viewport.height, `the button is on screen: ${JSON.stringify(b)}`);
      const hit = await page.evaluate(([x, y]) => document.elementFromPoint(x, y)?.textContent, [b.x + b.width / 2, b.y + b.height / 2]);
      assert.equal(hit, close);
      await button.click();
      await dialog.waitFor({ state: 'detached' });
    } finally {
      await chat.context.close();
    }
  });
}

test('first use: the plan badge names the plan; counts agree with their number', async () => {
  const chat = await openChat(rig, {
    init: `if (!sessionStorage.getItem('plan-seeded')) { sessionStorage.setItem('plan-seeded', '1'); localStorage.setItem('qv-workspace', JSON.stringify({ state: { user: { id: 'u', email: 'a@b.c', name: 'Ann', plan: 'plus_en', token_balance: 100, subscription_balance: 0 } }, version: 0 })); }`,
  });
  const { page } = chat;
  try {
    await page.evaluate(() => window.__store.getState().patch({ user: { id: 'u', email: 'a@b.c', name: 'Ann', plan: 'plus_en', token_balance: 100, subscription_balance: 0 } }));
    await waitFor('the rail badge', async () => (await page.textContent('.rail .account-btn .plan')) === 'Plus');
    await page.evaluate(() => {
      const st = window.__store.getState();
      st.setSettingsSection('account');
      st.setView('settings');
    });
    await page.locator('.account-card .badge').getByText('Plus', { exact: true }).waitFor();
    assert.equal(await page.getByText('plus_en').count(), 0);
    // An employee with one member says so in the singular.
    await page.evaluate(() => {
      const s = window.__store.getState();
      window.__store.setState({ agents: s.agents.map((a) => (a.id === 'general' ? a : { ...a, agentCount: a === s.agents[1] ? 1 : 2 })) });
      s.setView('roster');
    });
    const one = await page.evaluate(() => window.__store.getState().agents[1].id);
    await page.locator(`.roster-card[data-agent-id="${one}"]`).getByText('1 member', { exact: true }).waitFor();
    assert.equal(await page.getByText(/\b1 members\b/).count(), 0);
  } finally {
    await chat.context.close();
  }
});

test('first use: small things — signed in without an account summary, the recent list, no sideways scroll while streaming, the mind map\'s theme, the context tabs', async () => {
  const backend = scriptedBackend();
  const chat = await openChat(rig, { backend, contextOptions: { viewport: { width: 1280, height: 800 } } });
  const { page } = chat;
  try {
    // A token but no account summary (its request failed): the rail does not offer a sign-in.
    assert.equal(await state(page, (s) => s.user), null);
    await page.locator('.rail-bottom .account-btn').getByText('Signed in').waitFor();
    assert.equal(await page.locator('.rail-bottom .sign-in').count(), 0);
    // The first run's default work folder is no recent choice.
    assert.deepEqual(await state(page, (s) => [s.workDir, s.recentWorkDirs]), ['/tmp/orv-rig-work', []]);

    // While a turn streams (spinners in the rail, the Send button and the steps) nothing scrolls
    // sideways.
    await typeAndSend(page, 'stream something');
    const run = await backend.run(1);
    await emitEvents(page, run, [ev.started('s-spin'), ev.toolCall('read', 'c1'), ev.text('working on it')]);
    await page.waitForSelector('.spinner.mini');
    const sideways = await page.evaluate(() =>
      [...document.querySelectorAll('*')]
        .filter((el) => ['auto', 'scroll'].includes(getComputedStyle(el).overflowX) && el.scrollWidth > el.clientWidth)
        .map((el) => `${el.className} ${el.scrollWidth}>${el.clientWidth}`),
    );
    assert.deepEqual(sideways, []);
    await emitEvents(page, run, [ev.complete()]);
    run.resolve(null);
    await waitFor('the turn end', async () => !(await activeTask(page)).streaming);

    // A mind map in the dark theme is drawn on a dark ground.
    await page.evaluate(() => {
      const s = window.__store.getState();
      const msgs = [
        { id: 'mu', role: 'user', content: 'map it', timestamp: Date.now() },
        { id: 'ma', role: 'assistant', content: 'Here:\n\n```mindmap\n# Launch\n## Mail\n## Site\n```\n', timestamp: Date.now() + 1 },
      ];
      window.__store.setState({ tasks: s.tasks.map((t) => (t.id === s.activeTaskId ? { ...t, messages: msgs, streaming: false, lastResult: 'done' } : t)) });
    });
    const ground = await waitFor('the drawn mind map', () =>
      page.evaluate(() => {
        const el = [...document.querySelectorAll('.mindmap-host *')].find((e) => getComputedStyle(e).getPropertyValue('--bgcolor').trim());
        return el ? getComputedStyle(el).getPropertyValue('--bgcolor').trim() : null;
      }), 15000);
    const [r, g, b] = ground.match(/[0-9a-f]{2}/gi).slice(0, 3).map((h) => parseInt(h, 16));
    assert.ok(0.299 * r + 0.587 * g + 0.114 * b < 128, `the map's ground ${ground} is light`);

    // The context panel shows each of its tabs whole.
    await page.evaluate(() => window.__store.getState().toggleRightPanel());
    await page.waitForSelector('.ctx-tabs');
    const clipped = await page.evaluate(() => {
      const bar = document.querySelector('.ctx-tabs').getBoundingClientRect();
      return [...document.querySelectorAll('.ctx-tabs button')].filter((b) => b.getBoundingClientRect().right > bar.right + 0.5 || b.scrollWidth > b.clientWidth).map((b) => b.textContent);
    });
    assert.deepEqual(clipped, []);
    assert.ok(await page.locator('.ctx-tabs button[data-tab="agent"]').isVisible());
  } finally {
    await chat.context.close();
  }
});

test('first use: the rail\'s expert focus offers the Chief Assistant and the 12 expert packs, and the conversation list stays in view', async () => {
  // The roster fetch fails (the scripted vendor answers nothing): the built-in roster of every role.
  const chat = await openChat(rig, { contextOptions: { viewport: { width: 1280, height: 800 } } });
  const { page } = chat;
  try {
    await startWith(page, [session('c1', 'Tea prices')]);
    const names = await page.locator('.rail .expert .expert-name').allTextContents();
    assert.deepEqual(names, ['Chief Assistant', 'Research', 'Data Analytics', 'Writing', 'Design', 'Documents', 'Media', 'Marketing', 'Sales', 'Software', 'Product', 'Finance', 'Legal & HR']);
    // The conversation list is on screen without scrolling the rail.
    const row = await page.locator('.conv-row[data-id="c1"]').boundingBox();
    assert.ok(row && row.y + row.height <= 800, JSON.stringify(row));
    // Focusing an expert is the chief's focus, named in the title bar and the composer.
    await page.click('.rail .expert[data-expert="marketing"]');
    assert.deepEqual(await state(page, (s) => [s.expertSlug, s.activeAgentId]), ['marketing', 'general']);
    await waitFor('the title bar focus', async () => (await page.textContent('.titlebar .tb-focus')).includes('Marketing'));
    await page.click('.rail .expert[data-expert="chief"]');
    assert.equal(await state(page, (s) => s.expertSlug), null);
  } finally {
    await chat.context.close();
  }
});

test('first use: a market employee whose hire has expired carries a mark in the org chart that opens the Agent Market', async () => {
  const chat = await openChat(rig);
  const { page } = chat;
  try {
    await page.waitForFunction(() => !!window.__store.getState().orgChart);
    await page.evaluate(() => {
      const s = window.__store.getState();
      const market = (id, name, hiredUntil) => ({ id, name, label: name, description: name, systemPrompt: '', tools: [], icon: '🤖', price: 0, industry: 'general', capabilities: [], suggestions: [], hired: true, source: 'market', marketAgentId: id, isCustom: false, acceptance: null, hiredUntil });
      window.__store.setState({ agents: [...s.agents, market('mk-old', 'Old Hand', '2020-01-01T00:00:00Z'), market('mk-new', 'New Hand', '2999-01-01T00:00:00Z')] });
      const root = window.__store.getState().orgChart.rootId;
      window.__store.getState().addOrgNode({ type: 'employee', name: 'Old Hand', parentId: root, agentId: 'mk-old' });
      window.__store.getState().addOrgNode({ type: 'employee', name: 'New Hand', parentId: root, agentId: 'mk-new' });
      window.__store.getState().setView('org');
    });
    const marks = page.locator('.org-row .org-badge-expired');
    await marks.first().waitFor();
    assert.equal(await marks.count(), 1);
    const row = await marks.first().evaluate((b) => b.closest('.org-row').querySelector('.org-name').textContent);
    assert.equal(row, 'Old Hand');
    await marks.first().click();
    await waitFor('the market view', async () => (await state(page, (s) => s.view)) === 'market');
  } finally {
    await chat.context.close();
  }
});
