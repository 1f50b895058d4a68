// Opening a saved chat from the projects view: its open tab, or a new tab holding it. Opening a
// chat makes its project the active one (none for an Inbox chat).
import type { ChatSession } from '../state/sessions';
import { emptyTask, type WorkspaceStore } from '../state/store';
import type { ChatMessage, ChatTask } from '../state/types';

export function openSavedChat(store: WorkspaceStore, session: ChatSession): void {
  const s = store.getState();
  const open = s.tasks.find((t) => t.sessionId === session.id);
  if (open) {
    s.patch({ activeTaskId: open.id, activeAgentId: open.agentId });
  } else {
    const task = {
      ...emptyTask(session.agentId || 'general'),
      sessionId: session.id,
      messages: (session.messages ?? []) as ChatMessage[],
      timeline: (session.timeline ?? []) as ChatTask['timeline'],
      ocSessionId: session.ocSessionId ?? null,
      createdAt: session.createdAt,
      updatedAt: session.updatedAt,
    };
    store.setState((x) => ({ tasks: [...x.tasks, task], activeTaskId: task.id, activeAgentId: task.agentId }));
  }
  s.setActiveProject(session.projectId ?? null);
  s.setView('workspace');
}
