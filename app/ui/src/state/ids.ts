// Identifiers made by the interface: Unix milliseconds and random base-36 characters.
export function randomBase36(n: number): string {
  let out = '';
  const bytes = new Uint8Array(n);
  crypto.getRandomValues(bytes);
  for (const b of bytes) out += (b % 36).toString(36);
  return out;
}

export function generateId(now = Date.now()): string {
  return `${now}_${randomBase36(7)}`;
}

export interface BasicMessage {
  id: string;
  role: string;
  content: string;
  timestamp: number;
}

export function createMessage(role: string, content: string): BasicMessage {
  const now = Date.now();
  return { id: generateId(now), role, content, timestamp: now };
}

// 32-bit FNV-1a over UTF-16 code units, unsigned.
export function fnv1a32(text: string): number {
  let h = 2166136261;
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 16777619);
  }
  return h >>> 0;
}

// "img_<length in base 36>_<hash in base 36>" of the first and last 4,096 characters.
export function blobIdFor(dataUrl: string): string {
  const sample = dataUrl.slice(0, 4096) + dataUrl.slice(-4096);
  return `img_${dataUrl.length.toString(36)}_${fnv1a32(sample).toString(36)}`;
}
