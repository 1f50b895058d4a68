// The agent market in Chromium: the view over the stand-in vendor's market (through the shell's
// HTTP plugin over node's fetch), the detail dialog, hire and trial into the roster with the
// persona write recorded, the experience flywheel from a scripted market-employee turn, and the
// rating of a cloud answer sent as distillation feedback. Creator-supplied texts carry markup that
// must stay text.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { httpPlugin } from './rig.mjs';
import { emitEvents, ev, openChat, pauseClockAhead, scriptedBackend, sharedRig, state, typeAndSend, waitFor } from './chat_rig.mjs';

const XSS = '<img src=x onerror="window.__pwned=1"><script>window.__pwned=1</script>';

const rig = sharedRig({ vendor: { market: {} } });

const scenario = (s) => fetch(`${rig.vendor.origin}/__scenario`, { method: 'POST', body: JSON.stringify(s) });
const vendorCalls = async (method, p) => (await rig.vendor.requests()).filter((r) => r.method === method && r.path === `/desk/api${p}`);
const release = () => fetch(`${rig.vendor.origin}/__release`, { method: 'POST' });

// The interface over the stand-in bridge, shown on the market view. `sessions` answers
// read_session_messages by session id.
async function openMarket({ signedIn = true, sessions = {}, contextOptions = {}, clock = false } = {}) {
  const personas = [];
  const backend = scriptedBackend({
    ...httpPlugin(),
    write_agent_md: (a) => {
      personas.push(a);
      return `/data/opencode-config/agent/${a.name}.md`;
    },
    read_session_messages: ({ sessionId }) => sessions[sessionId] ?? [],
  });
  const init = `window.__ORV_VENDOR_ORIGIN__ = ${JSON.stringify(rig.vendor.origin)};${signedIn ? '' : " localStorage.removeItem('qv-token');"}`;
  const chat = await openChat(rig, { backend, init, contextOptions, clock });
  const { page } = chat;
  await page.evaluate(() => window.__store.getState().setView('market'));
  await page.waitForSelector('.market-view');
  return { ...chat, personas };
}

const cardText = (page, id) => page.textContent(`.mk-card[data-agent="${id}"]`);
const noScriptRan = async (page) => {
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await page.locator('.market-view img').count(), 0);
};

test('market: placeholders, the error panel and Try again, an empty market, no matches', async () => {
  await scenario({
    market: {},
    routes: {
      'GET /desk/api/market/list': [
        { hold: true, status: 500, body: { error: 'boom' } },
        { body: { total: 0, page: 1, items: [] } },
        { body: { total: 1, page: 1, items: [{ agent_id: 'a1', name: 'Alpha', description: 'Plans campaigns', category: '营销' }] } },
      ],
    },
  });
  const m = await openMarket();
  const { page } = m;
  try {
    await page.waitForSelector('.mk-placeholder');
    assert.equal(await page.locator('.mk-placeholder').count(), 9);
    await release();
    await page.waitForSelector('.mk-panel.error');
    assert.deepEqual(await page.locator('.mk-panel.error p').allTextContents(), [
      "Couldn't load the market. Check your connection and try again.",
      "Couldn't load the market",
    ]);
    await page.getByRole('button', { name: 'Try again' }).click();
    await page.waitForSelector('.mk-panel >> text=The market is empty right now');
    assert.equal(await page.locator('.mk-panel.error').count(), 0);
    await page.getByRole('button', { name: 'Try again' }).click();
    await page.waitForSelector('.mk-card[data-agent="a1"]');
    assert.equal(await page.textContent('.market-view .view-titles p'), '1 agents · Official free · UGC from $9.9/mo');
    await page.fill('input[aria-label="Search agents"]', 'zzz');
    await page.waitForSelector('text=No matching agents found');
    await page.getByRole('button', { name: 'Clear search' }).click();
    await page.waitForSelector('.mk-card[data-agent="a1"]');
    // Only the limit is asked, without a token.
    const lists = await vendorCalls('GET', '/market/list');
    assert.deepEqual(lists.map((r) => r.query), ['?limit=200', '?limit=200', '?limit=200']);
    assert.ok(lists.every((r) => r.headers.authorization === undefined));
    assert.deepEqual(m.failures, []);
  } finally {
    await m.context.close();
  }
});

