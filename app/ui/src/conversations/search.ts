// Scoring of the search dialog: chats, projects and produced files against the query's tokens.
import { ageText } from './entries';
import type { ChatSession } from '../state/sessions';
import { tokenize as tokenList } from '../memory/tokenize';
import type { ChatMessage, Project } from '../state/types';
import { artifactEntries } from '../chat/fileRefs';

export interface ChatHit {
  session: ChatSession;
  score: number;
  snippet: string;
}
export interface ProjectHit {
  project: Project;
  score: number;
}
export interface FileHit {
  id: string;
  kind: 'doc' | 'link';
  title: string;
  filePath: string;
  fileType: string;
  href: string;
  at: number;
  sessionId: string;
  score: number;
}

const tokenize = (text: string) => new Set(tokenList(text));

const countIn = (query: Set<string>, tokens: Set<string>) => {
  let n = 0;
  for (const t of query) if (tokens.has(t)) n++;
  return n;
};

export const MAX_CHAT_HITS = 20;
export const MAX_FILE_HITS = 15;

export function searchChats(sessions: ChatSession[], query: string): ChatHit[] {
  const q = tokenize(query.trim());
  if (q.size === 0) return [];
  const hits: ChatHit[] = [];
  for (const s of sessions) {
    if (s.archived) continue;
    const titleScore = countIn(q, tokenize(s.title ?? ''));
    let messageScore = 0;
    let snippet = '';
    const recent = (s.messages ?? []).filter((m) => m.role === 'user' || m.role === 'assistant').slice(-20);
    for (const m of recent) {
      const n = countIn(q, tokenize(m.content ?? ''));
      if (n > 0 && !snippet) snippet = (m.content ?? '').slice(0, 80);
      messageScore += n;
    }
    const score = 3 * titleScore + messageScore;
    if (score > 0) hits.push({ session: s, score, snippet });
  }
  // Array sort is stable: equal scores keep the list's order.
  return hits.sort((a, b) => b.score - a.score).slice(0, MAX_CHAT_HITS);
}

export function searchProjects(projects: Project[], query: string): ProjectHit[] {
  const q = query.trim().toLowerCase();
  if (!q) return [];
  const tokens = tokenize(query.trim());
  const hits: ProjectHit[] = [];
  for (const p of projects) {
    const name = (p.name ?? '').toLowerCase();
    const desc = (p.description ?? '').toLowerCase();
    let score = (name.includes(q) ? 3 : 0) + (desc.includes(q) ? 1 : 0);
    const nameTokens = tokenize(p.name ?? '');
    const descTokens = tokenize(p.description ?? '');
    for (const t of tokens) score += (nameTokens.has(t) ? 2 : 0) + (descTokens.has(t) ? 1 : 0);
    if (score > 0) hits.push({ project: p, score });
  }
  return hits.sort((a, b) => b.score - a.score);
}

export function searchFiles(sessions: ChatSession[], query: string): FileHit[] {
  const q = tokenize(query.trim());
  if (q.size === 0) return [];
  const seen = new Set<string>();
  const hits: FileHit[] = [];
  for (const s of sessions) {
    if (s.archived) continue;
    for (const a of artifactEntries((s.messages ?? []) as unknown as ChatMessage[])) {
      const e =
        a.kind === 'doc'
          ? { id: `doc_${a.at}_${a.filePath.slice(-16)}`, kind: a.kind, title: a.title, filePath: a.filePath, fileType: a.fileType, href: '', at: a.at }
          : { id: `link_${a.at}_${a.href.slice(-12)}`, kind: a.kind, title: a.title, filePath: '', fileType: '', href: a.href, at: a.at };
      if (seen.has(e.id)) continue;
      seen.add(e.id);
      const score = 2 * countIn(q, tokenize(`${e.title} ${e.filePath}`));
      if (score > 0) hits.push({ ...e, sessionId: s.id, score });
    }
  }
  return hits.sort((a, b) => b.score - a.score).slice(0, MAX_FILE_HITS);
}

// The age of a hit: as the rail's, but "MM-DD" whatever the year.
export const hitAge = (at: number, now: number): string => ageText(at, now, { otherYears: false });

// Rows each section shows in "All" and in its own tab.
export const SECTION_LIMITS = {
  chats: [5, 20],
  projects: [3, 10],
  files: [3, 15],
  memory: [3, 8],
} as const;
