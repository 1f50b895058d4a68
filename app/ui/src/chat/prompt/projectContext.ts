// The work directory's project description (the first notes file with real content), kept in
// the store field projectContext and read again 100 ms after every change of work directory.
import { invoke, isShell } from '../../platform/bridge';
import type { WorkspaceStore } from '../../state/store';
import { cutUnits } from '../../state/text';

export const PROJECT_FILES = ['AGENTS.md', 'Orvanta.md', '项目说明.md', 'CLAUDE.md', 'README.md'];
export const PROJECT_CONTEXT_LIMIT = 3000;
export const PROJECT_CONTEXT_RELOAD_MS = 100;
const TRUNCATED_NOTE = '\n...(project description truncated; see the original file for the full content)';

export interface ProjectFiles {
  // The names of the folder's entries that are files.
  listFiles(dir: string): Promise<string[]>;
  readText(path: string): Promise<string>;
}

interface DirEntry {
  name: string;
  isFile?: boolean;
  isSymlink?: boolean;
}

export const shellProjectFiles: ProjectFiles = {
  listFiles: async (dir) => {
    const entries = await invoke<DirEntry[]>('plugin:fs|read_dir', { path: dir });
    return entries.filter((e) => e.isFile || e.isSymlink).map((e) => e.name);
  },
  readText: (path) => invoke<string>('plugin:fs|read_text_file', { path }),
};

function joinPath(dir: string, name: string): string {
  return dir.endsWith('/') || dir.endsWith('\\') ? `${dir}${name}` : `${dir}/${name}`;
}

const asciiLower = (s: string) => s.replace(/[A-Z]/g, (c) => c.toLowerCase());

// The folder's entry for each notes name, matched ignoring ASCII case (as the names are found
// on a case-insensitive file system), in the notes' order of preference.
export function projectFileCandidates(entries: string[]): { file: string; entry: string }[] {
  const out: { file: string; entry: string }[] = [];
  for (const file of PROJECT_FILES) {
    const want = asciiLower(file);
    const exact = entries.find((e) => e === file);
    const entry = exact ?? entries.find((e) => asciiLower(e) === want);
    if (entry) out.push({ file, entry });
  }
  return out;
}

// The description text for the work directory, or null. Throws when the folder cannot be read.
export async function readProjectDescription(workDir: string, files: ProjectFiles): Promise<string | null> {
  const entries = await files.listFiles(workDir);
  for (const { entry } of projectFileCandidates(entries)) {
    const text = (await files.readText(joinPath(workDir, entry))).trim();
    if (text.length <= 10) continue;
    console.info(`[projectContext] Loaded ${entry} (${text.length} chars)`);
    return text.length > PROJECT_CONTEXT_LIMIT ? cutUnits(text, PROJECT_CONTEXT_LIMIT) + TRUNCATED_NOTE : text;
  }
  return null;
}

// Reads the description of the store's work directory into projectContext. Only the desktop shell
// can read files: elsewhere nothing is loaded.
export async function loadProjectContext(store: WorkspaceStore, files: ProjectFiles | null = isShell() ? shellProjectFiles : null): Promise<void> {
  const workDir = store.getState().workDir;
  if (!files) return;
  if (!workDir) {
    store.getState().patch({ projectContext: null });
    return;
  }
  let text: string | null = null;
  try {
    text = await readProjectDescription(workDir, files);
  } catch (e) {
    console.warn('[projectContext] Read failed (non-blocking):', e);
  }
  // A read that finishes after the work directory changed again is dropped.
  if (store.getState().workDir === workDir) store.getState().patch({ projectContext: text });
}

// Reloads the description 100 ms after every change of work directory; answers the unsubscribe.
export function watchProjectContext(store: WorkspaceStore, files: ProjectFiles | null = isShell() ? shellProjectFiles : null): () => void {
  let timer: ReturnType<typeof setTimeout> | null = null;
  const stop = store.subscribe((s, prev) => {
    if (s.workDir === prev.workDir) return;
    if (timer) clearTimeout(timer);
    timer = setTimeout(() => {
      timer = null;
      void loadProjectContext(store, files);
    }, PROJECT_CONTEXT_RELOAD_MS);
  });
  return () => {
    if (timer) clearTimeout(timer);
    stop();
  };
}
