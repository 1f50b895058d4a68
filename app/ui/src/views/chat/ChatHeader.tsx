// The header above a conversation: the employee, status, spend, and the view's actions.
import { useState } from 'react';
import { toast } from '../../state/toast';
import { getStore } from '../../state/store';
import { useWorkspace } from '../../state/useWorkspace';
import { downloadText, isoDay } from './download';
import type { ChatTask } from '../../state/types';
import { PublishDialog } from './seams';
import { exportMarkdown } from './timeline/exportChat';

export const STATUS_LABELS: Record<string, string> = { idle: 'Idle', working: 'Working', delivered: 'Done', error: 'Error' };

export function exportConversation(task: ChatTask, employeeName: string): void {
  if (!task.messages.length) return void toast.info('Nothing to export');
  downloadText(`orvanta-chat_${isoDay(new Date())}.md`, exportMarkdown(task.messages, employeeName));
}

export function ChatHeader({ task }: { task: ChatTask }) {
  const agent = useWorkspace((s) => s.agents.find((a) => a.id === task.agentId));
  const status = useWorkspace((s) => s.agentStatus[task.agentId] ?? 'idle');
  const detailed = useWorkspace((s) => s.detailLevel === 'detailed');
  const [more, setMore] = useState(false);
  const [publishing, setPublishing] = useState(false);
  const st = () => getStore().getState();
  const name = agent?.name ?? 'Assistant';
  return (
    <header className="chat-header">
      <span className="avatar">{agent?.icon ?? '🤖'}</span>
      <span className="chat-header-name">{name}</span>
      <span className="tag">{!agent?.industry || agent.industry === 'general' ? 'General' : agent.industry}</span>
      <span className={`status-dot status-${status}`} />
      <span className="muted small">{STATUS_LABELS[status] ?? status}</span>
      {status === 'working' && (task.budgetSeg ?? 0) > 1 && <span className="muted small">Spent ~${task.budgetYuan}</span>}
      <span className="grow" />
      <button type="button" title="New task Ctrl+N" onClick={() => st().newTask(task.agentId)}>
        New task
      </button>
      {task.agentId === 'social-media' && task.messages.length > 0 && (
        <button type="button" onClick={() => setPublishing(true)}>
          Publish
        </button>
      )}
      <span className="menu-anchor">
        <button type="button" title="More" onClick={() => setMore(!more)}>
          ⋯
        </button>
        {more && (
          <span className="menu">
            <button type="button" onClick={() => (setMore(false), exportConversation(task, name))}>
              Export conversation
            </button>
            <button type="button" onClick={() => (setMore(false), st().patch({ detailLevel: detailed ? 'compact' : 'detailed' }))}>
              {detailed ? 'Compact view (highlights only)' : 'Detailed view (show tool steps)'}
            </button>
          </span>
        )}
      </span>
      <button type="button" title="Context panel (Ctrl+\)" onClick={() => st().toggleRightPanel()}>
        ▤
      </button>
      <button type="button" title="Browser panel" onClick={() => st().patch({ browserPanelOpen: !st().browserPanelOpen })}>
        🌐
      </button>
      {publishing && <PublishDialog onClose={() => setPublishing(false)} />}
    </header>
  );
}
