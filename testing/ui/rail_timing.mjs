// Time from navigation to an interactive rail (the "orv-rail-interactive" performance mark), median
// of 10 loads in Chromium over the stand-in bridge. Not a test: run it by hand after a build.
//   ORV_UI_DIST=build/app/ui/dist ORV_UI_POLICY=build/testing/ui/orv_ui_policy \
//   ORV_BRIDGE_SCRIPT=app/src/host/shell/src/bridge_script.js node testing/ui/rail_timing.mjs
import { installBridge, launchBrowser, startServer } from './rig.mjs';

const server = await startServer();
const chrome = await launchBrowser();
const times = [];
for (let i = 0; i < 10; i++) {
  const context = await chrome.browser.newContext();
  await installBridge(context, server.origin);
  const page = await context.newPage();
  await page.goto(`${server.origin}/index.html`);
  await page.waitForSelector('.rail');
  times.push(await page.evaluate(() => performance.getEntriesByName('orv-rail-interactive')[0].startTime));
  await context.close();
}
times.sort((a, b) => a - b);
console.log(JSON.stringify({ median_ms: Math.round((times[4] + times[5]) / 2), min_ms: Math.round(times[0]), max_ms: Math.round(times[9]) }));
await chrome.close();
await server.close();
