// Live-frame benchmark in the real window (not a test): the real program, paired with the stand-in
// vendor, runs a pushed service task whose model answer streams for --seconds (default 60) while
// browser control's screencast shows a local animated page in a 1920×1080 view (headless Chromium
// with --window-size=1920,1223 gives that view); the task's frame relay posts
// to the stand-in's frame route. Beside it, Debian's ffmpeg ("-vf scale=480:270 -q:v 12") scales
// the same screencast frames. Inside a network namespace (the browser bridge's port is fixed):
//
//   taskset -c 2-7 sh testing/toolservers/in_netns.sh xvfb-run -a -s "-screen 0 1280x1024x24" \
//     env ORV_APP=build/app/src/app node testing/host/e2e/remote_frames_bench.mjs [--seconds 60] [--json out.json]
//
// Reports: screencast frames reaching the page (per second, size, dimensions); the relay's posts
// per second and bytes per post; main-thread time per posted frame (the canvas encoder, timed in
// the page) and the web process's main thread over the run (schedstat: on a CPU and waiting for
// one; this includes the page's other work meanwhile, such as the streaming task's own updates);
// long tasks (WebKit has no long-task entries: gaps of 50 ms or more in a 10 ms timer);
// ffmpeg's time and bytes per frame, one process per frame and one process for all frames.
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { AppSession, processTree, reloadPage, startVendor, waitFor } from './harness.mjs';

const arg = (name, fallback) => {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? process.argv[i + 1] : fallback;
};
const seconds = Number(arg('seconds', 60));
const KEPT_FRAMES = 40;
const DEVICE = { deviceToken: 'dev-tok', deviceId: 'dev-1', userUid: 'u1', accountToken: 'acct-tok' };
const pct = (xs, p) => (xs.length ? [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor((p / 100) * xs.length))] : null);
const avg = (xs) => (xs.length ? xs.reduce((a, b) => a + b, 0) / xs.length : null);
const round = (x, d = 2) => (x === null ? null : +x.toFixed(d));

// The animated page the browser shows: a full-window canvas redrawn every animation frame.
const PAGE = `<!doctype html><html><head><meta charset="utf-8"><title>animated</title></head>
<body style="margin:0;background:#123;overflow:hidden"><canvas id=c></canvas><script>
  const c = document.getElementById('c'); c.width = innerWidth; c.height = innerHeight;
  const g = c.getContext('2d'); let t = 0;
  (function draw(){ t++; g.fillStyle='hsl('+(t%360)+',50%,30%)'; g.fillRect(0,0,c.width,c.height);
    for (let i=0;i<40;i++){ g.fillStyle='hsl('+((t*3+i*9)%360)+',70%,60%)'; g.fillRect((t*7+i*47)%c.width,(i*53+t*2)%c.height,160,90); }
    g.fillStyle='#fff'; g.font='64px sans-serif'; g.fillText('frame '+t+' '+c.width+'x'+c.height, 60, 120); requestAnimationFrame(draw); })();
</script></body></html>`;

function schedstat(pid) {
  try {
    const [cpu, wait] = readFileSync(`/proc/${pid}/task/${pid}/schedstat`, 'utf8').split(' ').map(Number);
    return { cpu, wait };
  } catch {
    return null;
  }
}
const comm = (pid) => {
  try {
    return readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    return '';
  }
};

const pages = http.createServer((req, res) => {
  res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
  res.end(PAGE);
});
await new Promise((r) => pages.listen(0, '127.0.0.1', r));
const pageUrl = `http://127.0.0.1:${pages.address().port}/animated.html`;

