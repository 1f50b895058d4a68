import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import QRCode from 'qrcode';
import jsQR from 'jsqr';
import {
  checkPairing,
  countdownText,
  fetchTelegramStatus,
  formatPairCode,
  registerWebRemote,
  revokeWebRemote,
  startPairing,
  telegramInstruction,
  webRemoteLink,
  WEB_REMOTE_HASH_KEY,
  WEB_REMOTE_SID_KEY,
  type PairingDeps,
} from './pairing';
import { PairingFlow, type PairingView } from './pairingFlow';
import { storage } from '../platform/storage';
import { DEVICE_ID_KEY, DEVICE_TOKEN_KEY, USER_UID_KEY } from './service';

type Reply = { status?: number; body?: unknown };
function deps(routes: Record<string, Reply | ((body: unknown) => Reply)>, over: Partial<PairingDeps> = {}) {
  const calls: { method: string; path: string; body: unknown; headers: Record<string, string> }[] = [];
  const events: string[] = [];
  const d: PairingDeps = {
    fetch: async (url, init) => {
      const path = url.replace('https://v.example', '');
      const body = typeof init?.body === 'string' ? JSON.parse(init.body) : null;
      const method = init?.method ?? 'GET';
      calls.push({ method, path, body, headers: (init?.headers ?? {}) as Record<string, string> });
      const key = `${method} ${path.split('?')[0]}`;
      const r = routes[key];
      const reply = typeof r === 'function' ? r(body) : r;
      if (!reply) return new Response('{}', { status: 404 });
      return new Response(JSON.stringify(reply.body ?? {}), { status: reply.status ?? 200 });
    },
    base: () => 'https://v.example',
    vendorOrigin: () => 'https://desk.orvanta.com',
    storage,
    hostname: async () => 'studio-pc',
    macAddress: async () => 'aa:bb:cc:dd:ee:ff',
    platform: () => 'Linux x86_64',
    connectBridge: () => void events.push('connect'),
    stopBridge: () => void events.push('stop'),
    track: (e) => void events.push(e),
    digest: async (t) => new Uint8Array(await crypto.subtle.digest('SHA-256', new TextEncoder().encode(t))),
    randomBytes: (n) => new Uint8Array(n).fill(7),
    now: () => 1_700_000_000_000,
    ...over,
  };
  return { d, calls, events };
}

beforeEach(() => localStorage.clear());

describe('pairing calls', () => {
  it('asks for a code with the machine and the stored user', async () => {
    localStorage.setItem(USER_UID_KEY, 'u7');
    const { d, calls } = deps({ 'POST /v2/desktop/pair/generate': { body: { qrContent: 'q', pairCode: 'ABCD', expiresIn: 120 } } });
    await startPairing(d);
    expect(calls[0].body).toEqual({ deviceName: 'studio-pc', machineInfo: { os: 'Linux x86_64', macAddress: 'aa:bb:cc:dd:ee:ff' }, userUid: 'u7' });
    localStorage.removeItem(USER_UID_KEY);
    const { d: d2, calls: c2 } = deps({ 'POST /v2/desktop/pair/generate': { status: 503 } }, { hostname: async () => null, macAddress: async () => { throw new Error('no'); }, platform: () => null });
    await expect(startPairing(d2)).rejects.toThrow('Failed to generate pair code 503');
    expect(c2[0].body).toEqual({ deviceName: 'My Computer', machineInfo: { os: 'unknown' } });
  });

  it('a confirmed code stores the keys and starts the bridge; pending and failures say so', async () => {
    const status: Reply[] = [{ body: { paired: false } }, { status: 500 }, { body: { paired: true, deviceToken: 'dt', deviceId: 'd1', userUid: 'u1', deviceName: 'Desk' } }];
    const { d, events } = deps({ 'GET /v2/desktop/pair/status': () => status.shift()! });
    await expect(checkPairing(d, 'A B')).resolves.toEqual({ status: 'pending' });
    await expect(checkPairing(d, 'A B')).resolves.toEqual({ status: 'error', message: 'Failed to query pair status 500' });
    await expect(checkPairing(d, 'A B')).resolves.toEqual({ status: 'confirmed', deviceId: 'd1', deviceName: 'Desk' });
    expect([localStorage.getItem(DEVICE_TOKEN_KEY), localStorage.getItem(DEVICE_ID_KEY), localStorage.getItem(USER_UID_KEY)]).toEqual(['dt', 'd1', 'u1']);
    expect(events).toEqual(['pair.confirm_fail_client', 'connect', 'pair.confirmed_client']);
  });

  it.each([
    ['ABCDEFGHIJKLMNOP', 'ABCD EFGH IJKL'],
    ['123456', '1234 56'],
    [null, '—'],
  ])('code %j shows as %j', (code, shown) => expect(formatPairCode(code)).toBe(shown));

  it.each([
    [120, '2:00'],
    [119.9, '1:59'],
    [61, '1:01'],
    [0, '0:00'],
    [-3, '0:00'],
  ])('countdown %d s', (s, text) => expect(countdownText(s)).toBe(text));

  it('Telegram texts and status', async () => {
    expect(telegramInstruction('OrvBot')).toBe('Open @OrvBot in the Telegram app, then send the pair code below to bind this computer.');
    expect(telegramInstruction('')).toBe('Open Telegram in the Telegram app, then send the pair code below to bind this computer.');
    const { d } = deps({ 'GET /v2/im/telegram/status': { body: { success: true, configured: false, botUsername: '' } } });
    await expect(fetchTelegramStatus(d)).resolves.toEqual({ configured: false, botUsername: '' });
    const { d: bad } = deps({ 'GET /v2/im/telegram/status': { body: { success: false } } });
    await expect(fetchTelegramStatus(bad)).resolves.toBeNull();
  });
});

