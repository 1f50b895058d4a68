// A team workflow's run on this task: the progress card in place of the step list while it runs,
// and the delivery card once the turn is over.
import { useMemo } from 'react';
import type { WorkflowTemplate } from '../../../org/workflows';
import { useWorkspace } from '../../../state/useWorkspace';
import { artifactEntries } from '../../../chat/fileRefs';
import { FileCard } from '../cards/FileCard';
import { ExternalLink } from '../ExternalLink';
import type { ChatTask } from '../../../state/types';
import type { TimelineEntry } from '../../../state/chatTypes';
import { StepList } from './StepList';

export const NO_DELIVERABLES_NOTE = 'No deliverable files were generated this run — see the full execution process above';

export function useActiveWorkflow(): WorkflowTemplate | null {
  const id = useWorkspace((s) => s.activeWorkflowId);
  const workflows = useWorkspace((s) => s.workflows as WorkflowTemplate[]);
  return useMemo(() => (id ? (workflows.find((w) => w?.id === id) ?? null) : null), [id, workflows]);
}

// Done and counted entries (the plan entry is not counted), and the entry running now.
export function workflowProgress(entries: TimelineEntry[]): { done: number; total: number; current: string | null } {
  const counted = entries.filter((e) => e.kind !== 'plan');
  const running = [...counted].reverse().find((e) => e.status === 'running');
  return { done: counted.filter((e) => e.status === 'done').length, total: counted.length, current: running?.label ?? null };
}

export function WorkflowProgressCard({ workflow, task, detailed }: { workflow: WorkflowTemplate; task: ChatTask; detailed: boolean }) {
  const p = workflowProgress(task.timeline);
  const pct = p.total ? Math.round((p.done / p.total) * 100) : 0;
  return (
    <div className="workflow-card workflow-progress">
      <div className="workflow-card-head">
        <strong>{workflow.name}</strong>
        <span className="muted small">
          {workflow.agent_count} agents · {workflow.step_count} steps
        </span>
        <span className="grow" />
        <span className="small">{task.streaming ? `Progress ${p.done}/${p.total}` : `All done (${p.done}/${p.total})`}</span>
      </div>
      <div className="progress-bar">
        <span style={{ width: `${pct}%` }} />
      </div>
      {task.streaming && p.current && <div className="muted small workflow-current">{p.current}</div>}
      <StepList entries={task.timeline} turnOver={!task.streaming} detailed={detailed} />
    </div>
  );
}

export function WorkflowDeliveryCard({ workflow, task }: { workflow: WorkflowTemplate; task: ChatTask }) {
  const items = useMemo(() => artifactEntries(task.messages), [task.messages]);
  return (
    <div className="workflow-card workflow-delivery">
      <div className="workflow-card-head">
        <strong>{workflow.name}</strong>
        <span className="muted small">Delivery</span>
      </div>
      {items.length ? (
        <div className="workflow-deliverables">
          {items.map((a) =>
            a.kind === 'doc' ? (
              <FileCard key={a.id} file={{ path: a.filePath, type: a.fileType, name: a.title }} />
            ) : (
              <ExternalLink key={a.id} href={a.href} className="ctx-item">
                🔗 {a.title}
              </ExternalLink>
            ),
          )}
        </div>
      ) : (
        <div className="muted small">{NO_DELIVERABLES_NOTE}</div>
      )}
    </div>
  );
}
