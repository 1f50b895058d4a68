// The global keyboard shortcuts of the window.
import type { ViewId } from '../state/types';

export interface ShortcutTarget {
  searchOpen: boolean;
  streaming: boolean;
  setSearchOpen(open: boolean): void;
  stopAllReplies(): void;
  newTask(agentId?: string): void;
  toggleRightPanel(): void;
  toggleRail(): void;
  setView(view: ViewId): void;
}

const NUMBER_VIEWS: Record<string, ViewId> = { '1': 'workspace', '2': 'projects', '3': 'automation', '4': 'content', '5': 'billing' };

function isEditable(el: Element | null): boolean {
  if (!el) return false;
  const tag = el.tagName;
  return tag === 'INPUT' || tag === 'TEXTAREA' || (el as HTMLElement).isContentEditable;
}

// Handles one key press; answers whether it was a shortcut (its default is then prevented).
export function handleShortcut(e: KeyboardEvent, t: ShortcutTarget): boolean {
  if (e.key === 'Escape' && !e.ctrlKey && !e.metaKey && !e.altKey) {
    if (t.searchOpen) {
      t.setSearchOpen(false);
      e.preventDefault();
      return true;
    }
    if (t.streaming && !e.isComposing && !isEditable(document.activeElement)) {
      t.stopAllReplies();
      e.preventDefault();
      return true;
    }
    return false;
  }
  if (!(e.ctrlKey || e.metaKey)) return false;
  const key = e.key.toLowerCase();
  let handled = true;
  if (key === 'k') t.setSearchOpen(!t.searchOpen);
  else if (key === 'n') t.newTask('general');
  else if (key === '\\') t.toggleRightPanel();
  else if (key === 'b') t.toggleRail();
  else if (key === ',') t.setView('settings');
  else if (NUMBER_VIEWS[key]) t.setView(NUMBER_VIEWS[key]);
  else handled = false;
  if (handled) e.preventDefault();
  return handled;
}
