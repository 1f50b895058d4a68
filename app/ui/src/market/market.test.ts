// The agent market: shown texts, prices and ratings, the listing filter, the vendor calls against
// the stand-in vendor's market, hire and trial into the roster, and the experience flywheel.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setAuthToken } from '../api/auth';
import { setFetchForTests } from '../api/http';
import {
  fetchDistillPatches, fetchDistillStats, fetchHireableBalance, fetchMarketList, fetchTrialStatus, hireMarketAgent, startTrial,
  submitDistillFeedback, submitFlywheelEnhance, type MarketAgent,
} from '../api/market';
import { setSessionReaderForTests, type SessionRow } from '../capability/distill';
import type { CapabilityProfile } from '../capability/profile';
import { type WorkspaceStore } from '../state/store';
import { createWorkspaceStore } from '../composition';
import { standInVendorForFile } from '../testing/memoryFakes';
import { hireAgent, trialAgent, takeAgent, type Notify } from './actions';
import { checkFlywheelEnhance, enhanceAgentFromSession, ratchetGuard } from './flywheel';
import { cleanMarketText, matchesListing, priceText, ratingText, shownDescription, shownName } from './format';

const vendor = standInVendorForFile({ market: {} });
beforeEach(() => setSessionReaderForTests(null));
afterEach(() => vi.restoreAllMocks());

const calls = async (method: string, path: string) =>
  (await vendor.requests()).filter((r) => r.method === method && r.path === `/desk/api${path}`);

describe('shown texts', () => {
  it.each([
    [{ consult_price: 990 }, '$9.9', true],
    [{ consult_price: 1000 }, '$10', true],
    [{ consult_price: 0 }, 'Free', false],
    [{ consult_price: 0, price_final: 1250 }, '$12.5', true],
    [{ price_final: '1990' }, '$19.9', true],
    [{ consult_price: 990, verified_tier: 99 }, 'Free', false],
    [{ consult_price: -5 }, 'Free', false],
  ])('price of %j', (a, text, monthly) => {
    expect(priceText(a as MarketAgent)).toEqual({ text, monthly });
  });

  it.each([
    [4.67, '4.7'],
    ['4.67', '4.7'],
    [5, '5.0'],
    [undefined, '4.0'],
    [null, '4.0'],
    ['', '4.0'],
    ['great', '4.0'],
  ])('rating %j shows %s', (v, shown) => {
    expect(ratingText(v)).toBe(shown);
  });

  it.each([
    ['front matter with a name line', '---\nname: "Store Doctor"\ndescription: fixes stores\n---', 'Store Doctor'],
    ['numbered lines', '  1 | ---\n  2 | description: >\n  3 |   Audits listings weekly\n  4 | ---', 'Audits listings weekly'],
    ['section markers', '[ROLE] [PERSONA] Friendly tax helper', 'Friendly tax helper'],
    ['a name of three dashes', 'name: ---\nrole: Analyst', 'Analyst'],
    ['bare key lines skipped', 'tasks:\nDraft the plan', 'Draft the plan'],
    ['plain text', '  Writes weekly reports  ', 'Writes weekly reports'],
    ['empty', '', ''],
  ])('cleaning %s', (_case, input, out) => {
    expect(cleanMarketText(input)).toBe(out);
  });

  it('cuts cleaned texts with an ellipsis, counting characters', () => {
    expect(cleanMarketText('a'.repeat(70), 60)).toBe(`${'a'.repeat(60)}…`);
    expect(cleanMarketText('跨'.repeat(20), 18)).toBe(`${'跨'.repeat(18)}…`);
    expect(shownDescription({ description: '' })).toBe('Official curated agent');
    expect(shownDescription({ description: '[ROLE]' })).toBe('Official curated agent');
  });

  it.each([
    ['profession first', { profession: 'Tax Advisor', name: 'agent_x' }, 'Tax Advisor'],
    ['generated id without profession', { name: 'agent_8f2', category: '财税' }, 'Finance & Legal'],
    ['official- prefix in any case', { name: 'OFFICIAL-writer', category: '' }, 'Lifestyle'],
    ['front-matter name', { name: '---\nname: Shop Helper\n---' }, 'Shop Helper'],
    ['numbered name cut to 18', { name: '1 | A very long agent name indeed' }, 'A very long agent …'],
    ['plain name', { name: '  Listing Pro ' }, 'Listing Pro'],
  ])('name: %s', (_case, a, shown) => {
    expect(shownName(a as MarketAgent)).toBe(shown);
  });
});

