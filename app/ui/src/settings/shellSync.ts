// What the shell is told of the page's choices: the capability list for the back end and the
// work directories the shell may write in.
import { invoke, isShell } from '../platform/bridge';
import { logError } from '../platform/log';
import { storage } from '../platform/storage';
import type { WorkspaceStore } from '../state/store';
import { builtinCapabilityNames, BUILTIN_MCP_KEY, optionalBuiltinNames, parseBuiltinSwitches } from './capabilities';

// The names sent with agent_set_enabled_capabilities, in their order.
export function capabilityNames(
  s: { computerUseEnabled: boolean; ragEnabled: boolean; sheetkitEnabled: boolean; reelkitEnabled: boolean; reelkitReady: boolean; browserControlEnabled: boolean },
  builtinMcpRaw: string | null,
): string[] {
  const out: string[] = [];
  if (s.computerUseEnabled) out.push('cua-driver');
  if (s.ragEnabled) out.push('calvane-rag');
  if (s.sheetkitEnabled) out.push('sheetkit');
  if (s.reelkitEnabled && s.reelkitReady) out.push('reelkit-video');
  if (s.browserControlEnabled) out.push('webhand');
  const builtins = parseBuiltinSwitches(builtinMcpRaw);
  out.push(...builtinCapabilityNames(builtins), 'calvane-hot', ...optionalBuiltinNames(builtins));
  return out;
}

// The work directories the shell lets the interface write in: the current one and those of the
// enabled scheduled tasks. Sent on every change and after hydration.
export function declaredWorkDirs(s: { workDir: string | null; scheduledTasks: { enabled?: boolean; workDir?: string | null }[] }): string[] {
  const dirs = new Set<string>();
  if (s.workDir) dirs.add(s.workDir);
  for (const t of s.scheduledTasks) if (t.enabled !== false && typeof t.workDir === 'string' && t.workDir) dirs.add(t.workDir);
  return Array.from(dirs);
}

export async function declareWorkDirs(store: WorkspaceStore): Promise<void> {
  if (!isShell()) return;
  // Declared folders stay admitted for the run: an empty list has nothing to say.
  const dirs = declaredWorkDirs(store.getState());
  if (dirs.length === 0) return;
  try {
    await invoke('fs_declare_work_dirs', { dirs });
  } catch (e) {
    logError('hydrate', e, 'declare work directories');
  }
}

export async function syncCapabilities(store: WorkspaceStore): Promise<void> {
  if (!isShell()) return;
  try {
    await invoke('agent_set_enabled_capabilities', { names: capabilityNames(store.getState(), storage.get(BUILTIN_MCP_KEY)) });
  } catch (e) {
    console.warn('[native-mcp] set_enabled_capabilities 失败（不阻塞）:', e);
    throw e;
  }
}
