// Click to the first drawn page of a 20 MB PDF and to the listed tree of a 10,000-entry ZIP in the
// real program (its window, its preview_read_file), beside `pdftoppm -f 1 -l 1 -r 96` and
// `unzip -l` on the same files; the median of five opens, each on a freshly loaded page. The same
// figures for Chromium over the stand-in bridge: testing/ui/preview_bench.mjs. Also the read of a
// 100 MiB file by preview_read_file in the page: the time to its first bytes (streamed by the
// bridge's byte path) and to all of them as one Uint8Array, and the growth of the program's and the
// web process's peak resident size over their size before, beside `cat` of the file to /dev/null
// (median of three). Not a test; run it
// under a display after a build:
//   ORV_APP=build/app/src/app xvfb-run -a -s "-screen 0 1280x1024x24" node testing/host/e2e/preview_bench.mjs
import { spawnSync } from 'node:child_process';
import { mkdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { By } from 'selenium-webdriver';
import { PDF_DRAWN, SHOW_ANSWER, ZIP_ENTRIES, ZIP_LISTED, makeBenchFiles, median, peerTimes } from '../../ui/preview_bench_files.mjs';
import { AppSession, peaksMiB, programProcesses, resetPeaks, rssMiB, reloadPage, waitFor } from './harness.mjs';

const app = await AppSession.start({ testHooks: true });
const { driver } = app;
const ready = () => waitFor('the interface', () => driver.executeScript('return !!(window.__store && window.__store.getState().workDir)'), 60000);
await ready();
// The host previews files of the work folder only.
const workDir = await driver.executeScript('return window.__store.getState().workDir');
const dir = path.join(workDir, 'preview-bench');
mkdirSync(dir, { recursive: true });
const files = makeBenchFiles(dir);

async function timePreview(file, drawn) {
  const xs = [];
  for (let i = 0; i < 5; i++) {
    await reloadPage(driver, 'window.__store && window.__store.getState().workDir', { timeoutMs: 60000 });
    await driver.executeScript(SHOW_ANSWER, file);
    const target = file.endsWith('.zip')
      ? By.css('.ctx-doc')
      : By.xpath('//div[contains(@class,"answer-card")]//div[contains(@class,"file-card")]//button[text()="Preview"]');
    // Just after a load the button may not take clicks yet: a refused click is tried again, and
    // the time counts from the click that went through.
    let t = 0;
    await waitFor('a click on the preview button', async () => {
      const button = await driver.findElement(target);
      t = Date.now();
      await button.click();
      return true;
    }, 30000);
    await waitFor('the drawn preview', () => driver.executeScript(drawn), 180000);
    xs.push(Date.now() - t);
  }
  return median(xs);
}

// The 100 MiB file: its first bytes in the page, then all of them, and the memory it took.
async function timeLargeRead() {
  const SIZE = 100 * 1024 * 1024;
  const file = path.join(dir, 'large.bin');
  const block = Buffer.alloc(1024 * 1024);
  for (let i = 0; i < block.length; i++) block[i] = (i * 31 + (i >> 10)) & 255;
  writeFileSync(file, Buffer.concat(Array.from({ length: SIZE / block.length }, () => block)));
  const runs = [];
  for (let i = 0; i < 3; i++) {
    await reloadPage(driver, 'window.__store && window.__store.getState().workDir', { timeoutMs: 60000 });
    const { app: appPid, web: webPid } = programProcesses(app);
    const before = [appPid, webPid].map(rssMiB);
    resetPeaks([appPid, webPid]);
    const r = await driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       (async () => {
         const t0 = performance.now();
         const response = await window.__ORV__.stream('preview_read_file', { path: arguments[0], workDir: arguments[1] });
         const reader = response.body.getReader();
         const first = await reader.read();
         const firstMs = performance.now() - t0;
         await reader.cancel();
         const t1 = performance.now();
         const whole = await window.__ORV__.invoke('preview_read_file', { path: arguments[0], workDir: arguments[1] });
         return { firstMs, firstBytes: first.value.length, wholeMs: performance.now() - t1, length: whole.length };
       })().then(done, (e) => done({ error: String(e) }));`,
      file,
      workDir,
    );
    if (r.error || r.length !== SIZE) throw new Error(JSON.stringify(r));
    const [appPeak, webPeak] = peaksMiB([appPid, webPid]);
    runs.push({ ...r, appGrowthMiB: appPeak - before[0], webGrowthMiB: webPeak - before[1] });
  }
  const cat = [];
  for (let i = 0; i < 3; i++) {
    const t = performance.now();
    spawnSync('cat', [file], { stdio: ['ignore', 'ignore', 'ignore'] });
    cat.push(performance.now() - t);
  }
  const m = (k) => +median(runs.map((x) => x[k])).toFixed(1);
  return {
    large_file_mib: SIZE / 2 ** 20,
    large_first_bytes_ms: m('firstMs'),
    large_whole_ms: m('wholeMs'),
    large_program_peak_growth_mib: m('appGrowthMiB'),
    large_web_peak_growth_mib: m('webGrowthMiB'),
    large_cat_ms: +median(cat).toFixed(1),
  };
}

try {
  const result = {
    ...(await timeLargeRead()),
    window: 'real (WebKitGTK)',
    pdf_bytes: statSync(files.pdf).size,
    pdf_first_page_ms: await timePreview(files.pdf, PDF_DRAWN),
    zip_entries: ZIP_ENTRIES,
    zip_tree_ms: await timePreview(files.zip, ZIP_LISTED),
    ...peerTimes(files, dir),
  };
  console.log(JSON.stringify(result));
} finally {
  rmSync(dir, { recursive: true, force: true });
  await app.close();
}
