// @vitest-environment node
import { zipSync } from 'fflate';
import { describe, expect, it } from 'vitest';
import { themedHtml, systemBrowserUrl } from './html';
import { entryTree, extractZipEntry, formatSize, kindOf, listZipEntries } from './zip';

const enc = new TextEncoder();

describe('ZIP reading', () => {
  it('lists entries with kinds and sizes, folders first in the tree', () => {
    const bytes = zipSync({ 'b.txt': enc.encode('hello'), 'docs/': new Uint8Array(), 'docs/a.png': new Uint8Array([1, 2]), 'z.pdf': new Uint8Array(3), 'noext': new Uint8Array(1) });
    const entries = listZipEntries(bytes);
    expect(entries.find((e) => e.path === 'b.txt')).toMatchObject({ name: 'b.txt', isDir: false, size: 5, ext: 'txt', kind: 'text' });
    expect(entries.find((e) => e.path === 'noext')).toMatchObject({ ext: '', kind: 'other' });
    expect(entryTree(entries).map((n) => n.name)).toEqual(['docs', 'b.txt', 'noext', 'z.pdf']);
    expect(['mp3', 'mkv', 'xlsx', 'zip', 'svg', 'toml', 'exe'].map(kindOf)).toEqual(['audio', 'video', 'office', 'zip', 'image', 'text', 'other']);
  });

  it.each([
    [10, '10B'],
    [2048, '2.0KB'],
    [5 * 1024 * 1024, '5.0MB'],
  ])('size %d reads %s', (n, text) => expect(formatSize(n)).toBe(text));

  it('a 25 MiB entry is refused without data; a 60,000-character text is cut at 50,000', () => {
    const bytes = zipSync({ 'big.bin': [new Uint8Array(25 * 1024 * 1024), { level: 0 }], 'long.txt': enc.encode('x'.repeat(60_000)) });
    const big = extractZipEntry(bytes, 'big.bin');
    expect(big.dataUrl).toBeUndefined();
    expect(big.text).toBe('(File big.bin expands to 25.0MB, exceeding the 20MB limit, so it was not extracted. We recommend downloading and opening it with dedicated software)');
    const long = extractZipEntry(bytes, 'long.txt');
    expect(long.text).toBe(`${'x'.repeat(50_000)}\n\n… (truncated; 60000 characters in total. Download to see the full content)`);
    expect(long.size).toBe(60_000);
  }, 30_000);

  it('a bomb that claims 1 KiB stops at 20 MiB', () => {
    // 30 MiB of zeros deflated, its declared sizes then rewritten to claim 1 KiB.
    const bytes = zipSync({ 'bomb.txt': [new Uint8Array(30 * 1024 * 1024), { level: 1 }] });
    const v = new DataView(bytes.buffer);
    for (let i = 0; i + 4 <= bytes.length; i++) {
      const sig = v.getUint32(i, true);
      if (sig === 0x04034b50) v.setUint32(i + 22, 1024, true);
      if (sig === 0x02014b50) v.setUint32(i + 24, 1024, true);
    }
    expect(listZipEntries(bytes)[0].size).toBe(1024);
    const out = extractZipEntry(bytes, 'bomb.txt');
    expect(out.text).toContain('expands to more than 20.0MB');
    expect(out.dataUrl).toBeUndefined();
  }, 30_000);

  it('binary entries become data addresses; a missing entry is an error', () => {
    const bytes = zipSync({ 'a.png': new Uint8Array([137, 80, 78, 71]), 'c.weird': new Uint8Array([1]) });
    expect(extractZipEntry(bytes, 'a.png')).toMatchObject({ kind: 'image', mime: 'image/png', dataUrl: 'data:image/png;base64,iVBORw==' });
    expect(extractZipEntry(bytes, 'c.weird').mime).toBe('application/octet-stream');
    expect(() => extractZipEntry(bytes, 'nope.txt')).toThrow('Not found in the zip: nope.txt');
  });

  it('names that look like markup stay names', () => {
    const bytes = zipSync({ '<img src=x onerror=alert(1)>.txt': enc.encode('x') });
    expect(listZipEntries(bytes)[0].name).toBe('<img src=x onerror=alert(1)>.txt');
  });

  it('garbage is refused with an error', () => {
    expect(() => listZipEntries(enc.encode('not a zip at all'))).toThrow();
  });
});

describe('HTML designs', () => {
  it.each([
    ['a fragment is wrapped', '<p>hi</p>', '<!DOCTYPE html><html data-theme="dark"><head></head><body><p>hi</p></body></html>'],
    ['an existing theme is replaced', '<html lang="en" data-theme="light"><body/></html>', '<html lang="en" data-theme="dark"><body/></html>'],
    ['a theme is added', '<!doctype html><HTML lang=en><body/></HTML>', '<!doctype html><html lang=en data-theme="dark"><body/></HTML>'],
  ])('%s', (_n, input, out) => {
    expect(themedHtml(input, true)).toBe(out);
    expect(themedHtml(input, false)).toBe(input);
  });

  it.each([
    ['C:\\w\\a.html', 'file:///C:/w/a.html'],
    ['/home/u/a.html', 'file:///home/u/a.html'],
    ['relative/a.html', null],
  ])('system browser address of %s', (p, url) => expect(systemBrowserUrl(p)).toBe(url));
});
