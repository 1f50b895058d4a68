// When the memory and the skill library meet the rest of the interface: the account merge of
// facts 8 s after start, the down step for the work directory at start-up and on every change,
// the old directory's up step on a switch.
import { getAuthToken } from '../api/auth';
import { ensureBuiltinSkillsEnabled } from '../skills/builtin';
import { syncSkillsBoth, syncSkillsDown, syncSkillsUp } from '../skills/library';
import { clock } from './clock';
import { syncCloudIntoLocal } from './cloud';
import { startCloudSyncLoop } from './cloudQueue';
import { syncMemoryBoth, syncMemoryDown, syncMemoryUp } from './docs';

export const CLOUD_MERGE_DELAY_MS = 8_000;

export function scheduleCloudMerge(): void {
  clock().setTimeout(() => {
    try {
      startCloudSyncLoop();
    } catch {
      // the loop starts once; a failure here only skips it
    }
    syncCloudIntoLocal().catch((e) => console.warn('[AppShell] 云端记忆同步失败（静默，不影响启动）', e));
  }, CLOUD_MERGE_DELAY_MS);
}

let lastDownDir: string | null = null;

// The down step for the directory, once per directory it is set to.
export async function syncWorkDirDown(dir: string | null): Promise<void> {
  if (!dir || !getAuthToken() || lastDownDir === dir) return;
  lastDownDir = dir;
  await Promise.all([syncMemoryDown(dir).catch(() => 0), syncSkillsDown(dir).catch(() => 0)]);
  await ensureBuiltinSkillsEnabled(dir).catch(() => 0);
}

// A switch from one work directory to another: the old one goes up, the new one both ways; a
// first directory only comes down.
export async function onWorkDirChanged(oldDir: string | null, newDir: string | null): Promise<void> {
  if (!getAuthToken() || !newDir) return;
  if (!oldDir) {
    await syncWorkDirDown(newDir);
    return;
  }
  lastDownDir = newDir;
  await Promise.all([syncMemoryUp(oldDir).catch(() => 0), syncSkillsUp(oldDir).catch(() => 0)]);
  await Promise.all([syncMemoryBoth(newDir).catch(() => null), syncSkillsBoth(newDir).catch(() => null)]);
  await ensureBuiltinSkillsEnabled(newDir).catch(() => 0);
}

export function resetWireForTests(): void {
  lastDownDir = null;
}
