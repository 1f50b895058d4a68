// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { breakerFor, CircuitBreaker, resetBreakers } from './breaker';
import { parseBuiltinSwitches } from './capabilities';
import { MCP_CATALOGUE, splitKeyPair } from './mcpCatalogue';
import { formatKeyValueLines, parseKeyValueLines, rowsFromServers, savedForm, splitCommand, validateRows, type ServerRow } from './mcpServers';
import { enableEngine, runEngineStartup, setDownloaderForTests, type EngineFields, type EngineStore } from './engineActions';
import type { Downloader, DownloadResult, EngineStatus } from './downloaders';
import { folderToast, importFiles, importFolder, importTexts, setKnowledgeInvokeForTests } from './knowledge';
import { shortWorkDir, workDirEntries } from './workDirs';

describe('KEY=VALUE lines', () => {
  it.each([
    ['plain and CR LF lines', 'A=1\r\nB = two \r\n', { A: '1', B: 'two' }],
    ['a leading "=" and a line without "=" give nothing', '=x\nnoequals\nC=3', { C: '3' }],
    ['the first "=" splits; the value keeps later ones', 'URL=a=b', { URL: 'a=b' }],
    ['a repeated key: the later wins', 'K=1\nK=2', { K: '2' }],
    ['blank lines and spaces only', '\n   \n\r\n', {}],
    ['an empty value is kept', 'EMPTY=', { EMPTY: '' }],
  ])('%s', (_n, text, expected) => {
    expect(parseKeyValueLines(text)).toEqual(expected);
  });

  it('formats one line per entry and reads back the same', () => {
    const map = { Authorization: 'Bearer x', 'X-A': '1' };
    expect(formatKeyValueLines(map)).toBe('Authorization=Bearer x\nX-A=1');
    expect(parseKeyValueLines(formatKeyValueLines(map))).toEqual(map);
    expect(splitCommand('  npx   -y\tpkg  ')).toEqual(['npx', '-y', 'pkg']);
    expect(splitCommand('   ')).toEqual([]);
  });
});

const row = (name: string, server: ServerRow['server']): ServerRow => ({ id: name, name, server });

describe('saved form', () => {
  it.each([
    ['no rows', [], ''],
    ['remote without headers', [row('shop', { type: 'remote', url: 'https://x.example/mcp', headers: {} })], '"shop": {"type":"remote","url":"https://x.example/mcp"}'],
    ['remote with headers', [row('shop', { type: 'remote', url: 'https://x.example/mcp', headers: { A: '1' } })], '"shop": {"type":"remote","url":"https://x.example/mcp","headers":{"A":"1"}}'],
    [
      'local with environment, a kept disabled flag, two rows joined',
      [row(' fs ', { type: 'local', command: ['npx', '-y', 'srv'], environment: { K: 'v' }, disabled: true }), row('b', { type: 'local', command: ['b'] })],
      '"fs": {"type":"local","command":["npx","-y","srv"],"environment":{"K":"v"},"disabled":true},\n      "b": {"type":"local","command":["b"]}',
    ],
  ])('%s', (_n, rows, text) => {
    expect(savedForm(rows)).toBe(text);
    // The back end wraps the text in braces: that is one JSON object.
    expect(() => JSON.parse(`{${text}}`)).not.toThrow();
  });

  it('reads a loaded file into rows, keeping disabled and dropping other fields', () => {
    const rows = rowsFromServers({ a: { type: 'remote', url: 'http://h/mcp', headers: { H: 'v' }, extra: 1 }, b: { type: 'local', command: ['x', 1], disabled: true } });
    expect(rows.map((r) => [r.name, r.server])).toEqual([
      ['a', { type: 'remote', url: 'http://h/mcp', headers: { H: 'v' } }],
      ['b', { type: 'local', command: ['x'], disabled: true }],
    ]);
    expect(new Set(rows.map((r) => r.id)).size).toBe(2);
    expect(rowsFromServers(null)).toEqual([]);
  });
});

