// The long-task registry's changes, pushed to the service while the computer is paired.
import type { LongTaskChange } from '../state/longTasks';

export interface TaskSyncDeps {
  listen(listener: (c: LongTaskChange) => void): () => void;
  paired(): boolean;
  push(taskId: string, push: { kind: string; transition: string; task: Record<string, unknown> }): Promise<void>;
}

export function taskEventPush(c: LongTaskChange): { kind: string; transition: string; task: Record<string, unknown> } {
  const t = c.task;
  return {
    kind: c.kind,
    transition: c.transition,
    task: {
      taskId: t.taskId,
      parentTaskId: t.parentTaskId,
      status: t.status,
      summary: t.summary,
      owner: t.owner,
      sourceSessionId: t.sourceSessionId,
      createdAt: t.createdAt,
      lastEventAt: t.lastEventAt,
      endedAt: t.endedAt ?? null,
    },
  };
}

export function startTaskSync(deps: TaskSyncDeps): () => void {
  console.info('[TaskRemoteSync] 任务状态推送已启动');
  return deps.listen((c) => {
    if (!deps.paired()) return;
    deps.push(c.task.taskId, taskEventPush(c)).catch((e) => console.warn('[TaskRemoteSync] 推送失败:', e));
  });
}
