// @vitest-environment node
// The assembled prompt for every kind of employee, mode and depth, against reviewed golden files.
// Set UPDATE_GOLDEN=1 to rewrite them; the diff is then reviewed like code.
process.env.TZ = 'America/Los_Angeles';

import { describe, expect, it } from 'vitest';
import { expertBlock, projectBlock } from '../../projects/blocks';
import type { Project } from '../../state/types';
import { buildAgentPrompt, type AgentPromptInputs } from './buildAgentPrompt';
import { expectGolden, FIXED_NOW } from './goldenFile';

const STANDIN_ORIGIN = 'http://127.0.0.1:18099';

const project: Project = {
  id: 'proj_1', name: 'Spring launch', emoji: 'rocket', description: 'Launch of the spring range', pinnedExperts: ['marketing', 'finance', 'ghost-pack'],
  createdAt: 1, updatedAt: 2,
};
const sessions = [
  { title: 'Pricing table', projectId: 'proj_1', archived: false, updatedAt: 30 },
  { title: '', projectId: 'proj_1', archived: false, updatedAt: 20 },
  { title: 'Old archived', projectId: 'proj_1', archived: true, updatedAt: 40 },
  { title: 'Other project', projectId: 'proj_2', archived: false, updatedAt: 50 },
];

const chief = { employeeId: 'general', employee: { name: 'Chief of Staff' } };
const custom = { employeeId: 'emp_custom', employee: { name: 'Shop Copywriter', systemPrompt: 'You are "Shop Copywriter". You write product copy for a small online tea shop.', isCustom: true } };
const market = { employeeId: 'mkt_42', employee: { name: 'Tax Helper', systemPrompt: 'You are "Tax Helper", an AI employee from the Orvanta Agent Market.', source: 'market' } };
const roleFinance = { employeeId: 'role_finance', employee: { name: 'Finance', systemPrompt: 'unused for roles', source: 'builtin' } };
const roleNoSlug = { employeeId: 'role_misc', employee: { name: 'Growth Hacker', systemPrompt: 'You are "Growth Hacker".', source: 'builtin' } };

const base: Omit<AgentPromptInputs, 'employeeId' | 'employee'> = {
  text: 'Summarise what we decided about the supplier contract last week',
  depth: 'deep',
  mode: 'auto',
  nickname: 'Alex',
  now: FIXED_NOW,
};

const DEPT = '[Your department structure — route tasks accordingly]\n- Sales (Handle all sales work): Sales\nWhen dispatching, match department duties first and delegate to the best-fit employee under that department (use the task tool with the role slug).';

const ROWS: [string, Partial<AgentPromptInputs> & Pick<AgentPromptInputs, 'employeeId' | 'employee'>][] = [
  ['chief-auto-deep', { ...chief }],
  ['chief-blank-nickname-ask-goal', { ...chief, nickname: '   ', mode: 'ask', goal: 'Launch the spring range by March' }],
  ['chief-plan-deeper', { ...chief, mode: 'plan', depth: 'deeper', text: 'Plan the move of our shop to a new platform and estimate the cost' }],
  ['chief-plan-budget', { ...chief, mode: 'plan', budgetUsd: 5, text: 'Plan the move of our shop to a new platform' }],
  ['chief-budget-deep-auto', { ...chief, budgetUsd: 5 }],
  ['chief-budget-deeper-auto', { ...chief, budgetUsd: 5, depth: 'deeper', text: 'Work out a full pricing strategy for the spring range' }],
  ['chief-deeper-simple', { ...chief, depth: 'deeper', text: '你好' }],
  ['chief-triage-dept-crossdept', { ...chief, text: '帮我做个PPT然后发给客户，附上报价', deptText: DEPT }],
  ['chief-project-expert-context', {
    ...chief, projectContext: '# Tea shop\nWe sell loose-leaf tea online.', projectBlock: projectBlock(project, sessions),
    expertBlock: expertBlock('research'), expertFocused: true, text: '帮我写个文案，介绍新茶',
  }],
  ['chief-empty-project', { ...chief, projectBlock: projectBlock({ ...project, pinnedExperts: [] }, []) }],
  ['chief-script-auto', { ...chief, text: 'Please review my plan for feasibility before Friday' }],
  ['chief-script-plan', { ...chief, mode: 'plan', text: '写个文案，给新品上市用' }],
  ['chief-control-profile', {
    ...chief, text: '打开网页后台，自动填表提交资料', vendorOrigin: STANDIN_ORIGIN,
    memoryDocs: { user: '  Alex runs a tea shop.  ', memory: 'Current focus: spring launch.', lessons: '   ' },
  }],
  ['custom-auto-deep', { ...custom, deptText: DEPT, text: '帮我们同时推广两个新品' }],
  ['market-ask-deeper', { ...market, mode: 'ask', depth: 'deeper', text: 'Prepare my quarterly VAT filing checklist', budgetUsd: 3 }],
  ['role-finance-plan-multi', { ...roleFinance, mode: 'plan', text: '分别计算三个门店的毛利，以及汇总', projectBlock: projectBlock(project, sessions), expertBlock: expertBlock('finance') }],
  ['role-finance-deeper-goal', { ...roleFinance, depth: 'deeper', goal: 'Close the books for Q4', text: 'Reconcile the December bank statement against the ledger' }],
  ['role-no-slug-auto', { ...roleNoSlug, text: '和团队一起想十个增长点子' }],
];

describe('buildAgentPrompt golden files', () => {
  it.each(ROWS)('%s', (name, row) => {
    const text = buildAgentPrompt({ ...base, ...row } as AgentPromptInputs);
    expect(text).not.toBeNull();
    expectGolden(name, text!);
  });
});
