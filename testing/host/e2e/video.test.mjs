// End-to-end: the video dialog's stock flow in the real window with the real back end. The
// short-video engine's stand-in runs in the session's engine folder and writes its port file;
// `reelkit_status` reports that port, the flow creates and follows the task through the shell's
// HTTP client, the player plays the produced VP9 MP4 (made here with ffmpeg), custom music is
// imported by the back end, and " Download MP4" saves the stream into the download folder.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { By } from 'selenium-webdriver';
import { freePort, waitFor } from './harness.mjs';
import { clickGenerateAndWaitPreview, runStockFlow, startVideoSession } from './video_rig.mjs';

function ffmpeg(args) {
  const r = spawnSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', ...args], { encoding: 'utf8', timeout: 60000 });
  assert.equal(r.status, 0, r.stderr);
}

test('video in the real window: engine port file, stock flow, VP9 playback, custom music, download', async (t) => {
  const scratch = mkdtempSync(path.join(os.tmpdir(), 'orv-video-e2e-'));
  t.after(() => rmSync(scratch, { recursive: true, force: true }));
  // A short video-only VP9 MP4 and an audio file for the music.
  const files = path.join(scratch, 'files');
  mkdirSync(files);
  ffmpeg(['-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=15', '-t', '2', '-c:v', 'libvpx-vp9', '-deadline', 'realtime', '-an', path.join(files, 'final-1.mp4')]);
  const song = path.join(scratch, 'My Song.mp3');
  ffmpeg(['-f', 'lavfi', '-i', 'sine=frequency=440:duration=1', '-c:a', 'libmp3lame', song]);

  const { app, vendor, engine, downloads, engineDir } = await startVideoSession({ scratch, files, produced: 'final-1.mp4' });
  t.after(async () => {
    engine.child.kill('SIGTERM');
    vendor.child.kill('SIGTERM');
    await app.close();
  });
  const { driver } = app;

  // The back end reads the stand-in's port file; the port lies in the engine's range.
  const status = await app.invoke('reelkit_status', {});
  assert.equal(status.ok, true, JSON.stringify(status));
  assert.equal(status.value.port, engine.port);
  assert.match(String(engine.port), /^180\d\d$/);

  // The shell's HTTP client refuses another loopback port (the page's scope is 127.0.0.1:180*).
  const other = await freePort();
  const refused = await app.invoke('plugin:http|fetch', { clientConfig: { method: 'GET', url: `http://127.0.0.1:${other}/api/v1/tasks`, headers: [], data: null } });
  assert.equal(refused.ok, false, JSON.stringify(refused));

  await runStockFlow(driver, 'Pour-over coffee');
  // Custom music: the native file dialog is out of WebDriver's reach (and the page's bridge is
  // frozen, so its pick cannot be answered from the page), so the page asks the back end's import
  // with the fixture's path; the file is copied into the engine's music folder.
  const imported = await app.invoke('reelkit_import_bgm', { path: song });
  assert.equal(imported.ok, true, JSON.stringify(imported));
  const bgmDir = path.join(engineDir, 'storage', 'bgm');
  const stored = readdirSync(bgmDir);
  assert.equal(stored.length, 1);
  assert.match(stored[0], /^u\d+-MySong\.mp3$/);
  assert.equal(imported.value.name, stored[0]);
  assert.deepEqual(readFileSync(path.join(bgmDir, stored[0])), readFileSync(song));

  await clickGenerateAndWaitPreview(driver);

  // The player plays the engine's stream.
  const played = await waitFor(
    'the player to play',
    () =>
      driver.executeAsyncScript(`
        const done = arguments[arguments.length - 1];
        const v = document.querySelector('.video-dialog video');
        if (!v) return done(null);
        v.muted = true;
        v.play().then(() => setTimeout(() => done(v.currentTime > 0 && v.videoWidth > 0 ? { w: v.videoWidth, h: v.videoHeight, src: v.src } : null), 300), () => done(null));`),
    20000,
  );
  assert.deepEqual([played.w, played.h], [320, 240]);
  assert.equal(played.src, `http://127.0.0.1:${engine.port}/api/v1/stream/task-1/final-1.mp4`);

  // " Download MP4": the stream through the shell's HTTP client, saved as "Stock video.mp4".
  await driver.findElement(By.css('.video-dialog button.download')).click();
  const saved = path.join(downloads, 'Stock video.mp4');
  await waitFor('the saved video', () => existsSync(saved) && readFileSync(saved).length === readFileSync(path.join(files, 'final-1.mp4')).length, 20000);
  assert.deepEqual(readFileSync(saved), readFileSync(path.join(files, 'final-1.mp4')));
});
