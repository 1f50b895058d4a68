// Live-frame benchmark (not a test): the remote bridge's frame relay in Chromium, fed 1920×1080
// PNG frames of an animated page at 10 frames/s for --seconds (default 60), beside Debian's
// ffmpeg scaling the same frames ("-vf scale=480:270 -q:v 12") — one run, the same input.
//
//   taskset -c 2-7 node testing/ui/remote_frames_bench.mjs [--seconds 60] [--json out.json]
//
// Needs ORV_UI_DIST, ORV_UI_POLICY and ORV_BRIDGE_SCRIPT as for the browser tests. Reports for the
// relay: posts/s, bytes per posted frame, main-thread time per compressed frame (p50/p95/max),
// long tasks (count, total ms); for ffmpeg: time per frame and bytes per frame.
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, statSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { CHROMIUM_FLAGS, emit, httpPlugin, installBridge, startServer, startVendor } from './rig.mjs';

const arg = (name, fallback) => {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? process.argv[i + 1] : fallback;
};
const seconds = Number(arg('seconds', 60));
const DEVICE = { deviceToken: 'dev-tok', deviceId: 'dev-1', userUid: 'u1' };
const pct = (xs, p) => (xs.length ? [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor((p / 100) * xs.length))] : null);

const vendor = await startVendor({ remote: { devices: [DEVICE] } });
process.env.QV_VENDOR_ORIGIN = vendor.origin;
const server = await startServer();
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_FLAGS });
const work = mkdtempSync(path.join(os.tmpdir(), 'orv-frames-bench-'));
try {
  // The frames: an animated page captured at 1920×1080 (what the browser's screencast hands over).
  const source = await browser.newPage({ viewport: { width: 1920, height: 1080 } });
  await source.setContent(`<body style="margin:0;background:#123"><canvas id=c width=1920 height=1080></canvas><script>
    const g = c.getContext('2d'); let t = 0;
    (function draw(){ t++; g.fillStyle='hsl('+(t%360)+',50%,30%)'; g.fillRect(0,0,1920,1080);
      for (let i=0;i<40;i++){ g.fillStyle='hsl('+((t*3+i*9)%360)+',70%,60%)'; g.fillRect((t*7+i*47)%1920,(i*53+t*2)%1080,160,90); }
      g.fillStyle='#fff'; g.font='64px sans-serif'; g.fillText('frame '+t, 60, 120); requestAnimationFrame(draw); })();</script></body>`);
  const count = Math.min(seconds * 10, 120);
  const frames = [];
  for (let i = 0; i < count; i++) {
    frames.push(`data:image/png;base64,${(await source.screenshot({ type: 'png' })).toString('base64')}`);
    await source.waitForTimeout(30);
  }
  await source.close();

  // The relay in the interface, paired with the stand-in, inside a running service task.
  const context = await browser.newContext();
  let page = null;
  const answers = { ...httpPlugin(() => page), set_remote_online: null, set_keep_awake_enabled: null };
  await installBridge(context, server.origin, answers);
  await context.addInitScript(`window.__QV_E2E__ = true; window.__ORV_VENDOR_ORIGIN__ = ${JSON.stringify(vendor.origin)};
    localStorage.setItem('rv-desktop-device-token','dev-tok'); localStorage.setItem('rv-desktop-device-id','dev-1'); localStorage.setItem('rv-desktop-user-uid','u1');`);
  page = await context.newPage();
  await page.goto(`${server.origin}/index.html`);
  await page.waitForSelector('.rail');
  const { id } = await fetch(`${vendor.origin}/__remote/task`, { method: 'POST', body: JSON.stringify({ user_message: 'bench', push: false }) }).then((r) => r.json());
  await page.evaluate((taskId) => {
    window.__longTasks = [];
    new PerformanceObserver((l) => window.__longTasks.push(...l.getEntries().map((e) => e.duration))).observe({ type: 'longtask', buffered: false });
    // Time spent compressing each frame on the main thread: wrap the canvas encoder.
    window.__encode = [];
    const orig = HTMLCanvasElement.prototype.toDataURL;
    HTMLCanvasElement.prototype.toDataURL = function (...a) {
      const t0 = performance.now();
      const r = orig.apply(this, a);
      if (a[0] === 'image/jpeg') window.__encode.push(performance.now() - t0);
      return r;
    };
    // The relay of a running service task, through the page's test hook.
    window.__relayStop = window.__remoteFrames(taskId);
  }, id);
  const t0 = Date.now();
  for (let s = 0; Date.now() - t0 < seconds * 1000; s++) {
    await emit(page, 'browser-frame', { data: frames[s % frames.length] });
    const next = t0 + (s + 1) * 100;
    await new Promise((r) => setTimeout(r, Math.max(0, next - Date.now())));
  }
  await page.waitForTimeout(1000);
  const elapsed = (Date.now() - t0) / 1000;
  const stats = await page.evaluate(() => ({ encode: window.__encode, longTasks: window.__longTasks }));
  const posted = (await fetch(`${vendor.origin}/__remote/frames`, { method: 'POST' }).then((r) => r.json())).frames;
  const bytes = posted.map((f) => Buffer.from(f.data, 'base64').length);
  const relay = {
    frames_offered: Math.round(elapsed * 10),
    posts: posted.length,
    posts_per_s: +(posted.length / elapsed).toFixed(2),
    bytes_per_post_avg: Math.round(bytes.reduce((a, b) => a + b, 0) / Math.max(1, bytes.length)),
    encode_ms_p50: +pct(stats.encode, 50)?.toFixed(2),
    encode_ms_p95: +pct(stats.encode, 95)?.toFixed(2),
    encode_ms_max: +Math.max(0, ...stats.encode).toFixed(2),
    long_tasks: stats.longTasks.length,
    long_task_ms_total: Math.round(stats.longTasks.reduce((a, b) => a + b, 0)),
  };
  await context.close();

  // ffmpeg on the same frames (one process per frame, as a relay would use it).
  let ffmpeg = null;
  if (spawnSync('ffmpeg', ['-version']).status === 0) {
    const times = [];
    const sizes = [];
    for (let i = 0; i < frames.length; i++) {
      const png = path.join(work, `f${i}.png`);
      const jpg = path.join(work, `f${i}.jpg`);
      writeFileSync(png, Buffer.from(frames[i].split(',')[1], 'base64'));
      const t = process.hrtime.bigint();
      const r = spawnSync('ffmpeg', ['-loglevel', 'error', '-y', '-i', png, '-vf', 'scale=480:270', '-q:v', '12', jpg]);
      times.push(Number(process.hrtime.bigint() - t) / 1e6);
      if (r.status === 0) sizes.push(statSync(jpg).size);
    }
    ffmpeg = {
      frames: frames.length,
      ms_per_frame_p50: +pct(times, 50).toFixed(2),
      ms_per_frame_p95: +pct(times, 95).toFixed(2),
      bytes_per_frame_avg: Math.round(sizes.reduce((a, b) => a + b, 0) / Math.max(1, sizes.length)),
    };
  }
  const report = { seconds: +elapsed.toFixed(1), input: '1920x1080 PNG at 10/s', relay, ffmpeg };
  console.log(JSON.stringify(report, null, 2));
  const out = arg('json', null);
  if (out) writeFileSync(out, JSON.stringify(report, null, 2));
} finally {
  await browser.close();
  await server.close();
  await vendor.stop();
  rmSync(work, { recursive: true, force: true });
}
