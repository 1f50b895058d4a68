// The back end's skill-folder commands (list_skills, write_skill_md, delete_skill_dir,
// install_skill_zip), replaceable in tests.
import { invoke, isShell } from '../platform/bridge';

export interface ListedSkill {
  name: string;
  raw_content: string;
  modified_at: number | null;
}

export interface SkillBackend {
  available(): boolean;
  list(workDir: string): Promise<ListedSkill[]>;
  write(workDir: string, slug: string, content: string): Promise<unknown>;
  remove(workDir: string, slug: string): Promise<unknown>;
  // Unpacks a ZIP package as the skill folder `slug` (answers that folder).
  installZip(workDir: string, slug: string, zipBytes: Uint8Array): Promise<unknown>;
}

const shellBackend: SkillBackend = {
  available: () => isShell(),
  list: (workDir) => invoke<ListedSkill[]>('list_skills', { workDir }),
  write: (workDir, slug, content) => invoke('write_skill_md', { workDir, slug, content }),
  remove: (workDir, slug) => invoke('delete_skill_dir', { workDir, slug }),
  installZip: (workDir, slug, zipBytes) => invoke('install_skill_zip', { workDir, slug, zipBytes }),
};

let current: SkillBackend = shellBackend;

export function skillBackend(): SkillBackend {
  return current;
}

export function setSkillBackendForTests(b: SkillBackend | null): void {
  current = b ?? shellBackend;
}