describe('save checks', () => {
  const ok = (name: string) => row(name, { type: 'local', command: ['run'] });
  it.each([
    ['" shop " then "shop" is a duplicate', [ok(' shop '), ok('shop')], 'Name "shop" already exists — must be unique'],
    ['a name with a space', [ok('my shop')], 'Invalid name "my shop": letters/digits/hyphen/underscore only, 1-40 chars'],
    ['an empty name', [ok('   ')], 'Invalid name "": letters/digits/hyphen/underscore only, 1-40 chars'],
    ['41 characters', [ok('a'.repeat(41))], `Invalid name "${'a'.repeat(41)}": letters/digits/hyphen/underscore only, 1-40 chars`],
    ['a relative URL', [row('r', { type: 'remote', url: '/mcp' })], 'Invalid URL for "r" (http/https required)'],
    ['a file URL', [row('r', { type: 'remote', url: 'file:///etc/passwd' })], 'Invalid URL for "r" (http/https required)'],
    ['a blank command', [row('l', { type: 'local', command: splitCommand('    ') })], 'Launch command for "l" cannot be empty'],
    ['the first failing row wins', [row('r', { type: 'remote', url: 'nope' }), ok('bad name')], 'Invalid URL for "r" (http/https required)'],
  ])('%s', (_n, rows, message) => {
    expect(validateRows(rows)).toBe(message);
  });

  it('accepts good rows and saves the trimmed name', () => {
    const rows = [ok(' shop '), row('r_2', { type: 'remote', url: 'https://a.example/mcp' })];
    expect(validateRows(rows)).toBeNull();
    expect(savedForm(rows).startsWith('"shop": ')).toBe(true);
  });
});

describe('recommended servers', () => {
  const entry = (key: string) => MCP_CATALOGUE.find((e) => e.key === key)!;
  it('has 17 entries with unique keys', () => {
    expect(MCP_CATALOGUE).toHaveLength(17);
    expect(new Set(MCP_CATALOGUE.map((e) => e.key)).size).toBe(17);
    for (const e of MCP_CATALOGUE) if (e.needsKey) expect(e.keyHint).toBeTruthy();
  });
  it.each([
    ['playwright', '', { type: 'local', command: ['npx', '-y', '@playwright/mcp@latest'] }],
    ['github', ' tok ', { type: 'remote', headers: { Authorization: 'Bearer  tok ' } }],
    ['github', '', { type: 'remote', headers: { Authorization: 'Bearer YOUR_GITHUB_TOKEN' } }],
    ['feishu', 'app-id', { environment: { LARK_APP_ID: 'app-id', LARK_APP_SECRET: 'YOUR_APP_SECRET' } }],
    ['feishu', ' id , secret , extra', { environment: { LARK_APP_ID: 'id', LARK_APP_SECRET: 'secret' } }],
    ['dingtalk', ',only-secret', { environment: { DINGTALK_APP_KEY: 'YOUR_APP_KEY', DINGTALK_APP_SECRET: 'only-secret' } }],
    ['wps', '', { type: 'remote', headers: { 'X-AK': 'YOUR_AK', 'X-SK': 'YOUR_SK' } }],
    ['keepa', 'k1', { environment: { KEEPA_API_KEY: 'k1' } }],
    ['sqlite', '/data/a.db', { command: ['uvx', 'mcp-server-sqlite', '--db-path', '/data/a.db'] }],
  ])('%s with key %j', (key, given, expected) => {
    expect(entry(key).build(given)).toMatchObject(expected);
  });
  it('splits a key pair', () => {
    expect(splitKeyPair('a', 'X', 'Y')).toEqual(['a', 'Y']);
    expect(splitKeyPair('', 'X', 'Y')).toEqual(['X', 'Y']);
  });
});

