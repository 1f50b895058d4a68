// The cloud chat: the conversation sent to the vendor's chat stream instead of the local runtime.
import { streamChat, type HistoryMessage } from '../api/cloudChat';
import { toast } from '../frame/toast';
import type { WorkspaceStore } from '../state/store';
import type { ChatChunk } from './types';

export const LANGUAGE_RULE =
  'Reply in the same language the user writes in — if the user writes English, reply in English; if Chinese, reply in Chinese. Never switch languages mid-conversation.';

// The history sent with a cloud turn (earlier messages with text).
export async function cloudHistory(store: WorkspaceStore, taskId: string, memory: string): Promise<HistoryMessage[]> {
  const task = store.getState().tasks.find((t) => t.id === taskId);
  const earlier = (task?.messages ?? []).slice(0, -2).filter((m) => m.content);
  const out: HistoryMessage[] = [{ role: 'system', content: LANGUAGE_RULE }];
  if (memory) out.push({ role: 'system', content: `[Long-term memory]\n${memory}` });
  for (const m of earlier) out.push({ role: m.role, content: m.content });
  return out;
}

export async function* cloudTurn(
  store: WorkspaceStore,
  taskId: string,
  text: string,
  memory: string,
  registerCancel: (cancel: () => void) => void,
  assistantMessageId: string,
): AsyncGenerator<ChatChunk> {
  const history = await cloudHistory(store, taskId, memory);
  const s = store.getState();
  const task = s.tasks.find((t) => t.id === taskId);
  const agent = s.agents.find((a) => a.id === task?.agentId);
  yield* streamChat(text, {
    depth: s.depth,
    agentId: task?.agentId,
    systemPrompt: agent?.systemPrompt ?? '',
    workflowId: s.activeWorkflowId ?? undefined,
    history,
    onExecutionId: (id) => {
      if (!id) return;
      store.setState((st) => ({
        tasks: st.tasks.map((t) =>
          t.id === taskId ? { ...t, messages: t.messages.map((m) => (m.id === assistantMessageId ? { ...m, executionId: id } : m)) } : t,
        ),
      }));
    },
    onRetrying: (n) => toast.loading(`Network issue — reconnecting… (attempt ${n})`, { key: 'chat-retry', duration: 4000 }),
    registerCancel,
  });
}
