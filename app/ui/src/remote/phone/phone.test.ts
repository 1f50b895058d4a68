import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { addHistory, HISTORY_KEY, pollResult, readHistory, shortCmd, takeTokenFromUrl, TOKEN_KEY } from './logic';
import { mountPhonePage } from './page';

describe('phone page rules', () => {
  it.each([
    ['https://m.x.com/remote.html?token=abc', 'abc', '/remote.html'],
    ['https://m.x.com/remote.html?a=1&token=abc#sec', 'abc', '/remote.html?a=1#sec'],
    ['https://m.x.com/remote.html#token=abc', 'abc', '/remote.html'],
    ['https://m.x.com/remote.html?token=q#token=h&x=2', 'q', '/remote.html#x=2'],
    ['https://m.x.com/remote.html?x=1', null, '/remote.html?x=1'],
  ])('%s', (href, token, clean) => expect(takeTokenFromUrl(href)).toEqual({ token, cleanUrl: clean }));

  it('history: newest first, one entry per command, ten kept', () => {
    let list = readHistory(null);
    for (let i = 0; i < 12; i++) list = addHistory(list, `cmd ${i}`, `r${i}`, i);
    list = addHistory(list, 'cmd 5', 'again', 99);
    expect(list).toHaveLength(10);
    expect(list[0]).toEqual({ cmd: 'cmd 5', result: 'again', at: 99 });
    expect(list.filter((e) => e.cmd === 'cmd 5')).toHaveLength(1);
    expect(readHistory('not json')).toEqual([]);
    expect(readHistory('[{"cmd":1},{"cmd":"ok"}]')).toEqual([{ cmd: 'ok', result: '', at: 0 }]);
  });

  it.each([
    ['x'.repeat(40), 'x'.repeat(40)],
    ['x'.repeat(41), `${'x'.repeat(40)}…`],
    ['汉'.repeat(45), `${'汉'.repeat(40)}…`],
  ])('short command %#', (cmd, shown) => expect(shortCmd(cmd)).toBe(shown));

  it('polls every 3 s, 120 times at most; failures count as not ready', async () => {
    vi.useFakeTimers();
    try {
      let n = 0;
      const outcomes: unknown[] = [];
      pollResult(
        async () => {
          n += 1;
          if (n % 2) throw new Error('net');
          return { ready: false };
        },
        (o) => outcomes.push(o),
      );
      await vi.advanceTimersByTimeAsync(3000 * 119);
      expect(n).toBe(119);
      expect(outcomes).toEqual([]);
      await vi.advanceTimersByTimeAsync(3000);
      expect(n).toBe(120);
      expect(outcomes).toEqual([{ ready: false }]);
      await vi.advanceTimersByTimeAsync(30_000);
      expect(n).toBe(120);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('phone page', () => {
  const XSS = '<img src=x onerror="window.__pwned=1"><script>window.__pwned=2</script>';
  beforeEach(() => {
    localStorage.clear();
    document.body.innerHTML = '<main id="remote-root"></main>';
  });
  afterEach(() => vi.unstubAllGlobals());

  it('without a token covers the page with the sign-in notice', () => {
    history.replaceState(null, '', '/remote.html');
    mountPhonePage(document.getElementById('remote-root')!);
    expect(document.body.textContent).toContain('请先登录');
  });

  it('stores the token, removes it from the address, and shows service texts as text', async () => {
    history.replaceState(null, '', '/remote.html?token=acct-1&x=1');
    localStorage.setItem(HISTORY_KEY, JSON.stringify([{ cmd: XSS, result: XSS, at: 1 }]));
    const calls: [string, RequestInit | undefined][] = [];
    vi.stubGlobal('fetch', async (url: string, init?: RequestInit) => {
      calls.push([url, init]);
      if (url === '/api/remote/status') return new Response(JSON.stringify({ online: true }));
      if (url === '/api/remote/send') return new Response(JSON.stringify({ requestId: 'r1' }));
      return new Response(JSON.stringify({ ready: true, content: XSS }));
    });
    vi.useFakeTimers({ toFake: ['setTimeout', 'setInterval'] });
    try {
      mountPhonePage(document.getElementById('remote-root')!);
      expect(location.search).toBe('?x=1');
      expect(localStorage.getItem(TOKEN_KEY)).toBe('acct-1');
      await vi.advanceTimersByTimeAsync(0);
      expect(document.body.textContent).toContain('桌面端在线');
      expect((calls[0][1]?.headers as Record<string, string>).Authorization).toBe('Bearer acct-1');
      const input = document.querySelector('textarea')!;
      input.value = 'check sales';
      (document.querySelector('.rp-send') as HTMLButtonElement).click();
      await vi.advanceTimersByTimeAsync(3000);
      expect(document.querySelector('.rp-result')!.textContent).toBe(XSS);
      expect(document.querySelectorAll('#remote-root img, #remote-root script')).toHaveLength(0);
      expect((window as unknown as { __pwned?: number }).__pwned).toBeUndefined();
      const entries = [...document.querySelectorAll('.rp-cmd')].map((e) => e.textContent);
      expect(entries).toEqual(['check sales', shortCmd(XSS)]);
      expect(JSON.parse(calls.find((c) => c[0] === '/api/remote/send')![1]!.body as string)).toEqual({ message: 'check sales' });
    } finally {
      vi.useRealTimers();
    }
  });
});
