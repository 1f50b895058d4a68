// Test helpers for the memory and skill areas: a manual clock, an in-memory file system standing in
// for the shell's file-system plugin, the skill commands over it, and the stand-in vendor.
import { spawn, type ChildProcess } from 'node:child_process';
import { createInterface } from 'node:readline';
import { resolve } from 'node:path';
import { afterAll, beforeAll, beforeEach } from 'vitest';
import { resetAuthTokenCache, setAuthToken } from '../api/auth';
import { setFetchForTests } from '../api/http';
import type { MemoryClock } from '../memory/clock';
import type { ShellFiles } from '../memory/files';
import type { ListedSkill, SkillBackend } from '../skills/backend';

export class ManualClock implements MemoryClock {
  t: number;
  private timers: { at: number; fn: () => void; every: number | null; id: number }[] = [];
  private seq = 0;
  constructor(start = Date.UTC(2026, 0, 15, 12, 0, 0)) {
    this.t = start;
  }
  now = () => this.t;
  setTimeout = (fn: () => void, ms: number) => {
    const id = ++this.seq;
    this.timers.push({ at: this.t + ms, fn, every: null, id });
    return id;
  };
  clearTimeout = (h: unknown) => {
    this.timers = this.timers.filter((x) => x.id !== h);
  };
  setInterval = (fn: () => void, ms: number) => {
    const id = ++this.seq;
    this.timers.push({ at: this.t + ms, fn, every: ms, id });
    return id;
  };
  pending(): number {
    return this.timers.length;
  }
  // Moves the clock on, running every timer that falls due on the way.
  advance(ms: number): void {
    const end = this.t + ms;
    for (;;) {
      const due = this.timers.filter((x) => x.at <= end).sort((a, b) => a.at - b.at)[0];
      if (!due) break;
      this.t = due.at;
      if (due.every) due.at += due.every;
      else this.timers = this.timers.filter((x) => x !== due);
      due.fn();
    }
    this.t = end;
  }
}

// Files by path; `folders` are paths that exist but cannot be read as text.
export class MemoryFiles implements ShellFiles {
  files = new Map<string, string>();
  folders = new Set<string>();
  writes: string[] = [];
  failWrites = false;
  available = () => true;
  exists = async (path: string) => this.files.has(path) || this.folders.has(path);
  read = async (path: string) => {
    const v = this.files.get(path);
    if (v === undefined) throw new Error(this.folders.has(path) ? `Is a directory: ${path}` : `No such file: ${path}`);
    return v;
  };
  write = async (path: string, data: string) => {
    if (this.failWrites || this.folders.has(path)) throw new Error(`cannot write ${path}`);
    this.writes.push(path);
    this.files.set(path, data);
  };
}

const SLUG = /^[A-Za-z0-9._/-]+$/;

// The back end's skill commands over the same files, with its slug rule.
export class MemorySkillBackend implements SkillBackend {
  constructor(private fs: MemoryFiles) {}
  available = () => true;
  private dir = (workDir: string) => `${workDir.replace(/[\\/]+$/, '')}/.opencode/skills`;
  list = async (workDir: string): Promise<ListedSkill[]> => {
    const prefix = `${this.dir(workDir)}/`;
    const out: ListedSkill[] = [];
    for (const [path, text] of this.fs.files) {
      const m = path.startsWith(prefix) ? /^([^/]+)\/SKILL\.md$/.exec(path.slice(prefix.length)) : null;
      if (m) out.push({ name: m[1], raw_content: text, modified_at: 1_700_000_000 });
    }
    return out.sort((a, b) => a.name.localeCompare(b.name));
  };
  write = async (workDir: string, slug: string, content: string) => {
    if (!SLUG.test(slug) || slug.includes('..')) throw new Error(`slug 含非法字符（仅允许字母数字 - _ . /）：${slug}`);
    await this.fs.write(`${this.dir(workDir)}/${slug}/SKILL.md`, content);
  };
  remove = async (workDir: string, slug: string) => {
    if (!SLUG.test(slug) || slug.includes('..')) throw new Error(`slug 含非法字符（仅允许字母数字 - _ . /）：${slug}`);
    const prefix = `${this.dir(workDir)}/${slug}/`;
    for (const p of [...this.fs.files.keys()]) if (p.startsWith(prefix)) this.fs.files.delete(p);
  };
  // ZIP installs are recorded; the package's SKILL.md (one top folder stripped) lands as the skill.
  installs: { workDir: string; slug: string; zipBytes: Uint8Array }[] = [];
  installZip = async (workDir: string, slug: string, zipBytes: Uint8Array) => {
    if (!SLUG.test(slug) || slug.includes('..')) throw new Error(`slug 含非法字符（仅允许字母数字 - _ . /）：${slug}`);
    this.installs.push({ workDir, slug, zipBytes });
    const { default: JSZip } = await import('jszip');
    const zip = await JSZip.loadAsync(zipBytes);
    const md = Object.values(zip.files).find((f) => !f.dir && /^(?:[^/]+\/)?SKILL\.md$/.test(f.name));
    if (!md) throw new Error('ZIP 内未找到 SKILL.md，不是合法技能包');
    await this.fs.write(`${this.dir(workDir)}/${slug}/SKILL.md`, await md.async('string'));
    return `${this.dir(workDir)}/${slug}`;
  };
}

export interface Vendor {
  origin: string;
  scenario(s: Record<string, unknown>): Promise<void>;
  requests(): Promise<{ method: string; path: string; query: string; headers: Record<string, string>; body: unknown }[]>;
  stop(): void;
}

// The stand-in vendor service as a child process; the client's "/api/…" calls go to it.
export async function startVendor(): Promise<Vendor> {
  const child: ChildProcess = spawn(process.execPath, [resolve(__dirname, '../../../../testing/standins/vendor/vendor.mjs')], { stdio: ['ignore', 'pipe', 'inherit'] });
  // Its first line names its origin; a child that ends before it is an error, not a hang.
  const first = await new Promise<string>((ok, fail) => {
    child.once('exit', (code, signal) => fail(new Error(`the stand-in vendor ended before it started (${signal ?? code})`)));
    child.once('error', fail);
    createInterface({ input: child.stdout! }).once('line', ok);
  });
  const origin = (JSON.parse(first) as { origin: string }).origin;
  setFetchForTests((url, init) => fetch(origin + url.replace(/^\/api\//, '/desk/api/'), init));
  return {
    origin,
    scenario: async (s) => {
      await fetch(`${origin}/__scenario`, { method: 'POST', body: JSON.stringify(s) });
    },
    requests: async () => (await fetch(`${origin}/__requests`)).json(),
    stop: () => {
      setFetchForTests(null);
      child.kill();
    },
  };
}

// The stand-in vendor for the tests of one file: started before them and stopped after them. Before
// each test the browser storage is cleared, the client holds the token "tok" and the vendor plays
// `scenario`. The handle speaks for the vendor that is running.
export function standInVendorForFile(scenario: Record<string, unknown> = {}): Vendor {
  let running: Vendor | null = null;
  const current = (): Vendor => {
    if (!running) throw new Error('the stand-in vendor is not running');
    return running;
  };
  beforeAll(async () => {
    running = await startVendor();
  });
  afterAll(() => {
    running?.stop();
    running = null;
  });
  beforeEach(async () => {
    localStorage.clear();
    resetAuthTokenCache();
    setAuthToken('tok');
    await current().scenario(scenario);
  });
  return {
    get origin() {
      return current().origin;
    },
    scenario: (s) => current().scenario(s),
    requests: () => current().requests(),
    stop: () => current().stop(),
  };
}
