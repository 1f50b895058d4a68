// End-to-end: faults in the real program, with WebKit loaded, leave exactly one crash report and
// end it with status 101; a start-up failure's report names the line that failed.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { APP, AppSession, waitFor } from './harness.mjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');

function reports(dataRoot) {
  const dir = path.join(dataRoot, 'crash');
  return existsSync(dir) ? readdirSync(dir).map((f) => readFileSync(path.join(dir, f), 'utf8')) : [];
}

for (const [command, fault, message] of [
  ['orv_selftest_crash', 'stack_overflow', /^信息: {4}fatal signal SIGSEGV \(11\) at address 0x[0-9a-f]+$/m],
  ['orv_selftest_crash_worker', 'stack_overflow', /^信息: {4}fatal signal SIGSEGV \(11\) at address 0x[0-9a-f]+$/m],
  ['orv_selftest_crash', 'segv', /^信息: {4}fatal signal SIGSEGV \(11\) at address 0x10$/m],
]) {
  test(`${command} ${fault}: one report and status 101`, async (t) => {
    const app = await AppSession.start();
    t.after(() => app.close());
    await app.driver.executeScript(
      `setTimeout(() => window.__ORV__.invoke(arguments[0], { fault: arguments[1] }), 50); return true;`,
      command,
      fault,
    );
    await waitFor('the program to end', () => app.exitStatus() !== null, 45000);
    assert.equal(app.exitStatus(), 101);
    const found = reports(app.env.QV_DATA_ROOT);
    assert.equal(found.length, 1);
    assert.match(found[0], /^Calvane Panic 报告\n/);
    assert.match(found[0], message);
  });
}

test('a start-up failure reports the line that failed, not the helper that reports it', () => {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'orv-e2e-start-'));
  try {
    const env = { ...process.env, HOME: dir, XDG_CONFIG_HOME: path.join(dir, 'config'), QV_DATA_ROOT: path.join(dir, 'data') };
    env.ORV_DRIVE_LIST = '';
    env.ORV_INSTANCE_KEY = `e2e-start-${process.pid}`;
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    const run = spawnSync(APP, [], { env, timeout: 60000 });
    assert.equal(run.status, 101);
    const found = reports(env.QV_DATA_ROOT);
    assert.equal(found.length, 1);
    assert.match(found[0], /^信息: {4}running the application failed: cannot open the display$/m);
    const [, file, line] = found[0].match(/^位置: {4}(.*):(\d+):\d+$/m);
    const source = readFileSync(path.join(repo, 'app/src/host/shell/src', path.basename(file)), 'utf8').split('\n');
    assert.match(source[Number(line) - 1], /fatal\("running the application failed: cannot open the display"\)/);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
