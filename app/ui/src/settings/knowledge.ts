// Knowledge-base documents: listing and imports, through the page's breakers ("rag:list",
// "rag:import": 3 failures, 90 s cool-down, 15 s probe; 60 s probe for folders).
import { invoke } from '../platform/bridge';
import { errorMessage } from '../platform/log';
import { breakerFor } from './breaker';

export interface Collection {
  collection: string;
  documents: number;
  chunks: number;
}

const RAG_BREAKER = { maxFailures: 3, cooldownMs: 90_000, probeTimeoutMs: 15_000 };
export const FOLDER_PROBE_MS = 60_000;

// Calls replaced by tests.
type Invoke = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
let call: Invoke = invoke;
export function setKnowledgeInvokeForTests(f: Invoke | null): void {
  call = f ?? invoke;
}

const withCollection = (collection: string | null) => (collection ? { collection } : {});

export async function listCollections(): Promise<Collection[]> {
  try {
    const r = await breakerFor('rag:list', RAG_BREAKER).run(() => call<{ ok?: boolean; collections?: unknown; error?: string }>('rag_list_documents'));
    if (r && r.ok && Array.isArray(r.collections)) {
      return r.collections
        .filter((c): c is Record<string, unknown> => !!c && typeof c === 'object')
        .map((c) => ({ collection: String(c.collection ?? ''), documents: Number(c.documents) || 0, chunks: Number(c.chunks) || 0 }));
    }
    console.warn('[rag] list failed:', r?.error ?? r);
  } catch (e) {
    console.warn('[rag] list failed:', e);
  }
  return [];
}

export interface ImportOutcome {
  succeeded: number;
  failed: number;
  lastError: string;
}

// Imports the files one after another; each failure is counted, the last error kept.
export async function importFiles(paths: string[], collection: string | null): Promise<ImportOutcome> {
  const out: ImportOutcome = { succeeded: 0, failed: 0, lastError: '' };
  const breaker = breakerFor('rag:import', RAG_BREAKER);
  for (const path of paths) {
    let r: { ok?: boolean; error?: string };
    try {
      r = await breaker.run(() => call<{ ok?: boolean; error?: string }>('rag_import_file', { path, ...withCollection(collection) }));
    } catch (e) {
      r = { ok: false, error: errorMessage(e) };
    }
    if (r && r.ok) out.succeeded += 1;
    else {
      out.failed += 1;
      out.lastError = r?.error || 'unknown error';
    }
  }
  return out;
}

export interface FolderOutcome {
  ok: boolean;
  files?: number;
  added?: number;
  skipped?: number;
  error?: string;
}

export async function importFolder(dir: string, collection: string | null): Promise<FolderOutcome> {
  try {
    const r = await breakerFor('rag:import', RAG_BREAKER).run(() => call<FolderOutcome>('rag_import_dir', { dir, ...withCollection(collection) }), { probeTimeoutMs: FOLDER_PROBE_MS });
    return r && typeof r === 'object' ? r : { ok: false };
  } catch (e) {
    return { ok: false, error: errorMessage(e) };
  }
}

// The toasts and lines of an import.
export function importTexts(o: ImportOutcome): { toast: string | null; error: string | null } {
  return {
    toast: o.succeeded > 0 ? `Imported ${o.succeeded} file(s)${o.failed > 0 ? ` (${o.failed} failed)` : ''}` : null,
    error: o.failed > 0 ? `${o.failed} file(s) failed to import: ${o.lastError}` : null,
  };
}

export function folderToast(o: FolderOutcome): string {
  const skipped = typeof o.skipped === 'number' && o.skipped > 0 ? ` (skipped ${o.skipped})` : '';
  return `Indexed: processed ${o.files ?? 0} files, added ${o.added ?? 0} chunks${skipped}`;
}

export function collectionLabel(name: string): string {
  return name === 'default' ? 'Default library' : name;
}
