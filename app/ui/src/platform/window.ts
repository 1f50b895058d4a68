// The frameless window's operations through the shell's window plugin.
import { invoke } from './bridge';

export const windowOps = {
  minimize: () => invoke('plugin:window|minimize', { label: 'main' }),
  toggleMaximize: () => invoke('plugin:window|toggle_maximize', { label: 'main' }),
  // The host hides the window instead of closing it; the program keeps running in the tray.
  close: () => invoke('plugin:window|close', { label: 'main' }),
  isMaximized: () => invoke<boolean>('plugin:window|is_maximized', { label: 'main' }),
  // The shell moves the window with the pointer (WebKitGTK has no drag regions).
  startMove: () => invoke('window_start_move'),
};

// Native confirmation dialog (the dialog plugin's message with OK/Cancel buttons).
export async function confirmDialog(title: string, message: string, kind: 'info' | 'warning' | 'error' = 'warning'): Promise<boolean> {
  const answer = await invoke<string | boolean>('plugin:dialog|message', {
    title,
    message,
    kind,
    buttons: { OkCancelCustom: ['OK', 'Cancel'] },
  });
  return answer === true || answer === 'OK' || answer === 'Ok';
}
