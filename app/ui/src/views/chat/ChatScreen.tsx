// The chat screen: the conversation column (header, conversation or home, the cards above the
// composer, composer) and, while open, the context panel and the browser panel beside it, each
// behind a draggable divider.
import { useEffect, useRef, useState } from 'react';
import { PermissionBar } from '../../chat/PermissionBar';
import { getStore } from '../../state/store';
import { useWorkspace } from '../../state/useWorkspace';
import { artifactEntries } from '../../chat/fileRefs';
import { EmailDraftCard } from './cards/EmailDraftCard';
import { ExperienceCard } from './cards/ExperienceCard';
import { PendingChanges } from './cards/PendingChanges';
import { Composer } from './composer/Composer';
import { ChatHeader } from './ChatHeader';
import { ContextPanel } from './context/ContextPanel';
import { BROWSER_PANEL, CONTEXT_PANEL, Divider } from './Divider';
import { HomeScreen } from './home/HomeScreen';
import { BrowserPanel, VideoDialog } from './seams';
import { ConversationView } from './timeline/ConversationView';
import './chat.css';

export function ChatScreen() {
  const task = useWorkspace((s) => s.tasks.find((t) => t.id === s.activeTaskId) ?? s.tasks[0]);
  const panelOpen = useWorkspace((s) => s.rightPanelOpen);
  const browserOpen = useWorkspace((s) => s.browserPanelOpen);
  const videoOpen = useWorkspace((s) => s.videoFlowOpen);
  const [contextWidth, setContextWidth] = useState(CONTEXT_PANEL.initial);
  const [browserWidth, setBrowserWidth] = useState(BROWSER_PANEL.initial);
  const screen = useRef<HTMLElement>(null);
  // The panel opens by itself when a streaming task's artifacts grow (the first count after a
  // task switch only sets the baseline).
  const baseline = useRef<{ task: string; count: number } | null>(null);
  const artifactCount = task ? artifactEntries(task.messages).length : 0;
  useEffect(() => {
    if (!task) return;
    const b = baseline.current;
    if (b && b.task === task.id && task.streaming && !panelOpen && artifactCount > b.count) getStore().getState().patch({ rightPanelOpen: true });
    baseline.current = { task: task.id, count: artifactCount };
  }, [task?.id, artifactCount, task?.streaming, panelOpen, task]);
  if (!task) return null;
  const empty = task.messages.length === 0;
  // What a panel may take so that the conversation column keeps half of the screen.
  const half = () => (screen.current?.clientWidth ?? window.innerWidth) / 2;
  return (
    <section className="chat-screen" ref={screen}>
      <div className="chat-column">
        <ChatHeader task={task} />
        {empty ? <HomeScreen agentId={task.agentId} /> : <ConversationView task={task} />}
        <PendingChanges />
        <PermissionBar />
        <EmailDraftCard />
        <ExperienceCard />
        {videoOpen && <VideoDialog onClose={() => getStore().getState().patch({ videoFlowOpen: false })} />}
        <Composer taskId={task.id} />
      </div>
      {panelOpen && (
        <>
          <Divider label="Resize context panel" width={contextWidth} bounds={CONTEXT_PANEL} onWidth={setContextWidth} room={() => half() - (browserOpen ? browserWidth : 0)} />
          <ContextPanel task={task} width={contextWidth} />
        </>
      )}
      {browserOpen && (
        <>
          <Divider label="Resize browser panel" width={browserWidth} bounds={BROWSER_PANEL} onWidth={setBrowserWidth} room={() => half() - (panelOpen ? contextWidth : 0)} />
          <aside className="browser-panel" style={{ width: browserWidth }}>
            <BrowserPanel />
          </aside>
        </>
      )}
    </section>
  );
}
