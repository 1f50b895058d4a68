// The side rail's conversation list: open chat tasks and stored sessions, pinned first, then
// newest first, grouped by project or by time.
import type { ChatSession } from '../state/sessions';
import { projectIcon } from '../projects/icons';
import type { ChatTask, Project } from '../state/types';

export interface ConversationEntry {
  kind: 'task' | 'session';
  id: string;
  title: string;
  agentId: string;
  updatedAt: number;
  pinned: boolean;
  archived: boolean;
  projectId: string | null;
  streaming: boolean;
  lastResult: string | null;
  searchText: string;
}

export const VISIBLE_WITHOUT_SEARCH = 6;

function cut(text: string, n: number): string {
  return text.length > n ? `${text.slice(0, n)}…` : text;
}

const untitled = (t: string | undefined) => !t || t === 'New chat';

export function conversationEntries(tasks: ChatTask[], sessions: ChatSession[]): ConversationEntry[] {
  const openSessionIds = new Set(tasks.map((t) => t.sessionId).filter(Boolean) as string[]);
  const out: ConversationEntry[] = [];
  for (const t of tasks) {
    if (t.messages.length === 0 && !t.streaming) continue;
    const firstUser = t.messages.find((m) => m.role === 'user');
    const session = sessions.find((s) => s.id === t.sessionId);
    out.push({
      kind: 'task',
      id: t.id,
      title: firstUser ? cut(firstUser.content, 22) : 'New chat',
      agentId: t.agentId,
      updatedAt: t.updatedAt,
      pinned: !!session?.pinned,
      archived: false,
      projectId: session?.projectId ?? null,
      streaming: t.streaming,
      lastResult: t.lastResult,
      searchText: t.messages.map((m) => m.content).join('\n'),
    });
  }
  for (const s of sessions) {
    if (openSessionIds.has(s.id) || s.archived) continue;
    if ((s.messages?.length ?? 0) === 0 && untitled(s.title)) continue;
    out.push({
      kind: 'session',
      id: s.id,
      title: s.title || 'New chat',
      agentId: s.agentId,
      updatedAt: s.updatedAt,
      pinned: !!s.pinned,
      archived: false,
      projectId: s.projectId ?? null,
      streaming: false,
      lastResult: null,
      searchText: (s.messages ?? []).map((m) => m.content).join('\n'),
    });
  }
  return out.sort((a, b) => Number(b.pinned) - Number(a.pinned) || b.updatedAt - a.updatedAt);
}

// Local search: trimmed, case-insensitive over title, agent name and message texts.
export function matchesSearch(e: ConversationEntry, query: string, agentName: (id: string) => string): boolean {
  const q = query.trim().toLowerCase();
  if (!q) return true;
  return [e.title, agentName(e.agentId), e.searchText].some((t) => t.toLowerCase().includes(q));
}

// "now", "<m>m", "<h>h", "<d>d" under a week, else "MM-DD" this year or "YYYY-MM-DD"; without
// `otherYears` (the search dialog's rows) always "MM-DD".
export function ageText(at: number, now: number, { otherYears = true }: { otherYears?: boolean } = {}): string {
  const s = Math.max(0, now - at) / 1000;
  if (s < 60) return 'now';
  if (s < 3600) return `${Math.floor(s / 60)}m`;
  if (s < 86400) return `${Math.floor(s / 3600)}h`;
  if (s < 7 * 86400) return `${Math.floor(s / 86400)}d`;
  const d = new Date(at);
  const mm = String(d.getMonth() + 1).padStart(2, '0');
  const dd = String(d.getDate()).padStart(2, '0');
  return !otherYears || d.getFullYear() === new Date(now).getFullYear() ? `${mm}-${dd}` : `${d.getFullYear()}-${mm}-${dd}`;
}

export interface Group {
  key: string;
  label: string;
  icon?: string;
  projectId?: string;
  entries: ConversationEntry[];
}

export function groupByTime(entries: ConversationEntry[], now: number): Group[] {
  const midnight = new Date(now);
  midnight.setHours(0, 0, 0, 0);
  const today = midnight.getTime();
  const yesterday = today - 86_400_000;
  const week = today - 7 * 86_400_000;
  const groups: Group[] = [
    { key: 'pinned', label: 'Pinned', entries: [] },
    { key: 'today', label: 'Today', entries: [] },
    { key: 'yesterday', label: 'Yesterday', entries: [] },
    { key: 'week', label: 'This week', entries: [] },
    { key: 'earlier', label: 'Earlier', entries: [] },
  ];
  for (const e of entries) {
    const g = e.pinned ? 0 : e.updatedAt >= today ? 1 : e.updatedAt >= yesterday ? 2 : e.updatedAt >= week ? 3 : 4;
    groups[g].entries.push(e);
  }
  return groups.filter((g) => g.entries.length > 0);
}

export function groupByProject(entries: ConversationEntry[], projects: Project[]): Group[] {
  const inbox: Group = { key: 'inbox', label: 'Inbox', entries: [] };
  const byProject = new Map<string, Group>();
  for (const p of projects) byProject.set(p.id, { key: `p:${p.id}`, label: p.name, icon: projectIcon(p.emoji), projectId: p.id, entries: [] });
  for (const e of entries) {
    const g = (e.projectId && byProject.get(e.projectId)) || inbox;
    g.entries.push(e);
  }
  return [inbox, ...Array.from(byProject.values()).filter((g) => g.entries.length > 0)].filter((g) => g.entries.length > 0 || g === inbox);
}
