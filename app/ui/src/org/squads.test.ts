// @vitest-environment node
import { describe, expect, it } from 'vitest';
import type { Agent } from '../state/types';
import { allSquads, assembleSquadText, employeeMatches, OFFICIAL_SQUADS, skillBlurb, squadFromWorkflow, squadMatches } from './squads';
import type { WorkflowTemplate } from './workflows';

const wf = (over: Partial<WorkflowTemplate>): WorkflowTemplate => ({
  id: 'x', name: 'Launch Kit', industry: 'marketing', description: '', step_count: 0, agent_count: 0, estimated_time: '', credits_per_run: 0, deliverables_summary: [], ...over,
});

describe('squads', () => {
  it('three official squads with their leads first, then one per workflow', () => {
    expect(OFFICIAL_SQUADS.map((s) => [s.id, s.category, s.members.filter((m) => m.isLead).map((m) => m.slug)])).toEqual([
      ['squad-dachu-zuozhan', 'ecommerce', ['ecommerce-ops']],
      ['squad-touliu-gongjian', 'growth', ['ad-ops']],
      ['squad-chanpin-yanfa', 'tech', ['product-manager']],
    ]);
    const list = allSquads([wf({ id: 'a' }), null, 'junk', { name: 'no id' }]);
    expect(list.map((s) => s.id)).toEqual(['squad-dachu-zuozhan', 'squad-touliu-gongjian', 'squad-chanpin-yanfa', 'wf-a']);
  });

  it('a workflow squad: tagline cut at 80, else the name; members, samples and steps', () => {
    const long = 'd'.repeat(100);
    expect(squadFromWorkflow(wf({ description: long })).tagline).toBe('d'.repeat(80));
    const s = squadFromWorkflow(wf({
      team: [{ id: 'copy', name: 'Copywriter', tagline: 'Writes' }, { id: 'ads', name: 'Ad Buyer', tagline: '' }],
      deliverables: [{ name: 'Plan', format: 'docx' }, { name: 'Notes', format: '' }],
    }));
    expect(s.tagline).toBe('Launch Kit');
    expect(s.category).toBe('growth');
    expect(s.members).toEqual([
      { slug: 'copy', role: 'Copywriter', duty: 'Writes', isLead: true },
      { slug: 'ads', role: 'Ad Buyer', duty: '', isLead: false },
    ]);
    expect(s.samples).toEqual([
      { title: 'Plan', summary: 'Delivery format: docx', type: 'docx' },
      { title: 'Notes', summary: '', type: 'Deliverable' },
    ]);
    expect(s.steps).toBeUndefined();
    const stepped = squadFromWorkflow(wf({ step_flow: [{ id: 's1', type: 'a', description: 'First', agents: [] }, { id: '', type: 'b', description: '', agents: [] }, { id: 'third', type: 'c', description: '', agents: [] }] }));
    expect(stepped.steps?.map((x) => [x.step, x.description])).toEqual([[1, 'First'], [2, 'Step 2'], [3, 'third']]);
    expect(assembleSquadText(s)).toBe('Assemble the "Launch Kit" squad to help me with: Launch Kit. Members and roles: Copywriter — Writes; Ad Buyer. Coordinate the roles to work together on this.');
  });

  it('searches are case-sensitive; "general" counts under Lifestyle', () => {
    const design = { id: 'design', name: 'Design', industry: 'design_creative', capabilities: ['Posters', 'Brand kits'] } as unknown as Agent;
    const chief = { id: 'general', name: 'Chief', industry: 'general', capabilities: [] } as unknown as Agent;
    expect(employeeMatches(design, 'design', 'all')).toBe(false);
    expect(employeeMatches(design, 'Design', 'all')).toBe(true);
    expect(employeeMatches(design, 'Brand', 'creative')).toBe(true);
    expect(employeeMatches(chief, '', 'lifestyle')).toBe(true);
    expect(squadMatches(OFFICIAL_SQUADS[0], 'war room', 'all')).toBe(false);
    expect(squadMatches(OFFICIAL_SQUADS[0], 'War Room', 'ecommerce')).toBe(true);
  });

  it('skill blurbs: the table, else a name made from the slug', () => {
    expect(skillBlurb('code-review')).toMatchObject({ name: 'Code Review', category: 'Software Engineering', stars: 2100, source: 'Built-in' });
    expect(skillBlurb('seo-audit-pro')).toEqual({
      name: 'Seo Audit Pro', category: 'Role Capability', stars: null, source: 'Built-in',
      text: 'This is a built-in capability that comes with the position and is available as soon as you hire.',
    });
    expect(skillBlurb('constructor').name).toBe('Constructor');
  });
});
