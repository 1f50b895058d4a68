// What the conversation view asks of the chat turn driver: its actions on the store, and the
// back end's id of a conversation.
import type { ChatActions } from '../../state/slices';
import { getStore } from '../../state/store';

export type { ChatActions } from '../../state/slices';
export type { PermissionReply } from '../../state/chatTypes';
export { backendSessionId } from '../../chat/driver';

export function chatActions(): ChatActions {
  return getStore().getState();
}
