// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { holdBlob, releaseBlob } from './blobs';
import { fetchBytes } from './viewers/common';

describe('held preview bytes', () => {
  it('hands the held bytes to the first reader, which may give them on; later readers get the blob', async () => {
    const bytes = new Uint8Array([37, 80, 68, 70, 45, 49]);
    const url = holdBlob(new Blob([bytes]), bytes);
    const first = await fetchBytes(url);
    expect(first).toBe(bytes);
    // Moved away (as pdf.js moves them to its worker): the next reader still gets them whole.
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
