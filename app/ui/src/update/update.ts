// The interface's side of self-update: ask the host whether a newer version exists, fetch its
// release notes, install it with the host's progress events.
import { invoke, isShell } from '../platform/bridge';
import { errorMessage } from '../platform/log';
import { vendorOrigin } from '../platform/vendor';
import { toast } from '../state/toast';
import type { WorkspaceStore } from '../state/store';
import type { UpdateInfo } from '../state/types';

export type { UpdateInfo, UpdateProgress } from '../state/types';

export const FIRST_PROBE_MS = 5_000;
export const PROBE_INTERVAL_MS = 14_400_000;
export const INSTALL_ATTEMPTS = 3;

// The offered version in the host's "<current> → <new>" answer: the first run of digits and
// dots after the arrow (blanks and a "v" may stand between).
export function offeredVersion(answer: string): string | null {
  const m = /→\s*v?\s*([0-9][0-9.]*)/.exec(answer);
  return m ? m[1] : null;
}

// round(downloaded / total × 100), at most 100; 0 while the total is unknown (0 or null).
export function progressPercent(p: { downloaded: number; total: number | null } | null): number {
  if (!p || !p.total || p.total <= 0 || !Number.isFinite(p.total)) return 0;
  return Math.min(100, Math.round((p.downloaded / p.total) * 100));
}

export type SectionIcon = 'feature' | 'fix' | 'improve' | 'check';
export interface NotesSection {
  icon: SectionIcon;
  label: string;
  items: string[];
}

function iconFor(label: string): SectionIcon {
  const l = label.toLowerCase();
  if (['新功能', '新增', 'feature', '新增功能'].some((w) => l.includes(w))) return 'feature';
  if (['修复', '问题', 'bug', 'fix'].some((w) => l.includes(w))) return 'fix';
  if (['优化', '改进', 'improve'].some((w) => l.includes(w))) return 'improve';
  return 'check';
}

const item = (line: string) => line.trim().replace(/^[-*]\s*/, '').trim();

// The notes as sections, split at "## " / "### " headings; without any, one "What's new"
// section of every non-empty line.
export function releaseNoteSections(notes: string): NotesSection[] {
  const parts = notes.split(/^#{2,3}[ \t]+/m).slice(1);
  const out: NotesSection[] = [];
  for (const part of parts) {
    const nl = part.indexOf('\n');
    if (nl < 0) continue;
    const label = part.slice(0, nl).trim();
    if (!label) continue;
    const items = part.slice(nl + 1).split('\n').map(item).filter((x) => x);
    if (items.length) out.push({ icon: iconFor(label), label, items });
  }
  if (!out.length && notes.trim()) {
    out.push({ icon: 'check', label: "What's new", items: notes.split('\n').map(item).filter((x) => x) });
  }
  return out;
}

type Fetch = (url: string) => Promise<Response>;
let notesFetch: Fetch = (url) => fetch(url);
export function setNotesFetchForTests(f: Fetch | null): void {
  notesFetch = f ?? ((url) => fetch(url));
}

async function latestNotes(): Promise<{ notes: string; pubDate?: string }> {
  try {
    const r = await notesFetch(`${vendorOrigin()}/desk/api/desktop/latest`);
    if (!r.ok) return { notes: '' };
    const d = (await r.json()) as Record<string, unknown>;
    return {
      notes: typeof d?.notes === 'string' ? d.notes : '',
      ...(typeof d?.pub_date === 'string' ? { pubDate: d.pub_date } : {}),
    };
  } catch {
    return { notes: '' };
  }
}

// The new version's text, or null (no update, outside the shell, or a failure).
export async function probeUpdate(store: WorkspaceStore): Promise<string | null> {
  if (!isShell()) return null;
  try {
    const answer = await invoke<string | null>('check_for_update');
    const version = typeof answer === 'string' ? offeredVersion(answer) : null;
    if (!version) {
      store.getState().patch({ updateAvailable: null });
      return null;
    }
    const { notes, pubDate } = await latestNotes();
    const info: UpdateInfo = { version, notes, ...(pubDate ? { pubDate } : {}) };
    store.getState().patch({ updateAvailable: info });
    return version;
  } catch (e) {
    console.warn('[update] 检测更新失败:', e);
    return null;
  }
}

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

// Three attempts with waits of 2 s and 4 s; true when the host accepted the installation.
export async function installUpdate(store: WorkspaceStore): Promise<boolean> {
  if (!isShell()) {
    toast.info('Please update inside the desktop app');
    return false;
  }
  for (let attempt = 0; attempt < INSTALL_ATTEMPTS; attempt++) {
    try {
      await invoke('install_update');
      toast.success('Update installed, restarting…');
      return true;
    } catch (e) {
      if (attempt + 1 < INSTALL_ATTEMPTS) {
        const wait = 2000 * 2 ** attempt;
        toast.info(`Update failed — retrying automatically in ${wait / 1000}s (${attempt + 1}/2)…`, { key: 'update-retry', duration: wait });
        await sleep(wait);
        store.getState().patch({ updateProgress: null });
        continue;
      }
      store.getState().patch({ updateProgress: null });
      toast.error(`Update failed (retried 2 times): ${errorMessage(e)}`, { duration: 8000 });
      return false;
    }
  }
  return false;
}