const CARDS = [
  { agent_id: 'off', name: 'official-helper', profession: 'Copy Editor', display_name: `Studio ${XSS}`, description: `---\nname: "Front ${XSS}"\n---`, tags: [XSS, 'launch', 'seo', 'fourth'], verified_tier: 99, consult_price: 5000, avg_rating: 4.67, samples_count: 3, category: '内容创作' },
  { agent_id: 'p1', name: 'Listing Pro', description: '  1 | Writes listings\n  2 | for the store', category: '跨境电商', consult_price: 990, avg_rating: '4.67', tags: ['amazon'], is_media_heavy: true, daily_usage_limit: 5 },
  { agent_id: 'gen', name: 'agent_x1', description: '', category: '财税', price_final: 1000 },
  { agent_id: 'evil', name: `Evil ${XSS}`, description: `Does SEO ${XSS}`, category: XSS, consult_price: 1234, avg_rating: 'great' },
];

test('market: cards, chips and search; creator texts with markup stay text', async () => {
  await scenario({ market: { agents: CARDS } });
  const m = await openMarket();
  const { page } = m;
  try {
    await page.waitForSelector('.mk-card[data-agent="evil"]');
    assert.equal(await page.textContent('.market-view .view-titles p'), '4 agents · Official free · UGC from $9.9/mo');
    const off = await cardText(page, 'off');
    for (const part of ['Copy Editor', ' Official', `Studio ${XSS}`, `Front ${XSS}`.slice(0, 60), 'Free', 'Marketing & Growth', '3 real samples', '★ 4.7']) assert.ok(off.includes(part), `official card shows ${part}`);
    assert.deepEqual(await page.locator('.mk-card[data-agent="off"] .mk-tag').allTextContents(), [XSS, 'launch', 'seo']);
    assert.ok(!off.includes('/mo'));
    const p1 = await cardText(page, 'p1');
    for (const part of ['Listing Pro', 'Writes listings', '$9.9/mo', ' Media · 5/day', 'Cross-border', '★ 4.7']) assert.ok(p1.includes(part), `paid card shows ${part}`);
    const gen = await cardText(page, 'gen');
    for (const part of ['Finance & Legal', 'Official curated agent', '$10/mo', '★ 4.0']) assert.ok(gen.includes(part), `generated-name card shows ${part}`);
    const evil = await cardText(page, 'evil');
    for (const part of [`Evil ${XSS}`, '$12.3/mo', '★ 4.0', 'Lifestyle']) assert.ok(evil.includes(part), `hostile card shows ${part}`);

    const ids = () => page.locator('.mk-card').evaluateAll((els) => els.map((e) => e.dataset.agent));
    await page.getByRole('tab', { name: 'Cross-border' }).click();
    assert.deepEqual(await ids(), ['p1']);
    await page.getByRole('tab', { name: 'All' }).click();
    await page.fill('input[aria-label="Search agents"]', 'seo');
    assert.deepEqual(await ids(), ['evil']);
    await page.fill('input[aria-label="Search agents"]', '跨境');
    assert.deepEqual(await ids(), ['p1']);
    await noScriptRan(page);
    assert.deepEqual(m.failures, []);
  } finally {
    await m.context.close();
  }
});

const PATCHES = Array.from({ length: 12 }, (_, i) => ({ id: `pt${i}`, patch_type: i === 0 ? `rule ${XSS}` : 'rule', created_at: '2026-11-0' + ((i % 9) + 1) + 'T08:00:00Z', content: `Patch ${i} ${XSS}` }));
const DETAIL_MARKET = {
  agents: [
    { agent_id: 'p1', name: 'Listing Pro', description: 'Writes listings', category: '跨境电商', consult_price: 990, avg_rating: 4.5 },
    { agent_id: 'p2', name: 'Second', description: 'Another one', category: '营销', consult_price: 2000 },
    { agent_id: 'off', name: 'Official Writer', description: 'Edits copy', category: '内容创作', verified_tier: 99, is_media_heavy: true, daily_usage_limit: 4 },
  ],
  details: {
    p1: {
      display_name: 'Listing Studio', creator_title: `Seller ${XSS}`, tags: ['amazon', XSS], hire_count: 31,
      distill_samples: [{ type: 'sheet', title: `Title ${XSS}`, summary: `Summary ${XSS}` }],
      quick_prompts: [`Ask ${XSS}`, 'Write five bullet points'],
    },
  },
  balance: { hireable_fen: 2500, balance_fen: 300, total_fen: 2800 },
  stats: { p1: { exec_count: 12, rated_count: 2, avg_rating: 4.5, patch_count: 0, last_exec_at: '2026-11-03T10:00:00Z' } },
  patches: { p1: PATCHES },
};

