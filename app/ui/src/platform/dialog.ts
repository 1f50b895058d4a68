// The shell's dialog plugin: the open dialog (files or folders) and the save dialog. Every file or
// folder picked in the open dialog becomes readable through the file system for the rest of the
// run (a folder with its direct files). Outside the shell there are no native dialogs: null.
import { invoke, isShell } from './bridge';

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenOptions {
  title?: string;
  directory?: boolean;
  multiple?: boolean;
  filters?: DialogFilter[];
  defaultPath?: string;
}

// The picked path (or paths with `multiple`), or null when cancelled.
export async function openDialog(options: OpenOptions & { multiple: true }): Promise<string[] | null>;
export async function openDialog(options?: OpenOptions): Promise<string | null>;
export async function openDialog(options: OpenOptions = {}): Promise<string | string[] | null> {
  if (!isShell()) return null;
  return (await invoke<string | string[] | null>('plugin:dialog|open', { options })) ?? null;
}

export async function saveDialog(options: Omit<OpenOptions, 'directory' | 'multiple'> = {}): Promise<string | null> {
  if (!isShell()) return null;
  return (await invoke<string | null>('plugin:dialog|save', { options })) ?? null;
}
