// The account copy of the facts: the pull and the start-up merge (the upload queue is cloudQueue.ts).
import { authHeaders } from '../api/auth';
import { httpFetch } from '../api/http';
import { errorMessage } from '../platform/log';
import { apiBase } from '../platform/vendor';
import { clock } from './clock';
import { FACT_CATEGORIES, longTermMemory, type Fact } from './facts';

const isObject = (v: unknown): v is Record<string, unknown> => !!v && typeof v === 'object' && !Array.isArray(v);
const textOrNull = (v: unknown): string | null => (typeof v === 'string' && v ? v : typeof v === 'number' ? String(v) : null);
const numberOr = (v: unknown, d: number): number => (typeof v === 'number' && Number.isFinite(v) ? v : d);

// One account fact as a local record.
export function factFromCloud(item: unknown, now: number): Fact | null {
  if (!isObject(item)) return null;
  const content = typeof item.content === 'string' ? item.content : '';
  if (!content.trim()) return null;
  const meta = isObject(item.metadata) ? item.metadata : {};
  const category = typeof meta.category === 'string' && (FACT_CATEGORIES as readonly string[]).includes(meta.category) ? meta.category : 'fact';
  const keywords = typeof meta.keywords === 'string' ? meta.keywords.split('|').filter((k) => k) : [];
  return {
    id: `cloud_${String(item.id ?? '')}`,
    category,
    content,
    source: typeof meta.source === 'string' && meta.source ? meta.source : 'cloud-sync',
    keywords,
    agentId: typeof meta.agent_id === 'string' && meta.agent_id ? meta.agent_id : 'general',
    projectId: textOrNull(meta.project_id),
    sessionId: textOrNull(meta.session_id),
    confidence: numberOr(meta.confidence, 0.5),
    importance: numberOr(meta.importance, 5),
    createdAt: numberOr(meta.fact_created_at, now),
    lastUsed: 0,
    useCount: 0,
  };
}

export async function pullFactsFromCloud(): Promise<Fact[] | null> {
  try {
    const r = await httpFetch(`${apiBase()}/memory/facts`, { headers: authHeaders() });
    if (!r.ok) return null;
    const body = (await r.json()) as unknown;
    const data = isObject(body) && Array.isArray(body.data) ? body.data : [];
    const now = clock().now();
    return data.map((d) => factFromCloud(d, now)).filter((f): f is Fact => f !== null);
  } catch (e) {
    console.warn(`[memory-cloud] 拉取异常: ${errorMessage(e)}`);
    return null;
  }
}

// Stores every account fact whose content no local fact has; answers how many.
export async function syncCloudIntoLocal(): Promise<number> {
  const pulled = await pullFactsFromCloud();
  if (!pulled) return 0;
  const local = await longTermMemory.getAll();
  const have = new Set(local.map((f) => f.content));
  const now = clock().now();
  let n = 0;
  for (const f of pulled) {
    if (have.has(f.content)) continue;
    have.add(f.content);
    await longTermMemory.putRaw({ ...f, lastUsed: now, useCount: 0 });
    n++;
  }
  if (n > 0) console.info(`[memory-cloud] 启动合并：从云端恢复 ${n} 条事实`);
  return n;
}
