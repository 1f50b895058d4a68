// What the conversation view asks of the chat turn driver: its actions on the store. An action the
// store does not offer rejects with a plain text instead of failing somewhere deeper.
import type { ComposerImage } from './composer/images';
import type { TaskView } from './records';
import { getStore } from '../../state/store';

export type PermissionReply = 'once' | 'always' | 'reject';

export interface ChatActions {
  send(): Promise<void>;
  // Sends text (and images) without touching the composer's input and images.
  sendDirect(text: string, images?: ComposerImage[], taskId?: string): Promise<void>;
  interject(): Promise<boolean>;
  stop(): void;
  retryLast(taskId?: string): Promise<void>;
  editMessage(messageId: string, text: string): Promise<void>;
  approveAndExecute(): Promise<void>;
  respondPermission(reply: PermissionReply): Promise<void>;
}

const NAMES: (keyof ChatActions)[] = ['send', 'sendDirect', 'interject', 'stop', 'retryLast', 'editMessage', 'approveAndExecute', 'respondPermission'];

export function chatActions(): ChatActions {
  const state = getStore().getState() as unknown as Partial<ChatActions>;
  const out = {} as Record<string, unknown>;
  for (const name of NAMES) {
    const f = state[name];
    out[name] = typeof f === 'function' ? f : () => Promise.reject(new Error('Chat is not available in this build yet'));
  }
  return out as unknown as ChatActions;
}

// The back end's id of a conversation: its own when it gave one, else the id the interface made.
export function backendSessionId(task: Pick<TaskView, 'ocSessionId' | 'sessionId'>): string | null {
  return task.ocSessionId || task.sessionId || null;
}
