// Benchmark of a large local skill package in the real window: a 1,000-file, ~20 MB ZIP made with
// `zip` at run time, imported through the Skills screen's `importSkillFromZip` (read through the
// file-system plugin, opened by jszip in the page, and handed whole to `install_skill_zip`, which
// unpacks this package to the same files as the page's own copy would), beside
// the back end's `install_skill_zip` of the same bytes called through the page bridge, beside
// `install_skill_zip` called directly (engines_bench --install-skill: the file read and the install
// in a child of its own, no page), and beside `unzip -q` of the same archive into a temporary folder. Each is timed to its last file on disk;
// peak memory is the peak resident size (VmHWM) of the program, its web process and unzip during
// that step (the program's peaks are reset before each step). Run under a display:
//   ORV_APP=build/app/src/app xvfb-run -a -s "-screen 0 1280x1024x24" \
//     node testing/host/e2e/skill_zip_bench.mjs            [ORV_RUNS=3]
import { execFileSync, spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { AppSession, peaksMiB, programProcesses, resetPeaks, rssMiB, startVendor, reloadPage, waitFor, makeWorkFolder } from './harness.mjs';

const runs = Number(process.env.ORV_RUNS || 3);
const FILES = 1000;
const FILE_BYTES = 21000;

// pkg/SKILL.md and 999 files in 20 folders: each file mostly random with a text head, so that
// the archive itself is about 20 MB.
function makePackage(scratch) {
  const src = path.join(scratch, 'src');
  const pkg = path.join(src, 'pkg');
  mkdirSync(pkg, { recursive: true });
  writeFileSync(path.join(pkg, 'SKILL.md'), '---\nname: zip-bench\ndescription: A large package for the import benchmark.\n---\n\n# zip-bench\n');
  for (let i = 1; i < FILES; i++) {
    const dir = path.join(pkg, 'ref', `d${String(i % 20).padStart(2, '0')}`);
    mkdirSync(dir, { recursive: true });
    const text = Buffer.from(`line ${i} of the reference material, kept as plain text\n`.repeat(Math.ceil(FILE_BYTES / 20 / 50))).subarray(0, FILE_BYTES / 20);
    writeFileSync(path.join(dir, `f${i}.bin`), Buffer.concat([text, randomBytes(FILE_BYTES - text.length)]));
  }
  const zip = path.join(scratch, 'package.zip');
  execFileSync('zip', ['-q', '-r', zip, 'pkg'], { cwd: src });
  return zip;
}

function filesUnder(root) {
  let n = 0;
  for (const e of readdirSync(root, { withFileTypes: true })) n += e.isDirectory() ? filesUnder(path.join(root, e.name)) : 1;
  return n;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const scratch = mkdtempSync(path.join(os.tmpdir(), 'orv-skill-zip-bench-'));
try {
  const zip = makePackage(scratch);
  const zipMiB = statSync(zip).size / 2 ** 20;
  let work;
  // The interface starts against the stand-in vendor, as in the real-window tests.
  const vendor = await startVendor(scratch, { replies: {} });
  // The page's test hooks (window.__skills) come with the e2e mark.
  const app = await AppSession.start({
    testHooks: true,
    beforeStart: (s) => {
      work = makeWorkFolder(s);
      s.env.QV_VENDOR_ORIGIN = vendor.origin;
    },
  });
  try {
    const { driver } = app;
    await driver.manage().setTimeouts({ script: 600000 });
    await waitFor('the store', () => driver.executeScript('return !!window.__store && !!window.__store.getState().workDir'), 20000);
    await reloadPage(driver, 'window.__store && window.__store.getState().workDir && window.__skills', {
      before: "localStorage.setItem('qv-token', 'tok-e2e'); localStorage.setItem('qv_builtin_skills_disabled', '[]');",
    });
    const skills = path.join(work, '.opencode', 'skills');
    // The built-ins are seeded first, so that their writes fall outside the measurements.
    await waitFor('the seeding', () => existsSync(skills) && readdirSync(skills).length === 15, 30000);
    const inWork = path.join(work, 'package.zip');
    copyFileSync(zip, inWork);
    const { app: appPid, web: webPid } = programProcesses(app);
    if (!webPid) throw new Error('no web process found under the program');

    const timed = async (script, ...args) => {
      resetPeaks([appPid, webPid]);
      const before = [appPid, webPid].map(rssMiB);
      const r = await driver.executeAsyncScript(
        `const done = arguments[arguments.length - 1];
         const t0 = performance.now();
         Promise.resolve((${script})(...Array.from(arguments).slice(0, -1)))
           .then((v) => done({ ok: true, v, ms: performance.now() - t0 }), (e) => done({ ok: false, e: String(e) }));`,
        ...args,
      );
      if (!r.ok) throw new Error(r.e);
      const [appMiB, webMiB] = peaksMiB([appPid, webPid]);
      return { ...r, appMiB, webMiB, appBeforeMiB: before[0], webBeforeMiB: before[1] };
    };

    const results = { import: [], install: [], direct: [], unzip: [] };
    const enginesBench =
      process.env.ORV_ENGINES_BENCH || path.resolve(path.dirname(process.env.ORV_APP || 'build/app/src/app'), '../../testing/engines/engines_bench');
    for (let round = 0; round < runs; round++) {
      // 1. The Skills screen's import: the plugin's read, then the whole package to the back end.
      rmSync(path.join(skills, 'zip-bench'), { recursive: true, force: true });
      const imported = await timed('(w, p) => window.__skills.sources().then((s) => s.importSkillFromZip(w, p))', work, inWork);
      if (!imported.v.ok) throw new Error(JSON.stringify(imported.v));
      const importedFiles = filesUnder(path.join(skills, 'zip-bench'));
      results.import.push({ ...imported, files: importedFiles });

      // 2. The back end's install of the same bytes: read through the plugin, then the command,
      // as the page's catalogue install sends them.
      rmSync(path.join(skills, 'zip-install'), { recursive: true, force: true });
      const installed = await timed(
        `async (w, p) => {
           const orv = window.__ORV__;
           const t0 = performance.now();
           const reply = await orv.invoke('plugin:fs|read_file', { path: p });
           const bytes = reply instanceof Uint8Array ? reply : reply instanceof ArrayBuffer ? new Uint8Array(reply) : Uint8Array.from(reply);
           const readMs = performance.now() - t0;
           await orv.invoke('install_skill_zip', { workDir: w, slug: 'zip-install', zipBytes: bytes });
           return { readMs };
         }`,
        work,
        inWork,
      );
      const installedFiles = filesUnder(path.join(skills, 'zip-install'));
      results.install.push({ ...installed, readMs: installed.v.readMs, files: installedFiles });

      // 3. install_skill_zip called directly on the same archive.
      rmSync(path.join(skills, 'zip-direct'), { recursive: true, force: true });
      const d = spawnSync(enginesBench, ['--install-skill', zip, work, 'zip-direct'], { encoding: 'utf8' });
      if (d.status !== 0) throw new Error(`${enginesBench}: ${d.stderr || d.stdout}`);
      results.direct.push({ ...JSON.parse(d.stdout.trim().split('\n').at(-1)), files: filesUnder(path.join(skills, 'zip-direct')) });

      // 4. unzip -q of the same archive into a fresh folder.
      const out = path.join(scratch, `unzip-${round}`);
      const t0 = performance.now();
      const u = spawnSync('/usr/bin/time', ['-f', '%M', 'unzip', '-q', zip, '-d', out], { encoding: 'utf8' });
      const ms = performance.now() - t0;
      if (u.status !== 0) throw new Error(`unzip: ${u.stderr}`);
      results.unzip.push({ ms, peakMiB: Number(u.stderr.trim().split('\n').at(-1)) / 1024, files: filesUnder(out) });
      rmSync(out, { recursive: true, force: true });
    }

    const line = (name, rs, extra) =>
      console.log(`${name.padEnd(34)} median ${median(rs.map((r) => r.ms)).toFixed(0)} ms (runs ${rs.map((r) => r.ms.toFixed(0)).join(', ')}); ${rs[0].files} files; ${extra}`);
    console.log(`package: ${FILES} files, ${((FILES - 1) * FILE_BYTES / 2 ** 20).toFixed(1)} MiB unpacked, archive ${zipMiB.toFixed(1)} MiB`);
    const mib = (rs, k) => median(rs.map((r) => r[k])).toFixed(0);
    const mem = (rs) =>
      `peak RSS program ${mib(rs, 'appMiB')} MiB (${mib(rs, 'appBeforeMiB')} before), web process ${mib(rs, 'webMiB')} MiB (${mib(rs, 'webBeforeMiB')} before)`;
    line('importSkillFromZip (window)', results.import, mem(results.import));
    line('install_skill_zip (via bridge)', results.install, `of which the read ${median(results.install.map((r) => r.readMs)).toFixed(0)} ms; ${mem(results.install)}`);
    line('install_skill_zip (direct)', results.direct, `peak RSS ${median(results.direct.map((r) => r.peakMiB)).toFixed(1)} MiB`);
    line('unzip -q', results.unzip, `peak RSS ${median(results.unzip.map((r) => r.peakMiB)).toFixed(1)} MiB`);
  } finally {
    await app.close();
    vendor.child.kill('SIGTERM');
  }
} finally {
  rmSync(scratch, { recursive: true, force: true });
}
