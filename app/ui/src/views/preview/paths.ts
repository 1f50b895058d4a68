// Files named in answers that the preview window opens, and the artifacts list of a conversation.

export type PreviewKind = 'pptx' | 'docx' | 'xlsx' | 'pdf' | 'psd' | 'html' | 'zip';

export const KIND_LABELS: Record<PreviewKind, { card: string; list: string; icon: string }> = {
  pptx: { card: 'PPT presentation', list: 'PPT 演示稿', icon: '📽️' },
  docx: { card: 'Word document', list: 'Word 文档', icon: '📝' },
  xlsx: { card: 'Excel spreadsheet', list: 'Excel 表格', icon: '📊' },
  pdf: { card: 'PDF document', list: 'PDF 文档', icon: '📕' },
  psd: { card: 'PSD design', list: 'PSD 设计稿', icon: '🎨' },
  html: { card: 'HTML design', list: 'HTML 设计稿', icon: '🌐' },
  zip: { card: 'ZIP archive', list: '压缩包', icon: '🗜️' },
};

const MIME: Record<string, string> = {
  pptx: 'application/vnd.openxmlformats-officedocument.presentationml.presentation',
  docx: 'application/vnd.openxmlformats-officedocument.wordprocessingml.document',
  xlsx: 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet',
  pdf: 'application/pdf',
  psd: 'image/vnd.adobe.photoshop',
  html: 'text/html',
  htm: 'text/html',
  zip: 'application/zip',
  png: 'image/png',
  jpg: 'image/jpeg',
  jpeg: 'image/jpeg',
  mp4: 'video/mp4',
};

export function mimeOf(ext: string): string {
  return MIME[ext.toLowerCase()] ?? 'application/octet-stream';
}

export interface FileRef {
  path: string;
  type: string;
  name: string;
}

const BODY = String.raw`[^\s"'<>|*?]*?`;
const CARD_EXT = 'pptx|docx|xlsx|pdf|psd|html';
const pathPattern = (exts: string) => new RegExp(String.raw`(?:[A-Za-z]:[\\/]|(?<![\w.:/\\])/)${BODY}\.(?:${exts})(?![A-Za-z0-9])`, 'gi');
const CARD_PATH = pathPattern(CARD_EXT);
const ARTIFACT_PATH = pathPattern(`${CARD_EXT}|zip`);

export function fileRef(path: string): FileRef {
  const name = path.split(/[\\/]/).pop() ?? path;
  const dot = name.lastIndexOf('.');
  return { path, type: dot >= 0 ? name.slice(dot + 1).toLowerCase() : '', name };
}

function distinctPaths(text: string, re: RegExp): string[] {
  const out: string[] = [];
  for (const m of text.matchAll(re)) if (!out.includes(m[0])) out.push(m[0]);
  return out;
}

export const MAX_FILE_CARDS = 3;

// The file cards below a finished answer: distinct paths, the first 3.
export function previewFiles(text: string): FileRef[] {
  return distinctPaths(text ?? '', CARD_PATH).slice(0, MAX_FILE_CARDS).map(fileRef);
}

export interface ArtifactEntry {
  id: string;
  kind: 'doc' | 'link';
  title: string;
  filePath: string;
  fileType: string;
  href: string;
  at: number;
}

export const MAX_ARTIFACTS = 12;
const LINK = /\[([^\]\n]*)\]\((https?:\/\/[^\s)]+)\)/g;

// Over a conversation's answers: every distinct Markdown web link and every distinct document
// path (".zip" too), newest first, at most 12.
export function artifactEntries(messages: { role: string; content: string; timestamp?: number }[]): ArtifactEntry[] {
  const out: ArtifactEntry[] = [];
  const seenLinks = new Set<string>();
  const seenPaths = new Set<string>();
  for (const m of messages) {
    if (m.role !== 'assistant' || !m.content) continue;
    const at = m.timestamp ?? 0;
    for (const match of m.content.matchAll(LINK)) {
      const href = match[2];
      if (seenLinks.has(href)) continue;
      seenLinks.add(href);
      out.push({ id: `link_${at}_${href.slice(-12)}`, kind: 'link', title: match[1] || href, filePath: '', fileType: '', href, at });
    }
    for (const p of distinctPaths(m.content, ARTIFACT_PATH)) {
      if (seenPaths.has(p)) continue;
      seenPaths.add(p);
      const ref = fileRef(p);
      out.push({ id: `doc_${at}_${p.slice(-16)}`, kind: 'doc', title: ref.name, filePath: p, fileType: ref.type, href: '', at });
    }
  }
  return out.sort((a, b) => b.at - a.at).slice(0, MAX_ARTIFACTS);
}

// "file:///" and the path with forward slashes (outside the desktop shell).
export function fileUrlOf(path: string): string {
  return `file:///${path.replace(/\\/g, '/').replace(/^\/+/, '')}`;
}
