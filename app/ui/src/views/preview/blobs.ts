// Page-local addresses of the bytes a preview holds. The page's policy lets no fetch reach a
// blob: address, so viewers read the bytes from here: the first reader takes the bytes themselves
// when the holder kept them (reading them back out of the blob, or copying them, costs about as
// long as bringing them into the page), later ones the blob; links and pictures use the address
// itself.
const held = new Map<string, { blob: Blob; bytes: Uint8Array | null }>();

export function holdBlob(blob: Blob, bytes: Uint8Array | null = null): string {
  const url = URL.createObjectURL(blob);
  held.set(url, { blob, bytes });
  return url;
}

export function releaseBlob(url: string): void {
  held.delete(url);
  URL.revokeObjectURL(url);
}

export const heldBlob = (url: string): Blob | null => held.get(url)?.blob ?? null;
// The kept bytes, handed over: the taker may give them on (pdf.js moves them to its worker).
export function takeHeldBytes(url: string): Uint8Array | null {
  const entry = held.get(url);
  if (!entry?.bytes) return null;
  const bytes = entry.bytes;
  entry.bytes = null;
  return bytes;
}
