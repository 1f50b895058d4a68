// The employee's part of the agent prompt of one local turn, in the block order of its kind of
// employee: the Chief of Staff, a custom or market employee, or a role employee.
import { roleSlugForName } from '../../org/catalogue';
import type { Depth, PermissionMode } from '../../state/types';
import {
  budgetBlock, CROSS_DEPT_NOTE, currentTimeBlock, DEEPER_QUALITY_BLOCK, deeperPlanningBlock, escalationBlock, formOfAddressBlock,
  goalBlock, HARD_DATA_RULES, looksCrossDepartment, looksMultiTask, type MemoryDocs, MULTI_TASK_NOTE, planModeBlock,
  platformCapabilities, profileBlocks, projectBackgroundBlock, REPORTING_RULES, roleDelegationBlocks, THINKING_BLOCK,
} from './blocks';
import { collaborationBlock, collaborationScript } from './collab';
import { controlDiscipline, isControlRequest } from './control';
import { isSimpleRequest, triageBlock } from './triage';

export interface PromptEmployee {
  name: string;
  systemPrompt?: string;
  isCustom?: boolean;
  source?: string;
}

export interface AgentPromptInputs {
  employeeId: string | null;
  employee: PromptEmployee | null;
  text: string;
  depth: Depth;
  mode: PermissionMode;
  nickname: string;
  deptText?: string | null;
  goal?: string | null;
  budgetUsd?: number | null;
  projectContext?: string | null;
  projectBlock?: string | null;
  expertBlock?: string | null;
  // A focused expert (other than the Chief Assistant) turns the collaboration scripts off.
  expertFocused?: boolean;
  memoryDocs?: MemoryDocs | null;
  vendorOrigin?: string;
  now: Date;
}

export type EmployeeKind = 'chief' | 'custom' | 'role';

export function employeeKind(employeeId: string | null, employee: PromptEmployee | null): { kind: EmployeeKind; slug: string | null } {
  if (!employeeId || employeeId === 'general') return { kind: 'chief', slug: null };
  if (employee?.isCustom || employee?.source === 'market') return { kind: 'custom', slug: null };
  const slug = roleSlugForName(employee?.name);
  return slug ? { kind: 'role', slug } : { kind: 'custom', slug: null };
}

const present = (t: string | null | undefined): t is string => typeof t === 'string' && t.trim() !== '';

export function buildAgentPrompt(inputs: AgentPromptInputs): string | null {
  const { text, depth, mode } = inputs;
  const { kind, slug } = employeeKind(inputs.employeeId, inputs.employee);
  const budget = typeof inputs.budgetUsd === 'number' && Number.isFinite(inputs.budgetUsd) ? inputs.budgetUsd : null;

  const thinking = depth === 'deeper' && mode !== 'plan' && !isSimpleRequest(text) ? THINKING_BLOCK : null;
  const triage = triageBlock(text, depth, mode);
  const thinkingAndTriage = thinking && triage ? `${thinking}\n\n${triage}` : thinking ?? triage;

  const goal = present(inputs.goal) ? goalBlock(inputs.goal.trim()) : null;
  const budgetPart = budget !== null && mode !== 'plan' && depth !== 'deeper' ? budgetBlock(budget) : null;
  const plan = mode === 'plan' ? planModeBlock(budget) : null;
  const escalation = mode === 'plan' || mode === 'ask' ? escalationBlock(mode) : null;
  const deeperPlan = depth === 'deeper' && mode !== 'plan' ? deeperPlanningBlock(budget) : null;
  const deeperQuality = depth === 'deeper' ? DEEPER_QUALITY_BLOCK : null;
  const control = isControlRequest(text) ? controlDiscipline : null;
  const dept = present(inputs.deptText) ? inputs.deptText : null;
  const common = {
    profile: profileBlocks(inputs.memoryDocs ?? null),
    address: formOfAddressBlock(inputs.nickname),
    capabilities: platformCapabilities(inputs.vendorOrigin),
    time: currentTimeBlock(inputs.now),
  };

  let blocks: (string | null)[];
  if (kind === 'chief') {
    const script = !inputs.expertFocused ? collaborationScript(text) : null;
    blocks = [
      ...common.profile,
      present(inputs.projectContext) ? projectBackgroundBlock(inputs.projectContext) : null,
      present(inputs.projectBlock) ? inputs.projectBlock : null,
      present(inputs.expertBlock) ? inputs.expertBlock : null,
      common.address, common.capabilities, thinkingAndTriage, dept, REPORTING_RULES, HARD_DATA_RULES, goal, budgetPart,
      dept && looksCrossDepartment(text) ? CROSS_DEPT_NOTE : null,
      plan, escalation, deeperPlan, deeperQuality,
      script ? collaborationBlock(script, { planOnly: mode === 'plan' }) : null,
      control, common.time,
    ];
  } else if (kind === 'custom') {
    blocks = [
      ...common.profile, common.address,
      present(inputs.employee?.systemPrompt) ? inputs.employee.systemPrompt : null,
      common.capabilities, thinkingAndTriage, dept, REPORTING_RULES, HARD_DATA_RULES, goal, budgetPart,
      plan, escalation, deeperPlan, deeperQuality, control, common.time,
    ];
  } else {
    blocks = [
      ...common.profile, common.address, common.capabilities, thinkingAndTriage, dept, REPORTING_RULES, HARD_DATA_RULES,
      goal, budgetPart, deeperQuality,
      ...roleDelegationBlocks(inputs.employee?.name ?? '', slug ?? ''),
      common.time,
      looksMultiTask(text) ? MULTI_TASK_NOTE : null,
      plan, escalation, deeperPlan, control,
    ];
  }
  const kept = blocks.filter((b): b is string => typeof b === 'string' && b !== '');
  return kept.length ? kept.join('\n\n') : null;
}
