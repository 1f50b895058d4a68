// Goal loops: the two marked blocks the agent keeps in STATE.md, and the stop check.
import type { GoalStatus, ScheduledTask, StopReason } from '../state/types';

export interface GoalLoopBlock {
  goalStatus: GoalStatus;
  goal?: string;
  achieved?: string;
  nextAction?: string;
  lastRoundAt?: string;
}

export interface GoalVerifyBlock {
  verifyStatus: 'passed' | 'failed';
  reason?: string;
  missing?: string;
  lastRoundAt?: string;
}

export interface GoalBlocks {
  loop: GoalLoopBlock | null;
  verify: GoalVerifyBlock | null;
}

// The text between "<!-- name -->" and "<!-- /name -->" (blanks inside the markers allowed).
function block(text: string, name: string): Record<string, string> | null {
  const re = new RegExp(`<!--\\s*${name}\\s*-->([\\s\\S]*?)<!--\\s*\\/\\s*${name}\\s*-->`);
  const m = re.exec(text);
  if (!m) return null;
  const values: Record<string, string> = {};
  for (const line of m[1].split(/\r?\n/)) {
    const kv = /^\s*([A-Za-z_][A-Za-z0-9_]*)\s*:(.*)$/.exec(line);
    if (kv && !(kv[1] in values)) values[kv[1]] = kv[2].trim();
  }
  return values;
}

const GOAL_STATUSES: readonly string[] = ['in_progress', 'achieved', 'blocked'];

export function readGoalBlocks(text: string | null | undefined): GoalBlocks {
  if (typeof text !== 'string') return { loop: null, verify: null };
  const l = block(text, 'goal-loop');
  const v = block(text, 'goal-verify');
  const loop: GoalLoopBlock | null =
    l && GOAL_STATUSES.includes(l.goal_status)
      ? { goalStatus: l.goal_status as GoalStatus, goal: l.goal, achieved: l.achieved, nextAction: l.next_action, lastRoundAt: l.last_round_at }
      : null;
  const verify: GoalVerifyBlock | null =
    v && (v.verify_status === 'passed' || v.verify_status === 'failed')
      ? { verifyStatus: v.verify_status, reason: v.reason, missing: v.missing, lastRoundAt: v.last_round_at }
      : null;
  return { loop, verify };
}

// The hard and soft caps: rounds (client count) and spend (server-reported).
export function capStopReason(task: ScheduledTask): StopReason | null {
  const rounds = typeof task.roundsRun === 'number' ? task.roundsRun : 0;
  const spent = typeof task.spentFen === 'number' ? task.spentFen : 0;
  if (task.maxRounds && rounds >= task.maxRounds) return 'budget_exhausted';
  if (task.budgetFen && spent >= task.budgetFen) return 'budget_exhausted';
  return null;
}

// Why a goal loop stops now, or null to go on. An achieved goal stops only once verified.
export function goalStopReason(task: ScheduledTask, blocks: GoalBlocks): StopReason | null {
  const cap = capStopReason(task);
  if (cap) return cap;
  if (blocks.loop?.goalStatus === 'blocked') return 'goal_blocked';
  if (blocks.loop?.goalStatus === 'achieved' && blocks.verify?.verifyStatus === 'passed') return 'goal_achieved';
  return null;
}

export const isGoalTask = (task: ScheduledTask): boolean => typeof task.goal === 'string' && task.goal.length > 0;