describe('built-in switches', () => {
  it.each([
    [null, { excel: true, docs: true, pdf: true, psd: false, video: false, cad: false }],
    ['not json', { excel: true, docs: true, pdf: true, psd: false, video: false, cad: false }],
    ['[true]', { excel: true, docs: true, pdf: true, psd: false, video: false, cad: false }],
    ['{"excel":false,"video":true}', { excel: false, docs: true, pdf: true, psd: false, video: true, cad: false }],
  ])('%j', (raw, expected) => {
    expect(parseBuiltinSwitches(raw)).toEqual(expected);
  });
});

describe('breaker', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    resetBreakers();
  });
  afterEach(() => vi.useRealTimers());

  it('three rejections open "rag:import" for 90 s, then one 15 s probe', async () => {
    const b = breakerFor('rag:import', { maxFailures: 3, cooldownMs: 90_000, probeTimeoutMs: 15_000 });
    const failing = vi.fn(() => Promise.reject(new Error('boom')));
    for (let i = 0; i < 3; i++) await expect(b.run(failing)).rejects.toThrow('boom');
    expect(b.state).toBe('open');
    await expect(b.run(failing)).rejects.toThrow('Dependency rag:import is open (too many consecutive failures, cooling down)');
    vi.advanceTimersByTime(89_999);
    await expect(b.run(failing)).rejects.toThrow('cooling down');
    expect(failing).toHaveBeenCalledTimes(3);
    vi.advanceTimersByTime(1);
    // The probe: a call that never answers fails after 15 s and opens the breaker again.
    const probe = b.run(() => new Promise(() => {}));
    const seen = expect(probe).rejects.toThrow('Probe timed out (15000ms)');
    await vi.advanceTimersByTimeAsync(15_000);
    await seen;
    expect(b.state).toBe('open');
    await expect(b.run(failing)).rejects.toThrow('cooling down');
    // After another cool-down a successful probe closes it.
    vi.advanceTimersByTime(90_000);
    await expect(b.run(() => Promise.resolve(7))).resolves.toBe(7);
    expect([b.state, b.failures]).toEqual(['closed', 0]);
  });

  it('a folder probe waits 60 s; an answer with ok false is no failure; a success resets the count', async () => {
    const b = new CircuitBreaker('rag:import', { cooldownMs: 90_000, probeTimeoutMs: 15_000 });
    await expect(b.run(() => Promise.resolve({ ok: false }))).resolves.toEqual({ ok: false });
    expect(b.failures).toBe(0);
    await expect(b.run(() => Promise.reject(new Error('x')))).rejects.toThrow();
    await b.run(() => Promise.resolve(1));
    expect(b.failures).toBe(0);
    for (let i = 0; i < 3; i++) await expect(b.run(() => Promise.reject(new Error('x')))).rejects.toThrow();
    vi.advanceTimersByTime(90_000);
    let done = false;
    const probe = b.run(() => new Promise((r) => setTimeout(() => r('late'), 30_000)), { probeTimeoutMs: 60_000 }).then((v) => ((done = true), v));
    await vi.advanceTimersByTimeAsync(30_000);
    expect(done).toBe(true);
    await expect(probe).resolves.toBe('late');
  });
});