test('market: the detail dialog merges the detail, shows price, balance, samples, prompts and the optimisation record; a replaced dialog drops its replies', async () => {
  await scenario({
    market: DETAIL_MARKET,
    routes: {
      'GET /desk/api/market/detail/p2': { header_delay_ms: 1200, body: { agent_id: 'p2', name: 'Second', display_name: 'LATE DETAIL' } },
      'GET /desk/api/market/trial-status/p2': { header_delay_ms: 1200, body: { hired: true, remaining: 0 } },
    },
  });
  const m = await openMarket({ contextOptions: { permissions: ['clipboard-read', 'clipboard-write'] } });
  const { page } = m;
  try {
    await page.click('.mk-card[data-agent="p2"]');
    await page.waitForSelector('.mk-detail[data-agent="p2"]');
    await page.keyboard.press('Escape');
    await page.click('.mk-card[data-agent="p1"]');
    const dialog = page.locator('.mk-detail[data-agent="p1"]');
    await dialog.locator('text=Listing Studio · Cross-border').waitFor();
    assert.equal(await dialog.locator('.mk-detail-head p').textContent(), `Listing Studio · Cross-border · Seller ${XSS}`);
    const price = await dialog.locator('.mk-price-panel').textContent();
    assert.ok(price.includes(' Advisory fee') && price.includes('$9.9/mo'));
    assert.ok(price.includes('Hiring gives you full access to this agent. Each call is also charged by model tier: Deep $0.10 / Deeper $0.30 per 100k tokens.'));
    await dialog.locator('.mk-balance').waitFor();
    assert.equal(await dialog.locator('.mk-balance').textContent(), 'Hireable balance $25.00 (plus $3.00 bonus credit — usable but not hireable)');
    assert.deepEqual(await dialog.locator('.mk-tag').allTextContents(), ['amazon', XSS, 'sheet']);
    const samples = await dialog.locator('.mk-samples-list').textContent();
    assert.ok(samples.includes(`Title ${XSS}`) && samples.includes(`Summary ${XSS}`));
    assert.ok((await dialog.textContent()).includes('★ 4.5') && (await dialog.textContent()).includes('31 hired'));
    await dialog.locator('.mk-hire').waitFor();
    await dialog.locator('text= Free trial (3 left)').waitFor();
    assert.equal(await dialog.locator('.mk-hire').textContent(), 'Hire now $9.9/mo');

    // The optimisation record: figures, then the first ten records behind the toggle.
    const proof = dialog.locator('.mk-proof');
    await proof.waitFor();
    assert.deepEqual(await proof.locator('.mk-proof-figures span').allTextContents(), ['12 real runs', 'avg 4.5', '12 distillation patches', 'Last run 11/3/2026']);
    await proof.getByRole('button', { name: 'View 12 optimization records' }).click();
    assert.equal(await proof.locator('.mk-patches li').count(), 10);
    assert.ok((await proof.locator('.mk-patches li').first().textContent()).includes(`rule ${XSS}`));
    await proof.getByRole('button', { name: 'Collapse' }).click();
    assert.equal(await proof.locator('.mk-patches li').count(), 0);

    // A quick prompt copies itself.
    await dialog.getByRole('button', { name: `Ask ${XSS}` }).click();
    await page.waitForSelector('text=Copied — paste it into a chat');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), `Ask ${XSS}`);

    // The first dialog's late detail and trial status never reach this one. The stand-in vendor
    // (another process, on real time) holds both 1.2 s, and a dropped reply leaves no sign to wait
    // for: this waits out the hold and a little more.
    await page.waitForTimeout(1400);
    assert.equal(await page.locator('text=LATE DETAIL').count(), 0);
    assert.equal(await dialog.getByRole('button', { name: 'Hire agent (hired)' }).count(), 0);
    assert.equal(await dialog.locator('.mk-hire').count(), 1);
    await page.keyboard.press('Escape');

    // An official agent: its own price panel and the media limit; no record without stats.
    await page.click('.mk-card[data-agent="off"]');
    const official = page.locator('.mk-detail[data-agent="off"]');
    await official.getByRole('button', { name: 'Use for free' }).waitFor();
    const text = await official.textContent();
    assert.ok(text.includes(' Official pick') && text.includes('Official agents are free to hire; balance is charged by depth: Deep $0.10 / Deeper $0.30 per 100k tokens.'));
    assert.ok(text.includes(' This agent involves image/video generation — limited to 4 uses per day'));
    assert.ok(text.includes('Official agent — free to hire (balance charged by depth)'));
    assert.equal(await official.locator('.mk-proof').count(), 0);
    await noScriptRan(page);
    assert.deepEqual(m.failures, []);
  } finally {
    await m.context.close();
  }
});

