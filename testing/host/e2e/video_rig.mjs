// The short-video engine's stand-in beside the real program: an engine folder in the session's
// app data dir where the stand-in (a child process) writes its port file, a folder of produced
// files it streams, the download folder as the desktop names it, and the stand-in vendor.
import { spawn } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { By } from 'selenium-webdriver';
import { AppSession, startVendor, waitFor } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const ENGINE = path.join(here, '..', '..', 'standins', 'reelkit', 'engine.mjs');

// Starts the engine stand-in writing its port into `<engineDir>/reelkit.port`: {child, port}.
export async function startEngineProcess({ engineDir, files, script }) {
  mkdirSync(engineDir, { recursive: true });
  const scriptFile = path.join(files, 'engine-script.json');
  writeFileSync(scriptFile, JSON.stringify(script));
  const child = spawn(process.execPath, [ENGINE, '--port-file', path.join(engineDir, 'reelkit.port'), '--files', files, '--script', scriptFile], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const first = await new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).once('line', resolve);
    child.once('exit', () => reject(new Error('the engine stand-in ended')));
  });
  return { child, port: JSON.parse(first).port };
}

// The program with the stand-in vendor, an engine folder with the engine stand-in and a download
// folder: {app, vendor, engine, downloads, engineDir}. `produced`: the name of the file in `files`
// the engine's one task ("task-1") produces.
export async function startVideoSession({ scratch, files, produced }) {
  const vendor = await startVendor(scratch, { replies: {}, routes: {} });
  let engineDir;
  let downloads;
  let app;
  try {
    // The e2e mark exposes the interface's store to the driver.
    app = await AppSession.start({
      testHooks: true,
      beforeStart: (s) => {
        s.env.QV_VENDOR_ORIGIN = vendor.origin;
        engineDir = path.join(s.env.XDG_CONFIG_HOME, 'com.orvanta.desktop', 'reelkit-bin');
        downloads = path.join(s.env.HOME, 'Downloads');
        mkdirSync(downloads, { recursive: true });
        mkdirSync(s.env.XDG_CONFIG_HOME, { recursive: true });
        writeFileSync(path.join(s.env.XDG_CONFIG_HOME, 'user-dirs.dirs'), 'XDG_DOWNLOAD_DIR="$HOME/Downloads"\n');
      },
    });
  } catch (e) {
    vendor.child.kill('SIGTERM');
    throw e;
  }
  const engine = await startEngineProcess({
    engineDir,
    files,
    script: { tasks: { 'task-1': [{ state: 1, progress: 100, videos: [`/out/${produced}`] }] } },
  });
  return { app, vendor, engine, downloads, engineDir };
}

// Opens the video dialog and runs the stock flow up to the preview.
export async function runStockFlow(driver, topic) {
  await waitFor('the interface store', () => driver.executeScript('return !!window.__store'), 15000);
  await driver.executeScript('window.__store.getState().patch({ videoFlowOpen: true, reelkitReady: true, reelkitEnabled: true })');
  await waitFor('the video dialog', () => driver.findElements(By.css('.video-dialog textarea[name="topic"]')).then((l) => l.length > 0), 15000);
  await driver.findElement(By.css('.video-dialog textarea[name="topic"]')).sendKeys(topic);
}

export async function clickGenerateAndWaitPreview(driver) {
  await driver.findElement(By.css('.video-dialog .generate')).click();
  await waitFor('the preview', () => driver.findElements(By.css('.video-dialog .video-preview')).then((l) => l.length > 0), 20000);
}
