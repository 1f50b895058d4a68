// Text files through the desktop shell's file-system plugin (reads and writes inside the work
// directories declared this run). Replaceable in tests.
import { invoke, isShell } from '../platform/bridge';

export interface ShellFiles {
  available(): boolean;
  exists(path: string): Promise<boolean>;
  read(path: string): Promise<string>;
  write(path: string, data: string): Promise<void>;
}

const shellFiles: ShellFiles = {
  available: () => isShell(),
  exists: (path) => invoke<boolean>('plugin:fs|exists', { path }),
  read: (path) => invoke<string>('plugin:fs|read_text_file', { path }),
  write: (path, data) => invoke<void>('plugin:fs|write_text_file', { path, data }),
};

let current: ShellFiles = shellFiles;

export function files(): ShellFiles {
  return current;
}

export function setFilesForTests(f: ShellFiles | null): void {
  current = f ?? shellFiles;
}

// The work directory without trailing separators.
export function trimDir(dir: string): string {
  return dir.replace(/[\\/]+$/, '');
}
