// The store's scheduled-task actions.
import { randomBase36 } from '../state/ids';
import type { PersistedState } from '../state/persisted';
import type { SchedulerActions } from '../state/slices';
import type { ScheduledTask } from '../state/types';
import { buildDreamingTask, DREAMING_ID } from './systemTasks';

export const MAX_SCHEDULED_TASKS = 100;

// The list after appending: at most 100, dropping the oldest tasks that are not system tasks
// (a system task dropped here would only be added back at the next start, pushing out a user task).
export function appendTask(list: ScheduledTask[], task: ScheduledTask): ScheduledTask[] {
  const out = [...list, task];
  while (out.length > MAX_SCHEDULED_TASKS) {
    const i = out.findIndex((t) => t.system !== true);
    out.splice(i >= 0 ? i : 0, 1);
  }
  return out;
}

export const newTaskId = (now = Date.now()) => `task_${now}_${randomBase36(6)}`;

type State = Pick<PersistedState, 'scheduledTasks' | 'dreamingEnabled' | 'watchdogEnabled' | 'workDir'>;
type Set = (f: (s: State) => Partial<State>) => void;

export function schedulerActions(set: Set, get: () => State): SchedulerActions {
  const change = (id: string, f: (t: ScheduledTask) => ScheduledTask) =>
    set((s) => ({ scheduledTasks: s.scheduledTasks.map((t) => (t.id === id ? f(t) : t)) }));
  return {
    addScheduledTask: (task) => {
      const now = Date.now();
      const id = task.id ?? newTaskId(now);
      set((s) => ({ scheduledTasks: appendTask(s.scheduledTasks, { ...task, id, createdAt: now } as ScheduledTask) }));
      return id;
    },
    updateScheduledTask: (id, patch) => change(id, (t) => ({ ...t, ...patch })),
    removeScheduledTask: (id) => set((s) => ({ scheduledTasks: s.scheduledTasks.filter((t) => t.id !== id) })),
    toggleScheduledTask: (id) => change(id, (t) => ({ ...t, enabled: !t.enabled })),
    setDreamingEnabled: (on) => {
      const exists = get().scheduledTasks.some((t) => t.id === DREAMING_ID);
      set((s) => ({
        dreamingEnabled: on,
        scheduledTasks: exists
          ? s.scheduledTasks.map((t) => (t.id === DREAMING_ID ? { ...t, enabled: on } : t))
          : on
            ? appendTask(s.scheduledTasks, { ...buildDreamingTask(s.workDir), enabled: true, createdAt: Date.now() })
            : s.scheduledTasks,
      }));
    },
    setWatchdogEnabled: (on) => set(() => ({ watchdogEnabled: on })),
  };
}
