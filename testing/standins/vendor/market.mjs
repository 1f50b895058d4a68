// The agent market of the stand-in vendor: catalogue, detail, trial status, balance, hire, trial,
// the callable list, the optimisation record, experience backfills and answer ratings. Active
// when the scenario has a "market" object (see README.md); its state restarts with the scenario.

const DEFAULT_AGENTS = [
  { agent_id: 'official-writer', name: 'official-writer', profession: 'Copy Editor', display_name: 'Orvanta', description: 'Polishes copy for launch pages.', category: '内容创作', tags: ['copy', 'seo', 'launch', 'extra'], verified_tier: 99, consult_price: 0, samples_count: 4, avg_rating: 4.8, hire_count: 1200 },
  { agent_id: 'mk-amazon', name: 'Amazon Listing Pro', description: 'Writes Amazon listings that rank.', category: '跨境电商', tags: ['amazon'], verified_tier: 1, consult_price: 990, samples_count: 6, avg_rating: '4.67', hire_count: 31, creator_title: 'Seller Studio' },
  { agent_id: 'mk-video', name: 'Clip Maker', description: 'Short videos from a brief.', category: 'AI短视频', verified_tier: 1, price_final: 1000, is_media_heavy: true, daily_usage_limit: 5 },
];

const PATH = '/desk/api/market/';

let state = null;

export function resetMarket() {
  state = null;
}

function ensure(config) {
  if (!state) {
    state = {
      hired: new Set(config.hired ?? []),
      trialing: new Set(),
      trialsUsed: new Map(),
      enhanced: new Map(),
      totals: new Map(),
      orders: 0,
    };
  }
  return state;
}

const agentsOf = (config) => (Array.isArray(config.agents) ? config.agents : DEFAULT_AGENTS);
const isOfficial = (a) => Number(a.verified_tier) === 99;
const SAMPLE_KEYS = ['tool', 'purpose', 'inputSummary', 'outputSummary'];

