// The org chart, My Employees and Department Ops in Chromium: the chart seeded through the stored
// store, sessions and ledger rows through the interface's own database, the pages driven by
// clicks, drags, keys and file inputs under the shell's page policy.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { watchFailures } from './rig.mjs';
import { emitEvents, ev, openChat, putRecords, scriptedBackend, sharedRig, state, typeAndSend, waitFor } from './chat_rig.mjs';

const rig = sharedRig();

const ROOT = 'org_root_chief';
const XSS = '<img src=x onerror="window.__xss=1">';
const OPS = 'role_E-commerce Operations';
const DATA = 'role_Data Analytics';

const node = (id, type, name, parentId, order, extra = {}) => ({ id, type, name, parentId, order, ...extra });
function seedChart(nodes) {
  return { rootId: ROOT, version: 1, createdAt: 1, updatedAt: 1, nodes: [node(ROOT, 'department', 'Chief of Staff', '', 0), ...nodes] };
}
const BASE_CHART = seedChart([
  node('d_sales', 'department', 'Sales', ROOT, 0, { duty: 'Sell things' }),
  node(`org_emp_${OPS}`, 'employee', 'E-commerce Operations', 'd_sales', 0, { agentId: OPS }),
  node('d_tech', 'department', 'Tech', ROOT, 1),
  node('d_front', 'department', 'Frontend', 'd_tech', 0),
  node('org_team_squad-x', 'team', 'Launch Squad', 'd_tech', 1, { squadId: 'squad-x' }),
]);

// A page with the chart in the stored store (first load only) and the dialog plugin's answer
// taken from `dialog.answer`.
async function openApp({ chart = BASE_CHART, dialog = { answer: 'OK' }, answers = {}, contextOptions = {} } = {}) {
  const { context, page, bridge } = await rig.chrome.freshPage({ contextOptions, bridgeOrigin: rig.server.origin });
  bridge.useAnswers({ 'plugin:dialog|message': () => dialog.answer, ...answers });
  await context.addInitScript(
    `window.__QV_E2E__ = true; if (!sessionStorage.getItem('seeded')) { sessionStorage.setItem('seeded', '1'); ${
      chart ? `localStorage.setItem('qv-workspace', ${JSON.stringify(JSON.stringify({ state: { orgChart: chart }, version: 0 }))});` : ''
    } }`,
  );
  const failures = watchFailures(page);
  await page.goto(`${rig.server.origin}/index.html`);
  await page.waitForSelector('.rail');
  await page.waitForFunction(() => !!window.__store?.getState().orgChart);
  return { context, page, failures, calls: bridge.calls };
}

const chartNow = (page) => state(page, (s) => s.orgChart);
const nodeOf = async (page, id) => (await chartNow(page)).nodes.find((n) => n.id === id);
const toastTexts = (page) => page.$$eval('.toast', (els) => els.map((e) => e.textContent.trim()));
async function waitToast(page, text) {
  await waitFor(`toast ${text}`, async () => (await toastTexts(page)).includes(text));
}
const row = (page, id) => page.locator(`.org-row[data-node-id="${id}"]`).first();

