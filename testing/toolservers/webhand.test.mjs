// webhand end to end: a real MCP client (the official TypeScript SDK) and raw protocol lines
// against the real program, with the stand-in bridge on 127.0.0.1:9300 (this file runs in a
// network namespace of its own, see in_netns.sh).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { startBridge } from '../standins/bridge/bridge-standin.mjs';
import { requireEnv, tempDir, isolatedEnv, runRaw, outputLines } from './helpers.mjs';

const WEBHAND = requireEnv('WEBHAND_BIN');
const TOKEN = 'a'.repeat(32) + '0123456789abcdef0123456789abcdef';
const DOWN = '无法连接浏览器（主进程可能未启动浏览器）：';

function setup({ token = TOKEN } = {}) {
  const dir = tempDir('webhand-');
  const dataRoot = path.join(dir, 'data', 'nested');  // created by the data-root rule
  const env = isolatedEnv(dir, { QV_DATA_ROOT: dataRoot });
  if (token !== null) {
    fs.mkdirSync(dataRoot, { recursive: true });
    fs.writeFileSync(path.join(dataRoot, '.mcp-http-token'), `\n  ${token}\r\n`);
  }
  return { dir, dataRoot, env };
}

async function connect(env) {
  const transport = new StdioClientTransport({ command: WEBHAND, args: ['mcp'], env, stderr: 'pipe' });
  const client = new Client({ name: 'calvane', version: '0.9.9' });
  await client.connect(transport);
  return client;
}

const text = (result) => result.content[0].text;

function expectedRequest(urlPath, body, token) {
  return `POST ${urlPath} HTTP/1.1\r\nHost: 127.0.0.1:9300\r\nContent-Type: application/json\r\n`
    + `Authorization: Bearer ${token}\r\nContent-Length: ${Buffer.byteLength(body)}\r\nConnection: close\r\n\r\n${body}`;
}

test('an MCP client lists the five tools and calls them through the bridge, byte-exact', async () => {
  const s = setup();
  const results = new Map([['/eval', { ok: true, data: 'hello' }]]);
  const bridge = await startBridge({ token: TOKEN, respond: (p) => results.get(p) });
  const client = await connect(s.env);
  try {
    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((t) => t.name), ['browser_navigate', 'browser_click', 'browser_type', 'browser_screenshot', 'browser_eval']);
    assert.equal(tools[3].description, '截取当前浏览器画面（base64 PNG）。用于让 AI 看页面当前状态、识别下一步该点哪里。');
    assert.deepEqual(tools[3].inputSchema, { type: 'object', properties: {} });
    assert.deepEqual(tools[2].inputSchema.required, ['selector', 'text']);

    const calls = [
      ['browser_navigate', { url: 'HTTPS://Example.com/Shop?q=密码' }, '/navigate', '{"url":"HTTPS://Example.com/Shop?q=密码"}', '{"navigated":"HTTPS://Example.com/Shop?q=密码"}'],
      ['browser_click', {}, '/click', '{"selector":""}', '{"clicked":true,"x":10,"y":20}'],
      ['browser_type', { selector: '#search', text: 'my password is "x"\n', extra: 1 }, '/type', '{"selector":"#search","text":"my password is \\"x\\"\\n"}', '{"typed":true}'],
      ['browser_eval', { js: 'document.title' }, '/eval', '{"js":"document.title"}', '"hello"'],
      ['browser_screenshot', { anything: true }, '/screenshot', '{}', '(截图已生成，可在面板查看)'],
    ];
    for (const [name, args, urlPath, body, answer] of calls) {
      const before = bridge.requests.length;
      const result = await client.callTool({ name, arguments: args });
      assert.equal(text(result), answer, name);
      assert.equal(result.isError, undefined, name);
      assert.equal(bridge.requests.length, before + 1);
      assert.equal(bridge.requests.at(-1).toString('utf8'), expectedRequest(urlPath, body, TOKEN), name);
    }

    results.set('/eval', { ok: true });
    assert.equal(text(await client.callTool({ name: 'browser_eval', arguments: { js: '1' } })), 'null');
    results.set('/eval', { ok: false });
    const failed = await client.callTool({ name: 'browser_eval', arguments: { js: '1' } });
    assert.equal(text(failed), '失败：未知错误');
    assert.equal(failed.isError, true);
    results.set('/eval', { ok: false, error: '执行异常：boom' });
    assert.equal(text(await client.callTool({ name: 'browser_eval', arguments: { js: '1' } })), '失败：执行异常：boom');
  } finally {
    await client.close();
    await bridge.close();
  }
});

