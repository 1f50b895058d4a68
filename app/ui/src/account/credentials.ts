// The remembered sign-in password in the desktop's keyring (the shell's credentials plugin on
// the Secret Service). The password never touches local storage, the store or a log line.
import { invoke, isShell } from '../platform/bridge';
import { errorMessage } from '../platform/log';

// Whether a keyring can be reached (connects, never unlocks): {ok} or {ok: false, reason}.
export async function credentialStoreAvailable(): Promise<{ ok: boolean; reason?: string }> {
  if (!isShell()) return { ok: false, reason: 'Desktop app only' };
  try {
    return (await invoke<boolean>('plugin:credentials|available')) === false ? { ok: false, reason: 'Secret Service unavailable' } : { ok: true };
  } catch (e) {
    return { ok: false, reason: errorMessage(e) };
  }
}

// The stored password, or null (none stored, or the store cannot be read).
export async function readRememberedPassword(): Promise<string | null> {
  if (!isShell()) return null;
  try {
    const v = await invoke<string | null>('plugin:credentials|get');
    return typeof v === 'string' && v ? v : null;
  } catch (e) {
    console.warn('[credentials] read failed:', errorMessage(e));
    return null;
  }
}

// Stores the password; {ok: false, reason} when the store refused.
export async function rememberPassword(password: string): Promise<{ ok: boolean; reason?: string }> {
  if (!isShell()) return { ok: false, reason: 'Desktop app only' };
  try {
    await invoke('plugin:credentials|set', { password });
    return { ok: true };
  } catch (e) {
    return { ok: false, reason: errorMessage(e) };
  }
}

export async function forgetPassword(): Promise<void> {
  if (!isShell()) return;
  try {
    await invoke('plugin:credentials|delete');
  } catch (e) {
    console.warn('[credentials] delete failed:', errorMessage(e));
  }
}