describe('web remote', () => {
  it('builds the phone-web link on the vendor host', () => {
    expect(webRemoteLink('https://desk.api.orvanta.com', { sid: 's1', hash: 'a+b/c=', t: 5, mid: 'd1', name: 'Desk', appVersion: '1.0.2' })).toBe(
      'https://m.orvanta.com/remote/v1?sid=s1&hash=a%2Bb%2Fc%3D&t=5&mid=d1&name=Desk&app_version=1.0.2',
    );
    expect(webRemoteLink('http://127.0.0.1:4242', { sid: 's', hash: 'h', t: 1 })).toBe('http://m.0.1/remote/v1?sid=s&hash=h&t=1&name=My+Computer');
  });

  it('registers once with the pass hash only; a failed revoke still clears the link', async () => {
    localStorage.setItem(DEVICE_TOKEN_KEY, 'dt');
    localStorage.setItem(DEVICE_ID_KEY, 'd1');
    let n = 0;
    const { d, calls } = deps({
      'POST /v2/desktop/web-remote/register': () => ({ body: { success: true, sid: `sid-${++n}-abcdefgh` } }),
      'POST /v2/desktop/web-remote/revoke': { status: 500 },
    });
    const first = await registerWebRemote(d, 'My Computer', '1.0.2');
    const again = await registerWebRemote(d, 'My Computer', '1.0.2');
    expect(calls.filter((c) => c.path.endsWith('/register'))).toHaveLength(1);
    const reg = calls[0];
    expect(reg.headers['X-Device-Token']).toBe('dt');
    const pass = btoa(String.fromCharCode(...new Uint8Array(24).fill(7))).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
    const hash = btoa(String.fromCharCode(...new Uint8Array(await crypto.subtle.digest('SHA-256', new TextEncoder().encode(pass)))));
    expect(reg.body).toEqual({ passHash: hash, name: 'studio-pc', appVersion: '1.0.2' });
    expect(new URL(first).searchParams.get('hash')).toBe(hash);
    expect(first).not.toContain(pass);
    expect(new URL(again).searchParams.get('sid')).toBe('sid-1-abcdefgh');
    await revokeWebRemote(d);
    expect([localStorage.getItem(WEB_REMOTE_SID_KEY), localStorage.getItem(WEB_REMOTE_HASH_KEY)]).toEqual([null, null]);
    await registerWebRemote(d, 'Desk', null);
    expect(calls.filter((c) => c.path.endsWith('/register')).map((c) => (c.body as { name: string }).name)).toEqual(['studio-pc', 'Desk']);
  });

  it('the QR code of a link decodes to the link', async () => {
    const text = webRemoteLink('https://orvanta.com', { sid: 'wr_0123456789abcdef', hash: 'x'.repeat(44), t: 1_700_000_000_000, mid: 'dev-1', name: 'Desk' });
    const qr = QRCode.create(text, { errorCorrectionLevel: 'M' });
    const size = qr.modules.size;
    const scale = 4;
    const margin = 4;
    const px = (size + margin * 2) * scale;
    const rgba = new Uint8ClampedArray(px * px * 4).fill(255);
    for (let y = 0; y < size; y++)
      for (let x = 0; x < size; x++)
        if (qr.modules.get(y, x))
          for (let dy = 0; dy < scale; dy++)
            for (let dx = 0; dx < scale; dx++) {
              const i = (((y + margin) * scale + dy) * px + (x + margin) * scale + dx) * 4;
              rgba[i] = rgba[i + 1] = rgba[i + 2] = 0;
            }
    expect(jsQR(rgba, px, px)?.data).toBe(text);
  });
});

