// Streaming benchmark (not a test): the same 5,000 Text events (about 100 KB of Markdown with
// code, lists and tables) 2 ms apart, rendered in Chromium by the chat's streaming Markdown, by
// react-markdown re-rendering the whole text each frame, and by streamdown — one browser, the
// same run, each renderer on a fresh page, rounds interleaved.
//
//   taskset -c 2-7 node testing/ui/stream_bench.mjs [--rounds 3] [--json out.json]
//
// Reports per renderer: frame time p50 / p95 / max, long tasks (count, total), last event to the
// final DOM, the JavaScript heap at the end, and for ours the characters handed to the parser.
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const uiDir = path.join(here, '..', '..', 'app', 'ui');
const arg = (name, fallback) => {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? process.argv[i + 1] : fallback;
};
const rounds = Number(arg('rounds', 3));
const MODES = ['ours', 'react-markdown', 'streamdown'];

const out = mkdtempSync(path.join(os.tmpdir(), 'orv-stream-bench-'));
const build = spawnSync('npx', ['--no-install', 'vite', 'build', '--config', 'bench/vite.config.ts'], {
  cwd: uiDir, env: { ...process.env, ORV_BENCH_OUT: out }, stdio: 'inherit',
});
if (build.status !== 0) throw new Error('building the benchmark page failed');

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };
const server = http.createServer((req, res) => {
  const file = path.join(out, path.normalize(new URL(req.url, 'http://x').pathname).replace(/^(\.\.[/\\])+/, ''));
  try {
    const body = readFileSync(file.endsWith('/') ? path.join(file, 'index.html') : file);
    res.writeHead(200, { 'content-type': TYPES[path.extname(file)] ?? 'application/octet-stream' });
    res.end(body);
  } catch {
    res.writeHead(404);
    res.end();
  }
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const origin = `http://127.0.0.1:${server.address().port}`;

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium', headless: true,
  args: ['--no-sandbox', '--enable-precise-memory-info', '--js-flags=--expose-gc'],
});

const pct = (list, p) => {
  const s = [...list].sort((a, b) => a - b);
  return s.length ? s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))] : 0;
};

async function runOnce(mode) {
  const page = await browser.newPage({ viewport: { width: 900, height: 900 } });
  try {
    await page.goto(`${origin}/index.html?mode=${mode}`);
    await page.waitForFunction(() => window.__benchResult, null, { timeout: 180_000, polling: 200 });
    return await page.evaluate(() => window.__benchResult);
  } finally {
    await page.close();
  }
}

const results = Object.fromEntries(MODES.map((m) => [m, []]));
for (let r = 0; r < rounds; r++) {
  // Interleaved, the order turned each round, so no renderer always runs first.
  for (let i = 0; i < MODES.length; i++) {
    const mode = MODES[(i + r) % MODES.length];
    const res = await runOnce(mode);
    if (!res.finalTextOk) throw new Error(`${mode}: the streamed text differs from the answer`);
    results[mode].push(res);
    process.stderr.write(`round ${r + 1} ${mode}: done\n`);
  }
}
await browser.close();
server.close();
rmSync(out, { recursive: true, force: true });

const summary = MODES.map((mode) => {
  const runs = results[mode];
  const frames = runs.flatMap((x) => x.frames);
  const med = (f) => pct(runs.map(f), 50);
  return {
    renderer: mode,
    runs: runs.length,
    'frame p50 ms': +pct(frames, 50).toFixed(1),
    'frame p95 ms': +pct(frames, 95).toFixed(1),
    'frame max ms': +Math.max(...frames).toFixed(1),
    'long tasks': med((x) => x.longTasks.length),
    'long-task ms': +med((x) => x.longTasks.reduce((a, b) => a + b, 0)).toFixed(0),
    'last event → final DOM ms': +med((x) => x.lastEventToFinalDom).toFixed(1),
    'stream ms': +med((x) => x.streamMs).toFixed(0),
    'heap MB': +(med((x) => x.heapBytes ?? 0) / 1048576).toFixed(1),
    'parser chars / answer': runs[0].parserChars === null ? '—' : +(med((x) => x.parserChars) / runs[0].bytes).toFixed(2),
  };
});
console.log(`${results.ours[0].events} events, ${results.ours[0].bytes} bytes, 2 ms apart; medians of ${rounds} rounds (frame percentiles over all frames)`);
console.table(summary);
const jsonOut = arg('json', null);
if (jsonOut) writeFileSync(jsonOut, JSON.stringify({ summary, rounds }, null, 2));