test('org chart: add dialog, drag and drop, removal question, talent pool, rules and templates, budget, assign text', async () => {
  const dialog = { answer: 'Cancel' };
  const { context, page, failures, calls } = await openApp({ dialog });
  try {
    await page.evaluate(() => window.__store.getState().setView('org'));
    await page.waitForSelector('.org-tree');
    assert.equal(await page.textContent('.view-titles p'), '3 departments · 1 employees · 1 squads · you design the split, the Chief of Staff dispatches by it');

    // A department needs a name of at least 2 characters.
    await page.click('.org-add-dept');
    await page.fill('input[aria-label="部门名称"]', 'Q');
    assert.equal(await page.isDisabled('.org-create-dept'), true);
    await page.fill('input[aria-label="部门名称"]', ' QA ');
    assert.equal(await page.isDisabled('.org-create-dept'), false);
    await page.click('.org-create-dept');
    await waitToast(page, 'Created "QA" department');
    const qa = (await chartNow(page)).nodes.find((n) => n.name === 'QA');
    assert.deepEqual([qa.parentId, qa.duty, qa.order], [ROOT, 'Handle all QA-related work', 2]);

    // An employee dragged onto a department moves to its end; a department onto its own child does nothing.
    await row(page, `org_emp_${OPS}`).dragTo(row(page, 'd_tech'));
    await waitToast(page, 'Node moved');
    assert.deepEqual((({ parentId, order }) => ({ parentId, order }))(await nodeOf(page, `org_emp_${OPS}`)), { parentId: 'd_tech', order: 2 });
    const before = await chartNow(page);
    await row(page, 'd_tech').dragTo(row(page, 'd_front'));
    // A refused move leaves no sign to wait for: a moment for a wrong one to show.
    await page.waitForTimeout(100);
    assert.deepEqual(await chartNow(page), before);

    // Removing a department asks first; declining keeps it, confirming takes its whole subtree.
    await row(page, 'd_tech').hover();
    await row(page, 'd_tech').locator('button:has-text("移除")').click();
    await waitFor('the question', () => calls.some((c) => c.name === 'plugin:dialog|message'));
    const question = calls.find((c) => c.name === 'plugin:dialog|message').args.message;
    assert.equal(question, 'Remove "Tech"? All its members and sub-departments will be removed too (the employees themselves are unaffected and can be recruited again).');
    // A declined question leaves no sign to wait for: a moment for a wrong removal to show.
    await page.waitForTimeout(100);
    assert.ok(await nodeOf(page, 'd_tech'));
    dialog.answer = 'OK';
    await row(page, 'd_tech').hover();
    await row(page, 'd_tech').locator('button:has-text("移除")').click();
    await waitToast(page, 'Removed "Tech"');
    const ids = (await chartNow(page)).nodes.map((n) => n.id);
    for (const gone of ['d_tech', 'd_front', 'org_team_squad-x', `org_emp_${OPS}`]) assert.ok(!ids.includes(gone), gone);

    // The removed employee is back in the talent pool; a click recruits it under the root.
    const chip = page.locator(`.org-pool .org-chip[data-agent-id="${OPS}"]`);
    await chip.click();
    await waitToast(page, 'Recruited "E-commerce Operations"');
    assert.equal((await nodeOf(page, `org_emp_${OPS}`)).parentId, ROOT);
    assert.equal(await chip.count(), 0);

    // Rules: typed (Enter), toggled, deleted, and filled from a template.
    await row(page, 'd_sales').click();
    await page.waitForSelector('[data-details="d_sales"]');
    await page.fill('.org-rule-input', '  No refunds over $20 without me  ');
    await page.press('.org-rule-input', 'Enter');
    await page.fill('.org-rule-input', 'Temporary rule');
    await page.press('.org-rule-input', 'Enter');
    await page.click('.org-rule-text:has-text("No refunds")');
    await page.click('li:has-text("Temporary rule") .org-rule-x');
    let rules = (await nodeOf(page, 'd_sales')).rules;
    assert.deepEqual(rules.map((r) => [r.text, r.enabled]), [['No refunds over $20 without me', false]]);
    assert.match(await page.textContent('.org-rules h3'), /Department rules \(0 active\)/);
    await page.click('.org-templates-btn');
    await page.click('[data-template="tpl-amount-confirm"]');
    assert.equal(await page.isDisabled('.org-apply-template'), true);
    await page.fill('.org-template-fill input[aria-label="amount"]', '500');
    await page.click('.org-apply-template');
    await waitToast(page, 'Rule applied');
    rules = (await nodeOf(page, 'd_sales')).rules;
    assert.deepEqual(rules[1], {
      id: rules[1].id,
      text: 'Any operation involving more than 500 dollars (quotes / payments / refunds / price changes) must be sent to me for confirmation first — never execute on your own',
      enabled: true,
    });

    // Budget: refused without a positive amount; set, updated, removed.
    await page.click('.org-budget button:has-text("Set")');
    await waitToast(page, 'Enter an amount greater than 0');
    await page.fill('.org-budget input', '-3');
    await page.click('.org-budget button:has-text("Set")');
    assert.equal((await nodeOf(page, 'd_sales')).budgetFen, undefined);
    await page.fill('.org-budget input', '50');
    await page.click('.org-budget button:has-text("Set")');
    await waitToast(page, 'Set "Sales" monthly budget to $50.0');
    const month = await page.evaluate(() => { const d = new Date(); return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}`; });
    assert.deepEqual((({ budgetFen, budgetMonthKey }) => ({ budgetFen, budgetMonthKey }))(await nodeOf(page, 'd_sales')), { budgetFen: 5000, budgetMonthKey: month });
    assert.match(await page.textContent('.org-budget h3'), /\$50\.0\/mo · dispatch pauses/);
    assert.equal(await page.getAttribute('.org-budget input', 'placeholder'), '50.0');
    await page.fill('.org-budget input', '75.55');
    await page.press('.org-budget input', 'Enter');
    await waitToast(page, 'Set "Sales" monthly budget to $75.5');
    assert.equal((await nodeOf(page, 'd_sales')).budgetFen, 7555);
    await page.click('.org-budget button:has-text("Remove")');
    await waitToast(page, 'Removed the budget for "Sales"');
    assert.equal((await nodeOf(page, 'd_sales')).budgetFen, undefined);

    // The assign button opens a chat with the chief holding the department's text.
    await page.click('.org-assign');
    await page.waitForFunction(() => window.__store.getState().view === 'workspace');
    const s = await state(page, (x) => ({ input: x.input, agent: x.activeAgentId }));
    assert.deepEqual(s, { agent: 'general', input: 'Assign the following task to the "Sales" department (Sell things):\n(describe what you need here)' });
    assert.deepEqual(failures, []);
  } finally {
    await context.close();
  }
});

test('org chart: import through the file input with the panel\'s counts, hostile names shown as text', async () => {
  const { context, page, failures } = await openApp();
  try {
    await page.evaluate(() => window.__store.getState().setView('org'));
    await page.waitForSelector('.org-tree');
    const file = {
      kind: 'calvane-org', formatVersion: 1, exportedAt: 1,
      summary: { departments: 2, employees: 2, teams: 1 },
      agents: [],
      nodes: [
        node('d_sales', 'department', `Imported ${XSS}`, ROOT, 0, { duty: XSS, goal: XSS, rules: [{ id: 'r1', text: XSS, enabled: true }], budgetFen: 900 }),
        node('d_new', 'department', 'Research', 'd_sales', 0),
        node(`org_emp_${DATA}`, 'employee', 'Data Analytics', 'd_sales', 0, { agentId: DATA }),
        node('org_emp_ghost', 'employee', `Ghost ${XSS}`, 'd_new', 1, { agentId: 'ghost' }),
        node('org_team_squad-x', 'team', 'Launch Squad', 'd_new', 2, { squadId: 'squad-x' }),
      ],
    };
    // Broken files first: the messages, nothing changed.
    const before = await chartNow(page);
    await page.setInputFiles('.org-file-input', { name: 'bad.json', mimeType: 'application/json', buffer: Buffer.from('{not json') });
    await waitToast(page, "Couldn't parse the file — make sure it's a JSON file exported from Orvanta");
    await page.setInputFiles('.org-file-input', { name: 'v2.json', mimeType: 'application/json', buffer: Buffer.from(JSON.stringify({ ...file, formatVersion: 2 })) });
    await waitToast(page, 'File version v2 is newer than the supported v1. Please update Orvanta and try again.');
    assert.deepEqual(await chartNow(page), before);

    await page.setInputFiles('.org-file-input', { name: 'org.json', mimeType: 'application/json', buffer: Buffer.from(JSON.stringify(file)) });
    await page.waitForSelector('.org-import-panel');
    assert.deepEqual(await page.$$eval('.org-import-line', (els) => els.map((e) => e.textContent)), [
      'This will import the configuration of 2 departments, 2 employees, and 1 squads (including duties/rules/budgets).',
      '✓ Will import 3 nodes',
      `⚠ 1 employees skipped because you don't have a matching role: Ghost ${XSS}`,
      'ℹ 1 departments renamed automatically due to ID conflicts (config is unaffected)',
    ]);
    await page.click('.org-import-confirm');
    await waitToast(page, 'Imported 3 nodes · 1 employees skipped (role not found) · 1 departments renamed (ID conflict)');
    const chart = await chartNow(page);
    const imported = chart.nodes.find((n) => n.name.startsWith('Imported'));
    assert.notEqual(imported.id, 'd_sales');
    assert.equal(chart.nodes.find((n) => n.id === `org_emp_${DATA}`).parentId, imported.id);
    assert.equal(chart.nodes.find((n) => n.id === 'd_new').parentId, imported.id);
    // The squad already on the chart is not added twice.
    assert.equal(chart.nodes.filter((n) => n.id === 'org_team_squad-x').length, 1);

    // Hostile text stays text in the tree, the details and the routing text's rule list.
    await row(page, imported.id).click();
    await page.waitForSelector(`[data-details="${imported.id}"]`);
    assert.equal(await page.locator('.org-tree img, .org-details img').count(), 0);
    assert.equal(await page.textContent('.org-rule-text'), XSS);
    assert.equal(await page.evaluate(() => window.__xss), undefined);
    assert.deepEqual(failures, []);
  } finally {
    await context.close();
  }
});

