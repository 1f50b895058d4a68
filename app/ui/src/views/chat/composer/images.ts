// Images in the composer: the 5 MB limit, Base64 in 32 KB chunks, and the type by extension.

export interface ComposerImage {
  base64: string;
  mimeType: string;
  name: string;
  previewUrl: string;
}

export const IMAGE_LIMIT_BYTES = 5 * 1024 * 1024;
const CHUNK = 32_768;

export function imageTooLargeText(size: number): string {
  return `Image too large (${(size / 1024 / 1024).toFixed(1)}MB). Please choose an image smaller than 5MB`;
}

// Characters are made 32 KB at a time (an argument list of a whole image would overflow); the
// Base64 is made once, so no padding lands between chunks.
export function bytesToBase64(bytes: Uint8Array): string {
  const parts: string[] = [];
  for (let i = 0; i < bytes.length; i += CHUNK) parts.push(String.fromCharCode(...bytes.subarray(i, i + CHUNK)));
  return btoa(parts.join(''));
}

// The type of a picked image by its extension (image/jpeg for anything else).
export function imageTypeFor(name: string): string {
  const ext = name.toLowerCase().split('.').pop();
  if (ext === 'png') return 'image/png';
  if (ext === 'webp') return 'image/webp';
  if (ext === 'gif') return 'image/gif';
  return 'image/jpeg';
}

// Throws the size text for an image above the limit (the limit itself is allowed).
export function checkImageSize(size: number): void {
  if (size > IMAGE_LIMIT_BYTES) throw new Error(imageTooLargeText(size));
}

// A composer image from a file's bytes; throws the size text above the limit.
export function composerImage(bytes: Uint8Array, name: string, mimeType: string): ComposerImage {
  checkImageSize(bytes.length);
  const base64 = bytesToBase64(bytes);
  return { base64, mimeType, name, previewUrl: `data:${mimeType};base64,${base64}` };
}
