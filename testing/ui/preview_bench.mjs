// Click to the first drawn page of a 20 MB PDF and to the listed tree of a 10,000-entry ZIP in
// Chromium over the stand-in bridge, beside `pdftoppm -f 1 -l 1 -r 96` and `unzip -l` on the same
// files (median of 5 each). Not a test: run it by hand after a build.
//   ORV_UI_DIST=build/app/ui/dist ORV_UI_POLICY=build/testing/ui/orv_ui_policy \
//   ORV_BRIDGE_SCRIPT=app/src/host/shell/src/bridge_script.js node testing/ui/preview_bench.mjs
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync, statSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { openInterface } from './chat_rig.mjs';
import { launchBrowser, startServer } from './rig.mjs';

const dir = mkdtempSync(path.join(os.tmpdir(), 'orv-preview-bench-'));
const at = (n) => path.join(dir, n);

// A 20 MB PDF: pages of noise pictures (incompressible), made with img2pdf.
const pages = [];
const pdfSize = () => (pages.length ? statSync(at('big.pdf')).size : 0);
for (let i = 0; pdfSize() < 20e6; i++) {
  const w = 1200;
  const h = 1600;
  // Random bytes: incompressible, so each page adds its full size (a formula of the index came
  // out repetitive enough for the PDF's compression to need hundreds of pages).
  const body = randomBytes(w * h * 3);
  writeFileSync(at(`p${i}.ppm`), Buffer.concat([Buffer.from(`P6\n${w} ${h}\n255\n`), body]));
  pages.push(at(`p${i}.ppm`));
  execFileSync('img2pdf', ['--output', at('big.pdf'), ...pages]);
}
// 10,000 small files in 100 folders, zipped by the system's zip.
const src = at('zipsrc');
for (let f = 0; f < 100; f++) {
  mkdirSync(path.join(src, `folder${f}`), { recursive: true });
  for (let i = 0; i < 100; i++) writeFileSync(path.join(src, `folder${f}`, `file${i}.txt`), `entry ${f}/${i}`);
}
execFileSync('zip', ['-q', '-r', at('big.zip'), '.'], { cwd: src });

const median = (xs) => xs.sort((a, b) => a - b)[Math.floor(xs.length / 2)];
function timeCommand(cmd, args) {
  const xs = [];
  for (let i = 0; i < 5; i++) {
    const t = process.hrtime.bigint();
    execFileSync(cmd, args, { stdio: 'ignore' });
    xs.push(Number(process.hrtime.bigint() - t) / 1e6);
  }
  return Math.round(median(xs));
}

const server = await startServer();
const chrome = await launchBrowser();
async function timePreview(file, ready) {
  const xs = [];
  for (let i = 0; i < 5; i++) {
    const { context, page } = await openInterface({ server, chrome }, {
      answers: { preview_read_file: ({ path: p }) => Array.from(readFileSync(p)) },
      init: 'window.__QV_E2E__ = true;',
    });
    await page.evaluate((p) => {
      const now = Date.now();
      window.__store.getState().patch({
        tasks: [{ id: 't', sessionId: null, agentId: 'general', streaming: false, lastResult: 'done', createdAt: now, updatedAt: now, ocSessionId: null, goal: '', longTaskId: null, deliverables: [], timeline: [],
          messages: [{ id: 'u', role: 'user', content: 'x', timestamp: now }, { id: 'a', role: 'assistant', content: `Saved ${p}`, timestamp: now }] }],
        activeTaskId: 't', view: 'workspace', rightPanelOpen: true,
      });
    }, file);
    const t = Date.now();
    if (file.endsWith('.zip')) await page.click('.ctx-doc');
    else await page.click('.answer-card .file-card >> text=Preview');
    await page.waitForFunction(ready, null, { timeout: 120000 });
    xs.push(Date.now() - t);
    await context.close();
  }
  return median(xs);
}

const result = {
  pdf_bytes: statSync(at('big.pdf')).size,
  pdf_first_page_ms: await timePreview(at('big.pdf'), () => document.querySelector('canvas.pv-page')?.dataset.page === '1'),
  pdftoppm_first_page_ms: timeCommand('pdftoppm', ['-f', '1', '-l', '1', '-r', '96', at('big.pdf'), at('out')]),
  zip_entries: 10000,
  zip_tree_ms: await timePreview(at('big.zip'), () => document.querySelectorAll('.pv-zip-row').length >= 100),
  unzip_list_ms: timeCommand('unzip', ['-l', at('big.zip')]),
};
console.log(JSON.stringify(result));
await chrome.close();
await server.close();
