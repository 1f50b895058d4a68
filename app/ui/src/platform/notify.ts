// Desktop notifications through the shell's notification plugin. Skipped silently when the shell
// is absent or no notification service is there (permission counts as refused then).
import { invoke, isShell } from './bridge';

export async function sendNotification(title: string, body: string): Promise<void> {
  if (!isShell()) return;
  try {
    if ((await invoke<boolean>('plugin:notification|is_permission_granted')) !== true) return;
    await invoke('plugin:notification|notify', { options: { title, body } });
  } catch {
    // no service, or it went away: nothing to show
  }
}
