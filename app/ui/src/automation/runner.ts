// One run of a scheduled task: a cloud submission, or a local agent turn ("auto" permissions,
// a new session each time) with its cost, goal-loop round, red-line questions and record.
import type { streamChatNative } from '../chat/native';
import type { TurnUsage } from '../state/chatTypes';
import { errorMessage } from '../platform/log';
import type { CostEntry } from '../state/sessions';
import type { Agent, RunRecord, ScheduledTask } from '../state/types';
import type { CloudTask } from './cloud';
import { readGoalState, writeProgress, type WorkFiles } from './files';
import { isGoalTask } from './goal';
import type { DeptBuilders, PhoneService } from './seams';
import { GOAL_FOLLOWUP_ID, MONTHLY_REPORT_ID } from './systemTasks';

export const MAX_RUN_RECORDS = 20;
export const TEXT_KEEP = 4000;
export const PHONE_PERMISSION_WAIT_SECS = 280;

// The local turn driver's own signature.
type StreamTurn = typeof streamChatNative;

export interface TaskStore {
  tasks(): ScheduledTask[];
  workDir(): string | null;
  orgChart(): unknown;
  agents(): Agent[];
  update(id: string, patch: (task: ScheduledTask) => Partial<ScheduledTask>): void;
}

export interface RunnerDeps {
  store: TaskStore;
  files: WorkFiles;
  now(): number;
  stream: StreamTurn;
  permissionReply(requestId: string, reply: string): Promise<unknown>;
  createCloudTask(goal: string, depth?: string): Promise<CloudTask | null>;
  createSnapshot(workDir: string, taskId: string, label: string): Promise<string | null>;
  phone: PhoneService;
  dept: DeptBuilders;
  loadCostEntries(): Promise<CostEntry[]>;
  saveCostEntry(entry: CostEntry): Promise<void>;
  loadSessions(): Promise<unknown[]>;
  // The org chart's routing text and the department-knowledge guide (null or empty when none).
  orgText(): string | null;
  knowledgeGuide(): string | null;
  capabilities(): string;
  // The role slug of an employee's display name, or null.
  roleSlug(agent: Agent | undefined): string | null;
}

// A record goes to the front; at most 20 kept. Absent values are left out.
export function withRecord(history: RunRecord[] | undefined, record: RunRecord): RunRecord[] {
  const clean = Object.fromEntries(Object.entries(record).filter(([, v]) => v !== undefined && v !== '')) as unknown as RunRecord;
  return [clean, ...(Array.isArray(history) ? history : [])].slice(0, MAX_RUN_RECORDS);
}

export interface AgentPromptInput {
  name: string;
  prompt: string;
  goal?: string;
  roundsRun: number;
  agentId?: string | null;
  role: string;
  context: string;
  capabilities: string;
}

// The agent prompt of a scheduled run.
export function scheduledAgentPrompt(i: AgentPromptInput): string {
  const prefix = i.context ? `${i.context}\n\n` : '';
  const expert = !!i.agentId && i.agentId !== 'general';
  const round = i.roundsRun + 1;
  let head: string;
  if (expert && i.goal) {
    head = `[Goal loop: ${i.name}] This is iteration ${round} toward the goal "${i.goal}". Use the task tool to delegate this round's instructions to the "${i.role}" role, and at the end of the round update the goal-loop block in STATE.md per the [Goal loop] ironclad rules. Also delegate to the "Verifier" sub-role (verifier) to independently verify this round's deliverables and write the goal-verify block (stop only after both confirmations). This round's instructions:\n${i.prompt}`;
  } else if (expert) {
    head = `[Scheduled task: ${i.name}] Use the task tool to delegate execution to the "${i.role}" role:\n${i.prompt}`;
  } else if (i.goal) {
    head = `[Goal loop: ${i.name}] This is iteration ${round} toward the goal "${i.goal}". Execute this round's instructions and update the goal-loop block in STATE.md per the [Goal loop] ironclad rules. Also delegate to the "Verifier" sub-role (verifier) to independently verify this round's deliverables and write the goal-verify block (stop only after both confirmations).\n${i.prompt}`;
  } else {
    head = `[Scheduled task: ${i.name}]\n${i.prompt}`;
  }
  const rules = i.goal ? `\n\n${GOAL_LOOP_RULES}` : '';
  return `${prefix}${head}${rules}\n\n${i.capabilities}\n\n[Hard data rules] Never fabricate or guess hard data you cannot find — ask the user directly. Never invent data / sources / capabilities.`;
}

