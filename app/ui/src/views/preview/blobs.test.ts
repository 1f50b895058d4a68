// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { holdBlob, releaseBlob } from './blobs';
import { fetchBytes } from './viewers/common';

describe('held preview bytes', () => {
  it('gives each viewer a copy of its own of the held bytes, which it may hand over to a worker', async () => {
    const bytes = new Uint8Array([37, 80, 68, 70, 45, 49]);
    const url = holdBlob(new Blob([bytes]), bytes);
    const first = await fetchBytes(url);
    expect(Array.from(first)).toEqual(Array.from(bytes));
    // Handed over (as pdf.js does to its worker): the copy is gone, the held bytes are not.
    structuredClone(first, { transfer: [first.buffer] });
    expect(first.byteLength).toBe(0);
    expect(Array.from(await fetchBytes(url))).toEqual([37, 80, 68, 70, 45, 49]);
    releaseBlob(url);
  });

  it('reads the blob when no bytes were kept with it', async () => {
    const url = holdBlob(new Blob([new Uint8Array([1, 2, 3])]));
    expect(Array.from(await fetchBytes(url))).toEqual([1, 2, 3]);
    releaseBlob(url);
  });
});
