import { beforeEach, describe, expect, it } from 'vitest';
import { accountSummary, isValidEmail, oauthState, usernameFromEmail } from '../api/account';
import { unifiedPlanToDesktopKey } from '../api/accountPlans';
import { getAuthToken, onSignOut, resetAuthTokenCache, setAuthToken } from '../api/auth';
import { getLocalOcSessionId, restoreLocalSession } from '../api/agent';
import { createWorkspaceStore } from '../composition';
import { accountSeams } from './session';

describe('e-mail rule', () => {
  it.each([
    ['a@b.co', true],
    ['  a@b.co  ', true],
    ['first.last+tag@mail.example.org', true],
    ['a@localhost', false],
    ['a@b', false],
    ['@b.co', false],
    ['a@@b.co', false],
    ['a b@c.de', false],
    ['a@b.', false],
    ['', false],
  ])('%j → %s', (email, ok) => {
    expect(isValidEmail(email)).toBe(ok);
  });
});

describe('registration username', () => {
  it.each([
    ['jane.doe@example.com', 'jane.doe'],
    ['jane+news@example.com', 'janenews'],
    ['李雷@example.com', 'user_42'],
    ['+++@example.com', 'user_42'],
    ['a_b-c@x.io', 'a_b-c'],
    [`${'x'.repeat(40)}@x.io`, 'x'.repeat(30)],
    ['no-at-sign', 'no-at-sign'],
  ])('%s → %s', (email, name) => {
    expect(usernameFromEmail(email, 42)).toBe(name);
  });
});

describe('unified plan keys', () => {
  it.each([
    ['basic', 'basic_en'],
    ['plus', 'plus_en'],
    ['pro', 'pro_en'],
    ['ultra', 'ultra_en'],
    ['enterprise', null],
    ['PRO', null],
    [undefined, null],
    [null, null],
    ['constructor', null],
  ])('%s → %s', (key, desktop) => {
    expect(unifiedPlanToDesktopKey(key)).toBe(desktop);
  });
});

describe('account summary', () => {
  it('maps a sparse record to zeros and empty texts', () => {
    expect(accountSummary({})).toEqual({
      id: '', email: '', name: '', plan: '', token_balance: 0, subscription_balance: 0,
      subscription_expires_at: null, orvanta_uid: null,
    });
  });

  it.each([
    ['display name first', { display_name: 'Jane', username: 'jd' }, { name: 'Jane' }],
    ['username when the display name is empty', { display_name: '', username: 'jd' }, { name: 'jd' }],
    ['balance when token_balance is absent', { balance: 700 }, { token_balance: 700 }],
    ['token_balance over balance', { token_balance: 5, balance: 700 }, { token_balance: 5 }],
    ['the account plan without a unified plan', { subscription_plan: 'pro_cn' }, { plan: 'pro_cn' }],
    ['an unknown unified key falls back', { unified_plan: { planKey: 'team' }, subscription_plan: 'plus_cn' }, { plan: 'plus_cn' }],
    ['the unified plan and balance win', {
      unified_plan: { planKey: 'pro', planExpiry: '2027-01-01' }, unified_balance: { total: 1234 },
      subscription_plan: 'basic_cn', token_balance: 1, subscription_balance: 99, subscription_expires_at: '2026-01-01',
    }, { plan: 'pro_en', token_balance: 1234, subscription_balance: 0, subscription_expires_at: '2027-01-01' }],
    ['the uid is kept', { id: 7, orvanta_uid: 'u-1' }, { id: '7', orvanta_uid: 'u-1' }],
    ['markup stays text', { display_name: '<img src=x onerror=alert(1)>' }, { name: '<img src=x onerror=alert(1)>' }],
  ])('%s', (_, record, expected) => {
    expect(accountSummary(record as Record<string, unknown>)).toMatchObject(expected);
  });
});

it('the browser sign-in state is 32 hexadecimal digits', () => {
  const a = oauthState();
  expect(a).toMatch(/^[0-9a-f]{32}$/);
  expect(oauthState()).not.toBe(a);
});

describe('sign-out', () => {
  beforeEach(() => {
    localStorage.clear();
    resetAuthTokenCache();
  });

  it('clears the token, the account, market and custom employees, and moves the chat to the chief', () => {
    const calls: string[] = [];
    accountSeams.stopRemoteBridge = () => calls.push('bridge');
    const unhook = onSignOut(() => calls.push('signed-out hook'));
    setAuthToken('tok');
    localStorage.setItem('qv-image-provider', 'x');
    restoreLocalSession('m1', '/w', 'sess');
    const store = createWorkspaceStore();
    const market = { id: 'm1', name: 'Market One', role: 'r', source: 'market' as const };
    const custom = { id: 'c1', name: 'Mine', role: 'r', isCustom: true, source: 'custom' as const };
    store.setState((s) => ({
      user: accountSummary({ id: 'u' }),
      agents: [...s.agents, market as never, custom as never],
      customAgents: [custom as never],
      marketAgentBookmarks: { m1: { id: 'm1' } as never },
    }));
    store.getState().setActiveAgent('m1');
    store.getState().doLogout();
    const s = store.getState();
    expect(getAuthToken()).toBeNull();
    expect(localStorage.getItem('qv-token')).toBeNull();
    expect(localStorage.getItem('qv-image-provider')).toBeNull();
    expect(s.user).toBeNull();
    expect(s.agents.some((a) => a.id === 'm1' || a.id === 'c1')).toBe(false);
    expect(s.agents.some((a) => a.id === 'general')).toBe(true);
    expect(s.marketAgentBookmarks).toEqual({});
    expect(s.customAgents).toEqual([]);
    expect(s.activeAgentId).toBe('general');
    expect(getLocalOcSessionId('m1', '/w')).toBeNull();
    expect(calls).toEqual(['signed-out hook', 'bridge']);
    unhook();
    const stored = JSON.parse(localStorage.getItem('qv-workspace') ?? '{}') as { state: Record<string, unknown> };
    expect(stored.state.user).toBeNull();
    expect(stored.state.marketAgentBookmarks).toEqual({});
    expect(stored.state.customAgents).toEqual([]);
  });

  it('keeps a built-in active employee', () => {
    const store = createWorkspaceStore();
    const role = store.getState().agents.find((a) => a.id !== 'general')!;
    store.getState().setActiveAgent(role.id);
    store.getState().doLogout();
    expect(store.getState().activeAgentId).toBe(role.id);
  });
});
