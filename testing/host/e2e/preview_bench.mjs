// Click to the first drawn page of a 20 MB PDF and to the listed tree of a 10,000-entry ZIP in the
// real program (its window, its preview_read_file), beside `pdftoppm -f 1 -l 1 -r 96` and
// `unzip -l` on the same files; the median of five opens, each on a freshly loaded page. The same
// figures for Chromium over the stand-in bridge: testing/ui/preview_bench.mjs. Not a test; run it
// under a display after a build:
//   ORV_APP=build/app/src/app xvfb-run -a -s "-screen 0 1280x1024x24" node testing/host/e2e/preview_bench.mjs
import { mkdirSync, rmSync, statSync } from 'node:fs';
import path from 'node:path';
import { By } from 'selenium-webdriver';
import { PDF_DRAWN, SHOW_ANSWER, ZIP_ENTRIES, ZIP_LISTED, makeBenchFiles, median, peerTimes } from '../../ui/preview_bench_files.mjs';
import { AppSession, waitFor } from './harness.mjs';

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
    await driver.executeScript('location.reload()');
    await ready();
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

try {
  const result = {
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
