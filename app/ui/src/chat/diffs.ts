// File changes of a permission request (the permission code keeps them, the timeline draws them):
// the shapes its metadata may carry, unified patches and, without a patch, a line comparison.
import type { FileDiff } from '../state/chatTypes';
import { toolCallArguments } from './toolCall';

export type { FileDiff };

export interface DiffLine {
  mark: '+' | '-' | ' ';
  oldNo: number | null;
  newNo: number | null;
  text: string;
}

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => !!v && typeof v === 'object' && !Array.isArray(v);
const str = (v: unknown): string | undefined => (typeof v === 'string' ? v : undefined);

const FILE_LINE = /^\+\+\+ [ab]\/(.*)$/;

function splitPatch(diff: string): { ownPath: string | null; patch: string }[] {
  const lines = diff.split('\n');
  const files: { ownPath: string | null; lines: string[] }[] = [];
  let cur: { ownPath: string | null; lines: string[] } | null = null;
  for (const line of lines) {
    const m = FILE_LINE.exec(line);
    if (m) {
      cur = { ownPath: m[1], lines: [line] };
      files.push(cur);
      continue;
    }
    if (!cur) {
      cur = { ownPath: null, lines: [] };
      files.push(cur);
    }
    cur.lines.push(line);
  }
  return files.filter((f) => f.ownPath !== null || f.lines.some((l) => l.trim())).map((f) => ({ ownPath: f.ownPath, patch: f.lines.join('\n') }));
}

export function extractDiffsFromMetadata(metadata: unknown, patterns: string[] = []): FileDiff[] {
  if (!isObj(metadata)) return [];
  const files = metadata.files;
  if (Array.isArray(files) && files.length) {
    const out: FileDiff[] = [];
    for (const f of files) {
      if (!isObj(f)) continue;
      const path = str(f.relativePath) ?? str(f.filePath) ?? str(f.path);
      if (!path) continue;
      const op = f.type === 'add' ? 'create' : f.type === 'delete' ? 'delete' : 'edit';
      const patch = str(f.patch);
      const after = str(f.newContent);
      if (patch !== undefined) out.push({ path, patch, op });
      else if (after !== undefined) out.push({ path, after, op });
    }
    return out;
  }
  const diff = metadata.diff;
  if (typeof diff === 'string' && diff) {
    const parts = splitPatch(diff);
    const given = str(metadata.filepath) ?? str(metadata.filePath) ?? patterns[0];
    return parts.map((p) => ({
      path: (parts.length > 1 ? p.ownPath ?? given : given ?? p.ownPath) ?? 'file',
      patch: p.patch,
    }));
  }
  const list = Array.isArray(metadata.diffs) ? metadata.diffs : Array.isArray(metadata.changes) ? metadata.changes : null;
  if (list) return list.filter(isObj) as unknown as FileDiff[];
  if (isObj(diff)) return [diff as unknown as FileDiff];
  return toolCallDiffs(metadata);
}

// The back end's permission questions carry the tool call itself ({toolName, arguments}, the
// arguments as the model's JSON text): a write gives the new text of its file, an edit the
// replaced text and its replacement.
function toolCallDiffs(metadata: Obj): FileDiff[] {
  const tool = str(metadata.toolName);
  if (tool !== 'write' && tool !== 'edit') return [];
  const args = toolCallArguments(metadata);
  if (!args) return [];
  const path = str(args.path) ?? str(args.file_path) ?? str(args.filePath);
  if (!path) return [];
  if (tool === 'write') {
    const content = str(args.content);
    return content === undefined ? [] : [{ path, after: content }];
  }
  const before = str(args.old_string);
  const after = str(args.new_string);
  return before === undefined || after === undefined ? [] : [{ path, before, after, op: 'edit' }];
}

const HUNK = /^@@ -(\d+)(?:,(\d+))? \+(\d+)(?:,(\d+))? @@/;

export function patchLines(patch: string): DiffLine[] {
  const out: DiffLine[] = [];
  let oldNo = 0;
  let newNo = 0;
  let inHunk = false;
  for (const line of patch.split('\n')) {
    const h = HUNK.exec(line);
    if (h) {
      oldNo = Number(h[1]);
      newNo = Number(h[3]);
      inHunk = true;
      continue;
    }
    if (!inHunk || line.startsWith('\\')) continue;
    if (line.startsWith('+')) out.push({ mark: '+', oldNo: null, newNo: newNo++, text: line.slice(1) });
    else if (line.startsWith('-')) out.push({ mark: '-', oldNo: oldNo++, newNo: null, text: line.slice(1) });
    else out.push({ mark: ' ', oldNo: oldNo++, newNo: newNo++, text: line.startsWith(' ') ? line.slice(1) : line });
  }
  // A patch ending with a line break leaves one empty context line behind it.
  if (out.length && patch.endsWith('\n')) {
    const last = out[out.length - 1];
    if (last.mark === ' ' && last.text === '') out.pop();
  }
  return out;
}

export const LCS_LIMIT = 200_000;

// A text's lines; a final line break ends the last line (it starts no empty one).
function textLines(text: string): string[] {
  if (!text) return [];
  const lines = text.split('\n');
  if (lines[lines.length - 1] === '') lines.pop();
  return lines;
}

export function compareLines(before: string, after: string): DiffLine[] {
  const a = textLines(before);
  const b = textLines(after);
  if (a.length * b.length > LCS_LIMIT) return b.map((text, i) => ({ mark: '+', oldNo: null, newNo: i + 1, text }));
  // Longest common subsequence table from the end.
  const w = b.length + 1;
  const t = new Uint32Array((a.length + 1) * w);
  for (let i = a.length - 1; i >= 0; i--)
    for (let j = b.length - 1; j >= 0; j--)
      t[i * w + j] = a[i] === b[j] ? t[(i + 1) * w + j + 1] + 1 : Math.max(t[(i + 1) * w + j], t[i * w + j + 1]);
  const out: DiffLine[] = [];
  let i = 0;
  let j = 0;
  while (i < a.length || j < b.length) {
    if (i < a.length && j < b.length && a[i] === b[j]) {
      out.push({ mark: ' ', oldNo: i + 1, newNo: j + 1, text: a[i] });
      i++;
      j++;
    } else if (j < b.length && (i >= a.length || t[i * w + j + 1] >= t[(i + 1) * w + j])) {
      out.push({ mark: '+', oldNo: null, newNo: j + 1, text: b[j] });
      j++;
    } else {
      out.push({ mark: '-', oldNo: i + 1, newNo: null, text: a[i] });
      i++;
    }
  }
  return out;
}

export function diffLines(d: FileDiff): DiffLine[] {
  if (d.patch) return patchLines(d.patch);
  return compareLines(d.before ?? '', d.after ?? '');
}

export function diffOp(d: FileDiff): 'create' | 'edit' | 'delete' {
  if (d.op) return d.op;
  return d.patch || d.before ? 'edit' : 'create';
}
