// The roster's start-up step and employee actions against the stand-in vendor service.
import { spawn, type ChildProcess } from 'node:child_process';
import { createInterface } from 'node:readline';
import { resolve } from 'node:path';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { resetAuthTokenCache, setAuthToken } from '../api/auth';
import { setFetchForTests } from '../api/http';
import { type WorkspaceStore } from '../state/store';
import { createWorkspaceStore } from '../composition';
import { hireExpired } from './employees';
import { hydrateRoster } from './rosterSlice';

let vendor: ChildProcess;
let origin = '';

beforeAll(async () => {
  vendor = spawn(process.execPath, [resolve(__dirname, '../../../../testing/standins/vendor/vendor.mjs')], { stdio: ['ignore', 'pipe', 'inherit'] });
  const first = await new Promise<string>((ok) => createInterface({ input: vendor.stdout! }).once('line', ok));
  origin = (JSON.parse(first) as { origin: string }).origin;
  // Outside the shell the client calls "/api/…" and "/engine/…": send them to the stand-in.
  setFetchForTests((url, init) => fetch(origin + url.replace(/^\/api\//, '/desk/api/'), init));
});

afterAll(() => {
  setFetchForTests(null);
  vendor?.kill();
});

async function scenario(routes: Record<string, unknown>): Promise<void> {
  await fetch(`${origin}/__scenario`, { method: 'POST', body: JSON.stringify({ routes }) });
}

async function requests(): Promise<{ method: string; path: string; headers: Record<string, string>; body: unknown }[]> {
  return (await fetch(`${origin}/__requests`)).json();
}

let store: WorkspaceStore;
const hydrate = () => hydrateRoster(() => store.getState(), (p) => store.setState(p as never));

beforeEach(() => {
  localStorage.clear();
  resetAuthTokenCache();
  store = createWorkspaceStore();
});

afterEach(() => vi.restoreAllMocks());

describe('roster at start', () => {
  it('builds the roster from the role list, keeping market and custom employees', async () => {
    await scenario({
      'GET /engine/workflows': { body: { workflows: [{ id: 'wf-seo-plan', name: 'Vendor SEO', industry: 'data_analytics', estimated_time: 60 }, { id: 'v-new', name: 'New', industry: 'legal' }] } },
    });
    store.setState({
      agents: [...store.getState().agents, { id: 'mk', name: 'Tax Pro', description: '', systemPrompt: '', tools: [], capabilities: [], suggestions: [], icon: '🤖', price: 0, industry: '税务', hired: true, source: 'market' }],
      activeAgentId: 'role_Gone',
    });
    await hydrate();
    const s = store.getState();
    expect(s.agents.map((a) => a.id)).toEqual(['general', 'role_Data Analytics', 'role_Legal', 'mk']);
    const da = s.agents[1];
    expect(da).toMatchObject({ icon: '📊', agentCount: 2, marketSalary: 3000, capabilities: ['Clean a sheet', 'Build a dashboard', 'Explain a trend', 'Find outliers'] });
    expect(da.subAgents?.map((m) => m.id)).toEqual(['da-lead', 'da-viz']);
    expect(da.workflows?.map((w) => [w.id, w.estimatedTime])).toEqual([['wf-seo-plan', '60s']]);
    expect(s.workflows).toHaveLength(46);
    expect((s.workflows[13] as { name: string }).name).toBe('Vendor SEO');
    expect(s.activeAgentId).toBe('general');
  });

  it('keeps the built-in roster with the warning when the role list fails', async () => {
    await scenario({ 'GET /desk/api/employees/types': { status: 404, body: {} } });
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    await hydrate();
    const s = store.getState();
    expect(s.agents).toHaveLength(41);
    expect(s.agents.every((a) => a.hired)).toBe(true);
    expect(s.workflows).toEqual([]);
    expect(warn.mock.calls[0][0]).toBe('[store] Failed to load server jobs — falling back to the local 31-role roster:');
    expect(String(warn.mock.calls[0][1])).toContain('Failed to load the role roster');
  });

  it('leaves a conversation the user opened while the role list loads', async () => {
    await scenario({ 'GET /desk/api/employees/types': { hold: true, body: { jobs: [{ role: 'Legal', description: 'Reviews contracts.', agents: [{ name: 'Counsel', industry: 'legal', solo_examples: ['Review a contract'] }] }] } } });
    const running = hydrate();
    await vi.waitFor(async () => expect((await requests()).some((r) => r.path === '/desk/api/employees/types')).toBe(true), { timeout: 30_000 });
    // An employee the vendor's role list lacks (its conversation stored by an earlier run).
    const now = Date.now();
    const opened = { ...store.getState().tasks[0], id: 't-open', agentId: 'social-media', createdAt: now, updatedAt: now, messages: [{ id: 'u', role: 'user' as const, content: 'post', timestamp: now }] };
    store.setState((s) => ({ tasks: [...s.tasks, opened], activeTaskId: 't-open', activeAgentId: 'social-media' }));
    await fetch(`${origin}/__release`, { method: 'POST' });
    await running;
    const s = store.getState();
    expect(s.agents.map((a) => a.id)).toEqual(['general', 'role_Legal']);
    expect([s.activeTaskId, s.activeAgentId, s.tasks.find((t) => t.id === 't-open')?.agentId]).toEqual(['t-open', 'social-media', 'social-media']);
  });

  it('restores callable market employees with their expiries when signed in', async () => {
    setAuthToken('tok');
    await scenario({
      'GET /desk/api/market/callable': { body: { hired_ids: ['m1', 'm3'], trialing_ids: ['m2'], hired_expires: { m1: '2027-01-01' } } },
      'GET /desk/api/market/detail/m1': { body: { agent_id: 'm1', name: 'Hired <b>one</b>', category: '跨境电商', description: '[ROLE] sells abroad' } },
      'GET /desk/api/market/detail/m2': { body: { agent: { agent_id: 'm2', name: 'On trial' } } },
    });
    await hydrate();
    const s = store.getState();
    const m1 = s.agents.find((a) => a.id === 'm1')!;
    expect(m1).toMatchObject({ name: 'Hired <b>one</b>', hired: true, hiredUntil: '2027-01-01', description: 'sells abroad', industry: '跨境电商' });
    expect(s.agents.find((a) => a.id === 'm2')).toMatchObject({ hired: false });
    expect(s.agents.some((a) => a.id === 'm3')).toBe(false); // detail 404: skipped
    expect(s.marketAgentBookmarks.m1).toMatchObject({ hired: true, trialing: false, hiredUntil: '2027-01-01' });
    expect(s.marketAgentBookmarks.m2).toMatchObject({ hired: false, trialing: true });
    const callable = (await requests()).find((r) => r.path === '/desk/api/market/callable')!;
    expect(callable.headers.authorization).toBe('Bearer tok');
  });

  it('skips market employees quietly when the callable list fails', async () => {
    setAuthToken('tok');
    await scenario({ 'GET /desk/api/market/callable': { status: 500, body: {} } });
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    await hydrate();
    expect(warn.mock.calls.map((c) => c[0])).toContain('[store] Failed to rehydrate market employees:');
    expect(store.getState().agents.filter((a) => a.source === 'market')).toEqual([]);
  });

  it('keeps bookmarks and custom employees across a reload', async () => {
    await scenario({});
    await store.getState().addMarketAgent({ agent_id: 'mk', name: 'Kept', category: '宠物' }, { trialing: false });
    expect(await store.getState().createCustomAgent('a helper')).toEqual({ ok: true });
    const reloaded = createWorkspaceStore();
    const ids = reloaded.getState().agents.map((a) => a.id);
    expect(ids).toContain('mk');
    expect(ids).toContain('custom-1');
    expect(reloaded.getState().agents.find((a) => a.id === 'custom-1')).toMatchObject({ isCustom: true, capabilities: ['Draft', 'Review', 'Plan'], icon: '🧩' });
    store = reloaded;
    await hydrate();
    expect(store.getState().agents.map((a) => a.id).slice(-2)).toEqual(['mk', 'custom-1']);
  });
});

describe('createCustomAgent', () => {
  it.each([
    ['create refused with a text', { 'POST /engine/agent/create': { body: { ok: false, error: 'Too vague' } } }, 'Too vague'],
    ['create refused without a text', { 'POST /engine/agent/create': { body: {} } }, 'Creation failed'],
    ['save refused', { 'POST /engine/agent/save': { body: { ok: false } } }, 'Save failed'],
    ['save accepted without an id', { 'POST /engine/agent/save': { body: { ok: true } } }, 'Save failed — please try again'],
    ['save answers junk', { 'POST /engine/agent/save': { body: 'not json' } }, 'Save failed'],
  ])('%s', async (_n, routes, error) => {
    await scenario(routes);
    const before = store.getState().agents.length;
    expect(await store.getState().createCustomAgent('x')).toEqual({ ok: false, error });
    expect(store.getState().agents).toHaveLength(before);
  });

  it('sends the description and the saved agent with the token', async () => {
    setAuthToken('tok');
    await scenario({ 'POST /engine/agent/create': { body: { ok: true, name: 'Flat', role: 'You are flat.', tasks: 'One' } } });
    expect(await store.getState().createCustomAgent('make one')).toEqual({ ok: true });
    const r = await requests();
    expect(r.find((x) => x.path === '/engine/agent/create')).toMatchObject({ body: { description: 'make one' }, headers: { authorization: 'Bearer tok' } });
    expect((r.find((x) => x.path === '/engine/agent/save')!.body as { agent: { name: string } }).agent.name).toBe('Flat');
    expect(store.getState().agents.at(-1)).toMatchObject({ id: 'custom-1', name: 'Flat', systemPrompt: 'You are flat.', capabilities: ['One'] });
  });
});

describe('employee actions', () => {
  it('setActiveAgent opens a chat for the employee and titles the page', () => {
    store.setState({ view: 'market' as never, input: 'draft' });
    store.getState().setActiveAgent('role_Legal');
    const s = store.getState();
    expect(s.activeAgentId).toBe('role_Legal');
    expect(s.tasks.find((t) => t.id === s.activeTaskId)!.agentId).toBe('role_Legal');
    expect(s.view).toBe('workspace');
    expect(s.input).toBe('');
    expect(document.title).toBe('Orvanta · Legal');
  });

  it('setUserNickname trims and falls back to boss', () => {
    store.getState().setUserNickname('  Ann ');
    expect(store.getState().userNickname).toBe('Ann');
    store.getState().setUserNickname('   ');
    expect(store.getState().userNickname).toBe('boss');
  });

  it('the CORS preflight of the stand-in answers the page', async () => {
    const r = await fetch(`${origin}/desk/api/employees/types`, { method: 'OPTIONS' });
    expect(r.status).toBe(204);
    expect(r.headers.get('access-control-allow-origin')).toBe('*');
  });
});

describe('hire expiry', () => {
  const NOW = Date.parse('2026-06-01T12:00:00Z');
  it.each<[string, string | number | null | undefined, boolean]>([
    ['no expiry', null, false],
    ['missing', undefined, false],
    ['a past date', '2026-05-31T00:00:00Z', true],
    ['a future date', '2026-07-01', false],
    ['past Unix seconds', NOW / 1000 - 60, true],
    ['future Unix milliseconds', NOW + 60_000, false],
    ['seconds as text', String(NOW / 1000 - 1), true],
    ['unreadable text', 'soon', false],
  ])('%s', (_n, until, expired) => expect(hireExpired(until, NOW)).toBe(expired));
});
