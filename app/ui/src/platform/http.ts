// fetch through the shell's HTTP plugin: the back end performs the request (within the URL
// scopes the shell allows) and streams the body back over a channel. The result is a real
// Response, so callers cannot tell it from the page's own fetch; a transport failure rejects
// with a TypeError, as fetch's does.
import { channel, invoke, shellBridge, type ChannelMessage, type ShellBridge } from './bridge';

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

interface Sent {
  sent: SentResponse;
  rid: number;
  cancelled: () => boolean;
  onAbort: () => void;
}

// The request sent and its answer's head received; the body is still to be read.
async function sendRequest(input: string | URL, init?: RequestInit): Promise<Sent> {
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
  return { sent, rid: sent.rid ?? rid, cancelled: () => cancelled, onAbort };
}

// The body over the bridge's byte path: the shell's answer streams the bytes themselves.
function byteBody(stream: NonNullable<ShellBridge['stream']>, bodyRid: number, signal: AbortSignal | null, head: Sent): ReadableStream<Uint8Array> {
  const failure = (e: unknown) => (head.cancelled() && signal ? abortError(signal) : e instanceof TypeError ? e : new TypeError(String(e)));
  const opened = stream('plugin:http|fetch_read_body', { rid: bodyRid }).then((r) => {
    if (!(r instanceof Response) || !r.body) throw new TypeError('the shell answered no body');
    return r.body.getReader();
  });
  opened.catch(() => {});
  return new ReadableStream<Uint8Array>(
    {
      async pull(controller) {
        try {
          const { done, value } = await (await opened).read();
          if (done) {
            signal?.removeEventListener('abort', head.onAbort);
            controller.close();
          } else controller.enqueue(value);
        } catch (e) {
          signal?.removeEventListener('abort', head.onAbort);
          controller.error(failure(e));
        }
      },
      cancel(reason) {
        opened.then((r) => r.cancel(reason)).catch(() => {});
        invoke('plugin:http|fetch_cancel_body', { rid: bodyRid }).catch(() => {});
      },
    },
    new ByteLengthQueuingStrategy({ highWaterMark: BODY_HIGH_WATER }),
  );
}

// The body over a channel (a bridge without the byte path), piece by piece.
function channelBody(bodyRid: number, signal: AbortSignal | null, head: Sent): ReadableStream<Uint8Array> {
  const { onAbort } = head;
  let ch: ReturnType<typeof channel> | null = null;
  // Pieces the shell waits on: let go when the reader wants more, or when the body ends.
  let waiting: (() => void)[] = [];
  const letGo = () => {
    const w = waiting;
    waiting = [];
    for (const go of w) go();
  };
  return new ReadableStream<Uint8Array>(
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
          finish(head.cancelled() && signal ? abortError(signal) : new TypeError(String(e))),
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
}

export async function shellFetch(input: string | URL, init?: RequestInit): Promise<Response> {
  const url = String(input);
  const signal = init?.signal ?? null;
  const head = await sendRequest(input, init);
  const { sent } = head;
  const b = shellBridge();
  const stream = b?.stream ? byteBody(b.stream.bind(b), head.rid, signal, head) : channelBody(head.rid, signal, head);
  const nullBody = sent.status === 204 || sent.status === 205 || sent.status === 304 || (init?.method ?? 'GET').toUpperCase() === 'HEAD';
  const response = new Response(nullBody ? null : stream, {
    status: sent.status,
    statusText: sent.statusText,
    headers: sent.headers,
  });
  Object.defineProperty(response, 'url', { value: sent.url || url });
  return response;
}

// Fetches `url` through the shell and saves its body in the user's download folder as it arrives
// (the page never holds it): under `name`, never over a file already there. Resolves with the
// saved file's path; an answer that is not 2xx fails with "HTTP <status>" and saves nothing.
export async function saveToDownloads(url: string, name: string, init?: RequestInit): Promise<string> {
  const head = await sendRequest(url, init);
  if (head.sent.status < 200 || head.sent.status > 299) {
    invoke('plugin:http|fetch_cancel_body', { rid: head.rid }).catch(() => {});
    throw new Error(`HTTP ${head.sent.status}`);
  }
  return invoke<string>('http_save_body_download', { rid: head.rid, name });
}
