// Click to the first drawn page of a 20 MB PDF and to the listed tree of a 10,000-entry ZIP in
// Chromium over the stand-in bridge, beside `pdftoppm -f 1 -l 1 -r 96` and `unzip -l` on the same
// files (median of 5 each). Not a test: run it by hand after a build.
//   ORV_UI_DIST=build/app/ui/dist ORV_UI_POLICY=build/testing/ui/orv_ui_policy \
//   ORV_BRIDGE_SCRIPT=app/src/host/shell/src/bridge_script.js node testing/ui/preview_bench.mjs
import { mkdtempSync, readFileSync, statSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { openInterface } from './chat_rig.mjs';
import { PDF_DRAWN, SHOW_ANSWER, ZIP_ENTRIES, ZIP_LISTED, makeBenchFiles, median, peerTimes } from './preview_bench_files.mjs';
import { launchBrowser, startServer } from './rig.mjs';

const dir = mkdtempSync(path.join(os.tmpdir(), 'orv-preview-bench-'));
const files = makeBenchFiles(dir);

const server = await startServer();
const chrome = await launchBrowser();
async function timePreview(file, ready) {
  const xs = [];
  for (let i = 0; i < 5; i++) {
    const { context, page } = await openInterface({ server, chrome }, {
      answers: { preview_read_file: ({ path: p }) => readFileSync(p) },
      init: 'window.__QV_E2E__ = true;',
    });
    await page.evaluate(`(function () { ${SHOW_ANSWER} })(${JSON.stringify(file)})`);
    const t = Date.now();
    if (file.endsWith('.zip')) await page.click('.ctx-doc');
    else await page.click('.answer-card .file-card >> text=Preview');
    await page.waitForFunction(ready, null, { timeout: 120000 });
    xs.push(Date.now() - t);
    await context.close();
  }
  return median(xs);
}

const drawn = (check) => new Function(check);
const result = {
  window: 'chromium',
  pdf_bytes: statSync(files.pdf).size,
  pdf_first_page_ms: await timePreview(files.pdf, drawn(PDF_DRAWN)),
  zip_entries: ZIP_ENTRIES,
  zip_tree_ms: await timePreview(files.zip, drawn(ZIP_LISTED)),
  ...peerTimes(files, dir),
};
console.log(JSON.stringify(result));
await chrome.close();
await server.close();