test('org chart: a delegation to a roster employee without a node is "Called on temporarily (1)" and can be made permanent', async () => {
  const backend = scriptedBackend();
  const init = `if (!sessionStorage.getItem('seeded')) { sessionStorage.setItem('seeded', '1'); localStorage.setItem('qv-workspace', ${JSON.stringify(JSON.stringify({ state: { orgChart: BASE_CHART }, version: 0 }))}); }`;
  const { context, page, failures } = await openChat(rig, { backend, init });
  try {
    await page.waitForFunction(() => !!window.__store.getState().orgChart);
    await typeAndSend(page, 'analyse last month');
    const run = await backend.run(1);
    const task = await state(page, (s) => s.tasks.find((t) => t.id === s.activeTaskId));
    await emitEvents(page, run, [
      ev.started(task.sessionId ?? 'sess-1'),
      ev.toolCall('task', 'c1', { agentName: 'Data Analytics' }),
      ev.toolCall('task', 'c2', { agentName: 'E-commerce Operations' }),
      ev.toolCall('task', 'c3', { agentName: 'Data Analytics' }),
      ev.complete(),
    ]);
    run.resolve(null);
    await waitFor('temp node', async () => (await chartNow(page)).nodes.some((n) => n.status === 'temp'));
    const temps = (await chartNow(page)).nodes.filter((n) => n.status === 'temp');
    assert.deepEqual(temps.map((n) => [n.id, n.parentId]), [[`org_temp_${DATA}`, ROOT]]);

    await page.evaluate(() => window.__store.getState().setView('org'));
    await page.waitForSelector('.org-temp');
    assert.match(await page.textContent('.org-temp .org-collapse'), /Called on temporarily \(1\)/);
    assert.equal(await row(page, `org_temp_${DATA}`).locator('.org-badge-temp').textContent(), '临时');
    await page.click('.org-temp-item button:has-text("Make permanent")');
    await page.click('.org-temp-item .org-menu button:has-text("Sales")');
    await waitToast(page, 'Made "Sales" permanent');
    const promoted = await nodeOf(page, `org_temp_${DATA}`);
    assert.deepEqual([promoted.parentId, promoted.status, promoted.order], ['d_sales', 'formal', 1]);
    assert.equal(await page.locator('.org-temp').count(), 0);
    assert.deepEqual(failures, []);
  } finally {
    await context.close();
  }
});

