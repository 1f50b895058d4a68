// The task records a creator distils from: the stored conversations, newest 50 not archived. A
// record's id is the back end's session id when known, else the record's own; the employee that
// ran it is the record's agent.
import { loadSessions } from '../state/sessions';

export interface TaskRecord {
  id: string;
  title: string;
  agentId: string;
  directory?: string;
}

export const MAX_TASK_RECORDS = 50;

export async function loadTaskRecords(): Promise<TaskRecord[]> {
  const all = await loadSessions();
  return all
    .filter((s) => !s.archived)
    .slice(0, MAX_TASK_RECORDS)
    .map((s) => ({ id: s.ocSessionId || s.id, title: s.title || '', agentId: s.agentId || '' }));
}

// An option's text: the title (else the id's first 16 characters) and the directory when known.
export const recordLabel = (r: TaskRecord) => `${r.title || r.id.slice(0, 16)}${r.directory ? ` · ${r.directory}` : ''}`;
