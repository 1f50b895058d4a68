// Projects: named groups of chats with pinned experts. The records live in the store; a chat's
// membership lives on its saved session record (projectId).
import { defaultPromptSources } from '../chat/prompt/sources';
import { ageText } from '../conversations/entries';
import { randomBase36 } from '../state/ids';
import { loadSessions, saveSession, type ChatSession } from '../state/sessions';
import { cutChars } from '../state/text';
import type { NewProject, Project } from '../state/types';

export const PROJECT_NAME_MAX = 40;
export const PROJECT_DESCRIPTION_MAX = 120;
export const MAX_PINNED_EXPERTS = 5;
export const UNTITLED_PROJECT = 'Untitled Project';

export function makeProject(input: NewProject, now = Date.now()): Project {
  const pinned: string[] = [];
  for (const slug of input.pinnedExperts ?? []) if (!pinned.includes(slug) && pinned.length < MAX_PINNED_EXPERTS) pinned.push(slug);
  return {
    id: `proj_${now}_${randomBase36(6)}`,
    name: cutChars((input.name ?? '').trim(), PROJECT_NAME_MAX) || UNTITLED_PROJECT,
    emoji: (input.emoji ?? '').trim() || 'folder',
    description: cutChars((input.description ?? '').trim(), PROJECT_DESCRIPTION_MAX),
    pinnedExperts: pinned,
    createdAt: now,
    updatedAt: now,
  };
}

export function updatedProject(p: Project, change: { name?: string; emoji?: string; description?: string }, now = Date.now()): Project {
  const out = { ...p, updatedAt: now };
  if (change.name !== undefined) out.name = cutChars(change.name.trim(), PROJECT_NAME_MAX) || p.name;
  if (change.emoji !== undefined) out.emoji = change.emoji.trim() || p.emoji;
  if (change.description !== undefined) out.description = cutChars(change.description.trim(), PROJECT_DESCRIPTION_MAX);
  return out;
}

export function withPinned(p: Project, slug: string, now = Date.now()): Project {
  const add = !p.pinnedExperts.includes(slug) && p.pinnedExperts.length < MAX_PINNED_EXPERTS;
  return { ...p, pinnedExperts: add ? [...p.pinnedExperts, slug] : p.pinnedExperts, updatedAt: now };
}

export function withoutPinned(p: Project, slug: string, now = Date.now()): Project {
  return { ...p, pinnedExperts: p.pinnedExperts.filter((s) => s !== slug), updatedAt: now };
}

// The membership fields of a chat's next save: the first save takes the active project; every
// later save keeps what the saved record already has.
export function sessionMembership(existing: Pick<ChatSession, 'projectId' | 'pinned' | 'archived'> | null, activeProjectId: string | null): { projectId: string | null; pinned?: boolean; archived?: boolean } {
  if (!existing) return { projectId: activeProjectId };
  return { projectId: existing.projectId ?? null, pinned: existing.pinned, archived: existing.archived };
}

// Where chat records are read and written, and where their facts move; tests hand in their own.
export interface ProjectChats {
  list(): Promise<ChatSession[]>;
  save(session: ChatSession): Promise<unknown>;
  moveFacts(sessionId: string, projectId: string | null): Promise<void>;
  // Called after records changed so that lists showing them refresh.
  changed(): void;
}

export const dbProjectChats = (changed: () => void = () => {}): ProjectChats => ({
  list: loadSessions,
  save: (s) => saveSession(s, { preserveUpdatedAt: true }),
  moveFacts: (id, projectId) => defaultPromptSources.moveFactsForSession(id, projectId),
  changed,
});

// Moves a chat to a project (or the Inbox with null). Nothing when the chat does not exist or
// is already there. Write failures are ignored; fact moves are best effort.
export async function moveChat(chats: ProjectChats, chatId: string, projectId: string | null): Promise<boolean> {
  const all = await chats.list().catch(() => [] as ChatSession[]);
  const chat = all.find((c) => c.id === chatId);
  if (!chat || (chat.projectId ?? null) === projectId) return false;
  await chats.save({ ...chat, projectId }).catch(() => {});
  await chats.moveFacts(chat.id, projectId).catch(() => {});
  chats.changed();
  return true;
}

// Returns every chat of a deleted project to the Inbox, one at a time.
export async function releaseProjectChats(chats: ProjectChats, projectId: string): Promise<void> {
  const all = await chats.list().catch(() => [] as ChatSession[]);
  for (const chat of all.filter((c) => c.projectId === projectId)) {
    await chats.save({ ...chat, projectId: null }).catch(() => {});
    await chats.moveFacts(chat.id, null).catch(() => {});
  }
  chats.changed();
}

// A chat's age in the projects view: "now", "{m}m", "{h}h", "{d}d" under a week, else "MM-DD".
export function chatAge(at: number, now: number): string {
  return ageText(at, now, { otherYears: false });
}