test('My Employees: case-sensitive search, Lifestyle, custom employee errors, 12 members, squads and recruiting', async () => {
  const backend = scriptedBackend();
  backend.vendor.handler = (req) =>
    req.url.endsWith('/agent/create') ? { body: JSON.stringify({ ok: false, error: 'The generator is busy — try again later' }) } : { status: 404, body: '{}' };
  const init = `if (!sessionStorage.getItem('seeded')) { sessionStorage.setItem('seeded', '1'); localStorage.setItem('qv-workspace', ${JSON.stringify(JSON.stringify({ state: { orgChart: BASE_CHART }, version: 0 }))}); }`;
  const { context, page, failures } = await openChat(rig, { backend, init });
  try {
    await page.waitForFunction(() => !!window.__store.getState().orgChart);
    // The roster gets one employee with 15 team members and one workflow squad without steps.
    await page.evaluate(() => {
      const s = window.__store.getState();
      const subs = Array.from({ length: 15 }, (_, i) => ({ id: `m${i}`, name: `Member ${i}`, description: '', emoji: '🙂' }));
      window.__store.setState({
        agents: s.agents.map((a) => (a.name === 'Design' ? { ...a, subAgents: subs, agentCount: 15, capabilities: ['Posters', 'Brand kits', 'Product images'] } : a)),
        workflows: [{ id: 'tag', name: 'Tagline Test', industry: 'marketing', description: 'x'.repeat(100), step_count: 0, agent_count: 2, estimated_time: '', credits_per_run: 0, deliverables_summary: [], team: [{ id: 'a', name: 'Writer', tagline: '' }, { id: 'b', name: 'Editor', tagline: 'Edits' }], deliverables: [{ name: 'Post', format: 'md' }] }],
      });
      s.setView('roster');
    });
    await page.waitForSelector('.roster-grid');
    const cards = () => page.$$eval('.roster-card .roster-name', (els) => els.map((e) => e.textContent));
    await page.fill('input[placeholder="Search employees or skills…"]', 'design');
    assert.ok(!(await cards()).includes('Design'));
    await page.fill('input[placeholder="Search employees or skills…"]', 'Design');
    assert.ok((await cards()).includes('Design'), (await cards()).join(', '));
    await page.fill('input[placeholder="Search employees or skills…"]', '');
    await page.click('.roster-chips button[data-category="lifestyle"]');
    assert.ok((await cards()).includes('Chief of Staff'));
    await page.click('.roster-chips button:has-text("All")');

    // 12 of 15 members, then the rest counted.
    await page.click('.roster-card:has(.roster-name:text-is("Design"))');
    assert.equal(await page.locator('.roster-members .org-chip').count(), 12);
    assert.equal(await page.textContent('.roster-more'), '+3 more members');
    await page.click('.roster-employee button:has-text("Close")');

    // Custom employee: 4 characters refused, the vendor's failure above the grid, the dialog stays.
    await page.click('.roster-new');
    await page.fill('.roster-custom textarea', ' abcd ');
    // The button only looks disabled (aria-disabled): a click says why.
    await page.click('.roster-create', { force: true });
    assert.equal(await page.textContent('.roster-error'), 'Describe it in at least 5 characters');
    await page.fill('.roster-custom textarea', 'abcde');
    assert.equal(await page.textContent('.roster-counter'), '5/200');
    await page.click('.roster-create');
    await waitFor('the vendor failure', async () => (await page.textContent('.roster-error')) === 'The generator is busy — try again later');
    assert.equal(await page.locator('.roster-custom').count(), 1);
    assert.equal(await page.inputValue('.roster-custom textarea'), 'abcde');
    assert.ok(backend.http.some((r) => r.url.endsWith('/agent/create') && JSON.parse(r.body).description === 'abcde'));
    await page.click('.roster-custom button:has-text("Cancel")');

    // Squads: the official three, a workflow squad with its 80-character tagline and no flow.
    await page.click('.roster-tabs button:has-text("Squads")');
    await page.waitForSelector('.roster-squad-card');
    const squadCard = page.locator('.roster-squad-card[data-squad-id="wf-tag"]');
    assert.equal(await squadCard.locator('.roster-card-desc').textContent(), 'x'.repeat(80));
    await squadCard.click();
    assert.equal(await page.locator('.roster-squad h3:has-text("Collaboration flow")').count(), 0);
    assert.match(await page.textContent('.roster-squad li:first-child'), /^★ Writer — Squad collaborator/);
    await page.click('.roster-squad button:has-text("Close")');

    await page.click('.roster-squad-card[data-squad-id="squad-dachu-zuozhan"]');
    assert.match(await page.textContent('.roster-squad'), /Real work samples \(3\)/);
    await page.click('.roster-recruit');
    await waitToast(page, 'Recruited "Mega-Sale War Room" into your org chart — adjust its placement there');
    await page.waitForSelector('.org-tree');
    const teams = (await chartNow(page)).nodes.filter((n) => n.id === 'org_team_squad-dachu-zuozhan');
    assert.equal(teams.length, 1);
    assert.deepEqual([teams[0].type, teams[0].parentId], ['team', ROOT]);
    // A second time adds nothing but still confirms and opens the chart.
    await page.evaluate(() => window.__store.getState().setView('roster'));
    await page.click('.roster-tabs button:has-text("Squads")');
    await page.click('.roster-squad-card[data-squad-id="squad-dachu-zuozhan"]');
    await page.click('.roster-recruit');
    await page.waitForSelector('.org-tree');
    assert.equal((await chartNow(page)).nodes.filter((n) => n.id === 'org_team_squad-dachu-zuozhan').length, 1);
    assert.deepEqual(failures, []);
  } finally {
    await context.close();
  }
});

