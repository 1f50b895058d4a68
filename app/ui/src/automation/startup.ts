// The scheduler's start-up, once when the interface loads: runner, notifier and stopper; system
// tasks; counters restored from the work directories; stale runs cleared; the tick and a catch-up
// scan; the watchdog task kept in line with its switch; catch-up on every "headless-wake".
import { restoreLocalSession } from '../api/agent';
import { streamChatNative } from '../chat/native';
import { platformCapabilities } from '../chat/prompt/blocks';
import { defaultPromptSources } from '../chat/prompt/sources';
import { declareWorkDirs } from '../settings/shellSync';
import { roleSlugForName } from '../org/catalogue';
import { invoke, isShell, listen } from '../platform/bridge';
import { errorMessage } from '../platform/log';
import { loadCostEntries, loadSessions, saveCostEntry } from '../state/sessions';
import type { WorkspaceStore } from '../state/store';
import type { ScheduledTask, StopReason } from '../state/types';
import { createCloudTask } from './cloud';
import { createSnapshot, installWatchdog, uninstallWatchdog, watchdogInstalled } from './commands';
import { readGoalState, readProgress, shellFiles, writeProgress, type WorkFiles } from './files';
import { isGoalTask } from './goal';
import { notifyTask } from './notifier';
import { makeRunner, withRecord, type RunnerDeps, type TaskStore } from './runner';
import { Scheduler } from './scheduler';
import { deptBuilders, phone } from './seams';
import { appendTask } from './slice';
import { buildDeptGoalFollowupTask, buildDeptMonthlyReportTask, buildDreamingTask, DREAMING_ID, GOAL_FOLLOWUP_ID, MONTHLY_REPORT_ID } from './systemTasks';

export const INTERRUPTED_TEXT = 'The previous run was interrupted when the app exited';

export function taskStore(store: WorkspaceStore): TaskStore {
  return {
    tasks: () => store.getState().scheduledTasks,
    workDir: () => store.getState().workDir,
    orgChart: () => store.getState().orgChart,
    agents: () => store.getState().agents,
    update: (id, patch) =>
      store.setState((s) => ({ scheduledTasks: s.scheduledTasks.map((t) => (t.id === id ? { ...t, ...patch(t) } : t)) })),
  };
}

export function defaultRunnerDeps(store: WorkspaceStore, files: WorkFiles = shellFiles): RunnerDeps {
  return {
    store: taskStore(store),
    files,
    now: () => Date.now(),
    stream: streamChatNative,
    permissionReply: (requestId, reply) => invoke('agent_permission_reply', { requestId, reply }),
    createCloudTask,
    createSnapshot,
    phone,
    dept: deptBuilders,
    loadCostEntries,
    saveCostEntry,
    loadSessions,
    orgText: () => defaultPromptSources.serializeOrgForChief(store.getState().orgChart, store.getState().agents),
    knowledgeGuide: () => defaultPromptSources.serializeDeptKnowledgeGuide(store.getState().orgChart),
    capabilities: () => platformCapabilities(),
    roleSlug: (agent) => roleSlugForName(agent?.name),
  };
}

const taskDir = (store: WorkspaceStore, task: ScheduledTask) => task.workDir || store.getState().workDir;

// The stopper: disables the goal loop and records why, in the store and the progress file.
export function makeStopper(store: WorkspaceStore, files: WorkFiles) {
  return async (taskId: string, reason: StopReason) => {
    const task = store.getState().scheduledTasks.find((t) => t.id === taskId);
    store.getState().updateScheduledTask(taskId, { enabled: false, stoppedReason: reason });
    if (task) await writeProgress(files, taskDir(store, task), taskId, { stoppedReason: reason });
  };
}

// Counters from a newer progress entry: one store update for all changed tasks.
export async function restoreCounters(store: WorkspaceStore, files: WorkFiles): Promise<void> {
  try {
    const changes = new Map<string, Partial<ScheduledTask>>();
    const byDir = new Map<string, Awaited<ReturnType<typeof readProgress>>>();
    for (const task of store.getState().scheduledTasks) {
      if (!isGoalTask(task)) continue;
      const dir = taskDir(store, task);
      if (!dir) continue;
      if (!byDir.has(dir)) byDir.set(dir, await readProgress(files, dir));
      const entry = byDir.get(dir)?.[task.id];
      if (!entry) continue;
      const entryAt = typeof entry.lastRunAt === 'number' ? entry.lastRunAt : 0;
      if (!(entryAt > (task.lastRunAt ?? 0))) continue;
      const patch: Partial<ScheduledTask> = {};
      if (typeof entry.spentFen === 'number') patch.spentFen = entry.spentFen;
      if (typeof entry.roundsRun === 'number') patch.roundsRun = entry.roundsRun;
      if (entry.stoppedReason === 'budget_exhausted' || entry.stoppedReason === 'goal_achieved' || entry.stoppedReason === 'goal_blocked') {
        patch.stoppedReason = entry.stoppedReason;
      }
      if (Object.keys(patch).length) changes.set(task.id, patch);
    }
    if (changes.size) {
      store.setState((s) => ({ scheduledTasks: s.scheduledTasks.map((t) => (changes.has(t.id) ? { ...t, ...changes.get(t.id) } : t)) }));
    }
  } catch {
    // nothing restored
  }
}