test('market: signed out, Hire opens sign-in and calls nothing (no trial status: no trial button)', async () => {
  await scenario({ market: DETAIL_MARKET });
  const m = await openMarket({ signedIn: false });
  const { page } = m;
  try {
    await page.click('.mk-card[data-agent="p1"]');
    const dialog = page.locator('.mk-detail[data-agent="p1"]');
    await dialog.locator('.mk-hire').waitFor();
    // Without a trial status there is only the hire button.
    await dialog.locator('text=Hiring costs the advisory fee/mo; calls are billed at Deep $0.10 / Deeper $0.30 per 100k tokens').waitFor();
    assert.equal(await dialog.locator('.mk-trial').count(), 0);
    await dialog.locator('.mk-hire').click();
    await waitFor('the sign-in dialog', () => state(page, (s) => s.loginOpen));
    assert.equal(await page.locator('.mk-detail[data-agent="p1"]').count(), 1);
    assert.deepEqual((await rig.vendor.requests()).filter((r) => r.method === 'POST' && r.path.startsWith('/desk/api/market/')), []);
  } finally {
    await m.context.close();
  }
});

test('market: an order number keeps the dialog; trial then hire flips hired; official agents never call hire or trial', async () => {
  await scenario({
    market: DETAIL_MARKET,
    routes: {
      'POST /desk/api/market/hire': [
        { hold: true, body: { ok: true, order_no: 'ord-7', amount: 990, provider: 'balance' } },
        { body: { ok: true, message: 'hired', expires: null } },
      ],
    },
  });
  const m = await openMarket();
  const { page } = m;
  const roster = () => state(page, (s) => s.agents.filter((a) => a.source === 'market').map((a) => [a.id, a.hired]));
  try {
    // An order number: busy while it runs, then the dialog stays with the roster unchanged.
    await page.click('.mk-card[data-agent="p1"]');
    const dialog = page.locator('.mk-detail[data-agent="p1"]');
    await dialog.locator('.mk-trial').waitFor();
    await dialog.locator('.mk-hire').click();
    await dialog.locator('text=Processing...').waitFor();
    assert.equal(await dialog.locator('.mk-trial').isDisabled(), true);
    assert.equal(await dialog.locator('.mk-hire').isDisabled(), true);
    await release();
    await page.waitForSelector('text=Payment order created — scan the code to pay');
    assert.equal(await dialog.locator('.mk-hire').textContent(), 'Hire now $9.9/mo');
    assert.deepEqual(await roster(), []);

    // A trial: the employee joins on trial, becomes active and its persona is written.
    await dialog.locator('.mk-trial').click();
    await page.waitForSelector('text=Listing Pro added on trial (1/3 used)');
    assert.equal(await page.locator('.mk-detail').count(), 0);
    assert.deepEqual(await roster(), [['p1', false]]);
    assert.equal(await state(page, (s) => s.activeAgentId), 'p1');
    assert.equal(await state(page, (s) => s.view), 'workspace');
    const mark = await state(page, (s) => s.marketAgentBookmarks.p1);
    assert.deepEqual([mark.hired, mark.trialing, mark.description, mark.category, mark.creator_title], [false, true, 'Writes listings', '跨境电商', `Seller ${XSS}`]);
    assert.equal(m.personas.length, 1);
    assert.equal(m.personas[0].name, 'p1');
    assert.equal(m.personas[0].description, 'Listing Pro — AI employee from the Agent Marketplace');
    assert.ok(m.personas[0].prompt.startsWith('You are "Listing Pro", an AI employee from the Orvanta Agent Marketplace. Writes listings'));

    // A later hire of the same agent replaces it as hired.
    await page.evaluate(() => window.__store.getState().setView('market'));
    await page.click('.mk-card[data-agent="p1"]');
    await page.locator('.mk-detail[data-agent="p1"] >> text= Free trial (2 left)').waitFor();
    await page.locator('.mk-detail[data-agent="p1"] .mk-hire').click();
    await page.waitForSelector("text=Listing Pro joined — it's one of your employees now");
    assert.deepEqual(await roster(), [['p1', true]]);
    assert.deepEqual(await state(page, (s) => [s.marketAgentBookmarks.p1.hired, s.marketAgentBookmarks.p1.trialing]), [true, false]);

    // An official agent joins for free.
    await page.evaluate(() => window.__store.getState().setView('market'));
    await page.click('.mk-card[data-agent="off"]');
    await page.getByRole('button', { name: 'Use for free' }).click();
    await waitFor('the official employee', async () => (await roster()).length === 2);
    assert.deepEqual(await roster(), [['p1', true], ['off', true]]);
    assert.equal(await state(page, (s) => s.activeAgentId), 'off');
    const posts = (await rig.vendor.requests()).filter((r) => r.method === 'POST' && r.path.startsWith('/desk/api/market/'));
    assert.deepEqual(posts.map((r) => [r.path, r.body.agent_id]), [
      ['/desk/api/market/hire', 'p1'],
      ['/desk/api/market/trial', 'p1'],
      ['/desk/api/market/hire', 'p1'],
    ]);
    assert.deepEqual(posts[0].body, { agent_id: 'p1', provider: 'balance' });
    assert.equal(posts[0].headers.authorization, 'Bearer tok-1');
    assert.deepEqual(m.failures, []);
  } finally {
    await m.context.close();
  }
});

