// The scheduler: a 30-second tick that fires due tasks, and the catch-up scan for runs missed
// while the program was closed or asleep. One instance per page, started once, never stopped.
import { errorMessage } from '../platform/log';
import type { ScheduledTask, StopReason } from '../state/types';
import { systemCalendar, type Calendar } from './calendar';
import { goalStopReason, isGoalTask, type GoalBlocks } from './goal';
import type { Outcome } from './notifier';
import { isDue, isMissed } from './rules';

export const TICK_MS = 30_000;

// A run that happened resolves void; a system trigger with nothing to do resolves "skipped".
export type TaskRunner = (task: ScheduledTask) => Promise<'skipped' | void>;
export type TaskNotifier = (task: ScheduledTask, outcome: Outcome) => void | Promise<void>;
export type TaskStopper = (taskId: string, reason: StopReason) => void | Promise<void>;

export interface SchedulerOptions {
  now?: () => number;
  calendar?: Calendar;
  // The goal blocks of the task's work directory (its own, else the current one).
  readGoal?: (task: ScheduledTask) => Promise<GoalBlocks>;
}

export class Scheduler {
  // Tasks the tick or the catch-up scan started and that have not settled.
  readonly running = new Set<string>();
  private runner: TaskRunner | null = null;
  private notifier: TaskNotifier | null = null;
  private stopper: TaskStopper | null = null;
  private getTasks: (() => ScheduledTask[]) | null = null;
  private timer: ReturnType<typeof setInterval> | null = null;
  private passing = false;
  private readonly now: () => number;
  private readonly calendar: Calendar;
  private readonly readGoal: (task: ScheduledTask) => Promise<GoalBlocks>;

  constructor(options: SchedulerOptions = {}) {
    this.now = options.now ?? (() => Date.now());
    this.calendar = options.calendar ?? systemCalendar;
    this.readGoal = options.readGoal ?? (async () => ({ loop: null, verify: null }));
  }

  setTaskRunner(run: TaskRunner): void {
    this.runner = run;
  }
  setTaskNotifier(notify: TaskNotifier): void {
    this.notifier = notify;
  }
  setTaskStopper(stop: TaskStopper): void {
    this.stopper = stop;
  }

  startScheduler(getTasks: () => ScheduledTask[]): void {
    if (this.timer) return;
    this.getTasks = getTasks;
    this.timer = setInterval(() => void this.tick(), TICK_MS);
    console.info('[Scheduler] Scheduler engine started (checks every 30s)');
  }

  private latest(task: ScheduledTask): ScheduledTask {
    return this.getTasks?.().find((t) => t.id === task.id) ?? task;
  }

  private async notify(task: ScheduledTask, outcome: Outcome): Promise<void> {
    try {
      await this.notifier?.(this.latest(task), outcome);
    } catch {
      // a notice that cannot be shown changes nothing
    }
  }

  // The goal loop's reason to stop before it runs again, or null.
  private async stopReason(task: ScheduledTask): Promise<StopReason | null> {
    if (!isGoalTask(task)) return null;
    let blocks: GoalBlocks = { loop: null, verify: null };
    try {
      blocks = await this.readGoal(task);
    } catch {
      // unreadable: no goal status
    }
    return goalStopReason(task, blocks);
  }

  private outcomeOf(task: ScheduledTask): Outcome {
    return this.latest(task).lastStatus === 'failed' ? 'failed' : 'success';
  }

  // One pass of the tick. Runs are started, not awaited.
  async tick(): Promise<void> {
    const run = this.runner;
    if (!run || !this.getTasks || this.passing) return;
    this.passing = true;
    try {
      const now = this.now();
      for (const task of this.getTasks()) {
        if (task.enabled !== true || this.running.has(task.id)) continue;
        const reason = await this.stopReason(task);
        if (reason) {
          console.info(`[Scheduler] Goal task "${task.name}" stopped (${reason})`);
          await this.stopper?.(task.id, reason);
          await this.notify(task, reason);
          continue;
        }
        if (!isDue(task, now, this.calendar)) continue;
        this.running.add(task.id);
        void (async () => {
          let outcome: Outcome | 'skipped';
          try {
            const result = await run(task);
            outcome = result === 'skipped' ? 'skipped' : this.outcomeOf(task);
          } catch (e) {
            console.warn(`[Scheduler] Task ${task.name} trigger failed:`, errorMessage(e));
            outcome = 'failed';
          } finally {
            this.running.delete(task.id);
          }
          if (outcome !== 'skipped') await this.notify(task, outcome);
        })();
      }
    } finally {
      this.passing = false;
    }
  }

  // One catch-up scan: missed tasks run one after another, each at most once.
  async runCatchUp(): Promise<void> {
    const run = this.runner;
    if (!run || !this.getTasks) return;
    const now = this.now();
    for (const listed of this.getTasks()) {
      // Runs before this one may have taken a while: the task as it is now, if still there.
      const task = this.getTasks().find((t) => t.id === listed.id);
      if (!task || task.enabled !== true || task.rule?.type === 'once' || this.running.has(task.id)) continue;
      const reason = await this.stopReason(task);
      if (reason) {
        await this.stopper?.(task.id, reason);
        continue;
      }
      if (!isMissed(task, now, this.calendar)) continue;
      this.running.add(task.id);
      console.info(`[Scheduler] Catch-up run for missed task: ${task.name}`);
      let outcome: Outcome | 'skipped';
      try {
        const result = await run(task);
        outcome = result === 'skipped' ? 'skipped' : this.outcomeOf(task);
      } catch (e) {
        console.warn(`[Scheduler] Catch-up task ${task.name} failed:`, errorMessage(e));
        outcome = 'failed';
      } finally {
        this.running.delete(task.id);
      }
      if (outcome !== 'skipped') await this.notify(task, outcome);
    }
  }
}