describe('pairing flow', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function flow(checks: Array<{ status: 'pending' } | { status: 'confirmed'; deviceId: string; deviceName: string } | { status: 'error'; message: string }>, start?: () => Promise<{ qrContent: string; pairCode: string; expiresIn: number }>) {
    const views: PairingView[] = [];
    const paired: string[] = [];
    let closed = 0;
    let codes = 0;
    const f = new PairingFlow({
      start: start ?? (async () => ({ qrContent: `q${++codes}`, pairCode: `CODE${codes}`, expiresIn: 120 })),
      check: async () => checks.shift() ?? { status: 'pending' },
      onPaired: (n) => void paired.push(n),
      close: () => void (closed += 1),
      now: () => Date.now(),
      onChange: (v) => void views.push(v),
    });
    return { f, views, paired, closed: () => closed };
  }

  it('counts down from 2:00 and renews the code at 0', async () => {
    const { f, views } = flow([]);
    await f.open();
    expect(f.view).toMatchObject({ state: 'waiting', pairCode: 'CODE1', remaining: 120 });
    expect(countdownText(f.view.remaining)).toBe('2:00');
    await vi.advanceTimersByTimeAsync(1000);
    expect(countdownText(f.view.remaining)).toBe('1:59');
    await vi.advanceTimersByTimeAsync(119_000);
    expect(f.view).toMatchObject({ state: 'waiting', pairCode: 'CODE2', remaining: 120 });
    expect(views.some((v) => v.state === 'loading')).toBe(true);
    f.close();
    expect(f.timersActive).toBe(false);
  });

  it('a confirmed code shows success, stores the name and closes 1.5 s later', async () => {
    const { f, paired, closed } = flow([{ status: 'pending' }, { status: 'confirmed', deviceId: 'd', deviceName: 'Desk' }]);
    await f.open();
    await vi.advanceTimersByTimeAsync(4000);
    expect(f.view.state).toBe('success');
    expect(paired).toEqual(['Desk']);
    await vi.advanceTimersByTimeAsync(1400);
    expect(closed()).toBe(0);
    await vi.advanceTimersByTimeAsync(100);
    expect(closed()).toBe(1);
    expect(f.timersActive).toBe(false);
  });

  it('an error stops polling; closing while generating leaves no timers', async () => {
    const { f } = flow([{ status: 'error', message: 'code revoked' }]);
    await f.open();
    await vi.advanceTimersByTimeAsync(2000);
    expect(f.view).toMatchObject({ state: 'error', error: 'code revoked' });
    expect(f.timersActive).toBe(false);

    let resolve!: (v: { qrContent: string; pairCode: string; expiresIn: number }) => void;
    const slow = flow([], () => new Promise((r) => (resolve = r)));
    const opened = slow.f.open();
    slow.f.close();
    resolve({ qrContent: 'q', pairCode: 'P', expiresIn: 120 });
    await opened;
    expect(slow.f.timersActive).toBe(false);
    expect(slow.f.view.state).toBe('loading');
  });
});
