// End-to-end: only the app's own main frame reaches the command bridge, and nothing of it
// reaches another page.
import assert from 'node:assert/strict';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { test } from 'node:test';
import { By } from 'selenium-webdriver';
import { AppSession, makeWorkFolder, sleep, waitFor } from './harness.mjs';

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

test('bytes cross the bridge as bytes, exactly, both ways', async (t) => {
  const app = await AppSession.start();
  t.after(() => app.close());
  const { driver } = app;
  // Each case goes out as a typed array (or buffer) inside the arguments and comes back as the
  // answer; the page compares every byte.
  const results = await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const every = Uint8Array.from({ length: 256 }, (_, i) => i);
    const large = new Uint8Array(6 * 1024 * 1024 + 1);
    for (let i = 0; i < large.length; i++) large[i] = (i * 131 + (i >> 9)) & 255;
    const backing = Uint8Array.from({ length: 64 }, (_, i) => 255 - i);
    const cases = [
      ['all byte values', every, every],
      ['empty', new Uint8Array(0), new Uint8Array(0)],
      ['large', large, large],
      ['an ArrayBuffer', every.buffer, every],
      ['a view into a larger buffer', new DataView(backing.buffer, 3, 10), backing.subarray(3, 13)],
      ['other element types', new Uint16Array([0x0102, 0xfffe]), new Uint8Array(new Uint16Array([0x0102, 0xfffe]).buffer)],
    ];
    (async () => {
      const out = [];
      for (const [name, data, want] of cases) {
        try {
          const got = await window.__ORV__.invoke('orv_selftest_echo_bytes', { data });
          const same = got instanceof Uint8Array && got.length === want.length && got.every((b, i) => b === want[i]);
          out.push({ name, same, type: Object.prototype.toString.call(got), length: got.length });
        } catch (error) {
          out.push({ name, error: String(error) });
        }
      }
      // Bytes the command does not take as bytes: the usual argument error.
      out.push(await window.__ORV__.invoke('orv_selftest_echo_bytes', { data: 'text' }).then(() => 'answered', (e) => String(e)));
      return out;
    })().then(done, (e) => done(String(e)));`);
  const wrongType = results.pop();
  assert.equal(results.length, 6);
  for (const r of results) assert.equal(r.same, true, JSON.stringify(r));
  assert.match(wrongType, /^invalid args `data` for command `orv_selftest_echo_bytes`/);

  // A byte body without the key is refused like any other foreign message; a broken one from the
  // page is malformed.
  assert.deepEqual(await postRaw(driver, 'guess\norv_selftest_echo_bytes\nBAAEC'), { ok: false, error: FOREIGN });
  assert.deepEqual(await postRaw(driver, '{"data":[1]}'), { ok: false, error: FOREIGN });

  // The byte path takes the key the bridge script holds, and nothing else: a request of the
  // page's scheme without it (from the page or from an empty same-origin frame) calls nothing.
  const foreign = await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const f = document.createElement('iframe');
    document.body.appendChild(f);
    const call = async (fetchIn, headers) => {
      const r = await fetchIn('orvanta://app/__orv/call/set_remote_online', { method: 'POST', headers, body: new Uint8Array([1]) });
      return [r.headers.get('content-type'), await r.text()];
    };
    const args = encodeURIComponent('{"online":true}');
    Promise.all([
      call(fetch, { 'X-Orv-Args': args }),
      call(fetch, { 'X-Orv-Key': 'guess', 'X-Orv-Args': args }),
      call(f.contentWindow.fetch.bind(f.contentWindow), { 'X-Orv-Key': '0'.repeat(48), 'X-Orv-Args': args }),
      fetch('/__orv/call/set_remote_online').then((r) => r.text()),
    ]).then(done, (e) => done(String(e)));`);
  for (const [type, text] of foreign.slice(0, 3)) {
    assert.equal(type, 'application/json');
    assert.deepEqual(JSON.parse(text), { ok: false, error: FOREIGN });
  }
  assert.deepEqual(JSON.parse(foreign[3]), { ok: false, error: 'malformed command message' });
  assert.deepEqual(await app.invoke('get_remote_online'), { ok: true, value: false });

  // A body sent ahead in pieces: a piece without the key is refused; one outside its body, and a
  // call naming a body that never came whole, fail without running the command.
  const pieces = await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const post = (path, headers, body) =>
      fetch(path, { method: 'POST', headers, body }).then((r) => r.text()).then((t) => JSON.parse(t));
    (async () => [
      await post('/__orv/part/5', { 'X-Orv-Offset': '0', 'X-Orv-Total': '2' }, new Uint8Array([1, 2])),
      await post('/__orv/part/5', { 'X-Orv-Key': 'guess', 'X-Orv-Offset': '0', 'X-Orv-Total': '2' }, new Uint8Array([1, 2])),
      await post('/__orv/call/set_remote_online', { 'X-Orv-Key': 'guess', 'X-Orv-Body': '5', 'X-Orv-Args': '{}' }),
    ])().then(done, (e) => done(String(e)));`);
  for (const reply of pieces) assert.deepEqual(reply, { ok: false, error: FOREIGN });
});

test('a byte answer streams to the page as the command produces it, within the same scopes', async (t) => {
  let work;
  const app = await AppSession.start({
    beforeStart: (s) => {
      work = makeWorkFolder(s);
    },
  });
  t.after(() => app.close());
  const { driver } = app;
  const SIZE = 5 * 1024 * 1024 + 3;
  const file = path.join(work, 'big.bin');
  const bytes = Buffer.alloc(SIZE);
  for (let i = 0; i < SIZE; i++) bytes[i] = (i * 7 + (i >> 11)) & 255;
  writeFileSync(file, bytes);
  const outside = path.join(path.dirname(work), 'outside.bin');
  writeFileSync(outside, 'secret');

  const got = await driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     const [file, work, outside] = [arguments[0], arguments[1], arguments[2]];
     (async () => {
       const r = await window.__ORV__.stream('preview_read_file', { path: file, workDir: work });
       const reader = r.body.getReader();
       let pieces = 0, length = 0, wrong = -1;
       for (;;) {
         const { done: end, value } = await reader.read();
         if (end) break;
         for (let i = 0; i < value.length && wrong < 0; i++) {
           const at = length + i;
           if (value[i] !== ((at * 7 + (at >> 11)) & 255)) wrong = at;
         }
         pieces++;
         length += value.length;
       }
       const whole = await window.__ORV__.invoke('preview_read_file', { path: file, workDir: work });
       const refused = await window.__ORV__.invoke('preview_read_file', { path: outside, workDir: work }).then(() => 'served', String);
       // The fs plugin writes a body within the declared work folder only, and reads it back.
       await window.__ORV__.invoke('fs_declare_work_dirs', { dirs: [work] });
       const data = Uint8Array.from({ length: 300000 }, (_, i) => (i * 13) & 255);
       await window.__ORV__.invoke('plugin:fs|write_file', { path: work + '/written.bin', data, options: {} });
       const back = await window.__ORV__.invoke('plugin:fs|read_file', { path: work + '/written.bin' });
       const outsideWrite = await window.__ORV__
         .invoke('plugin:fs|write_file', { path: outside + '.new', data, options: {} })
         .then(() => 'written', String);
       return {
         pieces, length, wrong,
         whole: whole instanceof Uint8Array ? whole.length : String(whole),
         refused,
         back: back instanceof Uint8Array && back.length === data.length && back.every((b, i) => b === data[i]),
         outsideWrite,
       };
     })().then(done, (e) => done(String(e)));`,
    file,
    work,
    outside,
  );
  assert.equal(got.length, SIZE, JSON.stringify(got));
  assert.equal(got.wrong, -1);
  // How the page's reader groups the pieces is WebKit's: only that they all come, in order.
  assert.ok(got.pieces >= 1, JSON.stringify(got));
  assert.equal(got.whole, SIZE);
  assert.equal(got.refused, '仅允许预览工作目录或应用数据目录内的文件');
  assert.equal(got.back, true);
  assert.match(got.outsideWrite, /forbidden path/);
  assert.equal(existsSync(outside + '.new'), false);
  assert.deepEqual(readFileSync(path.join(work, 'written.bin')), Buffer.from(Uint8Array.from({ length: 300000 }, (_, i) => (i * 13) & 255)));
});