// A stored session as read_session_messages gives it: a user line, then calls with their results.
function sessionRows(steps) {
  const rows = [{ role: 'user', content: 'Update the price sheet', tool_calls: null, tool_call_id: null }];
  steps.forEach(([name, args, out], i) => {
    rows.push({ role: 'assistant', content: '', tool_calls: JSON.stringify([{ id: `c${i}`, type: 'function', function: { name, arguments: JSON.stringify(args) } }]), tool_call_id: null });
    rows.push({ role: 'tool', content: out, tool_calls: null, tool_call_id: `c${i}` });
  });
  return rows;
}
const ANSWER = {
  name: 'Price sheet keeper', category: '电商', description: 'Keeps the price sheet current.', role: 'I keep price sheets current.',
  workflow: [{ step: 1, action: 'Read the sheet', tool: 'read' }, { step: 2, action: 'Write the update', tool: 'write' }],
  rules: [{ condition: 'a price is missing', action: 'leave the row empty' }],
};

test('market: the flywheel offer after a market employee turn sends the shareable samples; repeats, the guard and secret-only sessions', async () => {
  const reply = { text: JSON.stringify(ANSWER) };
  await scenario({ market: { agents: [{ agent_id: 'mk-sheet', name: 'Sheet Pro', description: 'Keeps sheets', category: '电商', consult_price: 990 }] }, replies: { '*': [] }, exhausted: reply });
  const sessions = {
    'oc-fly-1': sessionRows([
      ['read', { path: '/w/prices.csv' }, 'sku,price\nA,9.9'],
      ['bash', { cmd: 'mysql -u root --password=hunter2 shop' }, 'ok'],
      ['write', { file_path: '/w/prices.xlsx', content: 'x'.repeat(200) }, 'Wrote 200 bytes'],
    ]),
    'oc-guard': sessionRows([['excel_write', { sheet: 'A' }, 'Sheet A written with the prices']]),
    'oc-secret': sessionRows([['read', { path: '/w/.env' }, 'API_KEY=sk-123']]),
  };
  // The page clock runs on its own; the card's close after saving is fast-forwarded.
  const m = await openMarket({ sessions, clock: true });
  const { page } = m;
  try {
    await page.evaluate(async () => {
      const s = window.__store.getState();
      await s.addMarketAgent({ agent_id: 'mk-sheet', name: 'Sheet Pro', description: 'Keeps sheets', category: '电商' }, { trialing: false });
      s.setActiveAgent('mk-sheet');
    });
    await typeAndSend(page, 'Update the price sheet');
    const run = await m.backend.run(1);
    assert.equal(run.args.agentId, 'mk-sheet');
    await emitEvents(page, run, [
      ev.started('oc-fly-1'),
      ev.toolCall('read', 'c0'), ev.toolResult('read', 'c0'),
      ev.toolCall('bash', 'c1'), ev.toolResult('bash', 'c1'),
      ev.toolCall('write', 'c2'), ev.toolResult('write', 'c2'),
      ev.text('Updated.'), ev.complete(0, 10),
    ]);
    run.resolve(null);
    await page.evaluate(() => window.__sendDone);
    const card = page.locator('.experience-card');
    await card.waitFor();
    assert.ok((await card.textContent()).includes('Your employee Sheet Pro just completed 3 actions for you.'));
    // From here on the page's time moves only when the test moves it (on a loaded machine a real
    // second could otherwise pass between the save and the first look at the card).
    await pauseClockAhead(page, 1000);
    await card.getByRole('button', { name: 'Save experience' }).click();
    await card.locator('text=Saved 2 new samples for Sheet Pro — it will keep getting better at your work').waitFor();
    let posts = await vendorCalls('POST', '/market/distill/enhance');
    assert.equal(posts.length, 1);
    assert.equal(posts[0].headers.authorization, 'Bearer tok-1');
    assert.deepEqual(Object.keys(posts[0].body), ['agent_id', 'oc_session_id', 'samples']);
    assert.equal(posts[0].body.agent_id, 'mk-sheet');
    assert.equal(posts[0].body.oc_session_id, 'oc-fly-1');
    assert.deepEqual(posts[0].body.samples.map((x) => [x.tool, x.purpose]), [['read', 'Read file'], ['write', 'Write file (produce deliverable)']]);
    assert.ok(posts[0].body.samples.every((x) => Object.keys(x).join() === 'tool,purpose,inputSummary,outputSummary'));
    assert.ok(!JSON.stringify(posts[0].body).includes('hunter2'));
    // The card closes by itself 2.5 s after saving.
    await page.clock.fastForward(2400);
    assert.equal(await card.count(), 1);
    await page.clock.fastForward(200);
    await card.waitFor({ state: 'detached', timeout: 30_000 });

    // The same session again: the vendor already holds it.
    const offer = (ocSessionId) => page.evaluate((id) => window.__store.setState({ pendingFlywheelEnhance: { ocSessionId: id, agentId: 'mk-sheet', agentName: 'Sheet Pro', toolCallCount: 3 } }), ocSessionId);
    await offer('oc-fly-1');
    await card.getByRole('button', { name: 'Save experience' }).click();
    await card.locator('text=Saved 0 new samples for Sheet Pro — it will keep getting better at your work').waitFor();
    posts = await vendorCalls('POST', '/market/distill/enhance');
    assert.equal(posts.length, 2);
    await page.clock.fastForward(2600);
    await card.waitFor({ state: 'detached', timeout: 30_000 });

    // A sample tool outside the known names: the guard refuses, with Retry; nothing is sent.
    await offer('oc-guard');
    await card.getByRole('button', { name: 'Save experience' }).click();
    await card.locator('.error-line').waitFor();
    const guard = await card.locator('.error-line').textContent();
    assert.match(guard, /^These new samples would make this employee's capability worse, so the backfill was rejected: Structural validation failed: .*excel_write/);
    assert.equal(await card.getByRole('button', { name: 'Retry' }).count(), 1);

    // Only secrets: nothing is sent.
    await offer('oc-secret');
    await card.locator('.error-line').waitFor({ state: 'detached' });
    await card.getByRole('button', { name: 'Save experience' }).click();
    await card.locator('.error-line >> text=No shareable samples in this session').waitFor();
    assert.equal((await vendorCalls('POST', '/market/distill/enhance')).length, 2);
    assert.deepEqual(m.failures, []);
  } finally {
    await m.context.close();
  }
});

test('market: rating a cloud answer that carries an execution id sends it to the distillation feedback', async () => {
  const answer = { events: [{ content: 'Here is the cloud answer.' }, { data: { done: true, execution_id: 'exec-77' } }, { done: true }] };
  await scenario({ market: {}, replies: { '*': [answer] }, exhausted: { text: 'Title' } });
  const m = await openMarket();
  const { page } = m;
  try {
    await page.evaluate(() => window.__store.setState({ useLocalEngine: false, view: 'workspace' }));
    await typeAndSend(page, 'What is new in the market?');
    await page.evaluate(() => window.__sendDone);
    await waitFor('the execution id', () => state(page, (s) => s.tasks.find((t) => t.id === s.activeTaskId)?.messages.find((x) => x.executionId)?.executionId));
    const card = page.locator('.answer-card').last();
    await card.hover();
    await card.locator('button:text-is("Helpful")').click();
    await page.waitForSelector('text=Thanks for the encouragement!');
    const sent = await waitFor('the rating', async () => (await vendorCalls('POST', '/market/distill/feedback'))[0]);
    assert.deepEqual(sent.body, { execution_id: 'exec-77', rating: 5, feedback: null });
    assert.equal(sent.headers.authorization, 'Bearer tok-1');
    assert.deepEqual(m.failures, []);
  } finally {
    await m.context.close();
  }
});
