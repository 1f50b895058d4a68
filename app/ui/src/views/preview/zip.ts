// Reading ZIP archives in the page: the entry list from the central directory, and one entry at
// a time inflated with a streaming inflater that stops at the size limit, whatever the header
// claims.
import { Inflate } from 'fflate';

export type ZipKind = 'text' | 'image' | 'office' | 'pdf' | 'zip' | 'audio' | 'video' | 'other';

export interface ZipEntry {
  path: string;
  name: string;
  isDir: boolean;
  size: number;
  ext: string;
  kind: ZipKind;
}

export interface ExtractedEntry {
  path: string;
  name: string;
  kind: ZipKind;
  size: number;
  text?: string;
  dataUrl?: string;
  mime?: string;
}

export const MAX_ENTRY_BYTES = 20 * 1024 * 1024;
export const MAX_TEXT_CHARS = 50_000;

const KINDS: [ZipKind, string[]][] = [
  ['text', 'txt md json csv log yaml yml html xml js ts tsx jsx py java go rs c cpp h css scss sh bat ini toml sql'.split(' ')],
  ['image', 'png jpg jpeg gif webp bmp svg'.split(' ')],
  ['office', ['docx', 'pptx', 'xlsx']],
  ['pdf', ['pdf']],
  ['zip', ['zip']],
  ['audio', 'mp3 wav flac aac ogg'.split(' ')],
  ['video', 'mp4 mov avi mkv webm'.split(' ')],
];

export function kindOf(ext: string): ZipKind {
  for (const [kind, exts] of KINDS) if (exts.includes(ext)) return kind;
  return 'other';
}

const ENTRY_MIME: Record<string, string> = {
  png: 'image/png',
  jpg: 'image/jpeg',
  jpeg: 'image/jpeg',
  gif: 'image/gif',
  webp: 'image/webp',
  bmp: 'image/bmp',
  svg: 'image/svg+xml',
  pdf: 'application/pdf',
  docx: 'application/vnd.openxmlformats-officedocument.wordprocessingml.document',
  pptx: 'application/vnd.openxmlformats-officedocument.presentationml.presentation',
  xlsx: 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet',
  mp3: 'audio/mpeg',
  wav: 'audio/wav',
  mp4: 'video/mp4',
};
export const entryMime = (ext: string) => ENTRY_MIME[ext] ?? 'application/octet-stream';

