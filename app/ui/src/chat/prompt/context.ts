// The context gathered before a local turn's prompt is built: long-term memory facts (with a
// one-time recall notice on the task's timeline) and the matching skills.
import { generateId } from '../../state/ids';
import type { WorkspaceStore } from '../../state/store';
import { cutChars } from '../../state/text';
import type { MemoryFact, PromptSources } from './sources';

export interface PreparedSend {
  taskId: string;
  text: string;
  agentId: string;
  projectId: string | null;
  sessionId: string | null;
  workDir: string | null;
  // User messages of the task before this one.
  priorUserMessages: number;
}

const CATEGORY_LABELS: Record<string, string> = {
  identity: 'User identity',
  company: 'Business background',
  tech: 'Tech stack',
  preference: 'Preferences',
  project: 'Project',
  data: 'Key data',
  fact: 'Known facts',
};

// The facts grouped by category in first-seen order; a fact whose first 50 characters (trimmed)
// were already used is skipped.
export function formatFacts(facts: MemoryFact[]): string {
  if (!facts.length) return '';
  const groups = new Map<string, string[]>();
  const seen = new Set<string>();
  for (const f of facts) {
    const key = cutChars(f.content.trim(), 50);
    if (seen.has(key)) continue;
    seen.add(key);
    const list = groups.get(f.category) ?? [];
    list.push(f.content);
    groups.set(f.category, list);
  }
  const out = ['## Long-term memory (verified facts extracted from past conversations)'];
  for (const [category, items] of groups) {
    out.push(`### ${CATEGORY_LABELS[category] ?? category}`, ...items.map((c) => `- ${c}`));
  }
  out.push('', 'Use these memories naturally to understand the user, but don\'t stiffly say things like "I remember you...".');
  return out.join('\n');
}

const RECALL_PREFIX: Record<string, string> = {
  identity: 'You told me before',
  preference: 'You mentioned before',
  project: 'You talked about',
};

// Facts already announced by a recall notice in this page's life.
const announcedFacts = new Set<string>();

export function firstClause(text: string): string {
  return cutChars(text.split(/[,，。；\n]/)[0], 30);
}

// The recall notice for the first fact worth announcing, or null. Marks it announced.
export function recallNotice(facts: MemoryFact[]): string | null {
  const f = facts.find((x) => x.category in RECALL_PREFIX && x.confidence > 0.6 && x.useCount <= 1 && !announcedFacts.has(x.id));
  if (!f) return null;
  announcedFacts.add(f.id);
  return `${RECALL_PREFIX[f.category]} "${firstClause(f.content)}" — I'll go with that this time`;
}

export function appendInfoEntry(store: WorkspaceStore, taskId: string, label: string): void {
  const entry = { id: generateId(), kind: 'info' as const, label, status: 'done' as const, at: Date.now() };
  store.setState((s) => ({ tasks: s.tasks.map((t) => (t.id === taskId ? { ...t, timeline: [...t.timeline, entry] } : t)) }));
}

// The long-term memory text of the turn (may be empty).
export async function gatherContext(send: PreparedSend, store: WorkspaceStore, sources: PromptSources): Promise<string> {
  void sources
    .extractAndStoreFacts(send.text, send.agentId, send.priorUserMessages, send.projectId, send.sessionId)
    .catch((e) => console.warn('[memory] Fact extraction failed (non-blocking):', e));

  let facts: MemoryFact[] = [];
  try {
    facts = (await sources.retrieveFacts(send.text, 5, { scope: 'project', projectId: send.projectId })).slice(0, 5);
  } catch (e) {
    console.warn('[memory] Retrieval failed (non-blocking):', e);
  }
  let text = formatFacts(facts);
  const notice = recallNotice(facts);
  if (notice) appendInfoEntry(store, send.taskId, notice);

  if (send.workDir) {
    try {
      const skills = await sources.selectSkills(send.workDir, send.text);
      if (skills.block) text = text ? `${text}\n\n${skills.block}` : skills.block;
      for (const n of skills.notices) appendInfoEntry(store, send.taskId, n);
    } catch (e) {
      console.warn('[skills] Skill selection failed (non-blocking):', e);
    }
  }
  return text;
}
