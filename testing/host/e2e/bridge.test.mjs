// End-to-end: only the app's own main frame reaches the command bridge, and nothing of it
// reaches another page.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { By } from 'selenium-webdriver';
import { AppSession, sleep, waitFor } from './harness.mjs';

const FOREIGN = "the command bridge answers only the app's own page";

// Posts straight to the message handler of the frame the driver is in; the answer or the error.
async function postRaw(driver, message) {
  return driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     try {
       window.webkit.messageHandlers.orv.postMessage(arguments[0]).then((text) => {
         const reply = JSON.parse(text);
         done(reply.ok ? { ok: true, value: reply.value } : { ok: false, error: reply.error });
       }, (error) => done({ ok: false, error: 'rejected: ' + error }));
     } catch (e) { done({ ok: false, error: 'no handler: ' + e }); }`,
    message,
  );
}

test('frames other than the app main frame cannot call commands', async (t) => {
  const app = await AppSession.start();
  t.after(() => app.close());
  const { driver } = app;
  const setOnline = JSON.stringify({ cmd: 'set_remote_online', args: { online: true } });

  // The main frame itself, bypassing the bridge script: no key, no call.
  assert.deepEqual(await postRaw(driver, setOnline), { ok: false, error: FOREIGN });
  assert.deepEqual(await postRaw(driver, `guess\nset_remote_online\nj{"online":true}`), { ok: false, error: FOREIGN });

  // An empty same-origin iframe and a sandboxed one: the handler is there, the key is not.
  await driver.executeScript(`
    for (const sandbox of [null, 'allow-scripts']) {
      const f = document.createElement('iframe');
      if (sandbox) f.setAttribute('sandbox', sandbox);
      f.className = 'probe';
      document.body.appendChild(f);
    }`);
  const frames = await driver.findElements(By.css('iframe.probe'));
  assert.equal(frames.length, 2);
  for (const frame of frames) {
    await driver.switchTo().frame(frame);
    assert.equal(await driver.executeScript('return typeof window.__ORV__'), 'undefined');
    assert.deepEqual(await postRaw(driver, setOnline), { ok: false, error: FOREIGN });
    await driver.switchTo().defaultContent();
  }
  assert.deepEqual(await app.invoke('get_remote_online'), { ok: true, value: false });

  // Arguments nested beyond any real page's are refused before they are copied or echoed.
  const echo = (depth) =>
    driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       let v = 0;
       for (let i = 0; i < arguments[0]; i++) v = [v];
       window.__ORV__.invoke('orv_selftest_echo', { value: v }).then(
         (value) => done({ ok: true, depth: JSON.stringify(value).lastIndexOf('[') + 1 }),
         (error) => done({ ok: false, error }));`,
      depth,
    );
  assert.deepEqual(await echo(100), { ok: true, depth: 100 });
  assert.deepEqual(await echo(1000), {
    ok: false,
    error: 'invalid args for command `orv_selftest_echo`: nested deeper than 127 levels',
  });
  // Deeper still, the page's own JSON writer gives up first.
  const deep = await echo(100000);
  assert.equal(deep.ok, false);
  assert.match(deep.error, /^invalid args for command `orv_selftest_echo`: /);
  assert.deepEqual(await app.invoke('get_remote_online'), { ok: true, value: false });
});

test('another page in the view gets no bridge and no events', async (t) => {
  const app = await AppSession.start();
  t.after(() => app.close());
  const { driver } = app;

  await driver.executeScript("location.assign('about:blank'); return true;");
  await waitFor('about:blank', async () => (await driver.executeScript('return location.href')) === 'about:blank');
  assert.equal(await driver.executeScript('return typeof window.__ORV__'), 'undefined');
  assert.equal(await driver.executeScript('return typeof window.__QV_E2E__'), 'undefined');
  assert.deepEqual(await postRaw(driver, JSON.stringify({ cmd: 'get_remote_online' })), { ok: false, error: FOREIGN });

  // A page that poses as the bridge hears nothing: not the wake-up, not the log lines.
  await driver.executeScript(
    'window.__ORV__ = { _deliver: (batch) => { window.stolen = (window.stolen || []).concat(batch); } }; return true;',
  );
  assert.equal(app.launchAgain(), 0);
  await sleep(700);
  assert.equal(await driver.executeScript('return window.stolen === undefined'), true);

  // Back on the app's page, the bridge works again.
  await driver.executeScript("location.assign('orvanta://app/index.html'); return true;");
  await waitFor('the page bridge', () =>
    driver.executeScript('return !!(window.__ORV__ && document.readyState === "complete")'),
  );
  assert.deepEqual(await app.invoke('get_remote_online'), { ok: true, value: false });
});
