// Pairing this computer with the remote-control service, the web-remote link and the Telegram
// channel's status. Credentials land in local storage under the "rv-" keys.
import { errorMessage } from '../platform/log';
import { cutMsg } from './metrics';
import { DEVICE_ID_KEY, DEVICE_TOKEN_KEY, USER_UID_KEY, remoteFetch, type FetchLike, type KeyStore } from './service';

export const WEB_REMOTE_SID_KEY = 'rv-webremote-sid';
export const WEB_REMOTE_HASH_KEY = 'rv-webremote-hash';
export const DEFAULT_DEVICE_NAME = 'My Computer';

export interface PairCodeReply {
  qrContent: string;
  pairCode: string;
  expiresIn: number;
}

export type PairCheck = { status: 'confirmed'; deviceId: string; deviceName: string } | { status: 'pending' } | { status: 'error'; message: string };

export interface PairingDeps {
  fetch: FetchLike;
  base(): string;
  // The vendor's base address (the web-remote link is built on its host).
  vendorOrigin(): string;
  storage: KeyStore;
  hostname(): Promise<string | null>;
  macAddress(): Promise<string | null>;
  platform(): string | null;
  connectBridge(): void;
  stopBridge(): void;
  track(event: string, props?: Record<string, unknown> | null): void;
  digest(text: string): Promise<Uint8Array>;
  randomBytes(n: number): Uint8Array;
  now(): number;
}

// The dialog's form of a code: its first 12 characters in three groups of four.
export function formatPairCode(code: string | null | undefined): string {
  if (!code) return '—';
  return (code.slice(0, 12).match(/.{1,4}/g) ?? []).join(' ');
}

export function countdownText(remainingSec: number): string {
  const s = Math.max(0, Math.floor(remainingSec));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

async function json(deps: PairingDeps, path: string, init: RequestInit | undefined, failure: string): Promise<unknown> {
  const res = await deps.fetch(`${deps.base()}${path}`, init);
  if (!res.ok) throw new Error(`${failure} ${res.status}`);
  return res.json();
}

export async function startPairing(deps: PairingDeps, deviceName?: string): Promise<PairCodeReply> {
  const host = await deps.hostname().catch(() => null);
  const mac = await deps.macAddress().catch(() => null);
  const machineInfo: Record<string, string> = { os: deps.platform() || 'unknown' };
  if (mac) machineInfo.macAddress = mac;
  const body: Record<string, unknown> = { deviceName: deviceName || host || DEFAULT_DEVICE_NAME, machineInfo };
  const userUid = deps.storage.get(USER_UID_KEY);
  if (userUid) body.userUid = userUid;
  const reply = (await json(deps, '/v2/desktop/pair/generate', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) }, 'Failed to generate pair code')) as PairCodeReply;
  console.info('[Pairing] 配对码已生成', reply?.pairCode);
  return reply;
}

export async function checkPairing(deps: PairingDeps, pairCode: string): Promise<PairCheck> {
  try {
    const r = (await json(deps, `/v2/desktop/pair/status?pairCode=${encodeURIComponent(pairCode)}`, undefined, 'Failed to query pair status')) as Record<string, unknown>;
    if (!r || r.paired !== true) return { status: 'pending' };
    const deviceId = String(r.deviceId ?? '');
    const deviceName = String(r.deviceName ?? DEFAULT_DEVICE_NAME);
    try {
      localStorage.setItem(DEVICE_TOKEN_KEY, String(r.deviceToken ?? ''));
      localStorage.setItem(DEVICE_ID_KEY, deviceId);
      localStorage.setItem(USER_UID_KEY, String(r.userUid ?? ''));
    } catch {
      console.warn('[remote-control] localStorage write failed (possibly private/sandboxed mode)');
    }
    try {
      deps.connectBridge();
    } catch (e) {
      console.warn('[Pairing] 启动遥控桥失败:', e);
    }
    deps.track('pair.confirmed_client', { deviceName });
    console.info('[Pairing] 配对成功，已启动遥控桥', deviceId);
    return { status: 'confirmed', deviceId, deviceName };
  } catch (e) {
    const message = errorMessage(e);
    deps.track('pair.confirm_fail_client', { msg: cutMsg(message) });
    return { status: 'error', message };
  }
}