describe('knowledge-base imports', () => {
  beforeEach(() => resetBreakers());
  afterEach(() => setKnowledgeInvokeForTests(null));

  it('three files with one failing: the toast and the error line', async () => {
    const seen: unknown[] = [];
    setKnowledgeInvokeForTests((async (cmd: string, args?: Record<string, unknown>) => {
      seen.push([cmd, args]);
      if (args?.path === '/b.pdf') return { ok: false, error: 'unsupported file' };
      return { ok: true };
    }) as never);
    const o = await importFiles(['/a.md', '/b.pdf', '/c.txt'], 'dept_sales');
    expect(importTexts(o)).toEqual({ toast: 'Imported 2 file(s) (1 failed)', error: '1 file(s) failed to import: unsupported file' });
    expect(seen[0]).toEqual(['rag_import_file', { path: '/a.md', collection: 'dept_sales' }]);
    const g = await importFiles(['/d.md'], null);
    expect(importTexts(g)).toEqual({ toast: 'Imported 1 file(s)', error: null });
    expect(seen[3]).toEqual(['rag_import_file', { path: '/d.md' }]);
  });

  it('rejections count, and the open breaker fails the rest at once', async () => {
    let calls = 0;
    setKnowledgeInvokeForTests((async () => {
      calls += 1;
      throw 'engine crashed';
    }) as never);
    const o = await importFiles(['/1', '/2', '/3', '/4'], null);
    expect(calls).toBe(3);
    expect(importTexts(o)).toEqual({ toast: null, error: '4 file(s) failed to import: Dependency rag:import is open (too many consecutive failures, cooling down)' });
  });

  it('folder toasts', async () => {
    setKnowledgeInvokeForTests((async () => ({ ok: true, files: 4, added: 12 })) as never);
    expect(folderToast(await importFolder('/docs', null))).toBe('Indexed: processed 4 files, added 12 chunks');
    expect(folderToast({ ok: true, files: 2, added: 3, skipped: 1 })).toBe('Indexed: processed 2 files, added 3 chunks (skipped 1)');
    expect(folderToast({ ok: true })).toBe('Indexed: processed 0 files, added 0 chunks');
  });
});

// A scripted downloader: the status list answers in turn, the download waits for release.
function fakeDownloader(statuses: EngineStatus[], result: DownloadResult = { ok: true, version: '1' }) {
  const calls: string[] = [];
  let release: () => void = () => {};
  let progress: ((n: number) => void) | undefined;
  const d: Downloader = {
    status: async () => (calls.push('status'), statuses.length > 1 ? statuses.shift()! : statuses[0]),
    download: (p) => {
      calls.push('download');
      progress = p;
      return new Promise((r) => (release = () => r(result)));
    },
    cancel: async () => void calls.push('cancel'),
  };
  return { d, calls, finish: () => release(), progress: (n: number) => progress?.(n) };
}

function fakeStore(over: Partial<EngineFields> = {}): EngineStore & { s: EngineFields } {
  const s: EngineFields = {
    ragEnabled: true, ragReady: false, sheetkitEnabled: true, sheetkitReady: false, reelkitEnabled: false, reelkitReady: false,
    ragDownloadState: 'idle', ragDownloadProgress: 0, sheetkitDownloadState: 'idle', sheetkitDownloadProgress: 0, reelkitDownloadState: 'idle', reelkitDownloadProgress: 0,
    ...over,
  };
  return { s, getState: () => s, setState: (p) => Object.assign(s, p) };
}