let unlistenWake: (() => void) | null = null;

export interface AutomationHandle {
  scheduler: Scheduler;
  // Resolves when every start-up step has run (the catch-up scan's runs are not awaited).
  ready: Promise<void>;
}

export function startAutomation(store: WorkspaceStore, options: { files?: WorkFiles; deps?: Partial<RunnerDeps> } = {}): AutomationHandle {
  const files = options.files ?? shellFiles;
  const scheduler = new Scheduler({ readGoal: (task) => readGoalState(files, taskDir(store, task)) });
  const ready = runStartup(store, scheduler, files, { ...defaultRunnerDeps(store, files), ...options.deps });
  return { scheduler, ready };
}

async function runStartup(store: WorkspaceStore, scheduler: Scheduler, files: WorkFiles, deps: RunnerDeps): Promise<void> {
  const st = () => store.getState();
  // 1. runner, notifier, stopper
  scheduler.setTaskRunner(makeRunner(deps));
  scheduler.setTaskNotifier((task, outcome) => notifyTask(task, outcome));
  scheduler.setTaskStopper(makeStopper(store, files));

  // 2. Dreaming follows its switch.
  const has = (id: string) => st().scheduledTasks.some((t) => t.id === id);
  if (st().dreamingEnabled && !has(DREAMING_ID)) {
    store.setState((s) => ({ scheduledTasks: appendTask(s.scheduledTasks, { ...buildDreamingTask(s.workDir), enabled: true, createdAt: Date.now() }) }));
  } else if (!st().dreamingEnabled && has(DREAMING_ID)) {
    st().updateScheduledTask(DREAMING_ID, { enabled: false });
  }

  // 3. The department tasks, once.
  try {
    for (const [id, build] of [
      [MONTHLY_REPORT_ID, buildDeptMonthlyReportTask],
      [GOAL_FOLLOWUP_ID, buildDeptGoalFollowupTask],
    ] as const) {
      if (has(id)) continue;
      const task = { ...build(st().workDir), createdAt: Date.now() };
      if (!has(id)) store.setState((s) => ({ scheduledTasks: appendTask(s.scheduledTasks, task) }));
    }
  } catch {
    // the department module is not there
  }

  // The shell must admit the tasks' folders before their progress files are read.
  await declareWorkDirs(store);

  // 4. counters
  await restoreCounters(store, files);

  // 5. sessions of older records
  for (const t of st().scheduledTasks) {
    if (typeof t.ocSessionId === 'string' && t.ocSessionId) restoreLocalSession(t.agentId || 'general', t.workDir || st().workDir, t.ocSessionId);
  }

  // 6. stale "running"
  const now = Date.now();
  const stale = st().scheduledTasks.filter((t) => t.lastStatus === 'running');
  for (const t of stale) console.info(`[Scheduler] Task "${t.name}" — stale "running" state cleared (previous run was interrupted)`);
  if (stale.length) {
    store.setState((s) => ({
      scheduledTasks: s.scheduledTasks.map((t) =>
        t.lastStatus === 'running' ? { ...t, lastStatus: 'failed', runHistory: withRecord(t.runHistory, { at: now, status: 'failed', error: INTERRUPTED_TEXT }) } : t,
      ),
    }));
  }

  // 7. tick and catch-up
  scheduler.startScheduler(() => st().scheduledTasks);
  scheduler.runCatchUp().catch(() => {});

  // 8. watchdog
  try {
    const installed = await watchdogInstalled();
    if (st().watchdogEnabled && !installed) await installWatchdog(5).catch(() => {});
    else if (!st().watchdogEnabled && installed) await uninstallWatchdog();
  } catch {
    // the next start tries again
  }

  // 9. headless-wake
  if (isShell()) {
    try {
      const stop = await listen('headless-wake', () => {
        console.info('[Scheduler] Received headless-wake (watchdog relaunch) — running catch-up scan');
        scheduler.runCatchUp().catch(() => {});
      });
      unlistenWake?.();
      unlistenWake = stop;
    } catch (e) {
      console.warn('[Scheduler] headless-wake listener failed:', errorMessage(e));
    }
  }
}
