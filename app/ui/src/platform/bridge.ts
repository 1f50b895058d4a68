// The desktop shell's command bridge as the interface sees it. The shell injects
// window.__ORV__ (invoke, listen, Channel) into the app's own page; outside the shell (a plain
// browser) it is missing and every caller returns its stated fallback.

// A channel's messages are texts; a channel that a command streams bytes on also gets pieces as
// Uint8Array, and a promise answered for a piece holds the sender back until it settles.
export type ChannelMessage = string | Uint8Array;

export interface ShellChannel {
  readonly id: number;
  onmessage: (message: ChannelMessage) => unknown;
  close(): void;
  toJSON(): string;
}

export interface ShellBridge {
  // Arguments holding a typed array, and the commands that answer bytes, go by the shell's byte
  // path (a request of the page's own scheme): the bytes themselves, never JSON or Base64.
  invoke(cmd: string, args?: unknown): Promise<unknown>;
  // A command whose answer is bytes, by the byte path: resolves with the Response whose body
  // streams them as the command produces them (a JSON answer resolves as itself).
  stream?(cmd: string, args?: unknown): Promise<unknown>;
  listen(event: string, callback: (payload: unknown, event: string) => void): (() => void) | Promise<() => void>;
  Channel: new (onmessage?: (message: ChannelMessage) => unknown) => ShellChannel;
  // The vendor service's origin, handed over by the shell with the bridge.
  vendorOrigin?: string;
}

declare global {
  interface Window {
    __ORV__?: ShellBridge;
    __ORV_VENDOR_ORIGIN__?: string;
    __QV_E2E__?: boolean;
  }
}

export function shellBridge(): ShellBridge | null {
  return (typeof window !== 'undefined' && window.__ORV__) || null;
}

// Whether the page runs inside the desktop shell.
export function isShell(): boolean {
  return shellBridge() !== null;
}

export class NoShellError extends Error {
  constructor() {
    super('Desktop app only');
    this.name = 'NoShellError';
  }
}

// Sends a named command with camelCase arguments; rejects with the command's error text.
export function invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  const b = shellBridge();
  if (!b) return Promise.reject(new NoShellError());
  return b.invoke(cmd, args ?? {}) as Promise<T>;
}

export interface ShellEvent<T> {
  payload: T;
}

// Subscribes to a named host event; resolves with the function that unsubscribes.
export async function listen<T = unknown>(event: string, handler: (e: ShellEvent<T>) => void): Promise<() => void> {
  const b = shellBridge();
  if (!b) throw new NoShellError();
  const stop = await b.listen(event, (payload) => handler({ payload: payload as T }));
  return typeof stop === 'function' ? stop : () => {};
}

// A stream from a command back to the page; pass it as an argument (onEvent, onProgress).
export function channel(onMessage: (text: string) => void): ShellChannel;
export function channel(onMessage: (message: ChannelMessage) => unknown): ShellChannel;
export function channel(onMessage: ((text: string) => void) | ((message: ChannelMessage) => unknown)): ShellChannel {
  const b = shellBridge();
  if (!b) throw new NoShellError();
  // A text channel never gets bytes.
  return new b.Channel(onMessage as (message: ChannelMessage) => unknown);
}