test('an HTTP body the page takes slowly holds the transfer back, and arrives whole', async (t) => {
  // The body: every byte value, by position, pushed only as fast as the socket takes it.
  const SIZE = 64 * 1024 * 1024;
  const byteAt = (i) => (i + Math.floor(i / 65536)) & 255;
  let passed = 0;
  let pending = 0;
  const server = http.createServer(async (req, res) => {
    if (req.url !== '/big') {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': String(SIZE) });
    const piece = Buffer.alloc(65536);
    for (let at = 0; at < SIZE; at += piece.length) {
      for (let i = 0; i < piece.length; i++) piece[i] = byteAt(at + i);
      passed += piece.length;
      if (!res.write(Buffer.from(piece))) await new Promise((r) => res.once('drain', r));
      pending = res.writableLength;
    }
    res.end();
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  t.after(() => server.close());
  const origin = `http://127.0.0.1:${server.address().port}`;
  // The plugin reaches the vendor's origin; here that is this server.
  const app = await AppSession.start({ beforeStart: (s) => (s.env.QV_VENDOR_ORIGIN = origin) });
  t.after(() => app.close());
  const { driver } = app;

  const started = await driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     const orv = window.__ORV__;
     (async () => {
       const rid = await orv.invoke('plugin:http|fetch', { clientConfig: { method: 'GET', url: arguments[0], headers: [], data: null } });
       const head = await orv.invoke('plugin:http|fetch_send', { rid });
       let release;
       const held = new Promise((r) => (release = r));
       const st = (window.__body = { got: 0, wrong: -1, ended: false, error: null, release });
       const ch = new orv.Channel((m) => {
         if (!(m instanceof Uint8Array)) {
           m = JSON.parse(m);
           if (m.end) st.ended = true;
           if (m.error) st.error = m.error;
           return undefined;
         }
         for (let i = 0; i < m.length && st.wrong < 0; i++) {
           const at = st.got + i;
           if (m[i] !== ((at + Math.floor(at / 65536)) & 255)) st.wrong = at;
         }
         st.got += m.length;
         // Past the first MiB the page takes nothing until told to.
         return st.got > 1024 * 1024 ? held : undefined;
       });
       orv.invoke('plugin:http|fetch_read_body', { rid, streamChannel: ch }).catch((e) => (st.error = String(e)));
       return head.status;
     })().then(done, (e) => done(String(e)));`,
    `${origin}/big`,
  );
  assert.equal(started, 200);
  await waitFor('the first MiB', () => driver.executeScript('return window.__body.got > 1024 * 1024'));
  await sleep(1500);
  const heldBack = await driver.executeScript('return window.__body.got');
  const serverSent = passed - pending;
  // The page gets no more than the shell's window (16 MiB of Base64); the server, beyond that, only
  // what the socket buffers take.
  assert.ok(heldBack < 16 * 1024 * 1024, `the page got ${heldBack} bytes while it took none`);
  assert.ok(serverSent < 32 * 1024 * 1024, `the server sent ${serverSent} bytes while the page took none`);
  await driver.executeScript('window.__body.release(); return true;');
  await waitFor('the whole body', () => driver.executeScript('return window.__body.ended || !!window.__body.error'), 60000);
  assert.deepEqual(await driver.executeScript('const b = window.__body; return { got: b.got, wrong: b.wrong, error: b.error };'), {
    got: SIZE,
    wrong: -1,
    error: null,
  });
});