// "<n>B", "<n.n>KB" below 1 MiB, else "<n.n>MB".
export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes}B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)}KB`;
  return `${(bytes / 1024 / 1024).toFixed(1)}MB`;
}

interface CentralRecord {
  path: string;
  method: number;
  flags: number;
  compressedSize: number;
  size: number;
  localOffset: number;
}

const utf8 = new TextDecoder('utf-8');

function findEocd(v: DataView): number {
  const min = Math.max(0, v.byteLength - 22 - 0xffff);
  for (let i = v.byteLength - 22; i >= min; i--) if (v.getUint32(i, true) === 0x06054b50) return i;
  throw new Error('end of central directory not found');
}

function readCentral(bytes: Uint8Array): CentralRecord[] {
  const v = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const eocd = findEocd(v);
  let count = v.getUint16(eocd + 10, true);
  let cdOffset = v.getUint32(eocd + 16, true);
  // ZIP64: the locator sits just before the end record.
  if ((count === 0xffff || cdOffset === 0xffffffff) && eocd >= 20 && v.getUint32(eocd - 20, true) === 0x07064b50) {
    const z64 = Number(v.getBigUint64(eocd - 12, true));
    if (z64 + 56 > v.byteLength || v.getUint32(z64, true) !== 0x06064b50) throw new Error('bad ZIP64 end record');
    count = Number(v.getBigUint64(z64 + 32, true));
    cdOffset = Number(v.getBigUint64(z64 + 48, true));
  }
  const out: CentralRecord[] = [];
  let p = cdOffset;
  for (let i = 0; i < count; i++) {
    if (p + 46 > v.byteLength || v.getUint32(p, true) !== 0x02014b50) throw new Error('bad central directory');
    const flags = v.getUint16(p + 8, true);
    const method = v.getUint16(p + 10, true);
    let compressedSize = v.getUint32(p + 20, true);
    let size = v.getUint32(p + 24, true);
    const nameLen = v.getUint16(p + 28, true);
    const extraLen = v.getUint16(p + 30, true);
    const commentLen = v.getUint16(p + 32, true);
    let localOffset = v.getUint32(p + 42, true);
    if (p + 46 + nameLen + extraLen > v.byteLength) throw new Error('bad central directory');
    const path = utf8.decode(bytes.subarray(p + 46, p + 46 + nameLen));
    // ZIP64 extra field: the sizes and offset that did not fit, in this order.
    let e = p + 46 + nameLen;
    const end = e + extraLen;
    while (e + 4 <= end) {
      const id = v.getUint16(e, true);
      const len = v.getUint16(e + 2, true);
      if (id === 0x0001) {
        let q = e + 4;
        if (size === 0xffffffff && q + 8 <= end) (size = Number(v.getBigUint64(q, true))), (q += 8);
        if (compressedSize === 0xffffffff && q + 8 <= end) (compressedSize = Number(v.getBigUint64(q, true))), (q += 8);
        if (localOffset === 0xffffffff && q + 8 <= end) localOffset = Number(v.getBigUint64(q, true));
      }
      e += 4 + len;
    }
    out.push({ path, method, flags, compressedSize, size, localOffset });
    p = end + commentLen;
  }
  return out;
}

function entryOf(r: CentralRecord): ZipEntry {
  const isDir = r.path.endsWith('/');
  const trimmed = isDir ? r.path.slice(0, -1) : r.path;
  const name = trimmed.split('/').pop() ?? trimmed;
  const dot = name.lastIndexOf('.');
  const ext = !isDir && dot > 0 ? name.slice(dot + 1).toLowerCase() : '';
  return { path: r.path, name, isDir, size: isDir ? 0 : r.size, ext, kind: isDir ? 'other' : kindOf(ext) };
}

export function listZipEntries(bytes: Uint8Array): ZipEntry[] {
  return readCentral(bytes).map(entryOf);
}

const overLimit = (name: string, size: string) =>
  `(File ${name} expands to ${size}, exceeding the 20MB limit, so it was not extracted. We recommend downloading and opening it with dedicated software)`;

class TooLarge extends Error {}

// The entry's bytes, never more than maxBytes however much the data would inflate to.
function inflateEntry(bytes: Uint8Array, r: CentralRecord, maxBytes: number): Uint8Array {
  const v = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const h = r.localOffset;
  if (h + 30 > v.byteLength || v.getUint32(h, true) !== 0x04034b50) throw new Error('bad local header');
  if (r.flags & 1) throw new Error('the entry is encrypted');
  const start = h + 30 + v.getUint16(h + 26, true) + v.getUint16(h + 28, true);
  const data = bytes.subarray(start, Math.min(bytes.byteLength, start + r.compressedSize));
  if (r.method === 0) {
    if (data.byteLength > maxBytes) throw new TooLarge();
    return data.slice();
  }
  if (r.method !== 8) throw new Error(`unsupported compression method ${r.method}`);
  const chunks: Uint8Array[] = [];
  let total = 0;
  let done = false;
  const inflater = new Inflate((chunk, final) => {
    total += chunk.byteLength;
    if (total > maxBytes) throw new TooLarge();
    chunks.push(chunk);
    if (final) done = true;
  });
  // Small pieces: one piece of deflate data cannot inflate to much more than a thousand times its size.
  const STEP = 8 * 1024;
  for (let i = 0; i < data.byteLength && !done; i += STEP) inflater.push(data.subarray(i, Math.min(data.byteLength, i + STEP)), i + STEP >= data.byteLength);
  const out = new Uint8Array(total);
  let at = 0;
  for (const c of chunks) {
    out.set(c, at);
    at += c.byteLength;
  }
  return out;
}

function base64(bytes: Uint8Array): string {
  let s = '';
  const STEP = 0x8000;
  for (let i = 0; i < bytes.byteLength; i += STEP) s += String.fromCharCode(...bytes.subarray(i, i + STEP));
  return btoa(s);
}

export function extractZipEntry(bytes: Uint8Array, path: string, maxChars = MAX_TEXT_CHARS, maxBytes = MAX_ENTRY_BYTES): ExtractedEntry {
  const record = readCentral(bytes).find((r) => r.path === path);
  if (!record) throw new Error(`Not found in the zip: ${path}`);
  const entry = entryOf(record);
  const base = { path, name: entry.name, kind: entry.kind, size: entry.size };
  if (record.size > maxBytes) return { ...base, text: overLimit(entry.name, formatSize(record.size)) };
  let data: Uint8Array;
  try {
    data = inflateEntry(bytes, record, maxBytes);
  } catch (e) {
    if (e instanceof TooLarge) return { ...base, text: overLimit(entry.name, `more than ${(maxBytes / 1024 / 1024).toFixed(1)}MB`) };
    throw e;
  }
  if (entry.kind === 'text') {
    const text = utf8.decode(data);
    if (text.length <= maxChars) return { ...base, size: data.byteLength, text };
    return {
      ...base,
      size: text.length,
      text: `${text.slice(0, maxChars)}\n\n… (truncated; ${text.length} characters in total. Download to see the full content)`,
    };
  }
  const mime = entryMime(entry.ext);
  return { ...base, size: data.byteLength, mime, dataUrl: `data:${mime};base64,${base64(data)}` };
}

export interface TreeNode {
  name: string;
  path: string;
  entry: ZipEntry | null;
  children: TreeNode[];
}

const collator = new Intl.Collator('zh-CN');

// Folders first, then names in Chinese collation order, at every level.
export function entryTree(entries: ZipEntry[]): TreeNode[] {
  const root: TreeNode = { name: '', path: '', entry: null, children: [] };
  const folders = new Map<string, TreeNode>([['', root]]);
  const folder = (path: string): TreeNode => {
    const hit = folders.get(path);
    if (hit) return hit;
    const cut = path.lastIndexOf('/');
    const parent = folder(cut < 0 ? '' : path.slice(0, cut));
    const node: TreeNode = { name: path.slice(cut + 1), path: `${path}/`, entry: null, children: [] };
    parent.children.push(node);
    folders.set(path, node);
    return node;
  };
  for (const e of entries) {
    const trimmed = e.isDir ? e.path.slice(0, -1) : e.path;
    if (!trimmed) continue;
    if (e.isDir) {
      folder(trimmed).entry = e;
      continue;
    }
    const cut = trimmed.lastIndexOf('/');
    folder(cut < 0 ? '' : trimmed.slice(0, cut)).children.push({ name: e.name, path: e.path, entry: e, children: [] });
  }
  const order = (nodes: TreeNode[]) => {
    nodes.sort((a, b) => {
      const da = a.entry ? a.entry.isDir : true;
      const db = b.entry ? b.entry.isDir : true;
      if (da !== db) return da ? -1 : 1;
      return collator.compare(a.name, b.name);
    });
    for (const n of nodes) if (n.children.length) order(n.children);
  };
  order(root.children);
  return root.children;
}
