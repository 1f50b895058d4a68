// Benchmark of the video dialog's " Download MP4" of a stock video in the real program beside
// `curl -o` from the same loopback server (the short-video engine's stand-in): a 100 MB file read
// through the shell's HTTP client and saved as a Blob into the download folder. Reports the time
// from the click to the complete file, and the peak resident memory (VmHWM) of the program, its
// web process and its network process (which writes the download), beside curl's time and peak.
// Run under a display:
//   ORV_APP=build/app/src/app xvfb-run -a -s "-screen 0 1280x1024x24" \
//     node testing/host/e2e/video_download_bench.mjs
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import os from 'node:os';
import path from 'node:path';
import { By } from 'selenium-webdriver';
import { processTree, sleep, waitFor } from './harness.mjs';
import { clickGenerateAndWaitPreview, runStockFlow, startVideoSession } from './video_rig.mjs';

const SIZE = Number(process.env.ORV_BENCH_MB || 100) * 1024 * 1024;
const runs = Number(process.env.ORV_RUNS || 3);

// {name, peak, now} in MiB per process of the tree.
function memory(root) {
  const out = [];
  for (const pid of processTree(root)) {
    try {
      const status = readFileSync(`/proc/${pid}/status`, 'utf8');
      const name = /^Name:\s+(.*)$/m.exec(status)[1];
      const kib = (key) => Number(new RegExp(`^${key}:\\s+(\\d+) kB$`, 'm').exec(status)?.[1] ?? 0);
      out.push({ pid, name, peakMiB: +(kib('VmHWM') / 1024).toFixed(1), nowMiB: +(kib('VmRSS') / 1024).toFixed(1) });
    } catch {
      // ended meanwhile
    }
  }
  return out;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const scratch = mkdtempSync(path.join(os.tmpdir(), 'orv-video-bench-'));
const files = path.join(scratch, 'files');
mkdirSync(files);
// Not a playable video: the player gives up at once and only the download reads the stream.
const big = path.join(files, 'big.mp4');
writeFileSync(big, randomBytes(SIZE));
const results = { sizeMiB: SIZE / 1024 / 1024, app: [], curl: [] };
try {
  for (let run = 0; run < runs; run++) {
    const { app, vendor, engine, downloads } = await startVideoSession({ scratch, files, produced: 'big.mp4' });
    try {
      const url = `http://127.0.0.1:${engine.port}/api/v1/stream/task-1/big.mp4`;
      // curl from the same server first.
      const out = path.join(scratch, 'curl.mp4');
      const c = spawnSync('/usr/bin/time', ['-f', '%e %M', 'curl', '-s', '-o', out, url], { encoding: 'utf8' });
      const [secs, kib] = c.stderr.trim().split('\n').pop().split(' ').map(Number);
      if (statSync(out).size !== SIZE) throw new Error('curl got a short file');
      results.curl.push({ ms: Math.round(secs * 1000), peakMiB: +(kib / 1024).toFixed(1) });
      rmSync(out);

      const { driver } = app;
      await runStockFlow(driver, 'Benchmark');
      await clickGenerateAndWaitPreview(driver);
      await sleep(1000);
      const pid = Number(readFileSync(app.pidFile, 'utf8'));
      const before = memory(pid);
      const saved = path.join(downloads, 'Stock video.mp4');
      const t0 = Date.now();
      await driver.findElement(By.css('.video-dialog button.download')).click();
      await waitFor('the saved file', () => existsSync(saved) && statSync(saved).size === SIZE, 300000);
      const ms = Date.now() - t0;
      const after = memory(pid);
      results.app.push({ ms, before, after });
      console.error(`run ${run + 1}: app ${ms} ms, curl ${results.curl.at(-1).ms} ms`);
    } finally {
      engine.child.kill('SIGTERM');
      vendor.child.kill('SIGTERM');
      await app.close();
    }
  }
} finally {
  rmSync(scratch, { recursive: true, force: true });
}
const peakOf = (run, name) => run.after.filter((p) => p.name.startsWith(name)).reduce((m, p) => Math.max(m, p.peakMiB), 0);
const beforeOf = (run, name) => run.before.filter((p) => p.name.startsWith(name)).reduce((m, p) => Math.max(m, p.nowMiB), 0);
const summary = {
  sizeMiB: results.sizeMiB,
  runs,
  appMedianMs: median(results.app.map((r) => r.ms)),
  curlMedianMs: median(results.curl.map((r) => r.ms)),
  appPeakMiB: median(results.app.map((r) => peakOf(r, 'app'))),
  appBeforeMiB: median(results.app.map((r) => beforeOf(r, 'app'))),
  webProcessPeakMiB: median(results.app.map((r) => peakOf(r, 'WebKitWebProces'))),
  webProcessBeforeMiB: median(results.app.map((r) => beforeOf(r, 'WebKitWebProces'))),
  networkProcessPeakMiB: median(results.app.map((r) => peakOf(r, 'WebKitNetworkPr'))),
  curlPeakMiB: median(results.curl.map((r) => r.peakMiB)),
  raw: results,
};
console.log(JSON.stringify(summary, null, 2));
