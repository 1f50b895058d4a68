// The video dialog in Chromium on the page clock: the stock flow against a loopback stand-in of
// the short-video engine (in this process), the AI flow and script generation against the
// stand-in vendor, time-outs, the download, and what happens after closing.
import assert from 'node:assert/strict';
import { mkdtempSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { pauseClockAhead, sharedRig } from './chat_rig.mjs';
import { startEngine } from '../standins/reelkit/engine.mjs';
import { openView, until, user, waitToast } from './views_rig.mjs';

const rig = sharedRig({ vendor: true });
let engine;
const files = mkdtempSync(path.join(os.tmpdir(), 'orv-engine-'));
const VIDEO = Buffer.from('not really an mp4, only its bytes');
writeFileSync(path.join(files, 'final-1.mp4'), VIDEO);
before(async () => {
  engine = await startEngine({ files });
});
after(async () => {
  await engine?.close();
});

async function openDialog(options = {}) {
  const calls = { status: 0, sync: [], bgm: [] };
  const port = options.port === undefined ? engine.port : options.port;
  const v = await openView(rig, {
    view: 'workspace',
    user: user({ token_balance: 500, subscription_balance: 0 }),
    clock: true,
    signedIn: options.signedIn ?? true,
    scenario: options.scenario ?? { routes: {} },
    answers: {
      reelkit_status: () => (calls.status++, { installed: true, downloading: false, port }),
      sync_user_token: (a) => (calls.sync.push(a), null),
      reelkit_import_bgm: (a) => (calls.bgm.push(a), { name: 'song.mp3' }),
      'plugin:dialog|open': '/music/My Song.mp3',
      ...options.answers,
    },
  });
  const { page } = v;
  await page.evaluate(() => window.__store.getState().patch({ videoFlowOpen: true, reelkitReady: true, reelkitEnabled: true }));
  await page.locator('.video-dialog').waitFor();
  // From here only the test moves the page clock.
  await pauseClockAhead(page, 2000);
  return { ...v, calls };
}

// Moves the page clock in steps until `done` holds.
async function runUntil(page, what, done, step = 5000, max = 400) {
  for (let i = 0; i < max; i++) {
    if (await done()) return;
    await page.clock.runFor(step);
    await new Promise((r) => setTimeout(r, 20));
  }
  throw new Error(`page clock: ${what} never happened`);
}

test('video: an engine that never answers gives the not-ready text after 15 tries; the token is handed over', async () => {
  const { context, page, calls, failures } = await openDialog({ port: null });
  try {
    await page.locator('.video-dialog textarea[name="topic"]').fill('Pour-over coffee');
    const before = calls.status;
    await page.locator('.video-dialog .generate').click();
    const text = 'Stock video engine is not ready yet — please retry shortly (first launch takes ~10s)';
    await runUntil(page, 'the not-ready text', async () => (await page.locator('.video-error').count()) > 0, 2000, 40);
    assert.equal(await page.locator('.video-error').textContent(), text);
    await waitToast(page, text);
    assert.equal(calls.status - before, 15);
    assert.deepEqual(calls.sync, [{ token: 'tok-views' }]);
    assert.equal(engine.requests.filter((r) => r.method === 'POST').length, 0);
    assert.deepEqual(failures, []);
  } finally {
    await context.close();
  }
});

test('video: a port outside the engine\'s range is never asked', async () => {
  const { context, page, calls } = await openDialog({ port: 8080, signedIn: false });
  try {
    await page.locator('.video-dialog textarea[name="topic"]').fill('Tea');
    await page.locator('.video-dialog .generate').click();
    await runUntil(page, 'the not-ready text', async () => (await page.locator('.video-error').count()) > 0, 2000, 40);
    assert.match(await page.locator('.video-error').textContent(), /^Stock video engine is not ready yet/);
    // Without a stored token nothing is handed to the back end.
    assert.deepEqual(calls.sync, []);
  } finally {
    await context.close();
  }
});

test('video: stock flow — script, custom music, the create body, 5 s polls, preview and download; errors and the time-out', async () => {
  engine.requests.length = 0;
  engine.script.tasks = {
    'task-1': [{ state: 4, progress: 30 }, { state: 4, progress: 80 }, { state: 1, progress: 100, videos: ['C:\\out\\final-1.mp4'] }],
    'task-2': [{ state: -1, error: 'Traceback (most recent call last):\n  File "x.py"\nValueError: no footage found\n\n' }],
    'task-3': [{ state: 4, progress: 10 }],
  };
  const { context, page, calls, failures } = await openDialog({
    scenario: { replies: { 'deepseek-v4-flash': [{ text: '<think>planning</think>\n A barista pours water over fresh grounds. ' }] }, routes: {} },
  });
  try {
    const dialog = page.locator('.video-dialog');
    await dialog.locator('textarea[name="topic"]').fill('Pour-over coffee');
    await dialog.locator('button', { hasText: 'Generate script first' }).click();
    await dialog.locator('textarea[name="script"]').waitFor();
    assert.equal(await dialog.locator('textarea[name="script"]').inputValue(), 'A barista pours water over fresh grounds.');
    const chat = (await rig.vendor.requests()).find((r) => r.path === '/desk/api/llm/v1/chat/completions');
    assert.equal(chat.body.model, 'deepseek-v4-flash');
    assert.equal(chat.body.stream, false);
    assert.match(chat.body.messages[0].content, /\n\n# Initialization:\n- video subject: Pour-over coffee\n- number of paragraphs: 1$/);
    await dialog.locator('.chip[data-bgm="custom"]').click();
    await dialog.locator('.chip[data-bgm="custom"]', { hasText: 'My Song.mp3' }).waitFor();
    assert.deepEqual(calls.bgm, [{ path: '/music/My Song.mp3' }]);
    await dialog.locator('.chip', { hasText: '16:9' }).click();
    await dialog.locator('button', { hasText: 'Confirm script & generate' }).click();
    await dialog.locator('.video-progress').waitFor();
    const create = engine.requests.find((r) => r.method === 'POST');
    assert.deepEqual(create.body, {
      video_subject: 'Pour-over coffee', video_script: 'A barista pours water over fresh grounds.', video_aspect: '16:9',
      voice_name: 'zh-CN-XiaoxiaoNeural-Female', voice_rate: 1.1, video_clip_duration: 3, subtitle_enabled: true,
      bgm_type: 'custom', bgm_file: 'song.mp3', font_name: 'MicrosoftYaHeiBold.ttc', n_threads: 2,
    });
    const polls = () => engine.requests.filter((r) => r.path === '/api/v1/tasks/task-1').length;
    await until('first poll', async () => polls() === 1);
    assert.match(await dialog.locator('.video-progress h3').innerText(), /Generating stock video… Landscape · Local engine/);
    await until('stage Assets', async () => (await dialog.locator('.video-stages [aria-current="step"]').textContent()) === 'Assets');
    // No close while the job is followed.
    assert.equal(await dialog.locator('.video-close').isDisabled(), true);
    await page.clock.runFor(4900);
    // A poll sent too early would be on its way to the engine (another process): a moment for it.
    await new Promise((r) => setTimeout(r, 100));
    assert.equal(polls(), 1);
    await page.clock.runFor(100);
    await until('second poll', async () => polls() === 2);
    await until('stage Compose', async () => (await dialog.locator('.video-stages [aria-current="step"]').textContent()) === 'Compose');
    await page.clock.runFor(5000);
    await dialog.locator('.video-preview').waitFor();
    await waitToast(page, 'Video generated');
    assert.match(await dialog.locator('.video-preview h3').innerText(), /Stock video 1080p · 0s/);
    assert.match(await dialog.locator('.video-head h2').innerText(), /Stock video · Local engine/);
    // The engine's stream of the produced file, saved by the shell as "Stock video.mp4".
    const downloads = mkdtempSync(path.join(os.tmpdir(), 'orv-downloads-'));
    process.env.ORV_RIG_DOWNLOADS = downloads;
    await dialog.locator('button.download').click();
    const saved = path.join(downloads, 'Stock video.mp4');
    await waitToast(page, `Saved to ${saved}`);
    const { readFileSync } = await import('node:fs');
    assert.deepEqual(readFileSync(saved), VIDEO);
    assert.ok(engine.requests.some((r) => r.path === '/api/v1/stream/task-1/final-1.mp4'));

    // A failed task: only the last non-empty line of its error, back to the create step.
    engine.script.nextTask = 'task-2';
    await dialog.locator('button', { hasText: 'Regenerate' }).click();
    await dialog.locator('textarea[name="topic"]').fill('Green tea');
    await dialog.locator('.chip[data-bgm="none"]').click();
    await dialog.locator('.generate').click();
    await waitToast(page, 'ValueError: no footage found');
    await dialog.locator('.video-create').waitFor();

    // A task that never ends: 1,200 s.
    engine.script.nextTask = 'task-3';
    await dialog.locator('.generate').click();
    await dialog.locator('.video-progress').waitFor();
    for (let t = 0; t < 1_140_000; t += 60_000) await page.clock.runFor(60_000);
    await runUntil(page, 'the time-out', async () => (await dialog.locator('.video-create').count()) > 0, 1000, 120);
    await waitToast(page, 'Generation timed out — please retry');
    const n = engine.requests.length;
    await dialog.locator('.video-close').click();
    await page.locator('.video-dialog').waitFor({ state: 'detached' });
    await page.clock.runFor(60_000);
    // As above: a moment for a wrong request on its way.
    await new Promise((r) => setTimeout(r, 200));
    assert.equal(engine.requests.length, n);
    assert.deepEqual(failures, []);
  } finally {
    delete engine.script.nextTask;
    await context.close();
  }
});

test('video: AI flow — estimate without pricing, insufficient balance, the 600 s time-out, a finished job', async () => {
  const { context, page, failures } = await openDialog({
    scenario: {
      routes: {
        'GET /desk/api/ai/video/pricing': { status: 500, body: {} },
        'POST /desk/api/ai/video/create': [
          { status: 402, body: { ok: false, code: 'INSUFFICIENT_BALANCE', error: 'low', balance_fen: 120, need_fen: 3000 } },
          { body: { ok: true, data: { job_id: 'job-slow', resolution: '720p', prepaid_fen: 3000 } } },
        ],
        'GET /desk/api/ai/video/status': { body: { status: 'processing', progress: 5 } },
      },
    },
  });
  try {
    const dialog = page.locator('.video-dialog');
    await dialog.locator('.tab', { hasText: 'AI video' }).click();
    await dialog.locator('.cost-line', { hasText: 'Estimated cost $30.00 (720p · ~15s)' }).waitFor();
    await dialog.locator('textarea[name="topic"]').fill('Mid-year sale recap');
    await dialog.locator('.generate').click();
    await dialog.locator('.video-error', { hasText: 'Insufficient balance — estimated need $30.00 (current balance $1.20)' }).waitFor();
    await dialog.locator('.generate').click();
    await dialog.locator('.video-progress').waitFor();
    assert.match(await dialog.locator('.video-progress').innerText(), /~1–3 min left · prepaid \$30\.00/);
    await page.keyboard.press('Escape');
    assert.equal(await dialog.locator('.video-close').isDisabled(), true);
    for (let t = 0; t < 590_000; t += 5000) {
      await page.clock.runFor(5000);
      await new Promise((r) => setTimeout(r, 10));
    }
    await runUntil(page, 'the AI time-out', async () => (await dialog.locator('.video-create').count()) > 0, 1000, 60);
    await waitToast(page, 'Generation timed out — please retry later or contact support');
    // Polls 5 s apart (a poll whose answer is late moves the next one on) for 600 s, none after.
    const asked = (await rig.vendor.requests()).filter((r) => r.path === '/desk/api/ai/video/status');
    assert.ok(asked.length >= 2 && asked.length <= 121, String(asked.length));
    await page.clock.runFor(30_000);
    // A poll after the time-out would be on its way to the vendor (another process): a moment for it.
    await new Promise((r) => setTimeout(r, 200));
    assert.equal((await rig.vendor.requests()).filter((r) => r.path === '/desk/api/ai/video/status').length, asked.length);
    assert.equal(asked[0].query, '?job_id=job-slow');
    await fetch(`${rig.vendor.origin}/__scenario`, {
      method: 'POST',
      body: JSON.stringify({
        routes: {
          'POST /desk/api/ai/video/create': { body: { ok: true, data: { job_id: 'job-ok', resolution: '1080p', prepaid_fen: 6000 } } },
          'GET /desk/api/ai/video/status': [
            { body: { error: 'upstream hiccup' } },
            { body: { status: 'completed', video_url: `${rig.vendor.origin}/v.mp4`, final_sec: 75, final_charged_fen: 5400 } },
          ],
        },
      }),
    });
    await dialog.locator('.chip', { hasText: '1080p' }).click();
    await dialog.locator('.generate').click();
    await runUntil(page, 'the finished job', async () => (await dialog.locator('.video-preview').count()) > 0, 5000, 10);
    assert.match(await dialog.locator('.video-preview h3').innerText(), /AI video 1080p · 1:15/);
    assert.match(await dialog.locator('.video-preview').innerText(), /Cost \$54\.00/);
    assert.equal(await dialog.locator('a.download').getAttribute('href'), `${rig.vendor.origin}/v.mp4`);
    const created = (await rig.vendor.requests()).filter((r) => r.path === '/desk/api/ai/video/create').map((r) => r.body);
    assert.deepEqual(created, [{ story: 'Mid-year sale recap', resolution: '1080p', mode: 'commerce' }]);
    assert.deepEqual(failures, []);
  } finally {
    await context.close();
  }
});
