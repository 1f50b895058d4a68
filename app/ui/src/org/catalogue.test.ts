// @vitest-environment node
import { describe, expect, it } from 'vitest';
import {
  categoryOf, CATEGORIES, EXPERT_PACKS, getDisplayName, industryLabel, ROLE_SLUGS, ROLE_TABLE, roleSlugForName,
} from './catalogue';
import {
  builtinRoster, cleanMarketDescription, customEmployee, isAgentCallable, jobTypeToProfile, marketBookmark,
  marketEmployee, marketPersona, PERSONA_CUT_NOTE, PLATFORM_INJECTION_NOTE, routingPersonaPrompt, rosterFromJobs,
  serverAgentToProfile,
} from './employees';
import { BUILTIN_WORKFLOWS, mergeWorkflows, type WorkflowTemplate } from './workflows';

describe('role table and packs', () => {
  it('has the chief and 40 roles with unique slugs, and packs absorb only role slugs', () => {
    expect(ROLE_TABLE).toHaveLength(41);
    expect(ROLE_TABLE[0]).toMatchObject({ name: 'Chief of Staff', slug: null, icon: '👔' });
    const slugs = ROLE_SLUGS.map(([, s]) => s);
    expect(slugs).toHaveLength(40);
    expect(new Set(slugs).size).toBe(40);
    expect(new Set(ROLE_TABLE.map((r) => r.name)).size).toBe(41);
    for (const p of EXPERT_PACKS) for (const m of p.memberSlugs) expect(slugs).toContain(m);
    expect(EXPERT_PACKS).toHaveLength(13);
    expect(new Set(EXPERT_PACKS.map((p) => p.slug)).size).toBe(13);
  });

  it('gives every role a description of the fixed shape and 400-1,900 characters', () => {
    for (const r of ROLE_TABLE) {
      expect(r.description.length, r.name).toBeGreaterThanOrEqual(400);
      expect(r.description.length, r.name).toBeLessThanOrEqual(1900);
      expect(r.description.split('\n')[0], r.name).toMatch(/ — like hiring .+\.$/);
      expect(r.description, r.name).toContain('\nWhat they can do for you:\n• ');
      expect(r.description, r.name).toMatch(/\nWho it's for: .+$/);
      expect(r.suggestions).toHaveLength(3);
    }
  });

  it.each([
    ['AI Art'], ['Document Specialist'], ['File Conversion'],
  ])('%s falls back to general, 🤖, professional services and the fallback prompts', (name) => {
    const r = ROLE_TABLE.find((x) => x.name === name)!;
    expect(r).toMatchObject({ industry: 'general', icon: '🤖', capabilities: ['Professional services'] });
    expect(r.suggestions).toEqual(['Ask me a question', 'Assign a task', 'View capabilities']);
    expect(categoryOf(r.industry)).toBe('lifestyle');
  });

  it('maps role names to slugs and nothing else', () => {
    expect(roleSlugForName('Verifier')).toBe('verifier');
    expect(roleSlugForName('Chief of Staff')).toBeNull();
    expect(roleSlugForName('My market helper')).toBeNull();
  });
});

describe('categoryOf', () => {
  it.each([
    ['general', 'lifestyle'],
    ['career', 'lifestyle'],
    ['healthcare', 'lifestyle'],
    ['foreign_trade', 'cross_border'],
    ['security', 'tech'],
    ['supply_chain', 'manufacturing'],
    ['跨境电商', 'cross_border'], // exact keyword, although it contains 电商
    ['美妆电商运营', 'ecommerce'], // longest contained keyword 电商运营
    ['AI短视频', 'growth'], // 短视频 beats 视频 and AI
    ['宠物', 'lifestyle'],
    ['', 'lifestyle'],
    ['TikTok带货', 'cross_border'], // TikTok (6) is longer than 带货
    ['工程造价咨询', 'manufacturing'], // 工程造价 (4) beats 咨询 and 工程
    ['电商运营营销增长', 'growth'], // equal length: the leading word 营销增长 comes before 电商运营
    ['人工智能教育', 'tech'], // 人工智能 (4) beats 教育
    ['constructor', 'lifestyle'], // no substring match on keys
  ])('%s → %s', (value, key) => {
    expect(categoryOf(value)).toBe(key);
  });

  it('treats non-text as empty, and every category has its colours', () => {
    expect(categoryOf(undefined)).toBe('lifestyle');
    expect(categoryOf(null)).toBe('lifestyle');
    expect(CATEGORIES).toHaveLength(11);
    for (const c of CATEGORIES) expect(c.color).toMatch(/^#[0-9A-F]{6}$/);
  });

  it('labels industries, showing an unknown key as itself', () => {
    expect(industryLabel('video')).toBe('Video & Live');
    expect(industryLabel('宠物')).toBe('宠物');
    expect(industryLabel('toString')).toBe('toString');
  });
});

describe('getDisplayName', () => {
  it.each([
    ['首席助理', undefined, 'Chief Assistant'],
    ['Chief of Staff', undefined, 'Chief Assistant'],
    ['anything', 'general', 'Chief Assistant'],
    ['anything', 'chief', 'Chief Assistant'],
    ['Ad Buyer', 'marketing', 'Marketing'], // a pack slug
    ['x', 'cpa', 'Finance'], // a slug the pack absorbs
    ['视频剪辑', undefined, 'Media'], // a Chinese member role
    ['Investment', undefined, 'Research'],
    ['Verifier', undefined, 'Verifier'], // in no pack
    ['Tax Pro', 'unknown-slug', 'Tax Pro'],
  ])('%s / %s → %s', (role, slug, name) => {
    expect(getDisplayName(role, slug)).toBe(name);
  });
});

describe('built-in roster', () => {
  it('starts with the chief, then every role in table order with its slug name and prompt', () => {
    const r = builtinRoster();
    expect(r).toHaveLength(41);
    expect(r[0]).toMatchObject({ id: 'general', hired: true, icon: '👔', tools: ['web_request', 'file_operation'] });
    expect(r[0].suggestions[0]).toBe('List the 5 things I should push forward this week, prioritized');
    const legal = r.find((a) => a.id === 'role_Legal')!;
    expect(legal).toMatchObject({ name: 'Legal', hired: false, industry: 'legal', icon: '⚖️', price: 0 });
    expect(legal.description.length).toBeLessThanOrEqual(100);
    expect(legal.description).not.toContain('\n');
    expect(legal.systemPrompt.startsWith('You are the Orvanta Legal.\n\n')).toBe(true);
  });
});

describe('vendor converters', () => {
  it.each([
    ['an empty record', {}, { id: 'role_agent', name: 'Employee', description: 'AI Employee', systemPrompt: "You are Orvanta's Employee.", icon: '🤖', industry: 'general', tools: ['web_request'], capabilities: ['Professional services'], suggestions: ['Ask me anything', 'Assign tasks', 'View capabilities'] }],
    ['not an object', 'junk', { id: 'role_agent', name: 'Employee' }],
    ['only a name', { name: 'Ann' }, { id: 'role_Ann', name: 'Ann', description: 'Ann', systemPrompt: "You are Orvanta's Ann." }],
    ['a job role and an industry icon', { jobRole: 'Clerk', industry: 'healthcare' }, { name: 'Clerk', icon: '🏥', industry: 'healthcare' }],
    ['a role text cut to 100 characters', { id: 'x', role: `a\n\n${'b'.repeat(150)}` }, { id: 'x', description: `a ${'b'.repeat(98)}`, systemPrompt: `a\n\n${'b'.repeat(150)}` }],
    ['examples cut to 4 and 3', { label: 'L', name: 'N', emoji: '🦊', solo_examples: ['1', '2', '3', '4', '5'], tools: [] }, { name: 'L', icon: '🦊', capabilities: ['1', '2', '3', '4'], suggestions: ['1', '2', '3'], tools: [] }],
  ])('agent: %s', (_n, input, want) => {
    expect(serverAgentToProfile(input)).toMatchObject({ price: 0, source: 'builtin', ...want });
  });

  it.each([
    ['no role', { description: 'd' }, null],
    ['not an object', 7, null],
    ['no agents', { role: 'Legal' }, { id: 'role_Legal', name: 'Legal', label: 'Legal', description: 'AI Employee' }],
    ['a job over its first agent', { role: 'R', description: 'job text', skills: ['s1'], agents: [{ id: 'a1', emoji: '🐝' }, { id: 'a2' }] }, { id: 'role_R', name: 'R', description: 'job text', icon: '🐝', skills: ['s1'] }],
  ])('job: %s', (_n, input, want) => {
    const p = jobTypeToProfile(input);
    if (want === null) expect(p).toBeNull();
    else expect(p).toMatchObject(want);
  });
});

describe('roster from the vendor role list', () => {
  const agents = Array.from({ length: 30 }, (_, i) => ({ id: `m${i}`, name: `Member ${i}`, emoji: '🙂' }));
  const jobs = [
    { role: '首席助理', agents: [{ id: 'c1', name: 'Coordinator' }] },
    { role: 'Legal', agentCount: 7, marketSalary: 9, agents },
    { role: 'Vendor Only', agents: [{ industry: 'legal', solo_examples: ['a'] }] },
    { description: 'no role' },
    { role: 'Chief of Staff' },
  ];
  const workflows = [
    { id: 'w1', name: 'Contract pack', industry: 'legal', step_count: 3, agent_count: 1, estimated_time: 90, description: 'd', credits_per_run: 1, deliverables_summary: ['x'] },
    { id: 'w2', name: 'Other', industry: 'video', step_count: 1, agent_count: 1, estimated_time: '~5 min', description: '', credits_per_run: 1, deliverables_summary: [] },
  ] as WorkflowTemplate[];
  const market = marketEmployee({ agent_id: 'mk1', name: 'Tax Pro' }, false);
  const custom = customEmployee('cu1', { name: 'Mine', role: 'r' });

  it('puts the chief first, drops chief and broken jobs, takes icons, teams and workflows', () => {
    const r = rosterFromJobs(jobs, new Set(), workflows, [...builtinRoster(), market, custom]);
    expect(r.map((a) => a.id)).toEqual(['general', 'role_Legal', 'role_Vendor Only', 'mk1', 'cu1']);
    expect(r[0].description).toContain('Everyday requests are handled directly');
    expect(r[0].subAgents).toEqual([{ id: 'c1', name: 'Coordinator', description: '', emoji: '' }]);
    const legal = r[1];
    expect(legal).toMatchObject({ icon: '⚖️', hired: true, agentCount: 7, marketSalary: 9, source: 'builtin' });
    expect(legal.subAgents).toHaveLength(24);
    expect(r[2].icon).toBe('⚖️'); // industry icon: the role table does not know this role
    expect(r[2].workflows).toEqual([
      { id: 'w1', name: 'Contract pack', industry: 'legal', stepCount: 3, agentCount: 1, estimatedTime: '90s', description: 'd', deliverablesSummary: ['x'] },
    ]);
  });

  it('merges vendor workflows over the 45 built-ins by id', () => {
    expect(BUILTIN_WORKFLOWS).toHaveLength(45);
    expect(new Set(BUILTIN_WORKFLOWS.map((w) => w.id)).size).toBe(45);
    expect(BUILTIN_WORKFLOWS.find((w) => w.id === 'wf-event-planning')).toMatchObject({
      name: 'Event & Trip Planning', step_count: 5, agent_count: 2, estimated_time: '~25 min', credits_per_run: 2,
      deliverables_summary: ['Event plan', 'Timeline & checklist', 'Budget breakdown'],
    });
    const replaced = { ...BUILTIN_WORKFLOWS[0], name: 'Vendor version' };
    const merged = mergeWorkflows([replaced, workflows[0], { bad: 1 } as unknown as WorkflowTemplate]);
    expect(merged).toHaveLength(46);
    expect(merged[0].name).toBe('Vendor version');
    expect(merged[45].id).toBe('w1');
  });
});

describe('market employees', () => {
  const name = 'Tax Pro';
  it.each([
    ['a summary of exactly 20 characters is not used', 'x'.repeat(20), 'helps', `You are "${name}", an AI employee from the Orvanta Agent Market. helps`],
    ['21 characters are', 'y'.repeat(21), 'helps', 'y'.repeat(21)],
    ['no summary, no description', '', '', `You are "${name}", an AI employee specializing in 税务. Please handle the user's related requests professionally and responsibly.`],
    ['markers are removed', '', '[ROLE] does taxes [TASKS]', `You are "${name}", an AI employee from the Orvanta Agent Market. does taxes`],
  ])('persona: %s', (_n, summary, description, want) => {
    expect(marketPersona({ agent_id: 'm', name, capability_summary: summary, description, category: '税务' })).toBe(want);
  });

  it.each([
    ['20 characters: description', 'x'.repeat(20), 'does taxes', `You are "${name}", an AI employee from the Orvanta Agent Marketplace. does taxes`],
    ['21 characters: the summary', 'z'.repeat(21), '', 'z'.repeat(21)],
    ['201 characters: cut at 200 with the note', 'w'.repeat(201), '', 'w'.repeat(200) + PERSONA_CUT_NOTE],
    ['200 characters: no note', 'v'.repeat(200), '', 'v'.repeat(200)],
    ['nothing', '', '', `You are "${name}" — please handle the user's related requests professionally and responsibly.`],
  ])('routing persona: %s', (_n, summary, description, first) => {
    expect(routingPersonaPrompt(name, summary, description, 'CAPS')).toBe(`${first}\n\nCAPS\n\n\n${PLATFORM_INJECTION_NOTE}`);
  });

  it('makes the record and bookmark, keeping an earlier expiry', () => {
    const m = { agent_id: 'm1', name, description: ' [PERSONA]  ', category: '', creator_id: 'c', creator_title: 'Studio' };
    expect(cleanMarketDescription(m.description)).toBe('');
    expect(marketEmployee(m, true)).toMatchObject({ id: 'm1', description: name, industry: 'general', hired: false, source: 'market', acceptance: null });
    expect(marketBookmark(m, true, { agent_id: 'm1', name, hired: true, hiredUntil: 123 })).toEqual({
      agent_id: 'm1', name, description: name, category: 'general', creator_id: 'c', creator_title: 'Studio', hired: false, trialing: true, acceptance: null, hiredUntil: 123,
    });
    expect(marketBookmark(m, false, { agent_id: 'm1', name, hired: true, hiredUntil: null })).not.toHaveProperty('hiredUntil');
  });

  it('makes custom employees and tells callable ones', () => {
    const c = customEmployee('c1', { name: 'N', role: 'R', tasks: 'a, b，,c ', vibe: 'v' });
    expect(c).toMatchObject({ id: 'c1', label: 'N', description: 'R', systemPrompt: 'R', icon: '🤖', capabilities: ['a', 'b', 'c'], isCustom: true, hired: true, vibe: 'v' });
    const m = marketEmployee({ agent_id: 'm1', name: 'M' }, false);
    expect(isAgentCallable([m], m)).toBe(true);
    expect(isAgentCallable([], m)).toBe(false);
    expect(isAgentCallable([], c)).toBe(true);
    expect(isAgentCallable([], null)).toBe(false);
  });
});
