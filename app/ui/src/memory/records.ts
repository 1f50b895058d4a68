// The vendor's own memory records of the user (the Settings memory panel lists and deletes them).
import { authHeaders } from '../api/auth';
import { httpFetch } from '../api/http';
import { errorMessage } from '../platform/log';
import { apiBase } from '../platform/vendor';

export interface MemoryRecord {
  id: string;
  memory: string;
  created_at?: string;
}

export async function listMemoryRecords(): Promise<MemoryRecord[]> {
  try {
    const r = await httpFetch(`${apiBase()}/memories`, { headers: authHeaders() });
    if (!r.ok) {
      console.warn('[memory] 列表请求失败:', r.status);
      return [];
    }
    const body = (await r.json()) as { data?: unknown } | unknown[];
    const data = Array.isArray(body) ? body : Array.isArray((body as { data?: unknown })?.data) ? ((body as { data: unknown[] }).data) : [];
    return data as MemoryRecord[];
  } catch (e) {
    console.warn('[memory] 列表请求异常:', e);
    return [];
  }
}

export async function deleteMemoryRecord(id: string): Promise<{ ok: boolean; error?: string }> {
  try {
    const r = await httpFetch(`${apiBase()}/memories/${encodeURIComponent(id)}`, { method: 'DELETE', headers: authHeaders() });
    return r.ok ? { ok: true } : { ok: false, error: `Delete failed (${r.status})` };
  } catch (e) {
    return { ok: false, error: errorMessage(e) };
  }
}

export async function clearMemoryRecords(): Promise<{ ok: boolean; error?: string }> {
  try {
    const r = await httpFetch(`${apiBase()}/memories`, { method: 'DELETE', headers: authHeaders() });
    return r.ok ? { ok: true } : { ok: false, error: `Clear failed (${r.status})` };
  } catch (e) {
    return { ok: false, error: errorMessage(e) };
  }
}