const DAY = 86_400_000;

test('Department Ops: seeded figures, budget and goal dialogs, charts only with Trends, hostile texts, the report file', async () => {
  const now = Date.now();
  const chart = seedChart([
    node('d_sales', 'department', 'Sales', ROOT, 0, { budgetFen: 1000 }),
    node(`org_emp_${OPS}`, 'employee', 'E-commerce Operations', 'd_sales', 0, { agentId: OPS }),
    node('d_data', 'department', `Data ${XSS}`, ROOT, 1),
    node(`org_emp_${DATA}`, 'employee', 'Data Analytics', 'd_data', 0, { agentId: DATA }),
  ]);
  const { context, page, failures } = await openApp({ chart });
  const requests = [];
  page.on('request', (r) => requests.push(r.url()));
  try {
    const msg = (content, at) => ({ id: `m${at}`, role: 'assistant', content, timestamp: at });
    await putRecords(page, 'sessions', [
      { id: 's1', agentId: OPS, title: `Plan ${XSS}`, createdAt: now - DAY, updatedAt: now - DAY, messages: [msg('```js\nconsole.log("hello world")\n```', now - DAY)], timeline: [] },
      { id: 's2', agentId: DATA, title: '分析数据', createdAt: now - 2 * DAY, updatedAt: now - 2 * DAY, messages: [msg(`See [evil link](javascript:alert(1)) and [Report ${XSS}](https://example.com/r)`, now - 2 * DAY)], timeline: [] },
      { id: 's3', agentId: DATA, title: 'x', createdAt: now - 10 * DAY, updatedAt: now - 10 * DAY, messages: [msg('已生成 report.docx 文件', now - 10 * DAY)], timeline: [] },
    ]);
    await putRecords(page, 'cost_ledger', [
      { id: 'a', taskId: 's1', agentId: OPS, depth: 'deep', chargedFen: 1000, cost: 0.1, tokens: 1000, at: now - 60_000 },
      { id: 'b', taskId: 's2', agentId: DATA, depth: 'quick', chargedFen: 250, cost: 0.02, tokens: 300, at: now - 120_000 },
    ]);
    await page.evaluate(() => window.__store.getState().setView('dept'));
    await page.waitForSelector('.dept-figures');
    const fig = (k) => page.textContent(`.dept-figure[data-figure="${k}"] b`);
    assert.deepEqual([await fig('tasks'), await fig('spend'), await fig('deliverables')], ['3', '$12.5', '3']);
    const sales = page.locator('.dept-card[data-dept="d_sales"]');
    assert.match(await sales.textContent(), /本月预算 \$10\.0 \/ \$10\.0 · 已用完/);
    assert.equal(await sales.locator('.dept-bar-fill.danger').count(), 1);
    assert.equal(await page.locator('.dept-card img').count(), 0);

    // Budget dialog: a non-positive amount removes the budget; goal dialog saves trimmed text.
    await sales.locator('.dept-budget').click();
    await page.fill('.dept-budget-dialog input', '0');
    await page.click('.dept-budget-dialog button:has-text("Save")');
    await page.waitForFunction(() => !window.__store.getState().orgChart.nodes.find((n) => n.id === 'd_sales').budgetFen);
    await page.click('.dept-card[data-dept="d_data"] .dept-set-budget');
    await page.fill('.dept-budget-dialog input', '20');
    await page.click('.dept-budget-dialog button:has-text("Save")');
    await page.waitForFunction(() => window.__store.getState().orgChart.nodes.find((n) => n.id === 'd_data').budgetFen === 2000);
    await page.click('.dept-card[data-dept="d_sales"] .dept-set-goal');
    await page.fill('.dept-goal-dialog textarea', '  4 posts  ');
    await page.click('.dept-goal-dialog button:has-text("Save")');
    await page.waitForSelector('.dept-card[data-dept="d_sales"] .dept-goal');
    assert.equal((await nodeOf(page, 'd_sales')).goal, '4 posts');

    // No chart code before Trends; then three charts drawn under the page policy.
    assert.ok(!requests.some((u) => /DeptTrends|echarts/i.test(u)), requests.join('\n'));
    await page.click('.dept-tabs button:has-text("Trends")');
    await page.waitForSelector('.dept-chart[data-chart="spend"] canvas');
    await page.waitForSelector('.dept-chart[data-chart="share"] canvas');
    assert.ok(requests.some((u) => /DeptTrends/.test(u)));
    assert.equal(await page.locator('.dept-chart[data-chart="efficiency"] canvas').count(), 1);
    await page.click('.dept-trends button:has-text("近90天")');

    // Deliverables: the code block, the https link (never the javascript: one), the file phrase.
    await page.click('.dept-tabs button:has-text("Deliverables")');
    await page.waitForSelector('.dept-item');
    assert.equal(await page.textContent('.dept-count'), '3 件');
    const links = await page.$$eval('.dept-item a', (as) => as.map((a) => [a.getAttribute('href'), a.textContent]));
    assert.deepEqual(links, [['https://example.com/r', `Report ${XSS}`]]);
    assert.equal(await page.locator('.dept-deliverables img').count(), 0);

    await page.click('.dept-tabs button:has-text("Growth")');
    await page.waitForSelector('.dept-growth-card');
    assert.match(await page.textContent('.dept-ladder'), /^Getting Started\(1\+\) → Warming Up\(5\+\) → In Sync\(20\+\) → Deep Partner\(50\+\)$/);

    // The business report in the dialog, downloaded under the UTC date.
    await page.click('.dept-generate');
    await page.click('.org-menu button:has-text("Quarterly report")');
    await page.waitForSelector('.dept-report-body h1');
    assert.match(await page.textContent('.dept-report-body h1'), /^Orvanta · Q\d \d{4} \(all recorded data\) Business Report$/);
    assert.equal(await page.locator('.dept-report-body img').count(), 0);
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('.dept-download')]);
    assert.equal(download.suggestedFilename(), `Calvane经营报告_${new Date().toISOString().slice(0, 10)}.md`);
    assert.equal(await page.evaluate(() => window.__xss), undefined);
    assert.deepEqual(failures, []);
  } finally {
    await context.close();
  }
});
