// The memory documents USER.md, MEMORY.md and LESSONS.md of the work directory and their copies in
// the user's account ("/user-docs"): USER.md and LESSONS.md under the key "global", MEMORY.md under
// a key made from the work directory, so each directory keeps its own work notes.
import { authHeaders } from '../api/auth';
import { httpFetch } from '../api/http';
import { errorMessage } from '../platform/log';
import { apiBase } from '../platform/vendor';
import { files, trimDir } from './files';

export const MEMORY_DOC_NAMES = ['USER.md', 'MEMORY.md', 'LESSONS.md'] as const;
export type MemoryDocName = (typeof MEMORY_DOC_NAMES)[number];

export type MemoryDocRead = { text: string } | { missing: true } | { error: string };

export function memoryDocPath(workDir: string, name: string): string {
  return `${trimDir(workDir)}/${name}`;
}

// The first 12 hexadecimal characters of the SHA-1 of the work directory (trailing separators
// removed, backslashes turned into slashes, UTF-8).
export async function memoryDocKey(workDir: string): Promise<string> {
  const normal = trimDir(workDir).replace(/\\/g, '/');
  const digest = await crypto.subtle.digest('SHA-1', new TextEncoder().encode(normal));
  return Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, '0'))
    .join('')
    .slice(0, 12);
}

async function docKey(workDir: string, name: string): Promise<string> {
  return name === 'MEMORY.md' ? memoryDocKey(workDir) : 'global';
}

// A read that tells a missing file from one that could not be read: only "missing" may be
// treated as empty and written over.
export async function readMemoryDocResult(workDir: string | null, name: string): Promise<MemoryDocRead> {
  const f = files();
  if (!f.available()) return { error: 'Environment unavailable' };
  if (!workDir) return { error: 'No work directory selected' };
  const path = memoryDocPath(workDir, name);
  try {
    return { text: await f.read(path) };
  } catch (e) {
    try {
      if (!(await f.exists(path))) return { missing: true };
    } catch {
      // exists failed as well: unknown, so an error
    }
    return { error: errorMessage(e) };
  }
}

export async function readMemoryDoc(workDir: string | null, name: string): Promise<string | null> {
  const r = await readMemoryDocResult(workDir, name);
  return 'text' in r ? r.text : null;
}

async function writeFile(workDir: string, name: string, text: string): Promise<boolean> {
  const f = files();
  if (!f.available() || !workDir) return false;
  try {
    await f.write(memoryDocPath(workDir, name), text);
    return true;
  } catch (e) {
    console.warn(`[memory-sync] 写入 ${name} 失败:`, e);
    return false;
  }
}

// Writes the file; a memory document written this way is uploaded in the background.
export async function writeMemoryDoc(workDir: string | null, name: string, text: string): Promise<boolean> {
  if (!workDir) return false;
  const ok = await writeFile(workDir, name, text);
  if (ok && (MEMORY_DOC_NAMES as readonly string[]).includes(name)) void uploadDoc(workDir, name as MemoryDocName).catch(() => false);
  return ok;
}

const isObject = (v: unknown): v is Record<string, unknown> => !!v && typeof v === 'object' && !Array.isArray(v);

export async function fetchUserDoc(category: string, key: string): Promise<{ value?: unknown } | null> {
  try {
    const r = await httpFetch(`${apiBase()}/user-docs?category=${encodeURIComponent(category)}&key=${encodeURIComponent(key)}`, { headers: authHeaders() });
    if (!r.ok) return null;
    const body = (await r.json()) as unknown;
    if (!isObject(body)) return null;
    const doc = isObject(body.doc) ? body.doc : isObject(body.data) ? body.data : body;
    return doc as { value?: unknown };
  } catch {
    return null;
  }
}

export async function putUserDoc(body: { category: string; value: string; workDir?: string }): Promise<Record<string, unknown> | null> {
  try {
    const r = await httpFetch(`${apiBase()}/user-docs`, {
      method: 'PUT',
      headers: authHeaders({ 'Content-Type': 'application/json' }),
      body: JSON.stringify(body),
    });
    if (!r.ok) return null;
    const j = (await r.json().catch(() => ({}))) as unknown;
    return isObject(j) ? j : {};
  } catch {
    return null;
  }
}

// Down: only a file known to be missing is filled from the account copy.
async function downloadDoc(workDir: string, name: MemoryDocName): Promise<boolean> {
  const local = await readMemoryDocResult(workDir, name);
  if (!('missing' in local)) return false;
  const key = await docKey(workDir, name);
  const doc = await fetchUserDoc(name, key);
  if (!doc || typeof doc.value !== 'string' || !doc.value) return false;
  if (!(await writeFile(workDir, name, doc.value))) return false;
  console.info(name === 'MEMORY.md' ? `[memory-sync] 下行 MEMORY.md（key=${key}）` : `[memory-sync] 下行 ${name}（从账号全局拉取）`);
  return true;
}

// Up: a file with content goes to the account.
async function uploadDoc(workDir: string, name: MemoryDocName): Promise<boolean> {
  const local = await readMemoryDocResult(workDir, name);
  if (!('text' in local) || !local.text.trim()) return false;
  const value = local.text;
  const body = name === 'MEMORY.md' ? { category: name, workDir, value } : { category: name, value };
  const reply = await putUserDoc(body);
  if (!reply) return false;
  const skipped = reply.skipped === true ? '，服务端更新已跳过' : '';
  const length = value.length;
  console.info(name === 'MEMORY.md' ? `[memory-sync] 上行 MEMORY.md（key=${await memoryDocKey(workDir)}，${length}字符${skipped}）` : `[memory-sync] 上行 ${name}（${length}字符${skipped}）`);
  return true;
}

async function countAll(each: (name: MemoryDocName) => Promise<boolean>): Promise<number> {
  const done = await Promise.all(MEMORY_DOC_NAMES.map((n) => each(n).catch(() => false)));
  return done.filter(Boolean).length;
}

export async function syncMemoryDown(workDir: string | null): Promise<number> {
  if (!workDir || !files().available()) return 0;
  return countAll((n) => downloadDoc(workDir, n));
}

export async function syncMemoryUp(workDir: string | null): Promise<number> {
  if (!workDir || !files().available()) return 0;
  return countAll((n) => uploadDoc(workDir, n));
}

export async function syncMemoryBoth(workDir: string | null): Promise<{ up: number; down: number }> {
  const down = await syncMemoryDown(workDir);
  const up = await syncMemoryUp(workDir);
  return { up, down };
}
