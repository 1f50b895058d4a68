// The remote-control service (the vendor's host without the "/desk/api" prefix): the device's
// credentials, the real-time endpoint and the one request helper every bridge call goes through.

export const DEVICE_TOKEN_KEY = 'rv-desktop-device-token';
export const DEVICE_ID_KEY = 'rv-desktop-device-id';
export const USER_UID_KEY = 'rv-desktop-user-uid';

export interface KeyStore {
  get(key: string): string | null;
  set(key: string, value: string): void;
  remove(key: string): void;
}

export type FetchLike = (url: string, init?: RequestInit) => Promise<Response>;

export interface ServiceDeps {
  fetch: FetchLike;
  // The service base ("" for the page's own origin).
  base(): string;
  storage: KeyStore;
}

// Paired: a device token and a device id are both stored.
export function isPairedIn(storage: KeyStore): boolean {
  return !!storage.get(DEVICE_TOKEN_KEY) && !!storage.get(DEVICE_ID_KEY);
}

// The real-time endpoint on the service's host: https → wss, a loopback http origin → ws.
export function realtimeEndpoint(origin: string): string {
  const u = new URL(origin);
  const scheme = u.protocol === 'https:' ? 'wss:' : 'ws:';
  return `${scheme}//${u.host}/connection/websocket`;
}

// One call: base + path with the device header; a non-2xx reply fails with its status and the
// first 200 characters of its body; the reply is read as JSON (an empty body as null).
export async function remoteFetch<T = unknown>(deps: ServiceDeps, path: string, options: RequestInit = {}): Promise<T> {
  const token = deps.storage.get(DEVICE_TOKEN_KEY);
  if (!token) throw new Error('Not paired — no deviceToken');
  const headers = { 'Content-Type': 'application/json', 'X-Device-Token': token, ...((options.headers as Record<string, string> | undefined) ?? {}) };
  const res = await deps.fetch(`${deps.base()}${path}`, { ...options, headers });
  const text = await res.text().catch(() => '');
  if (!res.ok) throw new Error(`Ristova API ${path} ${res.status}: ${text.slice(0, 200)}`);
  return (text ? JSON.parse(text) : null) as T;
}

// A trace id for one service task run: a random UUID, else "t-<ms base 36>-<8 base-36 chars>".
export function makeTraceId(now = Date.now()): string {
  try {
    if (typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  } catch {
    // no UUIDs here
  }
  let r = '';
  while (r.length < 8) r += Math.random().toString(36).slice(2);
  return `t-${now.toString(36)}-${r.slice(0, 8)}`;
}
