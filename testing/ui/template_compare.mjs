// Sizes and start-up time of the built interface beside a plain Vite react-ts template
// (`npm create vite@7 <dir> -- --template react-ts`, then `npm install` and `npx vite build` there).
// Sizes: every built file raw and Brotli-compressed as the packer stores it (quality 11).
// Time: navigation to the interface's "orv-rail-interactive" mark (over the stand-in bridge), and
// navigation to the template's first render into #root, median of 10 loads in Chromium.
// Not a test: run it by hand after a build.
//   ORV_UI_DIST=build/app/ui/dist ORV_UI_POLICY=build/testing/ui/orv_ui_policy \
//   ORV_BRIDGE_SCRIPT=app/src/host/shell/src/bridge_script.js \
//   node testing/ui/template_compare.mjs <template>/dist
import { readFileSync, readdirSync, statSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import zlib from 'node:zlib';
import { installBridge, launchBrowser, startServer } from './rig.mjs';

const templateDist = path.resolve(process.argv[2] ?? '');

function sizes(dir) {
  const files = [];
  const walk = (d) => {
    for (const name of readdirSync(d)) {
      const p = path.join(d, name);
      if (statSync(p).isDirectory()) walk(p);
      else {
        const raw = readFileSync(p);
        const br = zlib.brotliCompressSync(raw, { params: { [zlib.constants.BROTLI_PARAM_QUALITY]: 11 } });
        files.push({ file: path.relative(dir, p), raw: raw.length, brotli: br.length });
      }
    }
  };
  walk(dir);
  files.sort((a, b) => b.raw - a.raw);
  const total = files.reduce((t, f) => ({ raw: t.raw + f.raw, brotli: t.brotli + f.brotli }), { raw: 0, brotli: 0 });
  return { total, largest: files.slice(0, 4) };
}

function serveStatic(dir) {
  const types = { html: 'text/html', js: 'text/javascript', css: 'text/css', svg: 'image/svg+xml' };
  const server = http.createServer((req, res) => {
    const key = new URL(req.url, 'http://x').pathname;
    const file = path.join(dir, path.normalize(key === '/' ? '/index.html' : key));
    try {
      const body = readFileSync(file);
      res.writeHead(200, { 'content-type': types[file.split('.').pop()] ?? 'application/octet-stream', 'cache-control': 'no-cache' });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  return new Promise((r) => server.listen(0, '127.0.0.1', () => r({ origin: `http://127.0.0.1:${server.address().port}`, close: () => server.close() })));
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return Math.round((s[4] + s[5]) / 2);
};

const chrome = await launchBrowser();
const ours = await startServer();
const oursTimes = [];
for (let i = 0; i < 10; i++) {
  const context = await chrome.browser.newContext();
  await installBridge(context, ours.origin);
  const page = await context.newPage();
  await page.goto(`${ours.origin}/index.html`);
  await page.waitForSelector('.rail');
  oursTimes.push(await page.evaluate(() => performance.getEntriesByName('orv-rail-interactive')[0].startTime));
  await context.close();
}
const tmpl = await serveStatic(templateDist);
const tmplTimes = [];
for (let i = 0; i < 10; i++) {
  const context = await chrome.browser.newContext();
  await context.addInitScript(`new MutationObserver((_, o) => {
    const root = document.getElementById('root');
    if (root && root.firstChild) { performance.mark('template-rendered'); o.disconnect(); }
  }).observe(document, { childList: true, subtree: true });`);
  const page = await context.newPage();
  await page.goto(`${tmpl.origin}/index.html`);
  await page.waitForFunction(() => performance.getEntriesByName('template-rendered').length > 0);
  tmplTimes.push(await page.evaluate(() => performance.getEntriesByName('template-rendered')[0].startTime));
  await context.close();
}
await chrome.close();
await ours.close();
tmpl.close();

console.log(JSON.stringify({
  interface: { ...sizes(process.env.ORV_UI_DIST), navigation_to_rail_median_ms: median(oursTimes) },
  vite_react_ts_template: { ...sizes(templateDist), navigation_to_render_median_ms: median(tmplTimes) },
}, null, 2));
