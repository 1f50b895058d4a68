// The shell's file-system plugin and skill commands over real folders, for the interface in
// Chromium: text and byte reads, writes beneath the work folder only (as the plugin's beneath-only
// opening), list_skills with the files' real times, and install_skill_zip through `unzip`.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, renameSync, rmSync, statSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const SLUG = /^[A-Za-z0-9._/-]+$/;
export const skillsDir = (wd) => path.join(wd, '.opencode', 'skills');

function checkSlug(slug) {
  if (!SLUG.test(slug) || slug.split('/').includes('..')) throw `非法的技能名称：${slug}`;
}

const beneath = (root, p) => {
  const rel = path.relative(root, path.resolve(p));
  return rel !== '' && !rel.startsWith('..') && !path.isAbsolute(rel);
};

// `modifiedAt` (Unix seconds) fixes list_skills' times; by default the files' own. Writes are
// allowed beneath `writableRoot` (by default the work folder).
export function skillFolderAnswers(workDir, { modifiedAt = null, installs = [], writableRoot = workDir } = {}) {
  const writable = (p) => {
    if (!beneath(writableRoot, p)) throw `forbidden path: ${p}`;
  };
  return {
    get_default_workdir: workDir,
    'plugin:fs|read_text_file': ({ path: p }) => {
      try {
        return readFileSync(p, 'utf8');
      } catch (e) {
        throw e.code;
      }
    },
    'plugin:fs|read_file': ({ path: p }) => {
      try {
        return Array.from(readFileSync(p));
      } catch (e) {
        throw e.code;
      }
    },
    'plugin:fs|write_text_file': ({ path: p, data }) => {
      writable(p);
      if (existsSync(p) && statSync(p).isDirectory()) throw 'EISDIR';
      writeFileSync(p, data);
      return null;
    },
    'plugin:fs|write_file': ({ path: p, data }) => {
      writable(p);
      writeFileSync(p, Buffer.from(data));
      return null;
    },
    'plugin:fs|mkdir': ({ path: p, options }) => {
      writable(p);
      mkdirSync(p, { recursive: !!options?.recursive });
      return null;
    },
    'plugin:fs|exists': ({ path: p }) => existsSync(p),
    list_skills: ({ workDir: wd }) => {
      const dir = skillsDir(wd);
      if (!existsSync(dir)) return [];
      return readdirSync(dir)
        .filter((n) => existsSync(path.join(dir, n, 'SKILL.md')) && !/^\..+\.staging$/.test(n))
        .sort()
        .map((n) => {
          const file = path.join(dir, n, 'SKILL.md');
          return { name: n, raw_content: readFileSync(file, 'utf8'), modified_at: modifiedAt ?? Math.floor(statSync(file).mtimeMs / 1000) };
        });
    },
    write_skill_md: ({ workDir: wd, slug, content }) => {
      checkSlug(slug);
      mkdirSync(path.join(skillsDir(wd), slug), { recursive: true });
      writeFileSync(path.join(skillsDir(wd), slug, 'SKILL.md'), content);
      return path.join(skillsDir(wd), slug, 'SKILL.md');
    },
    delete_skill_dir: ({ workDir: wd, slug }) => {
      checkSlug(slug);
      rmSync(path.join(skillsDir(wd), slug), { recursive: true, force: true });
      return null;
    },
    // Recorded, then unpacked with one common top folder stripped, as the back end does.
    install_skill_zip: ({ workDir: wd, slug, zipBytes, expectedSha256 }) => {
      checkSlug(slug);
      installs.push({ workDir: wd, slug, zipBytes, expectedSha256 });
      const tmp = mkdtempSync(path.join(os.tmpdir(), 'orv-skill-install-'));
      try {
        writeFileSync(path.join(tmp, 'p.zip'), Buffer.from(zipBytes));
        execFileSync('unzip', ['-q', path.join(tmp, 'p.zip'), '-d', path.join(tmp, 'x')]);
        const top = readdirSync(path.join(tmp, 'x'));
        const root = top.length === 1 && statSync(path.join(tmp, 'x', top[0])).isDirectory() ? path.join(tmp, 'x', top[0]) : path.join(tmp, 'x');
        if (!existsSync(path.join(root, 'SKILL.md'))) throw 'ZIP 内未找到 SKILL.md，不是合法技能包';
        const target = path.join(skillsDir(wd), slug);
        mkdirSync(skillsDir(wd), { recursive: true });
        rmSync(target, { recursive: true, force: true });
        renameSync(root, target);
        return target;
      } finally {
        rmSync(tmp, { recursive: true, force: true });
      }
    },
  };
}

// Every file below a folder, as paths relative to it.
export function treeOf(dir) {
  if (!existsSync(dir)) return [];
  const out = [];
  const walk = (d) => {
    for (const e of readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      if (e.isDirectory()) walk(p);
      else out.push(path.relative(dir, p));
    }
  };
  walk(dir);
  return out.sort();
}
