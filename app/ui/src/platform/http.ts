// fetch through the shell's HTTP plugin: the back end performs the request (within the URL
// scopes the shell allows) and streams the body back over a channel. The result is a real
// Response, so callers cannot tell it from the page's own fetch; a transport failure rejects
// with a TypeError, as fetch's does.
import { channel, invoke, type ChannelMessage } from './bridge';

interface SentResponse {
  status: number;
  statusText: string;
  url: string;
  headers: [string, string][];
  rid: number;
}

// The body's pieces held in the stream before the page's reader takes them; past this the shell
// is asked to wait.
const BODY_HIGH_WATER = 2 * 1024 * 1024;

// A body message on the stream channel: a piece of bytes, or the text of {"chunk": base64} (a
// bridge without byte pieces), {"end": true} or {"error": text}.
interface BodyMessage {
  chunk?: string;
  end?: boolean;
  error?: string;
}

function base64ToBytes(text: string): Uint8Array {
  const bin = atob(text);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

// The request body as bytes, with the content type the page's fetch would send for it (a form's
// multipart boundary, a Blob's type).
async function requestBody(init: RequestInit | undefined): Promise<{ data: Uint8Array; type: string | null } | null> {
  if (!init || init.body === undefined || init.body === null) return null;
  const encoded = new Response(init.body as BodyInit);
  // The bridge carries a typed array as bytes.
  return { data: new Uint8Array(await encoded.arrayBuffer()), type: encoded.headers.get('content-type') };
}

function headerPairs(init: RequestInit | undefined, bodyType: string | null | undefined): [string, string][] {
  const h = new Headers(init?.headers);
  if (bodyType && !h.has('content-type')) h.set('content-type', bodyType);
  return Array.from(h.entries());
}

function abortError(signal: AbortSignal): unknown {
  return signal.reason ?? new DOMException('The operation was aborted.', 'AbortError');
}

export async function shellFetch(input: string | URL, init?: RequestInit): Promise<Response> {
  const url = String(input);
  const signal = init?.signal ?? null;
  if (signal?.aborted) throw abortError(signal);
  const body = await requestBody(init);
  const rid = await invoke<number>('plugin:http|fetch', {
    clientConfig: {
      method: (init?.method ?? 'GET').toUpperCase(),
      url,
      headers: headerPairs(init, body?.type),
      data: body?.data ?? null,
    },
  }).catch((e) => {
    throw new TypeError(String(e));
  });

  let cancelled = false;
  const onAbort = () => {
    cancelled = true;
    invoke('plugin:http|fetch_cancel', { rid }).catch(() => {});
  };
  signal?.addEventListener('abort', onAbort, { once: true });

  let sent: SentResponse;
  try {
    sent = await invoke<SentResponse>('plugin:http|fetch_send', { rid });
  } catch (e) {
    signal?.removeEventListener('abort', onAbort);
    if (cancelled && signal) throw abortError(signal);
    throw new TypeError(String(e));
  }
  if (cancelled && signal) throw abortError(signal);

  const bodyRid = sent.rid ?? rid;
  let ch: ReturnType<typeof channel> | null = null;
  // Pieces the shell waits on: let go when the reader wants more, or when the body ends.
  let waiting: (() => void)[] = [];
  const letGo = () => {
    const w = waiting;
    waiting = [];
    for (const go of w) go();
  };
  const stream = new ReadableStream<Uint8Array>(
    {
      start(controller) {
        let done = false;
        const finish = (error?: unknown) => {
          if (done) return;
          done = true;
          signal?.removeEventListener('abort', onAbort);
          ch?.close();
          letGo();
          if (error !== undefined) controller.error(error);
          else controller.close();
        };
        signal?.addEventListener('abort', () => finish(abortError(signal)), { once: true });
        ch = channel((message: ChannelMessage) => {
          if (message instanceof Uint8Array) {
            if (done) return undefined;
            controller.enqueue(message);
            if ((controller.desiredSize ?? 1) > 0) return undefined;
            return new Promise<void>((go) => waiting.push(go));
          }
          let m: BodyMessage;
          try {
            m = JSON.parse(message) as BodyMessage;
          } catch {
            return undefined;
          }
          if (m.chunk) controller.enqueue(base64ToBytes(m.chunk));
          if (m.error) finish(new TypeError(m.error));
          else if (m.end) finish();
          return undefined;
        });
        invoke('plugin:http|fetch_read_body', { rid: bodyRid, streamChannel: ch }).catch((e) =>
          finish(cancelled && signal ? abortError(signal) : new TypeError(String(e))),
        );
      },
      pull() {
        letGo();
      },
      cancel() {
        ch?.close();
        letGo();
        invoke('plugin:http|fetch_cancel_body', { rid: bodyRid }).catch(() => {});
      },
    },
    new ByteLengthQueuingStrategy({ highWaterMark: BODY_HIGH_WATER }),
  );
  const nullBody = sent.status === 204 || sent.status === 205 || sent.status === 304 || (init?.method ?? 'GET').toUpperCase() === 'HEAD';
  const response = new Response(nullBody ? null : stream, {
    status: sent.status,
    statusText: sent.statusText,
    headers: sent.headers,
  });
  Object.defineProperty(response, 'url', { value: sent.url || url });
  return response;
}
