// The conversation actions on the interface store.
import type { WorkspaceStore } from '../state/store';
import type { ChatSession } from '../state/sessions';
import * as ops from './ops';

export interface ConversationActions {
  refreshSessions(): Promise<ChatSession[]>;
  openSession(id: string): Promise<void>;
  removeSession(id: string): Promise<void>;
  hardDeleteSession(id: string): Promise<void>;
  toggleArchiveSession(id: string): Promise<void>;
  togglePinSession(id: string): Promise<void>;
  renameSession(id: string, name: string): Promise<void>;
  forkSession(id: string): Promise<string>;
  undoLastTurn(): Promise<ops.UndoResult>;
}

export function conversationActions(store: () => WorkspaceStore): ConversationActions {
  return {
    refreshSessions: () => ops.refreshSessions(),
    openSession: (id) => ops.openSession(store(), id),
    removeSession: (id) => ops.removeSession(store(), id),
    hardDeleteSession: (id) => ops.hardDeleteSession(store(), id),
    toggleArchiveSession: (id) => ops.toggleArchiveSession(id),
    togglePinSession: (id) => ops.togglePinSession(id),
    renameSession: (id, name) => ops.renameSession(id, name),
    forkSession: (id) => ops.forkSession(store(), id),
    undoLastTurn: () => ops.undoLastTurn(store()),
  };
}
