// Skills brought in by the user: a SKILL.md at a link, or a local ZIP package unpacked into the
// skill's folder through the shell's file-system plugin.
import JSZip from 'jszip';
import { httpFetch } from '../api/http';
import { invoke, isShell } from '../platform/bridge';
import { errorMessage } from '../platform/log';
import { writeSkillMd } from './library';
import type { ManagerResult } from './manager';
import { slugifySkillName } from './names';
import { parseSkillMd } from './skillMd';

export const URL_IMPORT_TIMEOUT_MS = 30_000;

export async function importSkillFromUrl(workDir: string | null, address: string): Promise<ManagerResult> {
  if (!workDir) return { ok: false, error: 'No working directory selected' };
  const url = (address ?? '').trim();
  if (!url) return { ok: false, error: 'URL is required' };
  try {
    const r = await httpFetch(url, { timeout: URL_IMPORT_TIMEOUT_MS });
    if (!r.ok) return { ok: false, error: `Download failed (HTTP ${r.status})` };
    const skill = parseSkillMd(await r.text());
    if (!skill.name.trim()) return { ok: false, error: 'Content is not a valid SKILL.md (missing frontmatter/name)' };
    const w = await writeSkillMd(workDir, {
      name: skill.name,
      description: skill.description,
      prompt: skill.prompt,
      state: skill.state,
      createdBy: 'import',
      pinned: skill.pinned,
      related: skill.related,
      usageCount: skill.usageCount,
    });
    if (!w.ok) throw new Error(w.error);
    console.info(`[skill-manager] Imported skill from URL: ${skill.name}`);
    return { ok: true, name: skill.name };
  } catch (e) {
    return { ok: false, error: `Import failed: ${errorMessage(e)}` };
  }
}

// The byte-level file operations the ZIP import needs (the shell's file-system plugin; tests
// replace them).
export interface PackageFiles {
  available(): boolean;
  readBytes(path: string): Promise<Uint8Array>;
  mkdir(path: string): Promise<void>;
  writeBytes(path: string, bytes: Uint8Array): Promise<void>;
  exists?(path: string): Promise<boolean>;
  // The back end's install of a whole package into `<work dir>/.opencode/skills/<name>`.
  installPackage?(workDir: string, name: string, bytes: Uint8Array): Promise<void>;
}

function bytesOf(reply: unknown): Uint8Array {
  if (reply instanceof Uint8Array) return reply;
  if (reply instanceof ArrayBuffer) return new Uint8Array(reply);
  if (Array.isArray(reply)) return Uint8Array.from(reply as number[]);
  throw new Error('not a byte list');
}

const shellPackageFiles: PackageFiles = {
  available: () => isShell(),
  readBytes: async (path) => bytesOf(await invoke<unknown>('plugin:fs|read_file', { path })),
  mkdir: async (path) => {
    await invoke('plugin:fs|mkdir', { path, options: { recursive: true } });
  },
  writeBytes: async (path, bytes) => {
    await invoke('plugin:fs|write_file', { path, data: bytes });
  },
  exists: (path) => invoke<boolean>('plugin:fs|exists', { path }),
  installPackage: async (workDir, name, bytes) => {
    await invoke('install_skill_zip', { workDir, slug: name, zipBytes: bytes });
  },
};

let packageFiles: PackageFiles = shellPackageFiles;
export function setPackageFilesForTests(f: PackageFiles | null): void {
  packageFiles = f ?? shellPackageFiles;
}

// An entry's path as the archive really names it: jszip rewrites names that climb out ("../x"
// becomes "x") and keeps the original beside it. A backslash is a separator (archives made on
// Windows).
export function entryPath(entry: { name: string; unsafeOriginalName?: string | null }): string {
  return (entry.unsafeOriginalName || entry.name).replace(/\\/g, '/');
}

// Folders, Finder litter and resource forks are never copied.
export function isSkippedEntry(path: string, dir: boolean): boolean {
  return dir || path.endsWith('/') || path.includes('__MACOSX') || path.endsWith('.DS_Store');
}

// The package root: the folder of the first SKILL.md outside "__MACOSX" ("" at the top); null
// when there is none.
export function packageRoot(paths: string[]): { root: string; skillMd: string } | null {
  const skillMd = paths.find((p) => p.endsWith('SKILL.md') && !p.includes('__MACOSX'));
  if (skillMd === undefined) return null;
  const cut = skillMd.lastIndexOf('/');
  return { root: cut < 0 ? '' : skillMd.slice(0, cut), skillMd };
}

// Where an entry goes below the skill folder, or null when it must not be written: outside the
// package root, empty, absolute, or with a ".." segment or a ":" (drive letters, streams).
export function relativeTarget(root: string, path: string): string | null {
  let rel: string;
  if (root) {
    if (!path.startsWith(`${root}/`)) return null;
    rel = path.slice(root.length + 1);
  } else {
    rel = path;
  }
  if (!rel || rel.startsWith('/') || rel.includes(':')) return null;
  const segments = rel.split('/');
  if (segments.some((s) => s === '..')) return null;
  // "a//b" and "a/./b" name the same file as "a/b".
  const clean = segments.filter((s) => s && s !== '.');
  return clean.length ? clean.join('/') : null;
}

const baseName = (path: string) => path.split(/[\\/]/).pop() || path;

export function packageSkillName(frontMatterName: string, zipPath: string, root: string, now = Date.now()): string {
  if (frontMatterName.trim()) return slugifySkillName(frontMatterName, now);
  const file = baseName(zipPath).replace(/\.zip$/i, '');
  if (file.trim()) return slugifySkillName(file, now);
  const first = root.split('/').find((s) => s.trim());
  if (first) return slugifySkillName(first, now);
  return `skill-${now}`;
}

