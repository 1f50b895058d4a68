// The three system tasks: nightly memory consolidation and the two department tasks.
import type { ScheduledTask } from '../state/types';

export const DREAMING_ID = 'system_dreaming';
export const MONTHLY_REPORT_ID = 'system_dept_monthly_report';
export const GOAL_FOLLOWUP_ID = 'system_dept_goal_followup';
export const SYSTEM_TASK_IDS: readonly string[] = [DREAMING_ID, MONTHLY_REPORT_ID, GOAL_FOLLOWUP_ID];

export const DREAMING_PROMPT = [
  "[Dream · Memory Consolidation] It's the middle of the night and the user is resting. Please review today's (this session's) entire conversation with the user and consolidate memories.",
  '',
  "Think in the user's language throughout, and work in three steps:",
  '',
  '**Step 1 · Review (Light)**',
  'Find the candidates worth remembering long-term. The one criterion: "will it be used again later". Candidates are stable user information (name and form of address, company industry, role, communication style preferences, working hours, recurring pain points), work tips, pitfalls together with their solutions, the user\'s corrections, and project conventions. Leave out one-off trivia.',
  '',
  '**Step 2 · Reflection (REM)**',
  'Stable user profile information goes to USER.md; work tips, pitfalls, conventions and corrections go to MEMORY.md. Anything not stable or general enough is not recorded — rather omit than overfill.',
  '',
  '**Step 3 · Consolidation (Deep — the only step that writes files)**',
  '1. Read USER.md and MEMORY.md in the work directory with the read tool (treat a missing file as empty).',
  '2. Dedupe strictly against what is already there. USER.md only changes when there is new stable information.',
  '3. Keep MEMORY.md bounded at about 2,000 words: when it is over, trim or merge old entries.',
  '4. Then create or append DREAMS.md (the dream journal) with the write tool: one first-person, diary-style paragraph of at most 200 words that starts with today\'s date. When nothing is worth recording, write the single line "A quiet day — nothing special to organize."',
  '',
  "[Iron rule] The user's language throughout; no trivia; no repetition; for USER.md and MEMORY.md rather omit than overfill; DREAMS.md must read smoothly for the user. When done, tell me in one sentence what you consolidated.",
].join('\n');

type NewTask = ScheduledTask;

export function buildDreamingTask(workDir: string | null, time = '02:00'): NewTask {
  return {
    id: DREAMING_ID,
    name: 'Dream · Memory Consolidation',
    enabled: true,
    rule: { type: 'daily', time },
    prompt: DREAMING_PROMPT,
    workDir,
    spentFen: 0,
    roundsRun: 0,
    system: true,
  };
}

export function buildDeptMonthlyReportTask(workDir: string | null): NewTask {
  return {
    id: MONTHLY_REPORT_ID,
    name: 'Department Monthly Report',
    enabled: true,
    rule: { type: 'monthly', monthDay: 1, time: '09:00' },
    prompt: "(System monthly report task: last month's operating data is injected automatically at trigger time)",
    agentId: 'general',
    workDir,
    spentFen: 0,
    roundsRun: 0,
    system: true,
  };
}

export function buildDeptGoalFollowupTask(workDir: string | null): NewTask {
  return {
    id: GOAL_FOLLOWUP_ID,
    name: 'Department Goal Follow-up',
    enabled: true,
    rule: { type: 'daily', time: '10:00' },
    prompt: '(System goal follow-up task: department goals and progress are injected automatically at trigger time)',
    agentId: 'general',
    workDir,
    spentFen: 0,
    roundsRun: 0,
    system: true,
  };
}
