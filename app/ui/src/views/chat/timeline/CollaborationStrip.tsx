// The collaboration script the chief follows on this task: its nodes in order with their states;
// a started node scrolls to its ticket card.
import { useMemo } from 'react';
import { loadedScripts } from '../../../chat/prompt/collab';
import type { ChatTask } from '../../../state/types';
import { collabNodes } from './collab';
import { jumpTo } from './SpecialistsStrip';

export function CollaborationStrip({ task }: { task: ChatTask }) {
  const script = useMemo(() => loadedScripts().find((s) => s.id === task.collabTemplateId) ?? null, [task.collabTemplateId]);
  const nodes = useMemo(() => (script ? collabNodes(script, task.tickets ?? [], task.streaming) : []), [script, task.tickets, task.streaming]);
  if (!script) return null;
  return (
    <div className="collab-strip">
      <span className="collab-name">{script.name}</span>
      {nodes.map((n, i) => (
        <span key={n.name} className="collab-step">
          {i > 0 && <span className="collab-arrow">→</span>}
          <button
            type="button"
            className={`collab-node node-${n.state}`}
            data-state={n.state}
            title={n.chief ? `${n.displayName}（Chief of Staff）` : n.displayName}
            disabled={n.state === 'pending'}
            onClick={() => n.ticketId && jumpTo(n.ticketId)}
          >
            {n.displayName}
          </button>
        </span>
      ))}
    </div>
  );
}