// What the goal-loop rounds refer to: the two blocks the scheduler reads back.
export const GOAL_LOOP_RULES = [
  '[Goal loop] ironclad rules:',
  '1. Keep STATE.md in the work directory. At the end of every round, rewrite its goal-loop block exactly in this form (one "key: value" per line):',
  '<!-- goal-loop -->',
  'goal_status: in_progress | achieved | blocked',
  'goal: <the goal, one line>',
  'achieved: <what is done so far>',
  'next_action: <the next concrete step>',
  'last_round_at: <date and time of this round>',
  '<!-- /goal-loop -->',
  '2. Use goal_status "achieved" only when the goal is fully met, and "blocked" only when you cannot go on without the user (say why in next_action).',
  '3. The verifier writes its own block after checking this round\'s deliverables:',
  '<!-- goal-verify -->',
  'verify_status: passed | failed',
  'reason: <why>',
  'missing: <what is still missing, or none>',
  'last_round_at: <date and time of this round>',
  '<!-- /goal-verify -->',
  '4. Never edit other parts of STATE.md that you did not write, and never remove either block.',
].join('\n');

const isObject = (v: unknown): v is Record<string, unknown> => !!v && typeof v === 'object' && !Array.isArray(v);

export function makeRunner(deps: RunnerDeps): (task: ScheduledTask) => Promise<'skipped' | void> {
  const running = new Set<string>();
  const { store } = deps;
  const stored = (id: string) => store.tasks().find((t) => t.id === id);

  async function runCloud(task: ScheduledTask): Promise<void> {
    try {
      const reply = await deps.createCloudTask(task.prompt ?? '', 'deep');
      const now = deps.now();
      if (reply && reply.id !== undefined && reply.id !== null && reply.id !== '') {
        console.info(`[Scheduler] Cloud task submitted: ${task.name} -> ${reply.id}`);
        store.update(task.id, (t) => ({
          lastStatus: 'success',
          lastRunAt: now,
          runHistory: withRecord(t.runHistory, { status: 'success', at: now, note: `Submitted to cloud (${reply.id}) — see Cloud Tasks` }),
        }));
      } else {
        store.update(task.id, (t) => ({
          lastStatus: 'failed',
          lastRunAt: now,
          runHistory: withRecord(t.runHistory, { status: 'failed', at: now, error: 'Cloud task submission failed' }),
        }));
      }
    } catch (e) {
      console.warn(`[Scheduler] Cloud task submission error: ${errorMessage(e)}`);
      store.update(task.id, () => ({ lastStatus: 'failed', lastRunAt: deps.now() }));
    }
  }

  // The trigger-time instruction of a department task; null skips this trigger.
  async function systemPrompt(task: ScheduledTask, workDir: string | null): Promise<string | null | undefined> {
    if (task.id === MONTHLY_REPORT_ID) {
      const entries = await deps.loadCostEntries();
      const sessions = await deps.loadSessions().catch(() => []);
      const text = deps.dept.buildMonthlyReportPrompt(store.orgChart(), sessions, entries, workDir);
      if (!text) console.info('[Scheduler] Monthly report task: no business data for last month — skipping this trigger');
      return text ?? null;
    }
    if (task.id === GOAL_FOLLOWUP_ID) {
      const text = deps.dept.buildDeptGoalPrompt(store.orgChart(), await deps.loadCostEntries());
      if (!text) console.info('[Scheduler] Goal follow-up: no department has set a goal — skipping this trigger');
      return text ?? null;
    }
    return undefined;
  }

  function agentPrompt(task: ScheduledTask, roundsRun: number): string {
    const org = deps.orgText() ?? '';
    const guide = deps.knowledgeGuide() ?? '';
    const context = guide ? `${org}\n\n${guide}` : org;
    const agent = task.agentId ? store.agents().find((a) => a.id === task.agentId) : undefined;
    return scheduledAgentPrompt({
      name: task.name ?? '',
      prompt: task.prompt ?? '',
      goal: task.goal || undefined,
      roundsRun,
      agentId: task.agentId,
      role: deps.roleSlug(agent) ?? 'corresponding role',
      context,
      capabilities: deps.capabilities(),
    });
  }

  async function runLocal(task: ScheduledTask): Promise<'skipped' | void> {
    store.update(task.id, () => ({ lastStatus: 'running' }));
    const workDir = task.workDir || store.workDir();
    const goal = isGoalTask(task);
    let remoteId: string | null = null;
    let sessionId: string | undefined;
    let blocked: string | undefined;
    const approved: string[] = [];
    let runTotal = 0;
    let roundCounted = false;
    let text = '';

    // A goal round counts once, with or without a cost report (the rounds cap is a hard stop).
    const countRound = (chargedFen: number) => {
      store.update(task.id, (t) => ({ spentFen: (t.spentFen ?? 0) + chargedFen, roundsRun: (t.roundsRun ?? 0) + 1 }));
      const after = stored(task.id);
      roundCounted = true;
      if (after) void writeProgress(deps.files, workDir, task.id, { spentFen: after.spentFen, roundsRun: after.roundsRun });
    };

    try {
      const built = await systemPrompt(task, workDir);
      if (built === null) {
        store.update(task.id, () => ({ lastStatus: 'success', lastRunAt: deps.now() }));
        return 'skipped';
      }
      const message = built ?? task.prompt ?? '';
      const roundsRun = stored(task.id)?.roundsRun ?? task.roundsRun ?? 0;
      const prompt = agentPrompt(task, roundsRun);

      if (goal && workDir) {
        await deps.createSnapshot(workDir, task.id, `Round ${roundsRun + 1}`).catch(() => null);
      }
      if (deps.phone.isPaired()) {
        remoteId = await deps.phone.createDesktopTask(`[Scheduled task] ${task.name}\n${task.prompt}`).catch(() => null);
      }

      const onDone = (usage: TurnUsage | null) => {
        if (!usage) return;
        const chargedFen = Math.round(usage.cost * 100);
        runTotal += chargedFen;
        countRound(chargedFen);
        void deps.saveCostEntry({
          id: `${task.id}_${deps.now()}`,
          taskId: task.id,
          agentId: task.agentId || 'general',
          depth: 'deep',
          chargedFen,
          cost: usage.cost,
          tokens: usage.tokens,
          at: deps.now(),
        });
      };

      const handled = new Set<string>();
      const answerAsk = async (content: string) => {
        let ask: Record<string, unknown>;
        try {
          const parsed = JSON.parse(content) as unknown;
          if (!isObject(parsed)) return;
          ask = parsed;
        } catch {
          return;
        }
        const requestId = ask.requestId;
        if (typeof requestId !== 'string' || !requestId || handled.has(requestId)) return;
        handled.add(requestId);
        const metadata = isObject(ask.metadata) ? ask.metadata : {};
        const permission = typeof ask.permission === 'string' && ask.permission ? ask.permission : '';
        const action = (typeof metadata.toolName === 'string' && metadata.toolName) || permission || 'operation';
        let reply = 'reject';
        if (remoteId) {
          try {
            reply = await deps.phone.requestPhoneApproval(remoteId, {
              requestId,
              permission: permission || action,
              patterns: Array.isArray(ask.patterns) ? ask.patterns : [],
              tool: ask.tool ?? null,
              metadata,
            });
          } catch {
            reply = 'reject';
          }
          if (reply !== 'once' && reply !== 'always') reply = 'reject';
        }
        await deps.permissionReply(requestId, reply).catch(() => {});
        if (reply === 'reject') {
          if (!blocked) blocked = action;
          console.info(
            remoteId
              ? `[Scheduler] Task "${task.name}" — red-line action rejected/timed out via phone approval: ${action}`
              : `[Scheduler] Task "${task.name}" — red-line action intercepted and rejected: ${action}`,
          );
        } else {
          approved.push(action);
          console.info(`[Scheduler] Task "${task.name}" — red-line action approved via phone: ${action} (${reply})`);
        }
      };

      let failure: string | null = null;
      const turn = deps.stream(message, task.agentId ?? null, prompt, 'deep', onDone, 'auto', workDir, undefined, null, null, null, remoteId ? PHONE_PERMISSION_WAIT_SECS : null);
      for await (const chunk of turn) {
        if (chunk.type === 'error') {
          failure = chunk.content || 'AI engine error';
          break;
        }
        // Sub-agents' chunks carry no answer text; their questions reach us unwrapped.
        if (chunk.sub) continue;
        if (chunk.type === 'text') {
          text = (text + chunk.content).slice(-TEXT_KEEP);
        } else if (chunk.type === 'session_started') {
          try {
            const id = (JSON.parse(chunk.content) as { sessionId?: unknown }).sessionId;
            if (typeof id === 'string' && id) sessionId = id;
          } catch {
            // malformed: no session id
          }
        } else if (chunk.type === 'permission_ask') {
          await answerAsk(chunk.content);
        }
      }
      if (failure !== null) throw new RunFailure(failure);

      if (goal && !roundCounted) countRound(0);
      const state = await readGoalState(deps.files, workDir);
      const goalStatus = state.loop?.goalStatus;
      const now = deps.now();
      const after = stored(task.id);
      store.update(task.id, (t) => ({
        lastStatus: 'success',
        lastRunAt: now,
        lastGoalStatus: goalStatus,
        runHistory: withRecord(t.runHistory, {
          at: now,
          status: 'success',
          chargedFen: runTotal || undefined,
          roundsRun: after?.roundsRun || undefined,
          goalStatus,
          sessionId,
          blocked,
          approved: approved.length ? approved.join(', ') : undefined,
        }),
      }));
      if (remoteId) {
        await deps.phone
          .reportResult(remoteId, {
            text: `[Scheduled task: ${task.name}]\n${text || '(Completed with no text output)'}`,
            ...(runTotal ? { charged_fen: runTotal } : {}),
            silent: task.notifySuccess === false,
          })
          .catch(() => {});
      }
      void writeProgress(deps.files, workDir, task.id, { lastRunAt: now, lastGoalStatus: goalStatus });
      console.info(`[Scheduler] Task "${task.name}" finished`);
    } catch (e) {
      const message = errorMessage(e);
      if (goal && !roundCounted) countRound(0);
      const now = deps.now();
      store.update(task.id, (t) => ({
        lastStatus: 'failed',
        lastRunAt: now,
        runHistory: withRecord(t.runHistory, {
          at: now,
          status: 'failed',
          error: message,
          sessionId,
          blocked,
          approved: approved.length ? approved.join(', ') : undefined,
        }),
      }));
      if (remoteId) await deps.phone.reportError(remoteId, `[Scheduled task: ${task.name}] Execution failed: ${message}`).catch(() => {});
      console.warn(`[Scheduler] Task "${task.name}" failed:`, message);
    }
  }

  return async (task) => {
    if (running.has(task.id)) {
      console.info(`[Scheduler] Task "${task.name}" is already running — skipping this duplicate trigger`);
      return;
    }
    running.add(task.id);
    try {
      if (task.executeIn === 'cloud') {
        await runCloud(task);
        return;
      }
      return await runLocal(task);
    } finally {
      running.delete(task.id);
    }
  };
}

class RunFailure extends Error {}
