// The page's side of the command bridge, injected into the app's own main frame before its
// scripts. Every message carries the key below, which exists only inside this closure: other
// frames and pages can reach the message handler but cannot make a message it accepts.
(() => {
  'use strict';
  const key = '__ORV_BRIDGE_KEY__';
  if (window.top !== window || location.origin !== 'orvanta://app' || window.__ORV__) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.orv;
  // Taken now, before any page script runs, so none can stand in for them and see the key.
  const post = handler ? handler.postMessage.bind(handler) : null;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  // The byte path: the page's own fetch, taken before any page script could stand in for it.
  const nativeFetch = window.fetch.bind(window);
  const encode = encodeURIComponent;
  // Commands whose answer is bytes: they come by the byte path, as the bytes themselves.
  const byteAnswers = new Set(['preview_read_file', 'plugin:fs|read_file', 'orv_selftest_echo_bytes']);
  const nativeToBase64 = Uint8Array.prototype.toBase64;
  const nativeFromBase64 = Uint8Array.fromBase64;
  const channels = new Map();
  const listeners = new Map();
  const recent = [];
  let nextChannel = 1;
  let nextListener = 1;

  // A stream from a command to a callback; passed as an argument, it becomes "__CHANNEL__:<n>".
  class Channel {
    constructor(onmessage) {
      this.id = nextChannel++;
      this.onmessage = onmessage || (() => {});
      channels.set(this.id, this);
    }
    close() { channels.delete(this.id); }
    toJSON() { return `__CHANNEL__:${this.id}`; }
  }

  // In script messages bytes cross as Base64 text (WebKit carries a message's or a reply's typed
  // array as a plain object of numbered keys): channel pieces, and a second typed array among a
  // call's arguments. The engine's own encoder and decoder where it has them.
  function toBase64(bytes) {
    if (nativeToBase64) return nativeToBase64.call(bytes);
    let bin = '';
    for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(bin);
  }
  function fromBase64(text) {
    if (nativeFromBase64) return nativeFromBase64(text);
    const bin = atob(text);
    const out = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out;
  }
  function viewBytes(v) {
    return v instanceof ArrayBuffer ? new Uint8Array(v) : new Uint8Array(v.buffer, v.byteOffset, v.byteLength);
  }
  // Arguments as JSON for the byte path: the first typed array or ArrayBuffer becomes the
  // request's body ({"$body": true} in its place), any further one Base64 as usual.
  function splitBody(args) {
    let body = null;
    const json = stringify(args === undefined ? {} : args, (_key, value) => {
      if (value instanceof ArrayBuffer || ArrayBuffer.isView(value)) {
        if (body === null) {
          body = viewBytes(value);
          return { $body: true };
        }
        return { $bytes: toBase64(viewBytes(value)) };
      }
      return value;
    });
    return { json, body };
  }

  // A body larger than one piece goes ahead of its call in pieces, a few requests at once: one
  // large request is copied whole several times on its way, pieces go through memory that is
  // used again. The call then names the body by its number.
  const PIECE_BYTES = 1 << 20;
  const PIECES_IN_FLIGHT = 4;
  let nextBody = 1;
  function sendPieces(body) {
    const number = nextBody++;
    const total = body.length;
    let next = 0;
    const sender = () => {
      if (next >= total) return Promise.resolve();
      const at = next;
      next = Math.min(total, at + PIECE_BYTES);
      return nativeFetch(`${location.origin}/__orv/part/${number}`, {
        method: 'POST',
        headers: { 'X-Orv-Key': key, 'X-Orv-Offset': String(at), 'X-Orv-Total': String(total) },
        body: body.subarray(at, next),
        cache: 'no-store',
      })
        .then((response) => response.text())
        .then(unwrap)
        .then(sender);
    };
    return Promise.all(Array.from({ length: PIECES_IN_FLIGHT }, sender)).then(() => number);
  }

  // An answer's bytes in one Uint8Array. With the length known they go straight into their
  // place as they come (read into it where the engine can, else copied piece by piece), so the
  // page never holds them twice.
  function answerBytes(response) {
    const length = Number(response.headers.get('content-length'));
    if (!response.body || !Number.isSafeInteger(length) || length <= 0) {
      return response.arrayBuffer().then((b) => new Uint8Array(b));
    }
    let reader = null;
    try {
      reader = response.body.getReader({ mode: 'byob' });
    } catch (e) {
      reader = null;
    }
    let at = 0;
    if (reader) {
      // Each read hands the buffer back (moved, not copied) with the bytes in place.
      let buffer = new ArrayBuffer(length);
      const pump = () => {
        if (at === length) return new Uint8Array(buffer);
        return reader.read(new Uint8Array(buffer, at, length - at)).then(({ done, value }) => {
          if (value) {
            buffer = value.buffer;
            at += value.byteLength;
          }
          return done ? new Uint8Array(buffer, 0, at) : pump();
        });
      };
      return pump().then((out) =>
        // A body longer than announced is cut by nothing else: one more byte is an error.
        at === length ? reader.read(new Uint8Array(1)).then(({ done }) => {
          if (!done) throw new Error('the answer is longer than announced');
          return out;
        }) : out,
      );
    }
    const out = new Uint8Array(length);
    const plain = response.body.getReader();
    const pump = () =>
      plain.read().then(({ done, value }) => {
        if (done) return at === length ? out : out.slice(0, at);
        if (at + value.length > length) throw new Error('the answer is longer than announced');
        out.set(value, at);
        at += value.length;
        return pump();
      });
    return pump();
  }

  // A JSON answer's envelope: its value, or its error thrown.
  function unwrap(text) {
    const reply = parse(text);
    if (reply.ok) return reply.value;
    throw reply.error;
  }

  // One call by the byte path: a request of the page's own scheme carrying the key. Resolves with
  // the answer's Response when it is bytes (`raw`) or their Uint8Array, else the JSON answer.
  function byteCall(name, json, body, raw) {
    const init = {
      method: 'POST',
      headers: { 'X-Orv-Key': key, 'X-Orv-Args': encode(json) },
      cache: 'no-store',
    };
    const failed = (e) => {
      throw `the command bridge failed: ${e && e.message ? e.message : e}`;
    };
    let sent = Promise.resolve();
    if (body !== null && body.length > PIECE_BYTES) {
      sent = sendPieces(body).then((number) => {
        init.headers['X-Orv-Body'] = String(number);
      }, (e) => {
        // A piece refused: the command's error, as the whole body would have been.
        if (typeof e === 'string') throw e;
        failed(e);
      });
    } else if (body !== null) {
      init.body = body;
    }
    return sent.then(() =>
      nativeFetch(`${location.origin}/__orv/call/${encode(name)}`, init).then((response) => {
        const type = response.headers.get('content-type') || '';
        if (type.startsWith('application/octet-stream')) return raw ? response : answerBytes(response);
        return response.text().then(unwrap);
      }, failed),
    );
  }

  // Calls a named command whose answer is bytes and resolves with the Response whose body
  // streams them as the command produces them (a JSON answer resolves as itself).
  function stream(cmd, args) {
    const name = String(cmd);
    let split;
    try {
      split = splitBody(args);
    } catch (e) {
      return Promise.reject(`invalid args for command \`${name}\`: ${e && e.message ? e.message : e}`);
    }
    return byteCall(name, split.json, split.body, true);
  }

  // Calls a named command; resolves with its answer or rejects with its error text.
  function invoke(cmd, args) {
    if (!post) return Promise.reject('the command bridge is not available');
    const name = String(cmd);
    if (name.includes('\n')) return Promise.reject(`Command ${name} not found`);
    let message;
    try {
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
        message = `${key}\n${name}\nB${toBase64(viewBytes(args))}`;
      } else {
        // Bytes in the arguments or in the answer take the byte path.
        const split = splitBody(args);
        if (split.body !== null || byteAnswers.has(name)) return byteCall(name, split.json, split.body, false);
        message = `${key}\n${name}\nj${split.json}`;
      }
    } catch (e) {
      return Promise.reject(`invalid args for command \`${name}\`: ${e && e.message ? e.message : e}`);
    }
    return post(message).then((text) => {
      // An answer of bytes: "b" and their Base64.
      if (text.charCodeAt(0) === 98) return fromBase64(text.slice(1));
      return unwrap(text);
    });
  }

  // Listens to a named event; answers a function that stops listening.
  function listen(event, callback) {
    const id = nextListener++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, callback);
    return () => { const m = listeners.get(event); if (m) m.delete(id); };
  }

  // Native side: a batch (or its JSON text) of [0, channel, text], [1, event, payloadJson] and
  // [2, channel, Base64 of bytes] in the order sent. With bytes it answers a promise that settles
  // once every callback that answered a promise for its piece has settled it: the native sender
  // waits for that before it sends more.
  function deliver(batch) {
    if (typeof batch === 'string') batch = parse(batch);
    let taking = null;
    for (const item of batch) {
      if (item[0] === 0 || item[0] === 2) {
        const ch = channels.get(item[1]);
        if (ch) {
          try {
            const taken = ch.onmessage(item[0] === 2 ? fromBase64(item[2]) : item[2]);
            if (item[0] === 2 && taken && typeof taken.then === 'function') (taking || (taking = [])).push(taken);
          } catch (e) { console.error(e); }
        }
      } else {
        let payload = null;
        try { payload = parse(item[2]); } catch (e) { payload = item[2]; }
        recent.push({ event: item[1], payload });
        if (recent.length > 200) recent.shift();
        const m = listeners.get(item[1]);
        if (m) {
          for (const cb of Array.from(m.values())) {
            try { cb(payload, item[1]); } catch (e) { console.error(e); }
          }
        }
      }
    }
    return taking ? Promise.all(taking).then(() => true, () => true) : true;
  }

  Object.defineProperty(window, '__ORV__', {
    value: Object.freeze({ invoke, stream, listen, Channel, recentEvents: recent, _deliver: deliver }),
    writable: false,
    configurable: false,
  });
})();
