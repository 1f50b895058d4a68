// Long-term facts about the user in the database store "facts": merge-or-insert, BM25 retrieval
// with category, confidence, importance and recency weights, moves between projects, and the
// page's cache of the whole list (dropped after every write).
import { onSignOut } from '../api/auth';
import { factsDatabase, requestResult, transactionDone } from '../state/db';
import { randomBase36 } from '../state/ids';
import { clock } from './clock';
import { queueFactForCloud } from './cloudQueue';
import { tokenize } from './tokenize';

export const FACT_CATEGORIES = ['identity', 'company', 'tech', 'preference', 'project', 'data', 'fact'] as const;
export type FactCategory = (typeof FACT_CATEGORIES)[number];

export interface Fact {
  id: string;
  category: string;
  content: string;
  source: string;
  keywords: string[];
  agentId: string;
  projectId: string | null;
  sessionId: string | null;
  confidence: number;
  importance: number;
  createdAt: number;
  lastUsed: number;
  useCount: number;
}

export type NewFact = Omit<Fact, 'id' | 'createdAt' | 'lastUsed' | 'useCount'>;

export interface RetrieveOptions {
  scope?: 'project';
  projectId?: string | null;
}

const CATEGORY_WEIGHT: Record<string, number> = {
  identity: 1.5,
  company: 1.4,
  project: 1.3,
  tech: 1.2,
  data: 1.2,
  preference: 1.1,
  fact: 1,
};

const DAY_MS = 86_400_000;
const K1 = 1.5;
const B = 0.75;

const sameProject = (a: string | null | undefined, b: string | null | undefined) => (a ?? null) === (b ?? null);

// Share of the stored fact's keywords found among the new one's, over the larger keyword count.
export function keywordOverlap(stored: string[], incoming: string[]): number {
  const size = Math.max(stored.length, incoming.length);
  if (size === 0) return 0;
  const have = new Set(incoming);
  let overlap = 0;
  for (const k of stored) if (have.has(k)) overlap++;
  return overlap / size;
}

let cache: Fact[] | null = null;

async function readAll(): Promise<Fact[]> {
  const db = await factsDatabase();
  const tx = db.transaction('facts', 'readonly');
  return (await requestResult(tx.objectStore('facts').getAll())) as Fact[];
}

// Every write drops the cached list, except a retrieval's write-back, whose values the list
// already holds (unless the write fails).
async function put(fact: Fact, keepCache = false): Promise<void> {
  try {
    const db = await factsDatabase();
    const tx = db.transaction('facts', 'readwrite');
    tx.objectStore('facts').put(fact);
    await transactionDone(tx);
  } catch (e) {
    cache = null;
    throw e;
  }
  if (!keepCache) cache = null;
}

async function remove(id: string): Promise<void> {
  const db = await factsDatabase();
  const tx = db.transaction('facts', 'readwrite');
  tx.objectStore('facts').delete(id);
  await transactionDone(tx);
  cache = null;
}

function newFactId(now: number): string {
  return `fact_${now}_${randomBase36(5)}`;
}

async function getAll(): Promise<Fact[]> {
  if (cache) return cache;
  try {
    cache = await readAll();
  } catch (e) {
    console.warn('[memory] Reading facts failed:', e);
    return [];
  }
  return cache;
}

// Merges into a near-duplicate of the same category and project, else inserts. Answers the
// stored record, or null when a shorter duplicate left the stored one as it was.
async function add(input: NewFact): Promise<Fact | null> {
  const all = await getAll();
  const projectId = input.projectId ?? null;
  for (const stored of all) {
    if (stored.category !== input.category || !sameProject(stored.projectId, projectId)) continue;
    if (keywordOverlap(stored.keywords ?? [], input.keywords) < 0.6) continue;
    if (input.content.length > 1.3 * stored.content.length) {
      const keywords = Array.from(new Set([...(stored.keywords ?? []), ...input.keywords]));
      const merged: Fact = { ...stored, content: input.content, keywords, source: input.source };
      await put(merged);
      queueFactForCloud(merged);
      return merged;
    }
    return null;
  }
  const now = clock().now();
  const fact: Fact = { ...input, projectId, id: newFactId(now), createdAt: now, lastUsed: 0, useCount: 0 };
  await put(fact);
  queueFactForCloud(fact);
  return fact;
}

async function putRaw(fact: Fact): Promise<void> {
  await put(fact);
}

interface Scored {
  fact: Fact;
  score: number;
}

// Each fact's document tokens, kept while its content and keywords stay the same (every call
// scores every candidate; tokenizing them again each time was most of the cost).
const docTokens = new Map<string, { text: string; tokens: Set<string> }>();