test('refused and unknown calls never open a connection', async () => {
  const s = setup();
  const bridge = await startBridge({ token: TOKEN });
  const client = await connect(s.env);
  try {
    const refused = [
      ['browser_type', { selector: '#Password', text: 'x' }, '检测到向密码/凭证字段输入——凭证应由用户在浏览器原生输入，不经过 AI'],
      ['browser_type', { selector: 'input[name=pwd]', text: 'x' }, '检测到向密码/凭证字段输入——凭证应由用户在浏览器原生输入，不经过 AI'],
      ['browser_click', { selector: '#btn-submit-pay' }, '点击动作命中高危关键词（涉及资金/凭证/不可逆操作）'],
      ['browser_click', { selector: 'button:contains(确认订单)' }, '点击动作命中高危关键词（涉及资金/凭证/不可逆操作）'],
      ['browser_click', { selector: '#Delete-Account' }, '点击动作命中高危关键词（涉及资金/凭证/不可逆操作）'],
      ['browser_navigate', { url: 'https://shop.example/checkout.html' }, '目标页面属于支付/银行类，AI 不自动操作，请在浏览器手动完成'],
      ['browser_navigate', { url: 'https://bank.example.com/' }, '目标页面属于支付/银行类，AI 不自动操作，请在浏览器手动完成'],
      ['browser_navigate', { url: 'https://www.bankofexample.com/' }, '目标页面属于支付/银行类，AI 不自动操作，请在浏览器手动完成'],
      ['browser_navigate', { url: 'HTTPS://WWW.PAYPAL.COM/signin' }, '目标页面属于支付/银行类，AI 不自动操作，请在浏览器手动完成'],
    ];
    for (const [name, args, reason] of refused) {
      const result = await client.callTool({ name, arguments: args });
      assert.equal(text(result), `已拦截：${reason}。请在浏览器中手动完成此操作。`, JSON.stringify(args));
      assert.equal(result.isError, true);
    }
    const unknown = await client.callTool({ name: 'browser_scroll', arguments: {} });
    assert.equal(text(unknown), '未知工具：browser_scroll');
    assert.equal(bridge.requests.length, 0);

    // Not refused: a bank-like name without the dot, eval and screenshot whatever they hold.
    for (const [name, args] of [['browser_navigate', { url: 'https://bankofexample.com/pay' }], ['browser_eval', { js: 'password=1; 付款()' }], ['browser_screenshot', {}]]) {
      assert.notEqual((await client.callTool({ name, arguments: args })).isError, true, name);
    }
    assert.equal(bridge.requests.length, 3);
  } finally {
    await client.close();
    await bridge.close();
  }
});

