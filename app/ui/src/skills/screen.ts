// The Skills screen's texts and lists that do not need the page: health lines, the catalogue's
// footer, and the conversations the distill form offers.
import { loadSessions, type ChatSession } from '../state/sessions';
import type { SkillHealthEntry } from './health';
import type { SkillRecord } from './skillMd';

export const NO_WORK_DIR = 'Please choose a work directory first';

export function healthTitle(n: number): string {
  return `Skill health: ${n} skill${n === 1 ? '' : 's'} could use attention`;
}

export function healthLine(e: SkillHealthEntry): string {
  return e.action === 'remove' ? `Draft for ${e.daysSince}d, never promoted` : `No updates for ${e.daysSince}d`;
}

// Who wrote a skill, as its badge says it.
export function originBadge(createdBy: string): string | null {
  switch (createdBy) {
    case 'system':
      return 'Built-in';
    case 'user':
      return 'Custom';
    case 'import':
      return 'Imported';
    case 'ai-auto':
      return 'Self-learned';
    default:
      return null;
  }
}

// The names a catalogue row or a built-in switch counts as present: front-matter names and folders.
export function localNames(skills: Pick<SkillRecord, 'name' | 'folder'>[]): Set<string> {
  return new Set(skills.flatMap((s) => [s.name, s.folder].filter(Boolean)));
}

export function catalogFooter(total: number, shown: number, q: string, label: string): string | null {
  if (total <= shown) return null;
  const by = q.trim() ? ' (by search)' : label ? ' (by category)' : ' (by ranking)';
  return `${total} skills total, showing top ${shown}${by}`;
}

export interface ConversationChoice {
  // The back end's session id (its own once it replaced ours).
  id: string;
  label: string;
}

export function conversationLabel(s: Pick<ChatSession, 'id' | 'title'>): string {
  const title = (s.title ?? '').trim();
  if (title) {
    const chars = Array.from(title);
    return chars.length > 40 ? chars.slice(0, 40).join('') : title;
  }
  return s.id.slice(0, 12);
}

export const DISTILL_LIST_SIZE = 20;

// The saved conversations with at least one message, newest first, at most 20.
export function distillChoices(sessions: ChatSession[]): ConversationChoice[] {
  return sessions
    .filter((s) => Array.isArray(s.messages) && s.messages.length > 0)
    .sort((a, b) => (b.updatedAt ?? 0) - (a.updatedAt ?? 0))
    .slice(0, DISTILL_LIST_SIZE)
    .map((s) => ({ id: s.ocSessionId || s.id, label: conversationLabel(s) }));
}

export async function loadDistillChoices(): Promise<ConversationChoice[]> {
  return distillChoices(await loadSessions());
}
