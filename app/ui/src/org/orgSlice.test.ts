// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { createWorkspaceStore } from '../composition';
import type { Agent } from '../state/types';
import { ORG_ROOT_ID, type OrgChart } from './chart';
import { employeeGrowth, lastActiveText, workTypeOf } from './employeeGrowth';
import { addTempAgentForRole, ensureOrgChart } from './orgSlice';

const agent = (id: string, name: string, industry: string): Agent =>
  ({ id, name, industry, description: '', systemPrompt: '', tools: [], capabilities: [], suggestions: [], icon: '', price: 0, hired: true }) as Agent;

function store(agents: Agent[]) {
  const s = createWorkspaceStore();
  s.setState({ agents, orgChart: null });
  return s;
}

describe('org store actions', () => {
  it('do nothing without a chart; the start-up step builds the default one from the roster', () => {
    const s = store([agent('general', 'Chief', 'general'), agent('design', 'Design', 'design_creative')]);
    expect(s.getState().addOrgNode({ type: 'department', name: 'Sales', parentId: ORG_ROOT_ID })).toBe(false);
    expect(s.getState().addTempAgent('design', 'Design')).toBe(false);
    expect(s.getState().orgChart).toBeNull();
    ensureOrgChart(() => s.getState(), (p) => s.setState(p));
    const chart = s.getState().orgChart as OrgChart;
    expect(chart.nodes.map((n) => n.id)).toEqual([ORG_ROOT_ID, 'org_dept_creative', 'org_emp_design']);
    // A chart already there is kept.
    ensureOrgChart(() => s.getState(), (p) => s.setState(p));
    expect(s.getState().orgChart).toBe(chart);
  });

  it('answer whether the chart changed; a refused move leaves the same object', () => {
    const s = store([agent('design', 'Design', 'design_creative')]);
    ensureOrgChart(() => s.getState(), (p) => s.setState(p));
    const st = () => s.getState();
    expect(st().addOrgNode({ type: 'department', name: 'Sales', parentId: ORG_ROOT_ID })).toBe(true);
    const sales = (st().orgChart as OrgChart).nodes.find((n) => n.name === 'Sales')!;
    expect(st().moveOrgNode('org_emp_design', sales.id)).toBe(true);
    const before = st().orgChart;
    expect(st().moveOrgNode('org_dept_creative', 'org_dept_creative')).toBe(false);
    expect(st().moveOrgNode(ORG_ROOT_ID, sales.id)).toBe(false);
    expect(st().orgChart).toBe(before);
    expect(st().removeOrgNode(sales.id)).toBe(true);
    expect((st().orgChart as OrgChart).nodes.some((n) => n.agentId === 'design')).toBe(false);
  });

  it('a delegation names the role: a roster employee without a node becomes a temporary member once', () => {
    const s = store([agent('general', 'Chief', 'general'), agent('seo', 'SEO Specialist', 'marketing'), agent('role_Data Analytics', 'Data Analytics', 'data_analytics')]);
    s.setState({ orgChart: { rootId: ORG_ROOT_ID, nodes: [{ id: ORG_ROOT_ID, type: 'department', name: 'Chief of Staff', parentId: '', order: 0 }], version: 1, createdAt: 1, updatedAt: 1 } });
    for (const role of ['SEO Specialist', 'seo', 'unknown-role', 'general', 'data-analytics']) addTempAgentForRole(() => s.getState(), role);
    const nodes = (s.getState().orgChart as OrgChart).nodes;
    expect(nodes.filter((n) => n.status === 'temp')).toEqual([
      { id: 'org_temp_seo', type: 'employee', name: 'SEO Specialist', agentId: 'seo', parentId: ORG_ROOT_ID, order: 0, status: 'temp' },
      { id: 'org_temp_role_Data Analytics', type: 'employee', name: 'Data Analytics', agentId: 'role_Data Analytics', parentId: ORG_ROOT_ID, order: 1, status: 'temp' },
    ]);
  });
});

describe('employee growth profile', () => {
  const NOW = Date.UTC(2026, 2, 10, 12);
  const H = 3_600_000;
  it('types from titles (first rule wins, lower-cased, at most 6), badges in order, last active', () => {
    expect([workTypeOf('竞品文案'), workTypeOf('ROI 复盘'), workTypeOf('报表'), workTypeOf('hello'), workTypeOf('')]).toEqual([
      'Product Picking', 'Ad Campaigns', 'Data Analysis', 'General Affairs', null,
    ]);
    const titles = ['选品', '文案', '投放', '客服', '设计', '代码', '合同', '财务', '选品', 'x', '', '', '', '', '', '', '', '', '', ''];
    const sessions = titles.map((title, i) => ({ agentId: 'a', title, updatedAt: NOW - (i + 2) * H }));
    const g = employeeGrowth([...sessions, { agentId: 'b', title: '选品', updatedAt: NOW }], 'a', NOW);
    expect(g.taskCount).toBe(20);
    expect(g.lastActiveAt).toBe(NOW - 2 * H);
    expect(g.taskTypes).toEqual(['Product Picking', 'Copywriting', 'Ad Campaigns', 'Customer Service', 'Visual Design', 'Software Development']);
    expect(g.badges).toEqual(['🌱 New Onboard', '⚡ Active Today', '📈 Getting in the Groove', '🔥 Seasoned Pro', '🎯 Full-Stack All-Rounder', '🏆 Department Pillar']);
    expect(employeeGrowth(sessions.slice(0, 4).map((x) => ({ ...x, updatedAt: NOW - 25 * H })), 'a', NOW).badges).toEqual(['🌱 New Onboard', '🎯 Full-Stack All-Rounder']);
    expect(employeeGrowth([], 'a', NOW)).toEqual({ taskCount: 0, lastActiveAt: null, taskTypes: [], badges: [] });
  });

  it.each([
    [null, 'Inactive'], [NOW - 59_000, 'Just now'], [NOW - 61 * 60_000, '1 hr ago'], [NOW - 59 * 60_000, '59 min ago'],
    [NOW - 23.9 * H, '23 hr ago'], [NOW - 29.9 * 24 * H, '29 days ago'], [NOW - 30 * 24 * H, 'Over a month ago'],
  ])('last active %s → %s', (at, text) => expect(lastActiveText(at, NOW)).toBe(text));
});
