// The back end's watchdog and snapshot commands as the scheduler and the Scheduled view use them.
// Outside the desktop shell each does nothing.
import { invoke, isShell } from '../platform/bridge';
import { errorMessage } from '../platform/log';

// Registers the operating-system task that relaunches the program; rethrows a failure.
export async function installWatchdog(intervalMin = 5): Promise<void> {
  if (!isShell()) return;
  try {
    await invoke('watchdog_install', { intervalMin });
    console.info(`[Watchdog] 已注册 OS 看门狗计划任务（每 ${intervalMin} 分钟）`);
  } catch (e) {
    console.warn(`[Watchdog] 注册失败，降级为仅托盘保活：${errorMessage(e)}`);
    throw e;
  }
}

export async function uninstallWatchdog(): Promise<void> {
  if (!isShell()) return;
  try {
    await invoke('watchdog_uninstall');
    console.info('[Watchdog] 已卸载 OS 看门狗计划任务');
  } catch (e) {
    console.warn(`[Watchdog] 卸载失败：${errorMessage(e)}`);
  }
}

export async function watchdogInstalled(): Promise<boolean> {
  if (!isShell()) return false;
  try {
    return (await invoke<boolean>('watchdog_status')) === true;
  } catch {
    return false;
  }
}

export async function createSnapshot(workDir: string, taskId: string, label: string): Promise<string | null> {
  if (!isShell()) return null;
  try {
    return await invoke<string>('snapshot_create', { workDir, taskId, label });
  } catch {
    return null;
  }
}

export async function listSnapshots(workDir: string, taskId: string): Promise<string[]> {
  if (!isShell()) return [];
  try {
    const names = await invoke<unknown>('snapshot_list', { workDir, taskId });
    return Array.isArray(names) ? names.filter((n): n is string => typeof n === 'string') : [];
  } catch {
    return [];
  }
}

// Failures reach the caller with the back end's text.
export async function restoreSnapshot(workDir: string, taskId: string, snapshot: string): Promise<string | null> {
  if (!isShell()) return null;
  return invoke<string>('snapshot_restore', { workDir, taskId, snapshot });
}
