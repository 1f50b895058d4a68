// Opens a URL in the user's default browser: the shell's opener inside the shell, a new window
// (no opener, no referrer) when the shell refuses or outside it.
import { invoke, isShell } from './bridge';

export async function openUrl(url: string): Promise<void> {
  if (isShell()) {
    try {
      await invoke('plugin:shell|open', { path: url });
      return;
    } catch (e) {
      console.warn('[openUrl] shell 插件不可用，降级 window.open:', e);
    }
  }
  try {
    window.open(url, '_blank', 'noopener,noreferrer');
  } catch (e) {
    console.error('[openUrl] 打开失败:', e);
  }
}