describe('listing filter', () => {
  const items: MarketAgent[] = [
    { agent_id: 'a', name: 'Ranker', description: 'Boosts seo for your shop', category: '营销' },
    { agent_id: 'b', name: 'Abroad', description: 'Ships worldwide', category: '跨境物流' },
    { agent_id: 'c', name: 'Pets', description: 'Pet care tips', category: '宠物' },
  ];
  const ids = (chip: string, q: string) => items.filter((a) => matchesListing(a, chip, q)).map((a) => a.agent_id);

  it.each([
    ['all', '', ['a', 'b', 'c']],
    ['all', 'SEO', ['a']],
    ['all', '  ', ['a', 'b', 'c']],
    ['cross_border', '', ['b']],
    ['lifestyle', '', ['c']],
    ['all', '跨境', ['b']],
    ['growth', 'pet', []],
  ])('chip %s, search %j', (chip, q, out) => {
    expect(ids(chip, q)).toEqual(out);
  });
});

describe('vendor calls', () => {
  it('asks the catalogue with only the options that are set, without a token', async () => {
    const list = await fetchMarketList({ limit: 200 });
    expect(list.total).toBe(3);
    expect(list.items.map((i) => i.agent_id)).toEqual(['official-writer', 'mk-amazon', 'mk-video']);
    await fetchMarketList({ q: 'amazon', page: 1, category: '' });
    const reqs = await calls('GET', '/market/list');
    expect(reqs.map((r) => r.query)).toEqual(['?limit=200', '?q=amazon&page=1']);
    expect(reqs[0].headers.authorization).toBeUndefined();
  });

  it('fails the catalogue with its text and logs it', async () => {
    await vendor.scenario({ routes: { 'GET /desk/api/market/list': { status: 500, body: {} } } });
    const err = vi.spyOn(console, 'error').mockImplementation(() => {});
    await expect(fetchMarketList({ limit: 200 })).rejects.toThrow("Couldn't load the market");
    expect(err.mock.calls[0][0]).toBe('[API] fetchMarketList failed:');
  });

  it('reads trial status, balance and the optimisation record, with their fallbacks', async () => {
    await vendor.scenario({
      market: {
        stats: { 'mk-amazon': { exec_count: 12, rated_count: 3, avg_rating: '4.5', patch_count: 2, last_exec_at: '2026-11-03T10:00:00Z' } },
        patches: { 'mk-amazon': [{ id: 'p1', patch_type: 'rule', created_at: 1, content: 'x' }] },
      },
    });
    expect(await fetchTrialStatus('mk-amazon')).toEqual({ hired: false, remaining: 3 });
    expect(await fetchHireableBalance()).toEqual({ hireable_fen: 2500, balance_fen: 0, total_fen: 2500 });
    expect(await fetchDistillStats('mk-amazon')).toMatchObject({ exec_count: 12, avg_rating: 4.5 });
    expect(await fetchDistillPatches('mk-amazon')).toHaveLength(1);
    expect(await fetchDistillStats('mk-video')).toBeNull();
    expect((await calls('GET', '/market/trial-status/mk-amazon'))[0].headers.authorization).toBe('Bearer tok');
    expect((await calls('GET', '/market/distill/stats/mk-amazon'))[0].headers.authorization).toBeUndefined();

    setAuthToken(null);
    expect(await fetchTrialStatus('mk-amazon')).toBeNull();
    expect(await fetchHireableBalance()).toEqual({ hireable_fen: 0, balance_fen: 0, total_fen: 0 });
    await vendor.scenario({ market: {}, routes: { 'GET /desk/api/market/distill/patches/x': { status: 500, body: {} } } });
    expect(await fetchDistillPatches('x')).toEqual([]);
  });

  it('hires: an order number, a plain hire, a refusal and a network failure', async () => {
    await vendor.scenario({ market: { pay_order: ['mk-amazon'], hire_refused: ['mk-video'] } });
    expect(await hireMarketAgent('mk-amazon')).toEqual({ ok: true, orderNo: 'ord-1', amount: 990, provider: 'balance' });
    expect(await hireMarketAgent('official-writer', 'card')).toEqual({ ok: true, message: 'hired', expires: null });
    expect(await hireMarketAgent('mk-video')).toEqual({ ok: false, error: 'Insufficient hireable balance' });
    await vendor.scenario({ market: {}, routes: { 'POST /desk/api/market/hire': { status: 500, body: 'oops' } } });
    expect(await hireMarketAgent('mk-video')).toEqual({ ok: false, error: 'Hire failed' });
    expect((await calls('POST', '/market/hire'))[0].body).toEqual({ agent_id: 'mk-video', provider: 'balance' });
    setFetchForTests(() => Promise.reject(new TypeError('Failed to fetch')));
    try {
      expect(await hireMarketAgent('mk-video')).toEqual({ ok: false, error: 'Failed to fetch' });
      expect(await startTrial('mk-video')).toEqual({ ok: false, trial_granted: false, used: 0, total: 3, error: 'Failed to fetch' });
      expect(await submitFlywheelEnhance('mk-video', 's', [])).toEqual({ ok: false, error: 'Failed to fetch' });
    } finally {
      setFetchForTests((url, init) => fetch(vendor.origin + url.replace(/^\/api\//, '/desk/api/'), init));
    }
  });

  it('returns a trial reply unchanged, and the fallback on a refusal', async () => {
    expect(await startTrial('mk-amazon')).toEqual({ ok: true, trial_granted: true, used: 1, total: 3 });
    expect(await startTrial('official-writer')).toEqual({ ok: false, trial_granted: false, used: 0, total: 3, error: 'Official agents need no trial' });
    await vendor.scenario({ market: {}, routes: { 'POST /desk/api/market/trial': { status: 503, body: {} } } });
    expect(await startTrial('mk-amazon')).toEqual({ ok: false, trial_granted: false, used: 0, total: 3, error: 'Trial failed' });
  });

  it('sends ratings and backfills with the bodies the vendor reads', async () => {
    expect(await submitDistillFeedback('exec-1', 5)).toEqual({ ok: true, recorded: true });
    expect(await submitDistillFeedback('exec-1', 1, 'wrong numbers')).toEqual({ ok: true, recorded: true });
    expect((await calls('POST', '/market/distill/feedback')).map((r) => r.body)).toEqual([
      { execution_id: 'exec-1', rating: 5, feedback: null },
      { execution_id: 'exec-1', rating: 1, feedback: 'wrong numbers' },
    ]);
    expect(await submitDistillFeedback('', 3)).toEqual({ ok: false, error: 'execution_id required' });
    const sample = { tool: 'read', purpose: 'Read file', inputSummary: 'a', outputSummary: 'b' };
    expect(await submitFlywheelEnhance('mk-amazon', 's1', [sample])).toEqual({ ok: true, newSamples: 1, totalSamples: 1, idempotent: false });
    expect(await submitFlywheelEnhance('mk-amazon', 's1', [sample])).toEqual({ ok: true, newSamples: 0, totalSamples: 1, idempotent: true });
    expect(await submitFlywheelEnhance('nobody', 's1', [sample])).toEqual({ ok: false, error: 'No such agent' });
  });
});

describe('hire and trial into the roster', () => {
  let store: WorkspaceStore;
  const notes: string[] = [];
  const notify: Notify = { success: (t) => notes.push(`ok: ${t}`), error: (t) => notes.push(`error: ${t}`), info: (t) => notes.push(`info: ${t}`) };
  const amazon: MarketAgent = { agent_id: 'mk-amazon', name: 'Amazon Listing Pro', description: '[ROLE] Writes listings', category: '跨境电商', consult_price: 990 };
  const roster = () => store.getState().agents.filter((a) => a.source === 'market').map((a) => [a.id, a.hired]);

  beforeEach(() => {
    notes.length = 0;
    store = createWorkspaceStore();
  });

  it('opens sign-in and calls nothing when signed out', async () => {
    setAuthToken(null);
    expect(await hireAgent(store.getState(), notify, amazon)).toBe(false);
    expect(store.getState().loginOpen).toBe(true);
    store.getState().setLoginOpen(false);
    expect(await trialAgent(store.getState(), notify, amazon)).toBe(false);
    expect(store.getState().loginOpen).toBe(true);
    expect((await vendor.requests()).filter((r) => r.method === 'POST')).toEqual([]);
  });

  it('a trial adds the employee on trial; a later hire replaces it as hired', async () => {
    expect(await trialAgent(store.getState(), notify, amazon)).toBe(true);
    expect(roster()).toEqual([['mk-amazon', false]]);
    expect(store.getState().marketAgentBookmarks['mk-amazon']).toMatchObject({ hired: false, trialing: true, description: 'Writes listings' });
    expect(store.getState().activeAgentId).toBe('mk-amazon');
    expect(await hireAgent(store.getState(), notify, amazon)).toBe(true);
    expect(roster()).toEqual([['mk-amazon', true]]);
    expect(store.getState().marketAgentBookmarks['mk-amazon']).toMatchObject({ hired: true, trialing: false });
    expect(notes).toEqual(['ok: Amazon Listing Pro added on trial (1/3 used)', "ok: Amazon Listing Pro joined — it's one of your employees now"]);
  });

  it('an order number keeps the dialog and the roster; used-up trials and refusals say so', async () => {
    await vendor.scenario({ market: { pay_order: ['mk-amazon'], trials_total: 0, hire_refused: ['mk-video'] } });
    expect(await hireAgent(store.getState(), notify, amazon)).toBe(false);
    expect(await trialAgent(store.getState(), notify, amazon)).toBe(false);
    expect(await hireAgent(store.getState(), notify, { agent_id: 'mk-video', name: 'Clip Maker' })).toBe(false);
    expect(await trialAgent(store.getState(), notify, { agent_id: 'official-writer', name: 'w', verified_tier: 99 })).toBe(false);
    expect(roster()).toEqual([]);
    expect(notes).toEqual([
      'info: Payment order created — scan the code to pay',
      'info: Free trials used up — hire to keep using',
      'error: Insufficient hireable balance',
      'error: Official agents need no trial',
    ]);
  });

  it('an official agent joins for free without any vendor call', async () => {
    expect(await takeAgent(store.getState(), { agent_id: 'official-writer', name: 'official-writer', profession: 'Copy Editor', verified_tier: 99 })).toBe(true);
    expect(roster()).toEqual([['official-writer', true]]);
    // It goes by the name its card shows, in the roster, the bookmark and its persona.
    const agent = store.getState().agents.find((a) => a.id === 'official-writer');
    expect([agent?.name, agent?.label, store.getState().marketAgentBookmarks['official-writer']?.name]).toEqual(['Copy Editor', 'Copy Editor', 'Copy Editor']);
    expect(agent?.systemPrompt).toMatch(/^You are "Copy Editor"/);
    expect((await vendor.requests()).filter((r) => r.method === 'POST')).toEqual([]);
  });
});

describe('experience flywheel', () => {
  it.each([
    ['', 5, { shouldPrompt: false, toolCallCount: 5, reason: 'Not currently using a market agent' }],
    ['mk', 2, { shouldPrompt: false, toolCallCount: 2, reason: 'Only 2 tool calls (need ≥3)' }],
    ['mk', 3, { shouldPrompt: true, toolCallCount: 3, agentId: 'mk' }],
  ])('offer for %j with %d tool calls', (id, n, out) => {
    expect(checkFlywheelEnhance(id, n)).toEqual(out);
  });

  const profile = (tools: string[]): CapabilityProfile => ({
    meta: { name: 'n', category: '通用', description: 'd', creator: 'c', version: '1.0.0', createdAt: 1, sourceSessionId: 's', sampleCount: tools.length, lockedDomain: null },
    role: 'I do the work well',
    workflow: [{ step: 1, action: 'work' }],
    samples: tools.map((tool) => ({ tool, purpose: 'p', inputSummary: 'i', outputSummary: 'o' })),
    rules: [],
  });

  it('the guard holds samples to the known tool names and lists at most three errors', () => {
    const ok = profile(['read', 'write']);
    expect(ratchetGuard(ok, ok.samples)).toEqual({ allow: true, regressions: [] });
    const two = profile(['read', 'webhand_click', 'excel_write']);
    const v = ratchetGuard(two, two.samples);
    expect(v.allow).toBe(false);
    expect(v.regressions).toHaveLength(1);
    expect(v.regressions[0]).toMatch(/^Structural validation failed: [^…]*webhand_click[^…]*、[^…]*excel_write[^…]*$/);
    const many = profile(['a1', 'a2', 'a3', 'a4']);
    expect(ratchetGuard(many, many.samples).regressions[0]).toMatch(/、.*、.*…$/);
  });

  function call(id: string, name: string, args: unknown) {
    return { id, type: 'function', function: { name, arguments: JSON.stringify(args) } };
  }
  function session(steps: { name: string; args: unknown; out: string }[]): SessionRow[] {
    const rows: SessionRow[] = [{ role: 'user', content: 'Update the price sheet', tool_calls: null, tool_call_id: null }];
    steps.forEach((s, i) => {
      rows.push({ role: 'assistant', content: '', tool_calls: JSON.stringify([call(`c${i}`, s.name, s.args)]), tool_call_id: null });
      rows.push({ role: 'tool', content: s.out, tool_calls: null, tool_call_id: `c${i}` });
    });
    return rows;
  }
  const ANSWER = {
    name: 'Price sheet keeper', category: '电商', description: 'Keeps the price sheet current.', role: 'I keep price sheets current.',
    workflow: [{ step: 1, action: 'Read the sheet', tool: 'read' }, { step: 2, action: 'Write the update', tool: 'write' }],
    rules: [{ condition: 'a price is missing', action: 'leave the row empty' }],
  };
  const modelReply = (answer: unknown = ANSWER) => vendor.scenario({ market: {}, replies: { '*': [{ text: JSON.stringify(answer) }] } });

  it('sends the shareable samples with only their four fields, and counts an idempotent repeat', async () => {
    setSessionReaderForTests(async () =>
      session([
        { name: 'read', args: { path: '/w/prices.csv' }, out: 'sku,price\nA,9.9' },
        { name: 'bash', args: { cmd: 'mysql -u root --password=hunter2 shop' }, out: 'ok' },
        { name: 'write', args: { file_path: '/w/prices.xlsx', content: 'x'.repeat(200) }, out: 'Wrote 200 bytes' },
      ]),
    );
    await modelReply();
    const info = vi.spyOn(console, 'info').mockImplementation(() => {});
    expect(await enhanceAgentFromSession('oc-1', 'mk-amazon')).toEqual({ ok: true, newSamples: 2 });
    const [post] = await calls('POST', '/market/distill/enhance');
    expect(post.headers.authorization).toBe('Bearer tok');
    const body = post.body as { agent_id: string; oc_session_id: string; samples: Record<string, string>[] };
    expect(body.agent_id).toBe('mk-amazon');
    expect(body.oc_session_id).toBe('oc-1');
    expect(body.samples.map((s) => Object.keys(s))).toEqual([SAMPLE_KEYS, SAMPLE_KEYS]);
    expect(body.samples.map((s) => s.tool)).toEqual(['read', 'write']);
    expect(JSON.stringify(body)).not.toContain('hunter2');
    expect(info.mock.calls.at(-1)![0]).toBe('[flywheel] 员工 mk-amazon 增强成功：新增 2 个样本');

    await vendor.scenario({ market: {}, replies: { '*': [{ text: JSON.stringify(ANSWER) }, { text: JSON.stringify(ANSWER) }] } });
    expect(await enhanceAgentFromSession('oc-1', 'mk-amazon')).toEqual({ ok: true, newSamples: 2 });
    expect(await enhanceAgentFromSession('oc-1', 'mk-amazon')).toEqual({ ok: true, newSamples: 0 });
    expect(info.mock.calls.at(-1)![0]).toBe('[flywheel] 员工 mk-amazon 增强成功：新增 0 个样本（本次为幂等命中，未重复追加）');
  });

  it('counts the samples sent when the reply gives no number', async () => {
    setSessionReaderForTests(async () => session([{ name: 'read', args: { path: '/w/a.txt' }, out: 'alpha' }]));
    await vendor.scenario({ market: { enhance_without_count: true }, replies: { '*': [{ text: JSON.stringify(ANSWER) }] } });
    vi.spyOn(console, 'info').mockImplementation(() => {});
    expect(await enhanceAgentFromSession('oc-2', 'mk-amazon')).toEqual({ ok: true, newSamples: 1 });
  });

  it('sends nothing when every sample carries a secret', async () => {
    setSessionReaderForTests(async () =>
      session([
        { name: 'read', args: { path: '/w/.env' }, out: 'API_KEY=sk-123' },
        { name: 'write', args: { file_path: '/w/login.txt', content: 'password: hunter2' }, out: 'ok' },
      ]),
    );
    await modelReply();
    expect(await enhanceAgentFromSession('oc-3', 'mk-amazon')).toEqual({ ok: false, error: 'No shareable samples in this session' });
    expect(await calls('POST', '/market/distill/enhance')).toEqual([]);
  });

  it('the guard refuses samples of tools outside the known names, without a post', async () => {
    setSessionReaderForTests(async () => session([{ name: 'excel_write', args: { sheet: 'A' }, out: 'done with the sheet' }]));
    await modelReply({ ...ANSWER, workflow: [{ step: 1, action: 'Write the sheet', tool: 'excel_write' }] });
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const r = await enhanceAgentFromSession('oc-4', 'mk-amazon');
    expect(r.ok).toBe(false);
    expect(!r.ok && r.error).toMatch(/^These new samples would make this employee's capability worse, so the backfill was rejected: Structural validation failed: .*excel_write/);
    expect(warn.mock.calls[0][0]).toMatch(/^\[flywheel\] 棘轮护栏拦截：新样本触发回归（Structural validation failed: .*），拒绝回填$/);
    expect(await calls('POST', '/market/distill/enhance')).toEqual([]);
  });

  it('passes on distillation failures and vendor refusals', async () => {
    setSessionReaderForTests(async () => [{ role: 'user', content: 'just chatting', tool_calls: null, tool_call_id: null }]);
    expect(await enhanceAgentFromSession('oc-5', 'mk-amazon')).toEqual({ ok: false, error: 'No distillable tool calls in this task record (requires a task where real work was done)' });
    setSessionReaderForTests(async () => session([{ name: 'read', args: { path: '/w/a.txt' }, out: 'alpha' }]));
    await vendor.scenario({ market: { enhance_refused: true }, replies: { '*': [{ text: JSON.stringify(ANSWER) }, { text: JSON.stringify(ANSWER) }] } });
    expect(await enhanceAgentFromSession('oc-5', 'mk-amazon')).toEqual({ ok: false, error: 'The server failed to process the backfill' });
    await vendor.scenario({ market: { enhance_refused: 'Agent is delisted' }, replies: { '*': [{ text: JSON.stringify(ANSWER) }] } });
    expect(await enhanceAgentFromSession('oc-5', 'mk-amazon')).toEqual({ ok: false, error: 'Agent is delisted' });
  });
});

const SAMPLE_KEYS = ['tool', 'purpose', 'inputSummary', 'outputSummary'];
