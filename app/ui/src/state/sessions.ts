// Chat session records in the database, with large pasted images kept apart as blobs.
import { db, requestResult, transactionDone } from './db';
import { blobIdFor, randomBase36 } from './ids';

export interface ImageRef {
  url: string;
}

export interface StoredMessage {
  id: string;
  role: string;
  content: string;
  timestamp?: number;
  images?: ImageRef[];
  toolCalls?: unknown;
  toolResults?: unknown;
  reasoning?: unknown;
  [extra: string]: unknown;
}

export interface ChatSession {
  id: string;
  title: string;
  messages: StoredMessage[];
  agentId: string;
  createdAt: number;
  updatedAt: number;
  titleSource: 'first_input' | 'generated' | 'manual';
  titleMessageId?: string | null;
  titleUpdatedAt?: number | null;
  ocSessionId: string | null;
  timeline: unknown[];
  pinned?: boolean;
  archived?: boolean;
  projectId?: string | null;
}

export const BLOB_THRESHOLD = 4096;
const IMG_PREFIX = 'img://';

function blobIdsOf(session: ChatSession): Set<string> {
  const ids = new Set<string>();
  for (const m of session.messages ?? []) {
    for (const img of m.images ?? []) if (img.url?.startsWith(IMG_PREFIX)) ids.add(img.url.slice(IMG_PREFIX.length));
  }
  return ids;
}

