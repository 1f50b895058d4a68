// The goal-loop files in a task's work directory: STATE.md (read only) and the loop progress file
// .calvane/loop-progress.json. Every read and write here is silent on failure: a missing file
// means no goal status and nothing to restore.
import { invoke } from '../platform/bridge';
import { readGoalBlocks, type GoalBlocks } from './goal';

export interface WorkFiles {
  read(path: string): Promise<string>;
  write(path: string, data: string): Promise<void>;
  mkdir(path: string): Promise<void>;
}

// Through the shell's file-system plugin, beneath the declared work directories.
export const shellFiles: WorkFiles = {
  read: (path) => invoke<string>('plugin:fs|read_text_file', { path }),
  write: (path, data) => invoke<void>('plugin:fs|write_text_file', { path, data }),
  mkdir: (path) => invoke<void>('plugin:fs|mkdir', { path, options: { recursive: true } }),
};

export const trimDir = (dir: string) => dir.replace(/[\\/]+$/, '');
export const statePath = (workDir: string) => `${trimDir(workDir)}/STATE.md`;
export const progressDir = (workDir: string) => `${trimDir(workDir)}/.calvane`;
export const progressPath = (workDir: string) => `${progressDir(workDir)}/loop-progress.json`;

export interface ProgressEntry {
  spentFen?: number;
  roundsRun?: number;
  lastRunAt?: number;
  lastGoalStatus?: string;
  stoppedReason?: string;
  [extra: string]: unknown;
}

export async function readGoalState(files: WorkFiles, workDir: string | null | undefined): Promise<GoalBlocks> {
  if (!workDir) return { loop: null, verify: null };
  try {
    return readGoalBlocks(await files.read(statePath(workDir)));
  } catch {
    return { loop: null, verify: null };
  }
}

const isObject = (v: unknown): v is Record<string, unknown> => !!v && typeof v === 'object' && !Array.isArray(v);

export async function readProgress(files: WorkFiles, workDir: string): Promise<Record<string, ProgressEntry>> {
  try {
    const parsed = JSON.parse(await files.read(progressPath(workDir))) as unknown;
    if (!isObject(parsed)) return {};
    const out: Record<string, ProgressEntry> = {};
    for (const [k, v] of Object.entries(parsed)) if (isObject(v)) out[k] = v as ProgressEntry;
    return out;
  } catch {
    return {};
  }
}

// Writes to one file go one after another, so that two tasks' merges never lose each other's keys.
const queues = new Map<string, Promise<void>>();

// Merges `patch` into the task's entry (two-space JSON), creating ".calvane" when missing.
export function writeProgress(files: WorkFiles, workDir: string | null | undefined, taskId: string, patch: ProgressEntry): Promise<void> {
  if (!workDir) return Promise.resolve();
  const path = progressPath(workDir);
  const previous = queues.get(path) ?? Promise.resolve();
  const next = previous.then(async () => {
    try {
      const all = await readProgress(files, workDir);
      const entry: ProgressEntry = { ...(all[taskId] ?? {}) };
      for (const [k, v] of Object.entries(patch)) if (v !== undefined) entry[k] = v;
      all[taskId] = entry;
      await files.mkdir(progressDir(workDir)).catch(() => {});
      await files.write(path, JSON.stringify(all, null, 2));
    } catch {
      // a lost progress write only costs the restore after a storage reset
    }
  });
  queues.set(path, next);
  void next.then(() => {
    if (queues.get(path) === next) queues.delete(path);
  });
  return next;
}
