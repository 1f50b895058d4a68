// Skill sources: the vendor's catalogue and its installs, link and ZIP imports, the one-line
// generator and skill health, over in-memory skill folders and the stand-in vendor service.
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { resetAuthTokenCache, setAuthToken } from '../api/auth';
import { setFetchForTests } from '../api/http';
import { setFilesForTests } from '../memory/files';
import { MemoryFiles, MemorySkillBackend, startVendor, type Vendor } from '../testing/memoryFakes';
import { setSkillBackendForTests } from './backend';
import { fetchRemoteCatalog, formatDownloads, installRemoteSkill, ratingLabel } from './catalog';
import { generateSkillFromPrompt, GENERATOR_INSTRUCTION, parseGeneratedSkill, payloadText, setGeneratorTimeoutForTests, streamText } from './generator';
import { skillHealth } from './health';
import { importSkillFromUrl, importSkillFromZip, installsWhole, packageRoot, relativeTarget, setPackageFilesForTests, type PackageFiles } from './imports';
import { scanLocalSkills } from './library';
import { catalogFooter, distillChoices, healthLine, healthTitle, originBadge } from './screen';
import { parseSkillMd, type SkillRecord } from './skillMd';

const WD = '/work/shop';
const SK = `${WD}/.opencode/skills`;
let fs: MemoryFiles;
let backend: MemorySkillBackend;
let vendor: Vendor;
let zips: string;

// Bytes beside the text files: what the ZIP import writes, by path.
class MemoryPackageFiles implements PackageFiles {
  bytes = new Map<string, Uint8Array>();
  dirs = new Set<string>();
  failWrites = false;
  exists?: PackageFiles['exists'];
  installPackage?: PackageFiles['installPackage'];
  constructor(private text: MemoryFiles) {}
  available = () => true;
  readBytes = async (path: string) => {
    const b = this.bytes.get(path);
    if (!b) throw new Error(`No such file: ${path}`);
    return b;
  };
  mkdir = async (path: string) => {
    this.dirs.add(path);
  };
  writeBytes = async (path: string, bytes: Uint8Array) => {
    if (this.failWrites) throw new Error('read-only');
    if (!this.dirs.has(path.slice(0, path.lastIndexOf('/')))) throw new Error(`no folder for ${path}`);
    this.bytes.set(path, bytes);
    if (path.endsWith('/SKILL.md')) await this.text.write(path, new TextDecoder().decode(bytes));
  };
}
let pkg: MemoryPackageFiles;

beforeAll(async () => {
  vendor = await startVendor();
  zips = mkdtempSync(join(tmpdir(), 'orv-skill-zips-'));
  execFileSync('python3', [resolve(__dirname, '../../../../testing/ui/skill_zips.py'), zips]);
});
afterAll(() => {
  vendor.stop();
  rmSync(zips, { recursive: true, force: true });
});

