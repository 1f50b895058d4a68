// Files an answer names: the previewable documents under an answer (file cards) and the artifacts
// list of the context panel (documents and web links, newest first).
import { MARKDOWN_WEB_LINK } from './deliverables';
import type { ChatMessage } from '../state/types';

export type FileKind = 'pptx' | 'docx' | 'xlsx' | 'pdf' | 'psd' | 'html' | 'zip';

export const FILE_KINDS: Record<FileKind, { card: string; list: string; icon: string; color: string }> = {
  pptx: { card: 'PPT presentation', list: 'PPT 演示稿', icon: '📽️', color: '#d24726' },
  docx: { card: 'Word document', list: 'Word 文档', icon: '📄', color: '#2b579a' },
  xlsx: { card: 'Excel spreadsheet', list: 'Excel 表格', icon: '📊', color: '#217346' },
  pdf: { card: 'PDF document', list: 'PDF 文档', icon: '📕', color: '#c4302b' },
  psd: { card: 'PSD design', list: 'PSD 设计稿', icon: '🎨', color: '#31a8ff' },
  html: { card: 'HTML design', list: 'HTML 设计稿', icon: '🌐', color: '#e34c26' },
  zip: { card: 'ZIP archive', list: '压缩包', icon: '🗜️', color: '#8a6d3b' },
};

export interface FileRef {
  path: string;
  type: FileKind;
  name: string;
}

export const MAX_FILE_CARDS = 3;
export const MAX_ARTIFACTS = 12;

// A Windows path (drive, colon, slash or backslash) or a rooted POSIX path, then characters other
// than blanks, quotes, "<", ">", "|", "*", "?", ending in a previewable extension. A POSIX path
// starts a word (so "https://host/a.pdf" names no local file).
const PATH_RE = (exts: string) =>
  new RegExp(`(?:(?<![A-Za-z0-9])[A-Za-z]:[\\\\/]|(?<![^\\s"'\`(\\[（：>])/)[^\\s"'\`<>|*?]*?\\.(${exts})(?![A-Za-z0-9_])`, 'gi');
const CARD_PATH = PATH_RE('pptx|docx|xlsx|pdf|psd|html');
const ARTIFACT_PATH = PATH_RE('pptx|docx|xlsx|pdf|psd|html|zip');

export const fileName = (path: string) => path.split(/[\\/]/).pop() || path;

function refsIn(text: string, re: RegExp): FileRef[] {
  const out: FileRef[] = [];
  for (const m of text.matchAll(re)) {
    const path = m[0];
    if (out.some((r) => r.path === path)) continue;
    out.push({ path, type: m[1].toLowerCase() as FileKind, name: fileName(path) });
  }
  return out;
}

// The file cards of a finished answer: distinct previewable paths, the first 3.
export function fileCards(text: string, limit = MAX_FILE_CARDS): FileRef[] {
  return refsIn(text, CARD_PATH).slice(0, limit);
}

export type Artifact =
  | { id: string; kind: 'doc'; title: string; filePath: string; fileType: FileKind; at: number }
  | { id: string; kind: 'link'; title: string; href: string; at: number };


// Every distinct web link and document path of the task's answers, newest first, at most 12.
export function artifactEntries(messages: ChatMessage[], limit = MAX_ARTIFACTS): Artifact[] {
  const seen = new Set<string>();
  const found: { entry: Artifact; order: number }[] = [];
  let order = 0;
  for (const m of messages) {
    if (m.role !== 'assistant' || !m.content) continue;
    for (const match of m.content.matchAll(MARKDOWN_WEB_LINK)) {
      const href = match[2];
      if (seen.has(`l:${href}`)) continue;
      seen.add(`l:${href}`);
      found.push({ entry: { id: `art_${m.timestamp}_${href}`, kind: 'link', title: match[1] || href, href, at: m.timestamp }, order: order++ });
    }
    for (const ref of refsIn(m.content, ARTIFACT_PATH)) {
      if (seen.has(`d:${ref.path}`)) continue;
      seen.add(`d:${ref.path}`);
      found.push({ entry: { id: `art_${m.timestamp}_${ref.path}`, kind: 'doc', title: ref.name, filePath: ref.path, fileType: ref.type, at: m.timestamp }, order: order++ });
    }
  }
  // Newest first; within one answer the later mention first.
  found.sort((a, b) => b.entry.at - a.entry.at || b.order - a.order);
  return found.slice(0, limit).map((f) => f.entry);
}