export async function saveSession(session: ChatSession, options: { preserveUpdatedAt?: boolean } = {}): Promise<ChatSession> {
  const d = await db();
  const now = Date.now();
  const blobs: { id: string; dataUrl: string; createdAt: number }[] = [];
  const messages = (session.messages ?? []).map((m) => {
    if (!m.images?.length) return m;
    const images = m.images.map((img) => {
      if (typeof img.url === 'string' && img.url.startsWith('data:') && img.url.length > BLOB_THRESHOLD) {
        const id = blobIdFor(img.url);
        blobs.push({ id, dataUrl: img.url, createdAt: now });
        return { ...img, url: `${IMG_PREFIX}${id}` };
      }
      return img;
    });
    return { ...m, images };
  });
  const record: ChatSession = { ...session, messages, updatedAt: options.preserveUpdatedAt ? session.updatedAt : now };
  const tx = d.transaction(blobs.length ? ['sessions', 'image_blobs'] : ['sessions'], 'readwrite');
  tx.objectStore('sessions').put(record);
  for (const b of blobs) tx.objectStore('image_blobs').put(b);
  await transactionDone(tx);
  return record;
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const textOr = (v: unknown, fallback: string) => (typeof v === 'string' ? v : typeof v === 'number' ? String(v) : fallback);
const numberOr = (v: unknown, fallback: number) => (typeof v === 'number' && Number.isFinite(v) ? v : fallback);

function readMessage(m: unknown, index: number, sessionId: string): StoredMessage | null {
  if (!isObject(m)) return null;
  const images = Array.isArray(m.images) ? m.images.filter((i): i is ImageRef => isObject(i) && typeof i.url === 'string') : undefined;
  const out: StoredMessage = { ...m, id: textOr(m.id, `${sessionId}_m${index}`), role: textOr(m.role, 'assistant'), content: textOr(m.content, '') };
  if (images) out.images = images;
  else delete out.images;
  return out;
}

// A stored record as the views may rely on it: a record written by an older or foreign build (or
// damaged) is read with its text fields as text and its lists as lists, so that one bad record
// shows as an empty or partial conversation instead of stopping the interface. A record without a
// usable id is left out (null).
export function readSessionRecord(raw: unknown): ChatSession | null {
  if (!isObject(raw) || typeof raw.id !== 'string' || !raw.id) return null;
  const id = raw.id;
  const messages = (Array.isArray(raw.messages) ? raw.messages : [])
    .map((m, i) => readMessage(m, i, id))
    .filter((m): m is StoredMessage => m !== null);
  const source = raw.titleSource === 'generated' || raw.titleSource === 'manual' ? raw.titleSource : 'first_input';
  return {
    ...raw,
    id,
    title: textOr(raw.title, ''),
    messages,
    agentId: textOr(raw.agentId, 'general') || 'general',
    createdAt: numberOr(raw.createdAt, 0),
    updatedAt: numberOr(raw.updatedAt, 0),
    titleSource: source,
    ocSessionId: typeof raw.ocSessionId === 'string' && raw.ocSessionId ? raw.ocSessionId : null,
    timeline: Array.isArray(raw.timeline) ? raw.timeline.filter(isObject) : [],
  } as ChatSession;
}

function readRecords(all: unknown[]): ChatSession[] {
  const out: ChatSession[] = [];
  for (const raw of all) {
    const record = readSessionRecord(raw);
    if (record) out.push(record);
    else console.warn('[sessions] left out a stored conversation that has no id:', raw);
  }
  return out;
}

export async function loadSessions(): Promise<ChatSession[]> {
  const d = await db();
  const all = await requestResult(d.transaction('sessions').objectStore('sessions').getAll() as IDBRequest<unknown[]>);
  return readRecords(all).sort((a, b) => b.updatedAt - a.updatedAt);
}

export async function getSession(id: string): Promise<ChatSession | null> {
  const d = await db();
  const r = await requestResult(d.transaction('sessions').objectStore('sessions').get(id) as IDBRequest<unknown>);
  return r === undefined ? null : readSessionRecord(r);
}

export async function setSessionPinned(id: string, pinned: boolean): Promise<void> {
  const s = await getSession(id);
  if (!s) return;
  await saveSession({ ...s, pinned }, { preserveUpdatedAt: true });
}

// Deletes the record and the blobs that no other session still references, in one transaction.
export async function deleteSession(id: string): Promise<void> {
  const d = await db();
  const tx = d.transaction(['sessions', 'image_blobs'], 'readwrite');
  const sessions = tx.objectStore('sessions');
  const blobs = tx.objectStore('image_blobs');
  const done = transactionDone(tx);
  const all = readRecords(await requestResult(sessions.getAll() as IDBRequest<unknown[]>));
  const target = all.find((s) => s.id === id);
  if (target) {
    const mine = blobIdsOf(target);
    for (const other of all) {
      if (other.id === id) continue;
      for (const b of blobIdsOf(other)) mine.delete(b);
    }
    for (const b of mine) blobs.delete(b);
    sessions.delete(id);
  }
  await done;
}

export async function forkSession(id: string): Promise<ChatSession> {
  const src = await getSession(id);
  if (!src) throw new Error('Session to fork not found');
  const now = Date.now();
  const messages = src.messages
    .filter((m) => m.role === 'user' || m.role === 'assistant')
    .map((m) => {
      if (m.role !== 'assistant') return m;
      const { toolCalls: _c, toolResults: _r, reasoning: _x, ...rest } = m;
      return rest as StoredMessage;
    });
  const fork: ChatSession = {
    ...src,
    id: `s_${now.toString(36)}_${randomBase36(6)}`,
    title: `↩ Fork · ${(src.title || 'New chat').slice(0, 16)}`,
    messages,
    timeline: [],
    createdAt: now,
    updatedAt: now,
    titleSource: 'first_input',
    titleMessageId: null,
    titleUpdatedAt: null,
    archived: false,
    pinned: false,
    ocSessionId: null,
  };
  return saveSession(fork, { preserveUpdatedAt: true });
}

export async function resolveImageUrl(url: string): Promise<string> {
  if (!url.startsWith(IMG_PREFIX)) return url;
  try {
    const d = await db();
    const b = await requestResult(d.transaction('image_blobs').objectStore('image_blobs').get(url.slice(IMG_PREFIX.length)) as IDBRequest<{ dataUrl: string } | undefined>);
    return b?.dataUrl ?? url;
  } catch {
    return url;
  }
}

export interface CostEntry {
  id: string;
  taskId: string;
  agentId: string;
  depth: string;
  chargedFen: number;
  cost: number;
  tokens: number;
  at: number;
}

export async function saveCostEntry(entry: CostEntry): Promise<void> {
  try {
    const d = await db();
    const tx = d.transaction('cost_ledger', 'readwrite');
    tx.objectStore('cost_ledger').put(entry);
    await transactionDone(tx);
  } catch (e) {
    console.warn('[cost_ledger] 台账写入失败（不阻断）：', e);
  }
}

export async function loadCostEntries(): Promise<CostEntry[]> {
  try {
    const d = await db();
    const all = await requestResult(d.transaction('cost_ledger').objectStore('cost_ledger').getAll() as IDBRequest<CostEntry[]>);
    return all.sort((a, b) => b.at - a.at);
  } catch {
    return [];
  }
}