const trimDir = (dir: string) => dir.replace(/[\\/]+$/, '');

// Whether the back end's install of the whole archive writes exactly the files the entry-by-entry
// copy below would: every entry lies in the package root, which is the archive's one top folder
// (or there is none); SKILL.md sits at the root's top; no entry is skipped, renamed on the way
// (backslashes, "a//b") or refused by the back end ("..", ":"); every name is printable ASCII;
// and every folder entry holds a file (the back end also makes empty folders).
export function installsWhole(entries: { name: string; path: string; dir: boolean }[], root: string, skillMd: string): boolean {
  if (root.includes('/') || skillMd !== (root ? `${root}/SKILL.md` : 'SKILL.md')) return false;
  const files = entries.filter((e) => !e.dir && !e.path.endsWith('/'));
  for (const e of entries) {
    // Names outside printable ASCII may be decoded differently on the two sides.
    if (e.name !== e.path || !/^[\x20-\x7e]+$/.test(e.path)) return false;
    if (e.path.includes('..') || e.path.includes(':') || e.path.startsWith('/')) return false;
    if (e.path.includes('__MACOSX') || e.path.endsWith('.DS_Store')) return false;
    if (root && !e.path.startsWith(`${root}/`)) return false;
    const rel = root ? e.path.slice(root.length + 1) : e.path;
    if (e.dir || e.path.endsWith('/')) {
      const folder = rel.replace(/\/+$/, '');
      if (folder && !files.some((f) => f.path.startsWith(`${root ? `${root}/` : ''}${folder}/`))) return false;
    } else if (relativeTarget(root, e.path) !== rel) {
      return false;
    }
  }
  return files.length > 0;
}

const ZIP_WRITES_IN_FLIGHT = 8;

export async function importSkillFromZip(workDir: string | null, zipPath: string | null): Promise<ManagerResult> {
  if (!workDir || !packageFiles.available()) return { ok: false, error: 'Environment unavailable' };
  if (!zipPath) return { ok: false, error: 'Please select a zip file' };
  try {
    let bytes: Uint8Array;
    try {
      bytes = await packageFiles.readBytes(zipPath);
    } catch (e) {
      console.warn(`[skill-manager] Reading the zip failed: ${errorMessage(e)}`);
      return { ok: false, error: 'Unable to read zip file' };
    }
    const zip = await JSZip.loadAsync(bytes);
    const entries = Object.values(zip.files).map((f) => ({ file: f, path: entryPath(f) }));
    const found = packageRoot(entries.filter((e) => !e.file.dir).map((e) => e.path));
    if (!found) return { ok: false, error: 'SKILL.md not found in zip (a skill package must contain SKILL.md)' };
    const skillEntry = entries.find((e) => e.path === found.skillMd);
    const front = parseSkillMd(skillEntry ? await skillEntry.file.async('string') : '');
    const name = packageSkillName(front.name, zipPath, found.root);
    const folder = `${trimDir(workDir)}/.opencode/skills/${name}`;
    const jobs = entries.flatMap(({ file, path }) => {
      if (isSkippedEntry(path, file.dir)) return [];
      const rel = relativeTarget(found.root, path);
      return rel === null ? [] : [{ file, rel, target: `${folder}/${rel}` }];
    });
    // A package the back end unpacks to the same files goes to it whole, in one call, when the
    // skill is new (its install replaces a folder, the copy below adds to it). Should the back
    // end refuse it, the copy below still runs and reports as before.
    const { installPackage, exists } = packageFiles;
    const plain = entries.map(({ file, path }) => ({ name: file.unsafeOriginalName || file.name, path, dir: file.dir }));
    if (installPackage && exists && installsWhole(plain, found.root, found.skillMd) && !(await exists(folder))) {
      try {
        await installPackage(trimDir(workDir), name, bytes);
        console.info(`[skill-manager] Imported skill from zip: ${name} (${jobs.length} files)`);
        return { ok: true, name };
      } catch (e) {
        console.warn(`[skill-manager] Installing the package whole failed, copying its files: ${errorMessage(e)}`);
      }
    }
    await packageFiles.mkdir(folder);
    // Each folder is made once, before the first file written into it.
    const folders = new Map<string, Promise<void>>([[folder, Promise.resolve()]]);
    const folderOf = (dir: string) => {
      let made = folders.get(dir);
      if (!made) {
        made = packageFiles.mkdir(dir);
        folders.set(dir, made);
      }
      return made;
    };
    let written = 0;
    let next = 0;
    // A few writes in flight: each one waits on the disk (the plugin syncs every file), so one at a
    // time leaves the package's import waiting on a thousand syncs in a row.
    const writer = async () => {
      while (next < jobs.length) {
        const { file, rel, target } = jobs[next++];
        try {
          await folderOf(target.slice(0, target.lastIndexOf('/')));
          await packageFiles.writeBytes(target, await file.async('uint8array'));
          written++;
        } catch (e) {
          console.warn(`[skill-manager] Skipped zip entry ${rel}: ${errorMessage(e)}`);
        }
      }
    };
    await Promise.all(Array.from({ length: Math.min(ZIP_WRITES_IN_FLIGHT, jobs.length) }, writer));
    if (!written) return { ok: false, error: 'Extraction failed: no writable files' };
    console.info(`[skill-manager] Imported skill from zip: ${name} (${written} files)`);
    return { ok: true, name };
  } catch (e) {
    return { ok: false, error: `Zip import failed: ${errorMessage(e)}` };
  }
}
