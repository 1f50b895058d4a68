// The program's version: the shell's version query inside the shell, the build's outside.
import { invoke, isShell } from './bridge';

export async function appVersion(): Promise<string> {
  if (!isShell()) return __APP_VERSION__;
  try {
    return await invoke<string>('plugin:app|version');
  } catch {
    return __APP_VERSION__;
  }
}