beforeEach(async () => {
  fs = new MemoryFiles();
  setFilesForTests(fs);
  backend = new MemorySkillBackend(fs);
  setSkillBackendForTests(backend);
  pkg = new MemoryPackageFiles(fs);
  setPackageFilesForTests(pkg);
  setGeneratorTimeoutForTests(null);
  localStorage.clear();
  resetAuthTokenCache();
  setAuthToken('tok');
  // Vendor calls ("/api/…") go to the stand-in; full addresses (links) are fetched as they are.
  setFetchForTests((url, init) => fetch(url.startsWith('/api/') ? vendor.origin + url.replace(/^\/api\//, '/desk/api/') : url, init));
  await vendor.scenario({});
});

const calls = async (p: string) => (await vendor.requests()).filter((r) => r.path === `/desk/api${p}`);

describe('skill health', () => {
  const NOW = Date.UTC(2026, 5, 1);
  const daysAgo = (d: number) => Math.floor(NOW / 1000) - d * 86_400;
  const rec = (over: Partial<SkillRecord>): SkillRecord => ({
    name: 'x', folder: 'x', description: '', prompt: 'p', rawContent: '', state: 'active', createdBy: '', pinned: false, related: [], usageCount: 0, modifiedAt: null, ...over,
  });
  it.each<[string, Partial<SkillRecord>, [string, string, number] | null]>([
    ['draft at 59 days', { state: 'draft', modifiedAt: daysAgo(59) }, null],
    ['draft at 60 days', { state: 'draft', modifiedAt: daysAgo(60) }, ['remove', 'draft-stale', 60]],
    ['pinned draft at 400 days', { state: 'draft', pinned: true, modifiedAt: daysAgo(400) }, null],
    ['active at 29 days', { modifiedAt: daysAgo(29) }, null],
    ['active at 30 days', { modifiedAt: daysAgo(30) }, ['deprecate', 'stale', 30]],
    ['deprecated at 300 days', { state: 'deprecated', modifiedAt: daysAgo(300) }, null],
    ['no time', { modifiedAt: null }, null],
    ['zero time', { modifiedAt: 0 }, null],
    ['a time in the future', { modifiedAt: daysAgo(-3) }, null],
  ])('%s', (_, over, want) => {
    const got = skillHealth([rec(over)], NOW);
    expect(got.map((e) => [e.action, e.reason, e.daysSince])).toEqual(want ? [want] : []);
  });
  it('lists the longest idle first, with the file time', () => {
    const got = skillHealth([rec({ name: 'a', modifiedAt: daysAgo(31) }), rec({ name: 'b', state: 'draft', modifiedAt: daysAgo(90) }), rec({ name: 'c', modifiedAt: daysAgo(45) })], NOW);
    expect(got.map((e) => e.name)).toEqual(['b', 'c', 'a']);
    expect(got[0].lastModifiedAt).toBe(daysAgo(90));
  });
});

describe('catalogue figures', () => {
  it.each<[number, string]>([
    [0, '0'],
    [999, '999'],
    [1_000, '1.0k'],
    [1_234, '1.2k'],
    [9_999, '10.0k'],
    [10_000, '1.0w'],
    [12_345, '1.2w'],
    [250_000, '25.0w'],
  ])('%d downloads → %s', (n, text) => expect(formatDownloads(n)).toBe(text));
  it.each<[number, number, string]>([
    [4.67, 10, '4.7'],
    [0, 12, '12'],
    [-1, 3, '3'],
  ])('rating %d with %d stars → %s', (rating, stars, text) => expect(ratingLabel({ rating, stars })).toBe(text));
});

describe('the catalogue', () => {
  it('sends only the keys that are set, with the token, and keeps well-formed items', async () => {
    await vendor.scenario({
      routes: {
        'GET /desk/api/skills/remote/catalog': {
          body: {
            items: [{ ref: 'acme/pdf', slug: 'pdf', name: 'PDF <b>Tools</b>', version: '1.2.0', summary: 's', downloads: '1234', rating: 4.5, stars: 9, namespace: 'acme' }, { name: 'no slug' }, 'junk'],
            total: 41,
            page: 0,
            categories: [{ slug: 'office', name: 'Office' }, { name: 'nameless' }],
          },
        },
      },
    });
    const c = await fetchRemoteCatalog({ q: 'pdf tools', sort: 'downloads', page: 0, size: 30 });
    expect(c).toEqual({
      items: [{ ref: 'acme/pdf', slug: 'pdf', name: 'PDF <b>Tools</b>', version: '1.2.0', summary: 's', downloads: 1234, rating: 4.5, stars: 9, namespace: 'acme' }],
      total: 41,
      page: 0,
      size: 20,
      categories: [{ slug: 'office', name: 'Office' }],
    });
    const [req] = await calls('/skills/remote/catalog');
    expect(req.query).toBe('?q=pdf+tools&sort=downloads&page=0&size=30');
    expect(req.headers.authorization).toBe('Bearer tok');
  });
  it.each<[string, Record<string, unknown>]>([
    ['a 503', { status: 503, body: { error: 'down' } }],
    ['a body that is not JSON', { body: 'not json' }],
  ])('gives none on %s', async (_, reply) => {
    await vendor.scenario({ routes: { 'GET /desk/api/skills/remote/catalog': reply } });
    expect(await fetchRemoteCatalog({})).toBeNull();
  });
});

describe('catalogue installs', () => {
  it('downloads with both parts encoded and installs under the lower-cased slug', async () => {
    const zip = readFileSync(join(zips, 'market.zip'));
    await vendor.scenario({ routes: { 'GET /desk/api/skills/remote/download': { body_base64: zip.toString('base64') } } });
    const r = await installRemoteSkill(WD, 'acme co/Weekly-Report');
    expect(r).toEqual({ ok: true, name: 'weekly-report' });
    const [req] = await calls('/skills/remote/download');
    expect(req.query).toBe('?ns=acme%20co&slug=Weekly-Report');
    expect(backend.installs).toHaveLength(1);
    expect(backend.installs[0].slug).toBe('weekly-report');
    expect(Buffer.from(backend.installs[0].zipBytes).equals(zip)).toBe(true);
    expect((await scanLocalSkills(WD)).map((s) => s.folder)).toEqual(['weekly-report']);
    // A given slug wins over the ref's.
    expect(await installRemoteSkill(WD, 'acme/x', 'My Tool')).toEqual({ ok: true, name: 'my-tool' });
  });
  it.each<[string, string | null, Record<string, unknown> | null, string]>([
    ['no work directory', null, null, 'Environment unavailable'],
    ['a ref without "/"', WD, null, 'Invalid skillRef format (expected namespace/slug)'],
    ['a ref with an empty part', WD, null, 'Failed to parse skillRef'],
    ['a 404 download', WD, { status: 404, body: 'gone' }, 'Installation failed: Download failed (HTTP 404)'],
    ['an empty archive', WD, { body: '' }, 'Installation failed: Downloaded ZIP is empty'],
    ['a package the back end refuses', WD, { body: 'not a zip at all' }, 'Installation failed: '],
  ])('%s', async (what, wd, reply, error) => {
    if (reply) await vendor.scenario({ routes: { 'GET /desk/api/skills/remote/download': reply } });
    const ref = what.startsWith('a ref without') ? 'acme' : what.startsWith('a ref with an empty') ? 'acme/ ' : 'acme/pdf';
    const r = await installRemoteSkill(wd, ref);
    expect(r.ok).toBe(false);
    expect(r.error?.startsWith(error)).toBe(true);
    if (!error.endsWith(': ')) expect(r.error).toBe(error);
    expect(fs.files.size).toBe(0);
  });
});

describe('link import', () => {
  const link = (p: string) => `${vendor.origin}${p}`;
  it('writes the linked SKILL.md as an imported skill, keeping its state, pin and count', async () => {
    const md = '---\nname: Email Drafter\ndescription: Use when drafting emails\nstate: draft\npinned: true\nusage_count: 4\n---\n\n# Email\n\nSteps.\n';
    await vendor.scenario({ routes: { 'GET /raw/email/SKILL.md': { body: md } } });
    expect(await importSkillFromUrl(WD, `  ${link('/raw/email/SKILL.md')} `)).toEqual({ ok: true, name: 'Email Drafter' });
    const written = parseSkillMd(fs.files.get(`${SK}/email-drafter/SKILL.md`) ?? '');
    expect(written).toMatchObject({ name: 'Email Drafter', description: 'Use when drafting emails', prompt: '# Email\n\nSteps.', state: 'draft', pinned: true, usageCount: 4, createdBy: 'import' });
  });
  it.each<[string, string | null, string, Record<string, unknown> | null, string]>([
    ['no work directory', null, '/x', null, 'No working directory selected'],
    ['a blank address', WD, '', null, 'URL is required'],
    ['a 404', WD, '/raw/missing', { status: 404, body: 'no' }, 'Download failed (HTTP 404)'],
    ['content without front matter', WD, '/raw/plain', { body: '# Just markdown\n' }, 'Content is not a valid SKILL.md (missing frontmatter/name)'],
    ['front matter without a name', WD, '/raw/noname', { body: '---\ndescription: d\n---\nbody' }, 'Content is not a valid SKILL.md (missing frontmatter/name)'],
  ])('%s', async (_, wd, p, reply, error) => {
    if (reply) await vendor.scenario({ routes: { [`GET ${p}`]: reply } });
    expect(await importSkillFromUrl(wd, p ? link(p) : '   ')).toEqual({ ok: false, error });
    expect(fs.files.size).toBe(0);
  });
  it('reports a refused request as an import failure', async () => {
    setFetchForTests(() => Promise.reject(new TypeError('url not allowed on the configured scope: http://elsewhere.test/x')));
    expect(await importSkillFromUrl(WD, 'http://elsewhere.test/x')).toEqual({ ok: false, error: 'Import failed: url not allowed on the configured scope: http://elsewhere.test/x' });
  });
});

describe('ZIP import', () => {
  const load = (file: string, at = `/picked/${file}`) => {
    pkg.bytes.set(at, new Uint8Array(readFileSync(join(zips, file))));
    return at;
  };
  const tree = () => [...pkg.bytes.keys()].filter((p) => p.startsWith(`${WD}/`)).sort();

  it('copies the nested root to the top of the skill folder and nothing else', async () => {
    const r = await importSkillFromZip(WD, load('hostile.zip'));
    expect(r).toEqual({ ok: true, name: 'nested-pkg' });
    expect(tree()).toEqual([`${SK}/nested-pkg/SKILL.md`, `${SK}/nested-pkg/dir/file`, `${SK}/nested-pkg/ref/guide.md`]);
    expect(new TextDecoder().decode(pkg.bytes.get(`${SK}/nested-pkg/dir/file`))).toBe('backslash separated\n');
    expect((await scanLocalSkills(WD)).map((s) => s.name)).toEqual(['Nested Pkg']);
  });
  it('names a package without a front-matter name after its file and keeps bytes unchanged', async () => {
    const r = await importSkillFromZip(`${WD}/`, load('plain.zip', '/picked/My Tool.zip'));
    expect(r).toEqual({ ok: true, name: 'my-tool' });
    expect(tree()).toEqual([`${SK}/my-tool/SKILL.md`, `${SK}/my-tool/blob.bin`, `${SK}/my-tool/notes/a.txt`]);
    expect(Buffer.from(pkg.bytes.get(`${SK}/my-tool/blob.bin`)!).equals(Buffer.from(new Uint8Array(1024).map((_, i) => i % 256)))).toBe(true);
  });
  it.each<[string, () => string | null, string]>([
    ['no path', () => null, 'Please select a zip file'],
    ['an unreadable file', () => '/picked/missing.zip', 'Unable to read zip file'],
    ['no SKILL.md', () => load('nomd.zip'), 'SKILL.md not found in zip (a skill package must contain SKILL.md)'],
    ['SKILL.md only in __MACOSX', () => load('macos-only.zip'), 'SKILL.md not found in zip (a skill package must contain SKILL.md)'],
  ])('%s', async (_, path, error) => {
    expect(await importSkillFromZip(WD, path())).toEqual({ ok: false, error });
    expect(tree()).toEqual([]);
  });
  it('reports a file that is no archive, and a folder that takes no files', async () => {
    pkg.bytes.set('/picked/bad.zip', new TextEncoder().encode('PK not really'));
    const bad = await importSkillFromZip(WD, '/picked/bad.zip');
    expect(bad.ok).toBe(false);
    expect(bad.error).toMatch(/^Zip import failed: /);
    pkg.failWrites = true;
    expect(await importSkillFromZip(WD, load('hostile.zip'))).toEqual({ ok: false, error: 'Extraction failed: no writable files' });
  });
  it('writes a large package a few files at a time, each after its folder, skipping a failed file', async () => {
    const src = mkdtempSync(join(tmpdir(), 'orv-skill-many-'));
    try {
      const files = ['pkg/SKILL.md', ...Array.from({ length: 40 }, (_, i) => `pkg/d${i % 4}/sub/f${i}.txt`)];
      for (const f of files) {
        mkdirSync(dirname(join(src, f)), { recursive: true });
        writeFileSync(join(src, f), f.endsWith('SKILL.md') ? '---\nname: many\ndescription: d\n---\n' : `file ${f}\n`);
      }
      execFileSync('zip', ['-q', '-r', join(src, 'many.zip'), 'pkg'], { cwd: src });
      pkg.bytes.set('/picked/many.zip', new Uint8Array(readFileSync(join(src, 'many.zip'))));
    } finally {
      rmSync(src, { recursive: true, force: true });
    }
    // Folders appear only once their creation finishes; every write takes a moment.
    const tick = () => new Promise((r) => setTimeout(r, 2));
    let inFlight = 0;
    let most = 0;
    const { mkdir, writeBytes } = pkg;
    pkg.mkdir = async (path) => {
      await tick();
      await mkdir(path);
    };
    pkg.writeBytes = async (path, bytes) => {
      inFlight++;
      most = Math.max(most, inFlight);
      try {
        await tick();
        if (path.endsWith('/f7.txt')) throw new Error('disk full');
        await writeBytes(path, bytes);
      } finally {
        inFlight--;
      }
    };
    expect(await importSkillFromZip(WD, '/picked/many.zip')).toEqual({ ok: true, name: 'many' });
    expect(tree()).toHaveLength(40);
    expect(tree()).not.toContain(`${SK}/many/d3/sub/f7.txt`);
    expect(new TextDecoder().decode(pkg.bytes.get(`${SK}/many/d2/sub/f6.txt`))).toBe('file pkg/d2/sub/f6.txt\n');
    expect(most).toBeGreaterThan(1);
    expect(most).toBeLessThanOrEqual(8);
  });
  it.each<[string, string, string | null]>([
    ['', 'SKILL.md', 'SKILL.md'],
    ['', '/abs', null],
    ['', '../x', null],
    ['', 'C:x', null],
    ['pkg', 'pkg/a/../../x', null],
    ['pkg', 'pkg/a//b/./c', 'a/b/c'],
    ['pkg', 'pkg2/x', null],
    ['pkg', 'pkg/', null],
    ['pkg', 'other/x', null],
  ])('entry rule: root %j, %j → %j', (root, path, want) => expect(relativeTarget(root, path)).toBe(want));
  it('the root is the folder of the first SKILL.md outside __MACOSX', () => {
    expect(packageRoot(['__MACOSX/a/SKILL.md', 'a/b/SKILL.md', 'SKILL.md'])).toEqual({ root: 'a/b', skillMd: 'a/b/SKILL.md' });
    expect(packageRoot(['x.md'])).toBeNull();
  });
  const entry = (path: string) => ({ name: path, path, dir: path.endsWith('/') });
  it.each<[string, string[], boolean]>([
    ['one top folder', ['pkg/', 'pkg/SKILL.md', 'pkg/ref/', 'pkg/ref/a.md'], true],
    ['files at the top', ['SKILL.md', 'notes/', 'notes/a.txt'], true],
    ['a nested root', ['outer/pkg/SKILL.md', 'outer/pkg/a'], false],
    ['a file outside the root', ['pkg/SKILL.md', 'readme.txt'], false],
    ['a SKILL.md that is only a suffix', ['pkg/MY-SKILL.md', 'pkg/a'], false],
    ['macOS litter', ['pkg/SKILL.md', '__MACOSX/pkg/._SKILL.md'], false],
    ['a .DS_Store', ['pkg/SKILL.md', 'pkg/.DS_Store'], false],
    ['a climbing name', ['pkg/SKILL.md', 'pkg/a/../b'], false],
    ['a name the back end refuses', ['pkg/SKILL.md', 'pkg/a..b'], false],
    ['a drive name', ['pkg/SKILL.md', 'pkg/C:x'], false],
    ['a doubled slash', ['pkg/SKILL.md', 'pkg/a//b'], false],
    ['an empty folder', ['pkg/SKILL.md', 'pkg/empty/'], false],
    ['a name outside ASCII', ['pkg/SKILL.md', 'pkg/ä.txt'], false],
  ])('installs whole: %s', (_, paths, want) => {
    const found = packageRoot(paths.filter((p) => !p.endsWith('/')))!;
    expect(installsWhole(paths.map(entry), found.root, found.skillMd)).toBe(want);
  });
  it('a backslash name is not installed whole', () => {
    expect(installsWhole([entry('pkg/SKILL.md'), { name: 'pkg\\a', path: 'pkg/a', dir: false }], 'pkg', 'pkg/SKILL.md')).toBe(false);
  });
  it('hands a package the back end unpacks alike to it whole, a new skill only, and copies the files when it refuses', async () => {
    const installs: string[] = [];
    let refuse = false;
    pkg.exists = async (path: string) => pkg.dirs.has(path);
    pkg.installPackage = async (workDir: string, name: string, bytes: Uint8Array) => {
      installs.push(`${workDir} ${name} ${bytes.length}`);
      if (refuse) throw new Error('slug refused');
      pkg.dirs.add(`${workDir}/.opencode/skills/${name}`);
    };
    const market = load('market.zip');
    const size = pkg.bytes.get(market)!.length;
    expect(await importSkillFromZip(`${WD}/`, market)).toEqual({ ok: true, name: 'weekly-report' });
    expect(installs).toEqual([`${WD} weekly-report ${size}`]);
    expect(tree()).toEqual([]);
    // The skill is there now: a second import adds to its folder file by file.
    expect(await importSkillFromZip(WD, market)).toEqual({ ok: true, name: 'weekly-report' });
    expect(installs).toHaveLength(1);
    expect(tree()).toEqual([`${SK}/weekly-report/SKILL.md`, `${SK}/weekly-report/template.md`]);
    // A package with litter is copied, never offered whole; a refused install falls back.
    expect(await importSkillFromZip(WD, load('hostile.zip'))).toEqual({ ok: true, name: 'nested-pkg' });
    expect(installs).toHaveLength(1);
    refuse = true;
    pkg.dirs.clear();
    pkg.bytes.clear();
    expect(await importSkillFromZip(WD, load('market.zip', '/picked/again.zip'))).toEqual({ ok: true, name: 'weekly-report' });
    expect(installs).toHaveLength(2);
    expect(tree()).toEqual([`${SK}/weekly-report/SKILL.md`, `${SK}/weekly-report/template.md`]);
  });
});

describe('the generator', () => {
  const GOOD = { name: 'Weekly Report', description: '  Use on Fridays for the weekly report.  ', prompt: '## When to Use\nFridays.\n\n## Standard Workflow\n1. Collect.\n\n## Iron Rules\n- Facts only.' };
  it.each<[string, string, string | null]>([
    ['a json fence', '```json\n' + JSON.stringify(GOOD) + '\n```', null],
    ['text around the object', 'Here you go: ' + JSON.stringify(GOOD) + ' — enjoy', null],
    ['no braces', 'I cannot help with that.', 'Could not parse the LLM output as JSON, please retry'],
    ['bad JSON', '{"name": "a", description}', 'The LLM output is not valid JSON, please retry'],
    ['a missing field', JSON.stringify({ name: 'a', description: 'd' }), 'The LLM output is missing required fields (name/description/prompt)'],
    ['a field that is not text', JSON.stringify({ name: 'a', description: 'd', prompt: 5 }), 'The LLM output is missing required fields (name/description/prompt)'],
  ])('parses %s', (_, text, error) => {
    if (error) expect(() => parseGeneratedSkill(text)).toThrow(error);
    else expect(parseGeneratedSkill(text)).toEqual(GOOD);
  });
  it.each<[string, string]>([
    ['{"content":"a"}', 'a'],
    ['{"type":"text","text":"b"}', 'b'],
    ['{"type":"reasoning","text":"no"}', ''],
    ['{"parts":[{"type":"text","text":"c"},{"type":"image","text":"no"},{"type":"text","text":"d"}]}', 'cd'],
    ['{"choices":[{"delta":{"content":"e"}}]}', 'e'],
    ['not json', ''],
  ])('payload %s → %j', (data, text) => expect(payloadText(data)).toBe(text));
  it('reads "data:" lines up to [DONE]', () => {
    expect(streamText('data: {"content":"a"}\n\ndata:{"content":"b"}\r\n: comment\ndata: [DONE]\ndata: {"content":"late"}\n')).toBe('ab');
  });

  it('writes the generated skill from a streamed answer', async () => {
    await vendor.scenario({ replies: { '*': [{ text: '```json\n' + JSON.stringify(GOOD) + '\n```', chunk_chars: 7 }] } });
    expect(await generateSkillFromPrompt(WD, '  Every Friday compile my weekly report ')).toEqual({ ok: true, name: 'weekly-report' });
    const [req] = (await vendor.requests()).filter((r) => r.path === '/desk/api/ai/chat/stream');
    expect(req.body).toEqual({ message_history: [{ role: 'user', content: `${GENERATOR_INSTRUCTION}Every Friday compile my weekly report` }], depth: 'deep' });
    expect(req.headers.authorization).toBe('Bearer tok');
    expect(GENERATOR_INSTRUCTION.endsWith('User request: ')).toBe(true);
    expect(parseSkillMd(fs.files.get(`${SK}/weekly-report/SKILL.md`) ?? '')).toMatchObject({ name: 'weekly-report', description: 'Use on Fridays for the weekly report.', createdBy: 'user', state: 'active' });
  });
  it('takes the Part-style event payloads too', async () => {
    const half = JSON.stringify(GOOD);
    await vendor.scenario({ replies: { '*': [{ events: [{ data: { type: 'text', text: half.slice(0, 20) } }, { data: { parts: [{ type: 'text', text: half.slice(20) }] } }] }] } });
    expect(await generateSkillFromPrompt(WD, 'weekly report')).toEqual({ ok: true, name: 'weekly-report' });
  });
  it.each<[string, Record<string, unknown>, string]>([
    ['a 500', { status: 500 }, 'Generation request failed: 500'],
    ['an answer without braces', { text: 'Sorry.' }, 'Could not parse the LLM output as JSON, please retry'],
    ['a name the library refuses', { text: JSON.stringify({ ...GOOD, name: '42' }) }, 'Skill name may only contain letters (incl. CJK), digits, hyphens and underscores, and must start with a letter'],
  ])('reports %s', async (_, reply, error) => {
    await vendor.scenario({ replies: { '*': [reply] } });
    expect(await generateSkillFromPrompt(WD, 'weekly report')).toEqual({ ok: false, error });
    expect(fs.files.size).toBe(0);
  });
  it('gives up after its time-out', async () => {
    setGeneratorTimeoutForTests(300);
    await vendor.scenario({ replies: { '*': [{ events: [{ content: '{' }, { sleep_ms: 2000 }, { content: '}' }] }] } });
    expect(await generateSkillFromPrompt(WD, 'weekly report')).toEqual({ ok: false, error: 'Generation request failed: Response timed out, please retry' });
  });
  it('refuses a blank request and a missing work directory before any request', async () => {
    expect(await generateSkillFromPrompt(WD, '   ')).toEqual({ ok: false, error: 'Please describe the skill you want' });
    expect(await generateSkillFromPrompt(null, 'x')).toEqual({ ok: false, error: 'Environment unavailable' });
    expect((await vendor.requests()).filter((r) => r.path === '/desk/api/ai/chat/stream')).toHaveLength(0);
  });
});

describe('screen texts', () => {
  it.each<[number, string]>([
    [1, 'Skill health: 1 skill could use attention'],
    [2, 'Skill health: 2 skills could use attention'],
  ])('health title for %d', (n, text) => expect(healthTitle(n)).toBe(text));
  it('health lines and origin badges', () => {
    const e = { name: 'a', folder: 'a', lastModifiedAt: 1, daysSince: 61 };
    expect(healthLine({ ...e, action: 'remove', reason: 'draft-stale' })).toBe('Draft for 61d, never promoted');
    expect(healthLine({ ...e, action: 'deprecate', reason: 'stale' })).toBe('No updates for 61d');
    expect(['system', 'user', 'import', 'ai-auto', 'someone'].map(originBadge)).toEqual(['Built-in', 'Custom', 'Imported', 'Self-learned', null]);
  });
  it.each<[number, number, string, string, string | null]>([
    [30, 30, '', '', null],
    [41, 30, '', '', '41 skills total, showing top 30 (by ranking)'],
    [41, 30, 'pdf', 'office', '41 skills total, showing top 30 (by search)'],
    [41, 30, ' ', 'office', '41 skills total, showing top 30 (by category)'],
  ])('footer %d/%d q=%j label=%j', (total, shown, q, label, text) => expect(catalogFooter(total, shown, q, label)).toBe(text));
  it('offers the 20 newest conversations with messages, by their back-end id', () => {
    const msg = [{ id: 'm', role: 'user', content: 'hi' }];
    const sessions = Array.from({ length: 25 }, (_, i) => ({
      id: `local-session-${String(i).padStart(2, '0')}`, title: i === 10 ? '' : `Conversation ${i} ${'x'.repeat(i === 24 ? 50 : 0)}`, messages: i === 22 ? [] : msg,
      agentId: 'general', createdAt: i, updatedAt: i, titleSource: 'first_input' as const, ocSessionId: i === 24 ? 'oc-24' : null, timeline: [],
    }));
    const got = distillChoices(sessions);
    expect(got).toHaveLength(20);
    expect(got[0]).toEqual({ id: 'oc-24', label: `Conversation 24 ${'x'.repeat(24)}` });
    expect(got.map((c) => c.id)).not.toContain('local-session-22');
    expect(got.find((c) => c.id === 'local-session-10')).toEqual({ id: 'local-session-10', label: 'local-sessio' });
  });
});
