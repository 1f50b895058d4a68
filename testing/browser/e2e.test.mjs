// End to end in a network namespace of its own (the bridge's port 9300 is fixed): the real
// program under WebKitWebDriver launches Chromium and its page gets the three browser events;
// the real webhand (official MCP client, same data root) runs its five tools through the real
// bridge, answers the bridge-down text before the launch, and works again after the token file
// was deleted and the browser closed and launched anew, the program still running.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { AppSession, waitFor } from '../host/e2e/harness.mjs';

const WEBHAND = process.env.WEBHAND_BIN;
const DOWN = '无法连接浏览器（主进程可能未启动浏览器）：';

const PAGE = `<!doctype html><html><head><meta charset="utf-8"><title>start</title></head><body>
<input id="q"><button id="b" onclick="document.title='clicked'">b</button>
<script>console.log('page says', 7)</script></body></html>`;

function startPages() {
  const server = http.createServer((req, res) => {
    if (req.url === '/form.html') {
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
      res.end(PAGE);
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

test('the program, Chromium and webhand through the real bridge', { timeout: 170_000 }, async () => {
  const app = await AppSession.start();
  const pages = await startPages();
  const pageUrl = `http://127.0.0.1:${pages.address().port}/form.html`;
  const env = { ...app.env };
  const client = new Client({ name: 'calvane', version: '0.9.9' });
  await client.connect(new StdioClientTransport({ command: WEBHAND, args: ['mcp'], env, stderr: 'pipe' }));
  const tool = async (name, args = {}) => (await client.callTool({ name, arguments: args })).content[0].text;
  const evalInApp = async (js) => {
    const r = await app.invoke('browser_eval', { js });
    assert.ok(r.ok, JSON.stringify(r));
    return r.value;
  };
  try {
    // Before any launch nothing listens on 9300.
    assert.ok((await tool('browser_eval', { js: '1' })).startsWith(`${DOWN}连接主进程失败：`));

    const launched = await app.invoke('browser_launch', {});
    assert.ok(launched.ok, JSON.stringify(launched));
    assert.equal(launched.value.kind, 'chrome');
    assert.ok(launched.value.version.length > 0);

    assert.equal(await tool('browser_navigate', { url: pageUrl }), JSON.stringify({ navigated: pageUrl }));
    await waitFor('the page', async () => (await evalInApp('document.readyState')) === 'complete' && (await evalInApp('location.href')) === pageUrl);
    const events = await waitFor('the three events', async () => {
      const all = await app.events();
      const names = new Set(all.map(([name]) => name));
      return names.has('browser-frame') && names.has('browser-navigated') && names.has('browser-log') ? all : null;
    }, 15_000);
    assert.ok(events.some(([n, p]) => n === 'browser-navigated' && p.url === pageUrl));
    assert.ok(events.some(([n, p]) => n === 'browser-log' && p.text === 'page says 7' && p.level === 'log' && p.url === null));
    assert.ok(events.some(([n, p]) => n === 'browser-frame' && p.data.startsWith('data:image/png;base64,iVBORw0KGgo')));

    assert.equal(await tool('browser_type', { selector: '#q', text: '你好 "x"' }), '{"typed":true}');
    assert.equal(await evalInApp("document.querySelector('#q').value"), '你好 "x"');
    const clicked = JSON.parse(await tool('browser_click', { selector: '#b' }));
    assert.equal(clicked.clicked, true);
    assert.equal(await evalInApp('document.title'), 'clicked');
    assert.equal(await tool('browser_eval', { js: 'document.title + 1' }), '"clicked1"');
    assert.equal(await tool('browser_screenshot'), '(截图已生成，可在面板查看)');
    assert.equal(await tool('browser_click', { selector: '#none' }), '失败：找不到元素或无坐标：#none');

    // The token file goes, the browser is closed and launched again: webhand works at once.
    fs.rmSync(path.join(app.env.QV_DATA_ROOT, '.mcp-http-token'));
    assert.ok((await app.invoke('browser_close', {})).ok);
    // Without the file webhand sends no token: the bridge refuses it (401, not JSON).
    assert.ok((await tool('browser_eval', { js: '1' })).startsWith(`${DOWN}解析响应失败：`));
    const again = await app.invoke('browser_launch', {});
    assert.ok(again.ok, JSON.stringify(again));
    assert.equal(await tool('browser_eval', { js: '1+1' }), '2');
    assert.ok((await app.invoke('browser_close', {})).ok);
    assert.equal(await tool('browser_eval', { js: '1' }), '失败：浏览器未启动或 CDP 连接已断开');
    const status = await app.invoke('browser_status', {});
    assert.deepEqual(status.value, { running: false, kind: null, port: null, url: null });
  } finally {
    await client.close();
    pages.close();
    await app.invoke('browser_close', {}).catch(() => {});
    await app.close();
  }
});
