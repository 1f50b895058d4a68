// Titles the language model gives a conversation after a turn: the transcript it reads, the
// cleaning of its answer, a small cache, and the write that never overrides the user's own title.
import { httpFetch } from '../api/http';
import { authHeaders } from '../api/auth';
import { sseDataLines, streamPiece } from '../api/sse';
import { apiBase } from '../platform/vendor';
import { getSession, saveSession, type ChatSession } from '../state/sessions';
import { reloadSessions, sessionsCache } from './sessionList';

export const TITLE_INSTRUCTION = [
  'Summarize the core topic of the following conversation in one phrase, to be used as the chat title.',
  '',
  'Strict rules:',
  '1. Output only the title itself — no explanations, prefixes, quotes, or trailing punctuation',
  '2. English, no more than 8 words',
  '3. Must be a concise topic phrase (e.g. "SaaS pricing model comparison"), do not copy the user\'s words verbatim',
  '4. No line breaks, one line only',
  '',
  'Conversation:',
].join('\n');

interface Msg {
  id: string;
  role: string;
  content: string;
}

export function transcript(messages: Msg[]): string {
  return messages
    .map((m) => {
      const who = m.role === 'user' ? 'User' : m.role === 'assistant' ? 'Assistant' : 'System';
      const text = (m.content ?? '')
        .replace(/```[\s\S]*?```/g, '[code block]')
        .replace(/(?:\r?\n){3,}/g, '\n')
        .trim()
        .slice(0, 200);
      return `${who}: ${text}`;
    })
    .join('\n');
}

// The model's answer as a title, or null when less than 2 characters remain.
export function cleanTitle(raw: string): string | null {
  let t = raw.replace(/^["“”'`]+/, '').replace(/["“”'`]+$/, '');
  // Whole leading words only: "Topical …" keeps its first word.
  t = t.replace(/^(?:(?:title|summary|topic)(?![\p{L}\p{N}])|标题|总结|主题)\s*[:：]?\s*/iu, '');
  t = t.replace(/\s+/g, ' ').trim().slice(0, 24);
  return t.length < 2 ? null : t;
}

export const TITLE_CACHE_MAX = 20;
const cache = new Map<string, string>();

export function cacheKey(messages: Msg[]): string {
  const last = messages[messages.length - 1];
  return `${messages.length}:${last.id}:${(last.content ?? '').slice(0, 50)}`;
}

function remember(key: string, title: string): void {
  cache.delete(key);
  cache.set(key, title);
  while (cache.size > TITLE_CACHE_MAX) cache.delete(cache.keys().next().value as string);
}

export function clearTitleCache(): void {
  cache.clear();
}
export const titleCacheSize = () => cache.size;

// Asks the model; the text received before a failure counts.
async function askModel(text: string): Promise<string> {
  let out = '';
  try {
    const r = await httpFetch(`${apiBase()}/ai/chat/stream`, {
      method: 'POST',
      headers: authHeaders({ 'Content-Type': 'application/json' }),
      body: JSON.stringify({ message_history: [{ role: 'user', content: `${TITLE_INSTRUCTION}\n\n${text}` }], depth: 'deep' }),
      timeout: 0,
    });
    if (!r.ok || !r.body) return out;
    for await (const data of sseDataLines(r.body)) {
      if (data === '[DONE]') continue;
      out += streamPiece(data) ?? '';
    }
  } catch {
    // keeps what arrived
  }
  return out;
}

export async function generateTitle(messages: Msg[]): Promise<string | null> {
  if (messages.length === 0) return null;
  const key = cacheKey(messages);
  const hit = cache.get(key);
  if (hit) return hit;
  const title = cleanTitle(await askModel(transcript(messages)));
  if (title) remember(key, title);
  return title;
}

const lastUserId = (messages: Msg[]) => [...messages].reverse().find((m) => m.role === 'user')?.id ?? null;

export function wantsGeneratedTitle(record: ChatSession): boolean {
  const msgs = record.messages ?? [];
  if (!msgs.some((m) => m.role === 'user') || !msgs.some((m) => m.role === 'assistant')) return false;
  if (record.titleSource === 'manual') return false;
  return !record.titleMessageId || record.titleMessageId !== lastUserId(msgs as Msg[]);
}

// After a turn's final save. The record is read from the database (the listed copy may still be
// the one from before this turn's save); the list is re-read before writing: a rename made
// meanwhile wins.
export async function requestGeneratedTitle(sessionId: string): Promise<void> {
  try {
    const record = (await getSession(sessionId)) ?? sessionsCache.list.find((s) => s.id === sessionId) ?? null;
    if (!record || !wantsGeneratedTitle(record)) return;
    const messages = record.messages as Msg[];
    const userId = lastUserId(messages);
    const title = await generateTitle(messages);
    if (!title) return;
    const now = sessionsCache.list.find((s) => s.id === sessionId);
    if (!now || now.titleSource === 'manual') return;
    if (now.titleSource === 'generated' && now.titleMessageId === userId) return;
    const stored = (await getSession(sessionId)) ?? now;
    if (stored.titleSource === 'manual') return;
    await saveSession({ ...stored, title, titleSource: 'generated', titleMessageId: userId, titleUpdatedAt: Date.now() });
    await reloadSessions();
  } catch {
    // ignored
  }
}
