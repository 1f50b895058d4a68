// What the Settings sections use of areas that arrive with other work: the memory documents and
// the vendor's memory list, sign-out, the update check and phone pairing. Each body is the least
// that keeps the section working until its area replaces it.
import { setAuthToken } from '../../api/auth';
import { readMemoryDocResult, writeMemoryDoc } from '../../memory/docs';
import { clearMemoryRecords, deleteMemoryRecord, listMemoryRecords, type MemoryRecord } from '../../memory/records';
import { isShell } from '../../platform/bridge';
import type { WorkspaceState } from '../../state/store';

export interface MemoryDocRead {
  // The text, or null when it could not be read.
  text: string | null;
  // Whether the file is there (a null text of an existing file is a failed read).
  exists: boolean;
}

// The notes files through the memory area: an unreadable file reads as present with no text (so
// it is never written over), and a write uploads the file to the account.
export const memoryDocs = {
  async read(workDir: string, name: string): Promise<MemoryDocRead> {
    if (!isShell()) return { text: null, exists: false };
    const r = await readMemoryDocResult(workDir, name);
    if ('text' in r) return { text: r.text, exists: true };
    return { text: null, exists: !('missing' in r) };
  },
  async write(workDir: string, name: string, text: string): Promise<boolean> {
    if (!isShell()) return false;
    return writeMemoryDoc(workDir, name, text);
  },
};

export type MemoryItem = MemoryRecord;

// The vendor's memory records (the memory area's calls); items without a text are left out.
export const memoryList = {
  async load(): Promise<MemoryItem[]> {
    const list = await listMemoryRecords();
    return list
      .filter((m): m is MemoryItem => !!m && typeof m === 'object' && typeof (m as MemoryItem).memory === 'string')
      .map((m) => ({ ...m, id: String(m.id) }));
  },
  remove: (id: string) => deleteMemoryRecord(id),
  clear: () => clearMemoryRecords(),
};

type Store = { getState(): WorkspaceState };
type MaybeActions = Partial<Record<'doLogout' | 'onUnpair' | 'checkForUpdate' | 'installUpdate', (...a: unknown[]) => unknown>>;
const actionsOf = (store: Store) => store.getState() as unknown as MaybeActions;

// Sign-out: the account area's action, else forget the token and the account.
export function doLogout(store: Store): void {
  const own = actionsOf(store).doLogout;
  if (own) {
    void own();
    return;
  }
  setAuthToken(null);
  store.getState().patch({ user: null, emailBound: false });
}

// Unpairing: the bridge stops and the device's credentials go (errors ignored), then the store.
export function onUnpair(store: Store): void {
  const own = actionsOf(store).onUnpair;
  if (own) {
    void own();
    return;
  }
  void import('../../remote/pairingDeps')
    .then(async ({ pairingDeps }) => (await import('../../remote/pairing')).unpair(pairingDeps))
    .catch(() => {})
    .finally(() => store.getState().patch({ devicePaired: false, pairedDeviceName: null }));
}

// The update check: the account area's action (answers the new version or null), else "none".
export async function checkForUpdate(store: Store): Promise<string | null> {
  const own = actionsOf(store).checkForUpdate;
  if (!own) return null;
  const v = (await own()) as unknown;
  if (v && typeof v === 'object' && typeof (v as { version?: unknown }).version === 'string') return (v as { version: string }).version;
  return typeof v === 'string' ? v : null;
}

export function installUpdate(store: Store): void {
  const own = actionsOf(store).installUpdate;
  if (own) void own();
}
