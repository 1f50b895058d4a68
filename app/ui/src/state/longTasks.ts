// The long-task registry: numbered tasks (T1, T1.1, …) with their events, in the database.
import { db, requestResult, transactionDone } from './db';
import { randomBase36 } from './ids';

export type LongTaskStatus = 'open' | 'in_progress' | 'done' | 'abandoned';
export interface LongTask {
  id: string;
  taskId: string;
  parentTaskId: string | null;
  status: LongTaskStatus;
  summary: string;
  owner: string | null;
  sourceSessionId: string | null;
  createdAt: number;
  lastEventAt: number;
  endedAt?: number;
  cleanupAfter?: number;
}
export interface LongTaskEvent {
  id: string;
  taskId: string;
  at: number;
  kind: 'created' | 'started' | 'done' | 'abandoned';
  summary: string;
}
export interface LongTaskChange {
  kind: 'created' | 'updated';
  task: LongTask;
  transition: 'created' | 'started' | 'done' | 'abandoned';
}

const WEEK_MS = 604_800_000;
const listeners = new Set<(c: LongTaskChange) => void>();

export function onLongTaskChange(listener: (c: LongTaskChange) => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

function notify(change: LongTaskChange): void {
  for (const l of Array.from(listeners)) {
    try {
      l(change);
    } catch (e) {
      console.error('[task] listener failed', e);
    }
  }
}

async function allTasks(): Promise<LongTask[]> {
  const d = await db();
  return requestResult(d.transaction('tasks').objectStore('tasks').getAll() as IDBRequest<LongTask[]>);
}

async function write(task: LongTask, event: LongTaskEvent): Promise<void> {
  const d = await db();
  const tx = d.transaction(['tasks', 'task_events'], 'readwrite');
  tx.objectStore('tasks').put(task);
  tx.objectStore('task_events').put(event);
  await transactionDone(tx);
}

function event(taskId: string, kind: LongTaskEvent['kind'], summary: string, at: number): LongTaskEvent {
  return { id: `tevt_${at}_${randomBase36(6)}`, taskId, at, kind, summary };
}

// The next task number under a parent (or at top level): one more than the highest in use.
export function nextTaskId(existing: string[], parentTaskId: string | null): string {
  const prefix = parentTaskId ? `${parentTaskId}.` : 'T';
  let max = 0;
  for (const id of existing) {
    if (!id.startsWith(prefix)) continue;
    const rest = id.slice(prefix.length);
    if (/^\d+$/.test(rest)) max = Math.max(max, Number(rest));
  }
  return `${prefix}${max + 1}`;
}

export async function findLongTask(taskId: string): Promise<LongTask | null> {
  return (await allTasks()).find((t) => t.taskId === taskId) ?? null;
}

export async function createLongTask(args: { parentTaskId?: string | null; summary: string; owner?: string | null; sourceSessionId?: string | null }): Promise<LongTask> {
  const now = Date.now();
  const existing = (await allTasks()).map((t) => t.taskId);
  const taskId = nextTaskId(existing, args.parentTaskId ?? null);
  const task: LongTask = {
    id: `task_${now}_${randomBase36(6)}`,
    taskId,
    parentTaskId: args.parentTaskId ?? null,
    status: 'open',
    summary: args.summary,
    owner: args.owner ?? null,
    sourceSessionId: args.sourceSessionId ?? null,
    createdAt: now,
    lastEventAt: now,
  };
  await write(task, event(taskId, 'created', args.summary, now));
  notify({ kind: 'created', task, transition: 'created' });
  return task;
}

export async function startLongTask(args: { taskId: string; owner?: string | null; eventSummary?: string }): Promise<LongTask> {
  const task = await findLongTask(args.taskId);
  if (!task) throw new Error(`Task not found: ${args.taskId}`);
  if (task.status === 'done' || task.status === 'abandoned') {
    console.warn(`[task] 拒绝复活终态任务 ${task.taskId} (status=${task.status})`);
    return task;
  }
  if (task.status === 'in_progress' && task.owner === (args.owner ?? task.owner)) return task;
  const now = Date.now();
  const next: LongTask = { ...task, status: 'in_progress', owner: args.owner ?? task.owner, lastEventAt: now };
  await write(next, event(task.taskId, 'started', args.eventSummary ?? '', now));
  notify({ kind: 'updated', task: next, transition: 'started' });
  return next;
}

async function end(kind: 'done' | 'abandoned', args: { taskId: string; eventSummary?: string }): Promise<LongTask> {
  const task = await findLongTask(args.taskId);
  if (!task) throw new Error(`Task not found: ${args.taskId}`);
  if (task.status === 'done' || task.status === 'abandoned') {
    console.warn(`[task] 终态任务不可再 ${kind}: ${task.taskId}`);
    return task;
  }
  const now = Date.now();
  const next: LongTask = { ...task, status: kind, lastEventAt: now, endedAt: now, cleanupAfter: now + WEEK_MS };
  await write(next, event(task.taskId, kind, args.eventSummary ?? '', now));
  notify({ kind: 'updated', task: next, transition: kind });
  return next;
}

export const finishLongTask = (args: { taskId: string; eventSummary?: string }) => end('done', args);
export const abandonLongTask = (args: { taskId: string; eventSummary?: string }) => end('abandoned', args);

export async function taskEvents(taskId: string): Promise<LongTaskEvent[]> {
  const d = await db();
  const all = await requestResult(d.transaction('task_events').objectStore('task_events').getAll() as IDBRequest<LongTaskEvent[]>);
  return all.filter((e) => e.taskId === taskId).sort((a, b) => a.at - b.at);
}
