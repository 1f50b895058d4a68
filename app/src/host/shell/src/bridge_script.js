// The page's side of the command bridge, injected into the app's own page before its scripts.
(() => {
  if (window.__ORV__) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.orv;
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

  // Calls a named command; resolves with its answer or rejects with its error text.
  function invoke(cmd, args) {
    if (!handler) return Promise.reject('the command bridge is not available');
    let message;
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      const bytes = args instanceof ArrayBuffer ? new Uint8Array(args) : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
      message = JSON.stringify({ cmd: String(cmd), bytes: Array.from(bytes) });
    } else {
      message = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    }
    return handler.postMessage(message).then((text) => {
      const reply = JSON.parse(text);
      if (reply.ok) return reply.value;
      throw reply.error;
    });
  }

  // Listens to a named event; answers a function that stops listening.
  function listen(event, callback) {
    const id = nextListener++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, callback);
    return () => { const m = listeners.get(event); if (m) m.delete(id); };
  }

  // Native side: a batch of [0, channel, text] and [1, event, payloadJson] in the order sent.
  function deliver(batch) {
    for (const item of batch) {
      if (item[0] === 0) {
        const ch = channels.get(item[1]);
        if (ch) {
          try { ch.onmessage(item[2]); } catch (e) { console.error(e); }
        }
      } else {
        let payload = null;
        try { payload = JSON.parse(item[2]); } catch (e) { payload = item[2]; }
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
  }

  Object.defineProperty(window, '__ORV__', {
    value: Object.freeze({ invoke, listen, Channel, recentEvents: recent, _deliver: deliver }),
    writable: false,
    configurable: false,
  });
})();
