// The chat screen: the conversation column (header, conversation or home, composer) and, while
// open, the context panel beside it.
import { useEffect, useRef } from 'react';
import { PermissionBar } from '../../chat/PermissionBar';
import { getStore } from '../../state/store';
import { useWorkspace } from '../../state/useWorkspace';
import { Composer } from './composer/Composer';
import { ChatHeader } from './ChatHeader';
import { ContextPanel } from './context/ContextPanel';
import { HomeScreen } from './home/HomeScreen';
import { asTaskView } from './records';
import { ConversationView } from './timeline/ConversationView';
import { computeDeliverables } from './timeline/links';
import './chat.css';

export function ChatScreen() {
  const task = useWorkspace((s) => s.tasks.find((t) => t.id === s.activeTaskId) ?? s.tasks[0]);
  const panelOpen = useWorkspace((s) => s.rightPanelOpen);
  const view = task ? asTaskView(task) : null;
  // The panel opens by itself when a streaming task's artifacts grow (the first count after a
  // task switch only sets the baseline).
  const baseline = useRef<{ task: string; count: number } | null>(null);
  const artifactCount = view ? computeDeliverables(view.messages).length : 0;
  useEffect(() => {
    if (!view) return;
    const b = baseline.current;
    if (b && b.task === view.id && view.streaming && !panelOpen && artifactCount > b.count) getStore().getState().patch({ rightPanelOpen: true });
    baseline.current = { task: view.id, count: artifactCount };
  }, [view?.id, artifactCount, view?.streaming, panelOpen, view]);
  if (!view) return null;
  const empty = view.messages.length === 0;
  return (
    <section className="chat-screen">
      <div className="chat-column">
        <ChatHeader task={view} />
        {empty ? <HomeScreen agentId={view.agentId} /> : <ConversationView task={view} />}
        <PermissionBar />
        <Composer taskId={view.id} />
      </div>
      {panelOpen && <ContextPanel task={view} />}
    </section>
  );
}