test('bridge down, refusing, or answering nothing readable', async () => {
  const down = setup();
  let client = await connect(down.env);
  const result = await client.callTool({ name: 'browser_navigate', arguments: { url: 'https://example.com' } });
  assert.ok(text(result).startsWith(`${DOWN}连接主进程失败：`), text(result));
  assert.equal(result.isError, true);
  await client.close();
  assert.ok(fs.existsSync(down.dataRoot), 'QV_DATA_ROOT is created by the data-root rule');

  const noToken = setup({ token: null });
  let mode = 'default';
  const bridge = await startBridge({
    token: TOKEN,
    respond: () => ({ headers: { raw: 'HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n' }, silent: { close: true }, default: undefined }[mode]),
  });
  client = await connect(noToken.env);
  try {
    const unauthorized = await client.callTool({ name: 'browser_click', arguments: { selector: '#a' } });
    assert.ok(bridge.requests.at(-1).toString('utf8').includes('\r\nAuthorization: Bearer \r\n'));
    assert.ok(text(unauthorized).startsWith(`${DOWN}解析响应失败：`), text(unauthorized));
    assert.equal(unauthorized.isError, true);

    fs.writeFileSync(path.join(noToken.dataRoot, '.mcp-http-token'), 'too-short-token\n');
    await client.callTool({ name: 'browser_click', arguments: { selector: '#a' } });
    assert.ok(bridge.requests.at(-1).toString('utf8').includes('\r\nAuthorization: Bearer \r\n'));

    fs.writeFileSync(path.join(noToken.dataRoot, '.mcp-http-token'), TOKEN);  // read anew on every call
    assert.equal(text(await client.callTool({ name: 'browser_click', arguments: { selector: '#a' } })), '{"clicked":true,"x":10,"y":20}');

    for (mode of ['headers', 'silent']) {
      const r = await client.callTool({ name: 'browser_click', arguments: { selector: '#a' } });
      assert.ok(text(r).startsWith(`${DOWN}解析响应失败：`), text(r));
      assert.ok(text(r).includes('end of input'), text(r));
    }
  } finally {
    await client.close();
    await bridge.close();
  }
});

test('raw protocol: usage, replies in key order, silence where due, end of input', async () => {
  const s = setup();
  for (const args of [['MCP'], ['serve'], ['']]) {
    const r = await runRaw(WEBHAND, args, s.env, '{"id":1,"method":"initialize"}\n');
    assert.equal(r.code, 2);
    assert.equal(r.stderr, '[webhand] 用法：webhand mcp\n');
    assert.equal(r.stdout.length, 0);
  }
  const input = [
    '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"1999-01-01"}}\r\n',
    '\n', '   \t\n', 'not json\n', '[{"id":2,"method":"tools/list"}]\n', '"text"\n',
    '{"id":"s","method":"initialize"}\n',
    '{"id":null,"method":"initialize"}\n',
    '{"method":"initialize"}\n',
    '{"id":3,"method":"notifications/initialized"}\n',
    '{"id":7,"method":"ping"}\n',
    '{"method":"ping"}\n',
    '{"id":8,"method":5}\n',
    '{"id":{"a":[1]},"method":""}\n',
    '\u3000{"id":9,"method":"tools/call","params":{"name":"nope"}}\u00a0\n',
    '{"id":10,"method":"tools/call"}\n',
  ].join('');
  const bad = Buffer.from([0x7b, 0xff, 0x7d, 0x0a]);
  const after = Buffer.from('{"id":11,"method":"initialize"}\n');
  for (const args of [[], ['mcp'], ['mcp', 'extra']]) {
    const r = await runRaw(WEBHAND, args, s.env, Buffer.concat([Buffer.from(input), bad, after]));
    assert.equal(r.code, 0);
    const init = '"result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"webhand","version":"0.1.0"}}';
    assert.deepEqual(outputLines(r.stdout), [
      `{"id":1,"jsonrpc":"2.0",${init}}`,
      `{"id":"s","jsonrpc":"2.0",${init}}`,
      `{"id":null,"jsonrpc":"2.0",${init}}`,
      `{"id":null,"jsonrpc":"2.0",${init}}`,
      '{"error":{"code":-32601,"message":"未知方法：ping"},"id":7,"jsonrpc":"2.0"}',
      '{"error":{"code":-32601,"message":"未知方法："},"id":8,"jsonrpc":"2.0"}',
      '{"error":{"code":-32601,"message":"未知方法："},"id":{"a":[1]},"jsonrpc":"2.0"}',
      '{"id":9,"jsonrpc":"2.0","result":{"content":[{"text":"未知工具：nope","type":"text"}],"isError":true}}',
      '{"id":10,"jsonrpc":"2.0","result":{"content":[{"text":"未知工具：","type":"text"}],"isError":true}}',
    ]);
    assert.ok(r.stdout.toString('utf8').endsWith('}\n'));
    assert.ok(!r.stdout.includes('\r'));
  }
});
