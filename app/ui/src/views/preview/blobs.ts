// Page-local addresses of the bytes a preview holds. The page's policy lets no fetch reach a
// blob: address, so viewers read the bytes from here; links and pictures use the address itself.
const held = new Map<string, Blob>();

export function holdBlob(blob: Blob): string {
  const url = URL.createObjectURL(blob);
  held.set(url, blob);
  return url;
}

export function releaseBlob(url: string): void {
  held.delete(url);
  URL.revokeObjectURL(url);
}

export const heldBlob = (url: string): Blob | null => held.get(url) ?? null;