// The answer for a market path, or null when the path is not the market's.
export function marketRoute(config, method, path, body, headers, query) {
  if (!path.startsWith(PATH)) return null;
  const s = ensure(config);
  const rest = path.slice(PATH.length);
  const signedIn = typeof headers.authorization === 'string' && /^Bearer \S/.test(headers.authorization);
  const b = body && typeof body === 'object' ? body : {};
  const agents = agentsOf(config);
  const find = (id) => agents.find((a) => a.agent_id === id);
  const idAfter = (prefix) => decodeURIComponent(rest.slice(prefix.length));
  const needSignIn = { status: 401, body: { error: 'sign in first' } };

  if (method === 'GET' && rest === 'list') {
    let items = agents;
    const category = query.get('category');
    const q = query.get('q');
    if (category) items = items.filter((a) => String(a.category ?? '').includes(category));
    if (q) items = items.filter((a) => `${a.name ?? ''} ${a.description ?? ''}`.toLowerCase().includes(q.toLowerCase()));
    const page = Math.max(1, Number(query.get('page') ?? 1) || 1);
    const limit = Math.max(1, Number(query.get('limit') ?? 20) || 20);
    return { body: { total: items.length, page, items: items.slice((page - 1) * limit, page * limit) } };
  }
  if (method === 'GET' && rest.startsWith('detail/')) {
    const a = find(idAfter('detail/'));
    if (!a) return { status: 404, body: { error: 'not found' } };
    return { body: { ...a, ...(config.details?.[a.agent_id] ?? {}) } };
  }
  if (method === 'GET' && rest.startsWith('trial-status/')) {
    if (!signedIn) return needSignIn;
    const id = idAfter('trial-status/');
    if (!find(id)) return { status: 404, body: { error: 'not found' } };
    const total = config.trials_total ?? 3;
    return { body: { hired: s.hired.has(id), remaining: Math.max(0, total - (s.trialsUsed.get(id) ?? 0)) } };
  }
  if (method === 'GET' && rest === 'hireable-balance') {
    if (!signedIn) return needSignIn;
    return { body: config.balance ?? { hireable_fen: 2500, balance_fen: 0, total_fen: 2500 } };
  }
  if (method === 'GET' && rest === 'callable') {
    if (!signedIn) return needSignIn;
    return { body: { hired_ids: [...s.hired], trialing_ids: [...s.trialing].filter((id) => !s.hired.has(id)), hired_expires: {} } };
  }
  if (method === 'POST' && rest === 'hire') {
    if (!signedIn) return needSignIn;
    const a = find(b.agent_id);
    if (!a) return { status: 404, body: { error: 'No such agent' } };
    if (typeof b.provider !== 'string') return { status: 400, body: { error: 'provider required' } };
    if ((config.pay_order ?? []).includes(a.agent_id)) {
      s.orders += 1;
      return { body: { ok: true, order_no: `ord-${s.orders}`, amount: a.consult_price ?? a.price_final ?? 0, provider: b.provider } };
    }
    if ((config.hire_refused ?? []).includes(a.agent_id)) return { status: 402, body: { ok: false, error: 'Insufficient hireable balance' } };
    s.hired.add(a.agent_id);
    s.trialing.delete(a.agent_id);
    return { body: { ok: true, message: 'hired', expires: null } };
  }
  if (method === 'POST' && rest === 'trial') {
    if (!signedIn) return needSignIn;
    const a = find(b.agent_id);
    if (!a) return { status: 404, body: { error: 'No such agent' } };
    if (isOfficial(a)) return { status: 400, body: { error: 'Official agents need no trial' } };
    const total = config.trials_total ?? 3;
    const used = s.trialsUsed.get(a.agent_id) ?? 0;
    if (s.hired.has(a.agent_id)) return { body: { ok: true, trial_granted: false, used, total, error: 'Already hired' } };
    if (used >= total) return { body: { ok: true, trial_granted: false, need_hire: true, used, total } };
    s.trialsUsed.set(a.agent_id, used + 1);
    s.trialing.add(a.agent_id);
    return { body: { ok: true, trial_granted: true, used: used + 1, total } };
  }
  if (method === 'GET' && rest.startsWith('distill/stats/')) {
    const stats = config.stats?.[idAfter('distill/stats/')];
    return stats ? { body: stats } : { status: 404, body: { error: 'no stats' } };
  }
  if (method === 'GET' && rest.startsWith('distill/patches/')) {
    return { body: { patches: config.patches?.[idAfter('distill/patches/')] ?? [] } };
  }
  if (method === 'POST' && rest === 'distill/enhance') {
    if (!signedIn) return needSignIn;
    if (config.enhance_refused) return { status: 422, body: { ok: false, ...(config.enhance_refused === true ? {} : { error: config.enhance_refused }) } };
    if (typeof b.agent_id !== 'string' || !find(b.agent_id)) return { status: 404, body: { ok: false, error: 'No such agent' } };
    if (typeof b.oc_session_id !== 'string' || !b.oc_session_id) return { status: 400, body: { ok: false, error: 'oc_session_id required' } };
    if (!Array.isArray(b.samples) || b.samples.length === 0) return { status: 400, body: { ok: false, error: 'samples required' } };
    for (const x of b.samples) {
      const keys = x && typeof x === 'object' ? Object.keys(x) : [];
      if (keys.length !== SAMPLE_KEYS.length || !SAMPLE_KEYS.every((k) => typeof x[k] === 'string')) {
        return { status: 400, body: { ok: false, error: `sample members are ${JSON.stringify(keys)}` } };
      }
    }
    const key = `${b.agent_id}\n${b.oc_session_id}`;
    const before = s.totals.get(b.agent_id) ?? 0;
    if (s.enhanced.has(key)) return { body: { ok: true, new_samples: 0, total_samples: before, idempotent: true } };
    s.enhanced.set(key, b.samples.length);
    s.totals.set(b.agent_id, before + b.samples.length);
    const reply = { ok: true, total_samples: before + b.samples.length, idempotent: false };
    if (!config.enhance_without_count) reply.new_samples = b.samples.length;
    return { body: reply };
  }
  if (method === 'POST' && rest === 'distill/feedback') {
    if (!signedIn) return needSignIn;
    if (typeof b.execution_id !== 'string' || !b.execution_id) return { status: 400, body: { ok: false, error: 'execution_id required' } };
    if (!Number.isInteger(b.rating) || b.rating < 1 || b.rating > 5) return { status: 400, body: { ok: false, error: 'rating must be 1 to 5' } };
    return { body: { ok: true, recorded: true } };
  }
  return null;
}
