// The preview benchmarks' shared inputs and peers: a 20 MB PDF of noise pages (img2pdf), a ZIP of
// 10,000 small files in 100 folders (the system's zip), and the timing of a command-line peer.
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdirSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';

export const ZIP_ENTRIES = 10000;

// Makes big.pdf and big.zip in `dir`: {pdf, zip}.
export function makeBenchFiles(dir) {
  const at = (n) => path.join(dir, n);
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
  const src = at('zipsrc');
  for (let f = 0; f < ZIP_ENTRIES / 100; f++) {
    mkdirSync(path.join(src, `folder${f}`), { recursive: true });
    for (let i = 0; i < 100; i++) writeFileSync(path.join(src, `folder${f}`, `file${i}.txt`), `entry ${f}/${i}`);
  }
  execFileSync('zip', ['-q', '-r', at('big.zip'), '.'], { cwd: src });
  return { pdf: at('big.pdf'), zip: at('big.zip') };
}

export const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// The median wall time of five runs of a command, in milliseconds.
export function timeCommand(cmd, args) {
  const xs = [];
  for (let i = 0; i < 5; i++) {
    const t = process.hrtime.bigint();
    execFileSync(cmd, args, { stdio: 'ignore' });
    xs.push(Number(process.hrtime.bigint() - t) / 1e6);
  }
  return Math.round(median(xs));
}

// The two peers on the files: `pdftoppm -f 1 -l 1 -r 96` and `unzip -l`.
export function peerTimes({ pdf, zip }, outDir) {
  return {
    pdftoppm_first_page_ms: timeCommand('pdftoppm', ['-f', '1', '-l', '1', '-r', '96', pdf, path.join(outDir, 'out')]),
    unzip_list_ms: timeCommand('unzip', ['-l', zip]),
  };
}

// The store patch that shows an answer naming `file`, for the page to run (argument 0: the path).
export const SHOW_ANSWER = `const p = arguments[0]; const now = Date.now();
  window.__store.getState().patch({
    tasks: [{ id: 't', sessionId: null, agentId: 'general', streaming: false, lastResult: 'done', createdAt: now, updatedAt: now, ocSessionId: null, goal: '', longTaskId: null, deliverables: [], timeline: [],
      messages: [{ id: 'u', role: 'user', content: 'x', timestamp: now }, { id: 'a', role: 'assistant', content: 'Saved ' + p, timestamp: now }] }],
    activeTaskId: 't', view: 'workspace', rightPanelOpen: true,
  });`;

// When the preview is drawn: the first PDF page, or the first hundred rows of the ZIP tree.
export const PDF_DRAWN = "return document.querySelector('canvas.pv-page')?.dataset.page === '1'";
export const ZIP_LISTED = "return document.querySelectorAll('.pv-zip-row').length >= 100";
