// The vendor's cloud-task service: one-off jobs that run on the server. Never throws: failures
// give null or an empty list.
import { authHeaders } from '../api/auth';
import { httpFetch } from '../api/http';
import { apiBase } from '../platform/vendor';

export interface CloudTask {
  id: string;
  goal?: string;
  status?: 'queued' | 'running' | 'done' | 'error' | string;
  started_at?: number | null;
  finished_at?: number | null;
  result?: string | null;
  error?: string | null;
  [extra: string]: unknown;
}

export async function createCloudTask(goal: string, depth = 'deep'): Promise<CloudTask | null> {
  try {
    const r = await httpFetch(`${apiBase()}/cloud-task`, {
      method: 'POST',
      headers: authHeaders({ 'Content-Type': 'application/json' }),
      body: JSON.stringify({ goal, depth }),
    });
    if (!r.ok) return null;
    return (await r.json()) as CloudTask;
  } catch (e) {
    console.warn('[cloud-task] 创建失败', e);
    return null;
  }
}

export async function getCloudTask(id: string): Promise<CloudTask | null> {
  try {
    const r = await httpFetch(`${apiBase()}/cloud-task/${encodeURIComponent(id)}`, { headers: authHeaders() });
    if (!r.ok) return null;
    return (await r.json()) as CloudTask;
  } catch (e) {
    console.warn('[cloud-task] 查询失败', e);
    return null;
  }
}

export async function listCloudTasks(): Promise<CloudTask[]> {
  try {
    const r = await httpFetch(`${apiBase()}/cloud-task`, { headers: authHeaders() });
    if (!r.ok) return [];
    const j = (await r.json()) as { data?: unknown };
    return Array.isArray(j?.data) ? (j.data.filter((t) => t && typeof t === 'object') as CloudTask[]) : [];
  } catch (e) {
    console.warn('[cloud-task] 列表失败', e);
    return [];
  }
}
