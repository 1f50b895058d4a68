// What a finished chat turn does for the skill library: counts for pinned skills after a success,
// the upload of new local skills, their notes on the timeline, and a skill distilled from a task
// with enough tool steps (once per task in this run).
import { getLocalOcSessionId } from '../api/agent';
import type { TimelineEntry } from '../state/chatTypes';
import { generateId } from '../state/ids';
import { getStore, type WorkspaceStore } from '../state/store';
import type { ChatTask } from '../state/types';
import { scanLocalSkills, syncSkillsUpDetailed } from './library';
import { distillSkillFromSession } from './manager';
import { findMilestoneCrossings, incrementSkillUsageBatch, learnedNote, milestoneNote } from './usage';

export const DISTILL_MIN_TOOL_STEPS = 3;

function appendEntries(store: WorkspaceStore, taskId: string, entries: TimelineEntry[]): void {
  if (!entries.length) return;
  store.setState((s) => ({ tasks: s.tasks.map((t) => (t.id === taskId ? { ...t, timeline: [...t.timeline, ...entries] } : t)) }));
}

function patchEntry(store: WorkspaceStore, taskId: string, id: string, patch: Partial<TimelineEntry>): void {
  store.setState((s) => ({
    tasks: s.tasks.map((t) => (t.id === taskId ? { ...t, timeline: t.timeline.map((e) => (e.id === id ? { ...e, ...patch } : e)) } : t)),
  }));
}

function distilledKey(taskId: string): string {
  return `qv-skill-distilled-${taskId}`;
}

function sessionFlag(key: string): boolean {
  try {
    return sessionStorage.getItem(key) !== null;
  } catch {
    return false;
  }
}

function setSessionFlag(key: string): void {
  try {
    sessionStorage.setItem(key, '1');
  } catch {
    // storage refused: distillation may run again after a reload
  }
}

export async function afterTurnSkills(args: { success: boolean; workDir: string | null; task: ChatTask }, store: WorkspaceStore = getStore()): Promise<void> {
  const { success, workDir, task } = args;
  if (!workDir) return;
  const agentName = store.getState().agents.find((a) => a.id === task.agentId)?.name;
  const notes: string[] = [];
  try {
    let milestones: string[] = [];
    if (success) {
      const pinned = (await scanLocalSkills(workDir)).filter((s) => s.pinned && s.name);
      if (pinned.length) {
        const counts = await incrementSkillUsageBatch(workDir, pinned.map((s) => ({ name: s.name, folder: s.folder })));
        milestones = findMilestoneCrossings(counts).map((c) => milestoneNote(c.name, c.milestone));
      }
    }
    const up = await syncSkillsUpDetailed(workDir);
    const learned = learnedNote(up.names);
    if (learned) notes.push(learned);
    notes.push(...milestones);
  } catch {
    // silent
  }
  const now = Date.now();
  appendEntries(
    store,
    task.id,
    notes.map((label) => ({ id: generateId(), kind: 'info', label, status: 'done', at: now, ...(agentName ? { agentName } : {}) })),
  );
  if (success) await maybeDistill(store, task, workDir);
}

async function maybeDistill(store: WorkspaceStore, task: ChatTask, workDir: string): Promise<void> {
  const toolSteps = task.timeline.filter((e) => e.kind === 'tool').length;
  // The runtime session of this task, else the one of the employee in this work directory.
  const sessionId = task.ocSessionId ?? getLocalOcSessionId(task.agentId, workDir);
  if (toolSteps < DISTILL_MIN_TOOL_STEPS || !sessionId) return;
  const key = distilledKey(task.id);
  if (sessionFlag(key)) return;
  setSessionFlag(key);
  const entryId = generateId();
  appendEntries(store, task.id, [
    {
      id: entryId,
      kind: 'info',
      label: 'Learning from this task…',
      detail: 'Extracting the workflow and lessons learned, distilling them into a reusable skill',
      status: 'running',
      at: Date.now(),
    },
  ]);
  let label: string;
  try {
    const r = await distillSkillFromSession(workDir, sessionId, 'ai-auto', false);
    label = r.ok
      ? `Learned the skill "${r.name}" — I'll handle similar work automatically next time`
      : `Couldn't distill a skill this time (${(r.error || 'distillation failed').slice(0, 30)})`;
  } catch {
    label = "Couldn't distill a skill this time";
  }
  patchEntry(store, task.id, entryId, { label, status: 'done' });
}
