// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { chunksFromStream, statusErrorChunk } from './cloudChat';
import { sseDataLines, streamPiece } from './sse';

function streamOf(parts: Uint8Array[]): ReadableStream<Uint8Array> {
  return new ReadableStream({
    start(c) {
      for (const p of parts) c.enqueue(p);
      c.close();
    },
  });
}

// Splits the bytes of a text at every given offset (offsets inside a multi-byte character too).
function split(text: string, cuts: number[]): Uint8Array[] {
  const bytes = new TextEncoder().encode(text);
  const out: Uint8Array[] = [];
  let at = 0;
  for (const c of [...cuts, bytes.length]) {
    out.push(bytes.slice(at, c));
    at = c;
  }
  return out;
}

async function collect<T>(g: AsyncGenerator<T>): Promise<T[]> {
  const out: T[] = [];
  for await (const x of g) out.push(x);
  return out;
}

describe('server-sent event reader', () => {
  const text = 'data: {"content":"你好"}\n\n: comment\ndata: {"text":"é"}\r\ndata: not json\ndata: {"choices":[{"delta":{"content":"δ"}}]}\n';
  const bytes = new TextEncoder().encode(text).length;

  it.each([[[]], [[1]], [[7, 8, 9]], [[20, 21, 22, 23]], [Array.from({ length: bytes - 1 }, (_, i) => i + 1)]])(
    'gives the same lines for byte cuts %j',
    async (cuts) => {
      expect(await collect(sseDataLines(streamOf(split(text, cuts))))).toEqual([
        '{"content":"你好"}',
        '{"text":"é"}',
        'not json',
        '{"choices":[{"delta":{"content":"δ"}}]}',
      ]);
    },
  );

  it('keeps an unfinished last line until the end', async () => {
    expect(await collect(sseDataLines(streamOf(split('data: a\ndata: b', [9]))))).toEqual(['a', 'b']);
  });

  it('turns lines into chunks and stops at [DONE] even when more bytes follow', async () => {
    const ids: (string | null)[] = [];
    const body =
      'data: {"content":"a"}\n' +
      'data: {"type":"tool_call","content":"{\\"n\\":1}"}\n' +
      'data: {"done":true,"execution_id":"ex1"}\n' +
      'data: {"choices":[{"message":{"content":"b"}}]}\n' +
      'data: {"content":""}\n' +
      'data: [DONE]\n' +
      'data: {"content":"after"}\n';
    const chunks = await collect(chunksFromStream(streamOf(split(body, [5, 40])), (id) => ids.push(id)));
    expect(chunks).toEqual([
      { type: 'text', content: 'a' },
      { type: 'tool_call', content: '{"n":1}' },
      { type: 'text', content: 'b' },
    ]);
    expect(ids).toEqual(['ex1']);
  });
});

describe('cloud chat status texts', () => {
  it.each([
    [401, '{"error":"token expired"}', 'token expired'],
    [401, '', 'Please sign in to orvanta.com first'],
    [402, '{}', 'Insufficient balance — please top up'],
    [402, '{"message":"pay"}', 'pay'],
    [429, '{"error":"quota","code":"RATE_LIMITED"}', 'Insufficient balance: quota'],
    [429, '{"error":"slow down"}', 'slow down'],
    [429, '', 'Insufficient balance or too many requests — top up or retry later'],
    [403, '{"error":"no","code":"GEO"}', 'Server rejected (403/GEO): no'],
    [403, '{"error":"no"}', 'Server rejected (403): no'],
    [403, 'x', 'Request rejected by server (403) — retry later or contact support'],
    [500, '{"error":"db down"}', 'Network error — cannot reach the server: Server returned 500 (db down). Check your connection and retry.'],
    [500, '', 'Network error — cannot reach the server: Server returned 500. Check your connection and retry.'],
    [418, 'x'.repeat(200), `Network error — cannot reach the server: Server returned 418 (${'x'.repeat(120)}). Check your connection and retry.`],
  ])('%i %j → %j', (status, body, text) => {
    expect(statusErrorChunk(status, body)).toEqual({ type: 'error', content: text });
  });
});

describe('streamPiece', () => {
  it.each([
    ['{"content":"hi"}', 'hi'],
    ['{"choices":[{"delta":{"content":"yo"}}]}', 'yo'],
    ['{"content":""}', ''],
    ['{"content":5,"choices":[{"delta":{"content":"x"}}]}', 'x'],
    ['{"choices":{"0":{"delta":{"content":"x"}}}}', null],
    ['{"done":true}', null],
    ['null', null],
    ['[1]', null],
    ['not json', null],
    ['[DONE]', null],
  ])('%s', (data, want) => {
    expect(streamPiece(data)).toBe(want);
  });
});
