// The conversation actions on the interface store.
import type { WorkspaceStore } from '../state/store';
import type { ConversationActions } from '../state/slices';
import * as ops from './ops';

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