describe('engine actions', () => {
  afterEach(() => {
    setDownloaderForTests('rag', null);
    setDownloaderForTests('sheetkit', null);
    setDownloaderForTests('reelkit', null);
  });

  it('installed: ready without a download', async () => {
    const f = fakeDownloader([{ installed: true, downloading: false }]);
    setDownloaderForTests('sheetkit', f.d);
    const store = fakeStore();
    await enableEngine(store, 'sheetkit', true);
    expect(f.calls).toEqual(['status']);
    expect(store.s.sheetkitReady).toBe(true);
  });

  it('downloads with progress; switched off meanwhile stays off', async () => {
    const f = fakeDownloader([{ installed: false, downloading: false }]);
    setDownloaderForTests('sheetkit', f.d);
    const store = fakeStore();
    const run = enableEngine(store, 'sheetkit', true);
    await vi.waitFor(() => expect(f.calls).toContain('download'));
    f.progress(42);
    expect([store.s.sheetkitDownloadState, store.s.sheetkitDownloadProgress]).toEqual(['downloading', 42]);
    await enableEngine(store, 'sheetkit', false);
    expect(f.calls).toContain('cancel');
    f.finish();
    await run;
    expect(store.s).toMatchObject({ sheetkitEnabled: false, sheetkitReady: false, sheetkitDownloadState: 'idle', sheetkitDownloadProgress: 0 });
  });

  it('a failed download is "failed" until the retry succeeds; a running one starts nothing', async () => {
    const failing = fakeDownloader([{ installed: false, downloading: false }], { ok: false, error: 'network' });
    setDownloaderForTests('reelkit', failing.d);
    const store = fakeStore({ reelkitEnabled: false });
    const run = enableEngine(store, 'reelkit', true);
    await vi.waitFor(() => expect(failing.calls).toContain('download'));
    failing.finish();
    await run;
    expect(store.s.reelkitDownloadState).toBe('failed');
    const busy = fakeDownloader([{ installed: false, downloading: true }]);
    setDownloaderForTests('reelkit', busy.d);
    await enableEngine(store, 'reelkit', true);
    expect(busy.calls).toEqual(['status']);
    const good = fakeDownloader([{ installed: false, downloading: false }]);
    setDownloaderForTests('reelkit', good.d);
    const retry = enableEngine(store, 'reelkit', true);
    await vi.waitFor(() => expect(good.calls).toContain('download'));
    good.finish();
    await retry;
    expect(store.s).toMatchObject({ reelkitReady: true, reelkitDownloadState: 'idle' });
  });

  it('start-up: the knowledge base catches up, an installed outdated one updates silently, the spreadsheet engine is left alone', async () => {
    const rag = fakeDownloader([{ installed: true, downloading: false, needs_update: true }]);
    const sheet = fakeDownloader([{ installed: true, downloading: false }]);
    const reel = fakeDownloader([{ installed: false, downloading: false }]);
    setDownloaderForTests('rag', rag.d);
    setDownloaderForTests('sheetkit', sheet.d);
    setDownloaderForTests('reelkit', reel.d);
    const store = fakeStore({ reelkitEnabled: true });
    const run = runEngineStartup(store);
    await vi.waitFor(() => expect(rag.calls).toContain('download'));
    await vi.waitFor(() => expect(reel.calls).toContain('download'));
    rag.finish();
    reel.finish();
    await run;
    expect(store.s).toMatchObject({ ragReady: true, reelkitReady: true, sheetkitReady: false });
    expect(sheet.calls).toEqual([]);
  });
});

describe('work directory short forms', () => {
  it.each([
    ['C:\\Users\\ann\\Documents\\Orvanta', 'Documents/Orvanta'],
    ['/home/ann/work/', 'ann/work'],
    ['/only', 'only'],
    ['//', '//'],
    [null, 'Not selected'],
  ])('%j → %s', (dir, short) => {
    expect(shortWorkDir(dir)).toBe(short);
  });

  it('lists the current one first, filters case-insensitively', () => {
    expect(workDirEntries('/a/x', ['/b/Y', '/a/x', '/c/z'], '')).toEqual(['/a/x', '/b/Y', '/c/z']);
    expect(workDirEntries('/a/x', ['/b/Y', '/c/z'], ' y ')).toEqual(['/b/Y']);
    expect(workDirEntries(null, [], '')).toEqual([]);
  });
});

describe('outside the desktop shell', () => {
  it('every status reads as not installed and every download fails with the engine\'s own text', async () => {
    const { ragDownloader, sheetkitDownloader, reelkitDownloader } = await import('./downloaders');
    for (const d of [ragDownloader, sheetkitDownloader, reelkitDownloader]) expect(await d.status()).toEqual({ installed: false, downloading: false });
    expect((await ragDownloader.download()).error).toBe('Knowledge base is only available on desktop');
    expect((await sheetkitDownloader.download()).error).toBe('The advanced spreadsheet engine is only available on desktop');
    expect((await reelkitDownloader.download()).error).toBe('The short-video engine is only available on desktop');
    await expect(ragDownloader.cancel()).resolves.toBeUndefined();
  });
});
