import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { ChannelMessage } from './bridge';
import { saveToDownloads, shellFetch } from './http';

// A scripted shell: the HTTP plugin's commands, with the body channel driven by the test.
let body: ((m: ChannelMessage) => unknown) | null = null;
let calls: string[] = [];
const sentBody: unknown[] = [];

beforeEach(() => {
  body = null;
  calls = [];
  sentBody.length = 0;
  window.__ORV__ = {
    invoke: async (cmd: string, args?: unknown) => {
      calls.push(cmd);
      const a = args as { clientConfig?: { data: unknown }; streamChannel?: { onmessage: (m: ChannelMessage) => unknown } };
      if (cmd === 'plugin:http|fetch') {
        sentBody.push(a.clientConfig?.data);
        return 1;
      }
      if (cmd === 'plugin:http|fetch_send') return { status: 200, statusText: 'OK', url: 'https://x/', headers: [], rid: 1 };
      if (cmd === 'plugin:http|fetch_read_body') body = (m) => a.streamChannel!.onmessage(m);
      return null;
    },
    listen: () => () => {},
    Channel: class {
      id = 1;
      constructor(public onmessage: (m: ChannelMessage) => unknown = () => undefined) {}
      close() {}
      toJSON() {
        return '__CHANNEL__:1';
      }
    },
  };
});
afterEach(() => {
  delete window.__ORV__;
});

const MiB = 1024 * 1024;
const piece = (n: number, fill: number) => new Uint8Array(n).fill(fill);
const settled = async (p: unknown) => {
  let done = false;
  void Promise.resolve(p).then(() => (done = true));
  await new Promise((r) => setTimeout(r, 0));
  return done;
};

describe('shellFetch body', () => {
  it('sends the request body as bytes and holds the shell back until the reader takes the pieces', async () => {
    const res = await shellFetch('https://x/', { method: 'POST', body: new Uint8Array([0, 255, 7]) });
    expect(sentBody[0]).toEqual(new Uint8Array([0, 255, 7]));
    await new Promise((r) => setTimeout(r, 0));
    // Below the high-water mark a piece is taken at once; past it the shell is asked to wait.
    expect(body!(piece(MiB, 1))).toBeUndefined();
    const wait = body!(piece(2 * MiB, 2));
    expect(wait).toBeInstanceOf(Promise);
    expect(await settled(wait)).toBe(false);
    const reader = res.body!.getReader();
    expect((await reader.read()).value!.length).toBe(MiB);
    expect(await settled(wait)).toBe(false);
    expect((await reader.read()).value!.length).toBe(2 * MiB);
    expect(await settled(wait)).toBe(true);
    body!(JSON.stringify({ end: true }));
    expect((await reader.read()).done).toBe(true);
  });

  it('takes the text pieces of a bridge without byte pieces, and a cancelled body lets the shell go', async () => {
    const res = await shellFetch('https://x/');
    await new Promise((r) => setTimeout(r, 0));
    body!(JSON.stringify({ chunk: btoa('he') }));
    body!(piece(1, 108));
    body!(JSON.stringify({ chunk: btoa('lo') }));
    body!(JSON.stringify({ end: true }));
    expect(await res.text()).toBe('hello');

    const big = await shellFetch('https://x/');
    await new Promise((r) => setTimeout(r, 0));
    const wait = body!(piece(3 * MiB, 0));
    expect(await settled(wait)).toBe(false);
    await big.body!.cancel();
    expect(await settled(wait)).toBe(true);
    expect(calls).toContain('plugin:http|fetch_cancel_body');
  });
});

describe('shellFetch over the byte path', () => {
  it('reads the body from the shell\'s streamed answer, and a failed body fails the read', async () => {
    const streamed: unknown[] = [];
    let feed: ReadableStreamDefaultController<Uint8Array> | null = null;
    window.__ORV__!.stream = async (cmd: string, args?: unknown) => {
      streamed.push([cmd, args]);
      return new Response(new ReadableStream<Uint8Array>({ start: (c) => void (feed = c) }));
    };
    const res = await shellFetch('https://x/');
    const reader = res.body!.getReader();
    const first = reader.read();
    await new Promise((r) => setTimeout(r, 0));
    feed!.enqueue(piece(3, 9));
    expect((await first).value).toEqual(piece(3, 9));
    feed!.enqueue(piece(2, 1));
    feed!.close();
    expect((await reader.read()).value).toEqual(piece(2, 1));
    expect((await reader.read()).done).toBe(true);
    expect(streamed).toEqual([['plugin:http|fetch_read_body', { rid: 1 }]]);
    // No channel was opened for it.
    expect(body).toBeNull();

    const broken = await shellFetch('https://x/');
    const text = broken.text();
    await new Promise((r) => setTimeout(r, 0));
    feed!.error(new Error('Load failed'));
    await expect(text).rejects.toBeInstanceOf(TypeError);
  });

  it('saves a body into the download folder through the shell, and refuses an answer that is not 2xx', async () => {
    const inner = window.__ORV__!.invoke;
    let status = 200;
    const saved: unknown[] = [];
    window.__ORV__!.invoke = async (cmd: string, args?: unknown) => {
      if (cmd === 'plugin:http|fetch_send') return { status, statusText: '', url: 'https://x/', headers: [], rid: 4 };
      if (cmd === 'http_save_body_download') {
        saved.push(args);
        return '/home/u/Downloads/a.mp4';
      }
      return inner(cmd, args);
    };
    expect(await saveToDownloads('https://x/a', 'a.mp4')).toBe('/home/u/Downloads/a.mp4');
    expect(saved).toEqual([{ rid: 4, name: 'a.mp4' }]);
    status = 404;
    await expect(saveToDownloads('https://x/a', 'a.mp4')).rejects.toThrow('HTTP 404');
    expect(saved).toHaveLength(1);
    expect(calls).toContain('plugin:http|fetch_cancel_body');
  });
});