// Forgets this computer's pairing locally (nothing is sent to the service).
export function unpair(deps: PairingDeps): void {
  deps.track('pair.unbind_client');
  deps.stopBridge();
  try {
    for (const k of [DEVICE_TOKEN_KEY, DEVICE_ID_KEY, USER_UID_KEY]) localStorage.removeItem(k);
  } catch {
    console.warn('[remote-control] localStorage clear failed');
  }
  console.info('[Pairing] 已解绑');
}

function base64(bytes: Uint8Array): string {
  let bin = '';
  for (const b of bytes) bin += String.fromCharCode(b);
  return btoa(bin);
}
const base64url = (bytes: Uint8Array) => base64(bytes).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');

// The phone-web address: the vendor's scheme, "//m.", the last two labels of its host, "/remote/v1".
export function webRemoteLink(
  vendor: string,
  p: { sid: string; hash: string; t: number; mid?: string | null; name?: string | null; appVersion?: string | null },
): string {
  const u = new URL(vendor);
  const host = u.hostname.split('.').slice(-2).join('.');
  const q = new URLSearchParams({ sid: p.sid, hash: p.hash, t: String(p.t) });
  if (p.mid) q.set('mid', p.mid);
  q.set('name', p.name || DEFAULT_DEVICE_NAME);
  if (p.appVersion) q.set('app_version', p.appVersion);
  return `${u.protocol}//m.${host}/remote/v1?${q.toString()}`;
}

export const hasWebRemote = (storage: KeyStore): boolean => !!storage.get(WEB_REMOTE_SID_KEY) && !!storage.get(WEB_REMOTE_HASH_KEY);

export async function registerWebRemote(deps: PairingDeps, name: string | null, appVersion: string | null = null): Promise<string> {
  const stored = { sid: deps.storage.get(WEB_REMOTE_SID_KEY), hash: deps.storage.get(WEB_REMOTE_HASH_KEY) };
  let sid = stored.sid;
  let hash = stored.hash;
  const deviceName = name && name !== DEFAULT_DEVICE_NAME ? name : (await deps.hostname().catch(() => null)) || DEFAULT_DEVICE_NAME;
  if (!sid || !hash) {
    // The pass stays on this page: only its hash goes to the service and into the link.
    const pass = base64url(deps.randomBytes(24));
    const passHash = base64(await deps.digest(pass));
    const r = await remoteFetch<{ success?: unknown; sid?: unknown }>(deps, '/v2/desktop/web-remote/register', {
      method: 'POST',
      body: JSON.stringify({ passHash, name: deviceName ?? null, appVersion }),
    });
    if (!r || r.success !== true || typeof r.sid !== 'string' || !r.sid) throw new Error('web-remote register failed');
    sid = r.sid;
    hash = passHash;
    try {
      localStorage.setItem(WEB_REMOTE_SID_KEY, sid);
      localStorage.setItem(WEB_REMOTE_HASH_KEY, hash);
    } catch {
      console.warn('[web-remote] localStorage write failed');
    }
    console.info('[web-remote] registered', `${sid.slice(0, 8)}…`);
  }
  return webRemoteLink(deps.vendorOrigin(), { sid, hash, t: deps.now(), mid: deps.storage.get(DEVICE_ID_KEY), name: deviceName, appVersion });
}

export async function revokeWebRemote(deps: PairingDeps): Promise<void> {
  try {
    await remoteFetch(deps, '/v2/desktop/web-remote/revoke', { method: 'POST', body: '{}' });
  } catch {
    console.warn('[web-remote] revoke server call failed');
  }
  deps.storage.remove(WEB_REMOTE_SID_KEY);
  deps.storage.remove(WEB_REMOTE_HASH_KEY);
  console.info('[web-remote] revoked');
}

export async function fetchTelegramStatus(deps: PairingDeps): Promise<{ configured: boolean; botUsername: string } | null> {
  try {
    const res = await deps.fetch(`${deps.base()}/v2/im/telegram/status`);
    if (!res.ok) return null;
    const r = (await res.json()) as Record<string, unknown>;
    if (r?.success !== true) return null;
    return { configured: r.configured === true, botUsername: typeof r.botUsername === 'string' ? r.botUsername : '' };
  } catch {
    console.warn('[web-remote] telegram status fetch failed');
    return null;
  }
}

export function telegramInstruction(botUsername: string): string {
  return `Open ${botUsername ? `@${botUsername}` : 'Telegram'} in the Telegram app, then send the pair code below to bind this computer.`;
}