function documentOf(f: Fact): Set<string> {
  const text = `${f.content} ${(f.keywords ?? []).join(' ')}`;
  const hit = docTokens.get(f.id);
  if (hit && hit.text === text) return hit.tokens;
  const tokens = new Set(tokenize(text));
  docTokens.set(f.id, { text, tokens });
  return tokens;
}

// BM25 (k1 1.5, b 0.75) over each fact's token set, so tf is 1 and a document's length is its
// number of distinct tokens; then the category, confidence, importance and recency weights.
export function scoreFacts(query: string, candidates: Fact[], now: number): Scored[] {
  const q = tokenize(query);
  if (!candidates.length || !q.length) return [];
  if (docTokens.size > 2 * candidates.length + 1000) docTokens.clear();
  const docs = candidates.map(documentOf);
  const total = docs.reduce((n, d) => n + d.size, 0);
  const avgdl = total / candidates.length || 1;
  const N = candidates.length;
  const df = new Map<string, number>();
  for (const t of q) {
    let n = 0;
    for (const d of docs) if (d.has(t)) n++;
    df.set(t, n);
  }
  const out: Scored[] = [];
  candidates.forEach((f, i) => {
    const doc = docs[i];
    const dl = doc.size;
    let score = 0;
    for (const t of q) {
      if (!doc.has(t)) continue;
      const d = df.get(t) ?? 0;
      const idf = Math.log(1 + (N - d + 0.5) / (d + 0.5));
      score += (idf * 1 * (K1 + 1)) / (1 + K1 * (1 - B + (B * dl) / avgdl));
    }
    if (score <= 0) return;
    score *= CATEGORY_WEIGHT[f.category] ?? 1;
    score *= 0.5 + (Number(f.confidence) || 0) * 0.5;
    score *= typeof f.importance === 'number' && f.importance > 0 ? f.importance / 9 : 0.6;
    if (f.lastUsed > 0) {
      const days = (now - f.lastUsed) / DAY_MS;
      if (days < 7) score *= 1 + (7 - days) / 14;
    }
    if (score > 0) out.push({ fact: f, score });
  });
  return out;
}

// Sorted highest first; the first always, the rest at 15 % of the first's score or more; n of them.
export function cutRanked(scored: Scored[], n: number): Scored[] {
  const sorted = [...scored].sort((a, b) => b.score - a.score);
  if (!sorted.length) return [];
  const floor = sorted[0].score * 0.15;
  return sorted.filter((s, i) => i === 0 || s.score >= floor).slice(0, Math.max(0, n));
}

export function inScope(f: Fact, options: RetrieveOptions): boolean {
  if (options.scope !== 'project') return true;
  if (f.category !== 'project' && f.category !== 'data') return true;
  return sameProject(f.projectId, options.projectId);
}

async function retrieve(query: string, n = 5, options: RetrieveOptions = {}): Promise<Fact[]> {
  const all = await getAll();
  const candidates = all.filter((f) => inScope(f, options));
  const now = clock().now();
  const best = cutRanked(scoreFacts(query, candidates, now), n);
  const used = best.map(({ fact }) => ({ ...fact, useCount: (fact.useCount || 0) + 1, lastUsed: now }));
  for (const f of used) put(f, true).catch((e) => console.warn('[memory] Write-back failed:', e));
  // The list keeps the written values, so the next message does not read every fact again; a
  // failed write-back drops it.
  const byId = new Map(used.map((f) => [f.id, f]));
  cache = all.map((f) => byId.get(f.id) ?? f);
  return used;
}

// A session moved into or out of a project takes its project and data facts along; one that
// duplicates a fact another session already has in the target project is dropped.
async function moveFactsForSession(sessionId: string, projectId: string | null): Promise<void> {
  if (!sessionId) return;
  const target = projectId ?? null;
  const all = await getAll();
  const moving = all.filter((f) => f.sessionId === sessionId && (f.category === 'project' || f.category === 'data') && !sameProject(f.projectId, target));
  for (const f of moving) {
    const dup = all.some(
      (o) => o.id !== f.id && o.category === f.category && o.sessionId !== sessionId && sameProject(o.projectId, target) && keywordOverlap(o.keywords ?? [], f.keywords ?? []) >= 0.6,
    );
    if (dup) await remove(f.id);
    else await put({ ...f, projectId: target });
  }
  cache = null;
}

function invalidateCache(): void {
  cache = null;
}

export const longTermMemory = { add, getAll, putRaw, retrieve, moveFactsForSession, invalidateCache };

// Another account's facts are read afresh after a sign-out.
onSignOut(invalidateCache);