const dir = mkdtempSync(path.join(os.tmpdir(), 'orv-frames-real-'));
// The model's answer streams a dot a second for the whole run, so the task (and its relay) runs.
const events = [];
for (let i = 0; i < seconds + 5; i++) events.push({ content: '.' }, { sleep_ms: 1000 });
events.push({ content: ' done' }, { finish: 'stop', usage: { prompt_tokens: 10, completion_tokens: 5, total_tokens: 15 } });
const vendor = await startVendor(dir, { remote: { devices: [DEVICE] }, replies: { '*': [{ events }] } });
let app = null;
try {
  app = await AppSession.start({
    dir,
    beforeStart: (s) => {
      s.env.QV_VENDOR_ORIGIN = vendor.origin;
      s.env.ORV_BROWSER_ARGS = '--no-sandbox --headless --disable-gpu --disable-quic --disable-background-networking --disable-component-update --disable-sync --window-size=1920,1223';
    },
  });
  const { driver } = app;
  const state = () => fetch(`${vendor.origin}/__remote/state`).then((r) => r.json());
  await reloadPage(driver, 'window.__ORV__ && document.readyState === "complete"', {
    before: `localStorage.setItem('qv-token', 'tok-e2e');
     localStorage.setItem('rv-desktop-device-token', 'dev-tok');
     localStorage.setItem('rv-desktop-device-id', 'dev-1');
     localStorage.setItem('rv-desktop-user-uid', 'u1');`,
  });
  await waitFor('the ws link', async () => (await state()).connections.some((c) => c.connected && c.subs.includes('desk:user:u1')), 30000);

  const launched = await app.invoke('browser_launch', {});
  if (!launched.ok) throw new Error(`browser_launch: ${JSON.stringify(launched.error)}`);
  const nav = await app.invoke('browser_navigate', { url: pageUrl });
  if (!nav.ok) throw new Error(`browser_navigate: ${JSON.stringify(nav.error)}`);

  // The page's probes: every screencast frame counted (the first few kept for ffmpeg), the
  // canvas encoder timed, and the gaps of a 10 ms timer.
  await driver.executeScript(`
    const b = window.__bench = { frames: 0, frameBytes: 0, sizes: {}, kept: [], encode: [], gaps: [], start: performance.now() };
    window.__ORV__.listen('browser-frame', (p) => {
      const d = p && p.data;
      if (typeof d !== 'string') return;
      b.frames++; b.frameBytes += Math.floor((d.length - d.indexOf(',') - 1) * 3 / 4);
      if (b.kept.length < ${KEPT_FRAMES}) b.kept.push(d);
      if (b.frames % 10 === 1) { const img = new Image(); img.onload = () => { const k = img.naturalWidth + 'x' + img.naturalHeight; b.sizes[k] = (b.sizes[k] || 0) + 1; }; img.src = d; }
    });
    const orig = HTMLCanvasElement.prototype.toDataURL;
    HTMLCanvasElement.prototype.toDataURL = function (...a) {
      const t0 = performance.now();
      const r = orig.apply(this, a);
      if (a[0] === 'image/jpeg') b.encode.push(performance.now() - t0);
      return r;
    };
    let last = performance.now();
    b.timer = setInterval(() => { const now = performance.now(); if (now - last >= 50) b.gaps.push(now - last); last = now; }, 10);`);

  const webPid = processTree(Number(readFileSync(app.pidFile, 'utf8'))).find((p) => comm(p).startsWith('WebKitWebProces'));
  const { id } = await fetch(`${vendor.origin}/__remote/task`, { method: 'POST', body: JSON.stringify({ user_message: 'Watch the page', push: true }) }).then((r) => r.json());
  await waitFor('the first relayed frame', async () => (await state()).frames.some((f) => f.taskId === id), 30000);
  await driver.executeScript('const b = window.__bench; b.frames = 0; b.frameBytes = 0; b.encode = []; b.gaps = []; b.start = performance.now();');
  const framesBefore = (await state()).frames.filter((f) => f.taskId === id).length;
  const before = webPid ? schedstat(webPid) : null;
  const t0 = Date.now();
  await new Promise((r) => setTimeout(r, seconds * 1000));
  const elapsed = (Date.now() - t0) / 1000;
  const after = webPid ? schedstat(webPid) : null;
  const page = await driver.executeScript(
    'const b = window.__bench; clearInterval(b.timer); return { frames: b.frames, frameBytes: b.frameBytes, sizes: b.sizes, encode: b.encode, gaps: b.gaps, kept: b.kept };',
  );
  const posted = (await state()).frames.filter((f) => f.taskId === id).slice(framesBefore);
  const postBytes = posted.map((f) => f.bytes);
  const posts = posted.length;
  const report = {
    seconds: round(elapsed, 1),
    screencast: {
      frames: page.frames,
      frames_per_s: round(page.frames / elapsed),
      bytes_per_frame_avg: Math.round(page.frameBytes / Math.max(1, page.frames)),
      sizes_sampled: page.sizes,
    },
    relay: {
      posts,
      posts_per_s: round(posts / elapsed),
      min_gap_ms: posted.length > 1 ? Math.min(...posted.slice(1).map((f, i) => f.at - posted[i].at)) : null,
      bytes_per_post_avg: Math.round(avg(postBytes) ?? 0),
      encode_ms_p50: round(pct(page.encode, 50)),
      encode_ms_p95: round(pct(page.encode, 95)),
      encode_ms_max: round(page.encode.length ? Math.max(...page.encode) : null),
      web_main_thread_cpu_ms: before && after ? round((after.cpu - before.cpu) / 1e6, 0) : null,
      web_main_thread_wait_ms: before && after ? round((after.wait - before.wait) / 1e6, 0) : null,
      web_main_thread_cpu_ms_per_post: before && after && posts ? round((after.cpu - before.cpu) / 1e6 / posts, 1) : null,
      long_tasks: page.gaps.length,
      long_task_ms_total: Math.round(page.gaps.reduce((a, b) => a + b, 0)),
      long_task_ms_max: page.gaps.length ? Math.round(Math.max(...page.gaps)) : 0,
    },
  };

  // ffmpeg on the same screencast frames.
  if (spawnSync('ffmpeg', ['-version']).status === 0 && page.kept.length) {
    const work = path.join(dir, 'ffmpeg');
    spawnSync('mkdir', ['-p', work]);
    page.kept.forEach((d, i) => writeFileSync(path.join(work, `f${String(i).padStart(3, '0')}.png`), Buffer.from(d.split(',')[1], 'base64')));
    const times = [];
    const sizes = [];
    for (let i = 0; i < page.kept.length; i++) {
      const name = String(i).padStart(3, '0');
      const t = process.hrtime.bigint();
      const r = spawnSync('ffmpeg', ['-loglevel', 'error', '-y', '-i', path.join(work, `f${name}.png`), '-vf', 'scale=480:270', '-q:v', '12', path.join(work, `one${name}.jpg`)]);
      times.push(Number(process.hrtime.bigint() - t) / 1e6);
      if (r.status === 0) sizes.push(statSync(path.join(work, `one${name}.jpg`)).size);
    }
    const t = process.hrtime.bigint();
    spawnSync('ffmpeg', ['-loglevel', 'error', '-y', '-i', path.join(work, 'f%03d.png'), '-vf', 'scale=480:270', '-q:v', '12', path.join(work, 'all%03d.jpg')]);
    const allMs = Number(process.hrtime.bigint() - t) / 1e6;
    const outs = readdirSync(work).filter((f) => f.startsWith('all'));
    report.ffmpeg = {
      frames: page.kept.length,
      process_per_frame_ms_p50: round(pct(times, 50)),
      process_per_frame_ms_p95: round(pct(times, 95)),
      bytes_per_frame_avg: Math.round(avg(sizes) ?? 0),
      one_process_ms_per_frame: round(allMs / Math.max(1, outs.length)),
    };
  }
  console.log(JSON.stringify(report, null, 2));
  const out = arg('json', null);
  if (out) writeFileSync(out, JSON.stringify(report, null, 2));
} finally {
  await app?.close().catch(() => {});
  vendor.child.kill('SIGTERM');
  pages.closeAllConnections();
  pages.close();
  rmSync(dir, { recursive: true, force: true });
}
process.exit(0);
