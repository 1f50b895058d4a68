// The stand-in vendor service itself: scripted sequences per model, recording, control routes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const script = path.join(path.dirname(fileURLToPath(import.meta.url)), 'vendor.mjs');

async function startVendor(scenario) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'orv-vendor-'));
  const file = path.join(dir, 'scenario.json');
  fs.writeFileSync(file, JSON.stringify(scenario));
  const child = spawn(process.execPath, [script, '--scenario', file], { stdio: ['ignore', 'pipe', 'inherit'] });
  const [line] = await once(child.stdout, 'data');
  const { origin } = JSON.parse(line.toString().split('\n')[0]);
  return { origin, stop: () => { child.kill('SIGTERM'); fs.rmSync(dir, { recursive: true, force: true }); } };
}

const chat = (origin, model, token = 'tok') =>
  fetch(`${origin}/desk/api/llm/v1/chat/completions`, {
    method: 'POST',
    headers: { authorization: `Bearer ${token}`, 'content-type': 'application/json' },
    body: JSON.stringify({ model, messages: [] }),
  });

function contentOf(streamText) {
  return streamText.split('\n\n').filter((e) => e.startsWith('data: {')).map((e) => JSON.parse(e.slice(6)))
    .map((c) => c.choices?.[0]?.delta?.content ?? '').join('');
}

test('n-th request per model gets the n-th reply; records what it got', async () => {
  const v = await startVendor({
    replies: { a: [{ text: 'first', chunk_chars: 2 }, { status: 502, body: 'bad gateway' }], '*': [{ text: 'other' }] },
  });
  try {
    let r = await chat(v.origin, 'a');
    assert.equal(r.status, 200);
    assert.equal(r.headers.get('content-type'), 'text/event-stream');
    const body = await r.text();
    assert.equal(contentOf(body), 'first');
    assert.ok(body.trimEnd().endsWith('data: [DONE]'));
    r = await chat(v.origin, 'zzz');
    assert.equal(contentOf(await r.text()), 'other');
    r = await chat(v.origin, 'a');
    assert.equal(r.status, 502);
    assert.equal(await r.text(), 'bad gateway');
    r = await chat(v.origin, 'a');
    assert.equal(r.status, 500);
    assert.match(await r.text(), /upstream_error/);

    const records = await (await fetch(`${v.origin}/__requests`)).json();
    assert.deepEqual(records.map((x) => [x.model, x.key, x.index]), [['a', 'a', 0], ['zzz', '*', 0], ['a', 'a', 1], ['a', 'a', 2]]);
    assert.equal(records[0].headers.authorization, 'Bearer tok');
    assert.deepEqual(records[0].body, { model: 'a', messages: [] });
  } finally {
    v.stop();
  }
});

test('token check, scenario replacement and unknown routes', async () => {
  const v = await startVendor({ require_token: 'good', replies: { m: [{ text: 'x' }, { text: 'y' }] } });
  try {
    assert.equal((await chat(v.origin, 'm', 'bad')).status, 401);
    assert.equal((await fetch(`${v.origin}/elsewhere`)).status, 404);
    const set = await fetch(`${v.origin}/__scenario`, { method: 'POST', body: JSON.stringify({ replies: { m: [{ events: [{ usage: { prompt_tokens: 3 } }], done: false }] } }) });
    assert.equal(set.status, 200);
    const text = await (await chat(v.origin, 'm', 'anything')).text();
    assert.equal(text, 'data: {"id":"chatcmpl-standin","object":"chat.completion.chunk","choices":[],"usage":{"prompt_tokens":3}}\n\n');
    const records = await (await fetch(`${v.origin}/__requests`)).json();
    assert.equal(records.length, 1);
  } finally {
    v.stop();
  }
});

test('tool routes check the token, the JSON body and the multipart file part', async () => {
  const v = await startVendor({ require_token: 'tok', image_gen: [{ body: { url: 'u1' } }, { status: 503, body: 'down' }] });
  try {
    const image = (body, token = 'tok') => fetch(`${v.origin}/desk/api/ai/image/gen`, {
      method: 'POST', headers: { authorization: `Bearer ${token}`, 'content-type': 'application/json' }, body,
    });
    assert.equal((await image('{"prompt":"p","size":"1x1"}', 'other')).status, 401);
    let r = await image('{"prompt":"p","size":"1x1"}');
    assert.deepEqual(await r.json(), { url: 'u1' });
    assert.equal((await image('{"prompt":"p","size":"1x1"}')).status, 503);
    assert.equal((await image('{"size":"1x1","prompt":"p"}')).status, 400);
    const form = new FormData();
    form.append('file', new Blob([Buffer.from([1, 2, 3])], { type: 'image/png' }), 'image.png');
    r = await fetch(`${v.origin}/desk/api/ai/ocr`, { method: 'POST', headers: { authorization: 'Bearer tok' }, body: form });
    assert.deepEqual(await r.json(), { text: 'stand-in text' });
    const wrong = new FormData();
    wrong.append('image', new Blob([Buffer.from([1])], { type: 'image/jpeg' }), 'a.jpg');
    r = await fetch(`${v.origin}/desk/api/ai/ocr`, { method: 'POST', headers: { authorization: 'Bearer tok' }, body: wrong });
    assert.equal(r.status, 400);
    const records = await (await fetch(`${v.origin}/__requests`)).json();
    const ocr = records.filter((x) => x.path === '/desk/api/ai/ocr');
    assert.equal(ocr[0].form[0].size, 3);
    assert.equal(ocr[0].form[0].sha256, '039058c6f2c0cb492c533b0a4d14ef77cc0f78abccced5287d84a1a2011cfb81');
  } finally {
    v.stop();
  }
});
