// The user's scheduled tasks: rows with run history, goal progress, snapshots and transcripts.
import { useEffect, useState } from 'react';
import { listSnapshots, restoreSnapshot } from '../../automation/commands';
import { isGoalTask } from '../../automation/goal';
import { ruleLabel } from '../../automation/rules';
import { toast } from '../../state/toast';
import { invoke, isShell } from '../../platform/bridge';
import { errorMessage } from '../../platform/log';
import { confirmDialog } from '../../platform/window';
import { getStore } from '../../state/store';
import { useWorkspace } from '../../state/useWorkspace';
import type { RunRecord, ScheduledTask } from '../../state/types';
import { dollars, nameCount, shortTime, toolNames, toolResultLine } from './format';

const st = () => getStore().getState();

async function ask(message: string): Promise<boolean> {
  if (isShell()) {
    try {
      return await confirmDialog('Roll back', message, 'warning');
    } catch {
      // the dialog is unavailable: the page's own box
    }
  }
  return window.confirm(message);
}

function StatusIcon({ status }: { status: ScheduledTask['lastStatus'] }) {
  if (status === 'running') return <span className="auto-status spin" aria-label="Running">⟳</span>;
  if (status === 'success') return <span className="auto-status ok" aria-label="Succeeded">✓</span>;
  if (status === 'failed') return <span className="auto-status bad" aria-label="Failed">✕</span>;
  return <span className="auto-status" aria-label="Scheduled">📅</span>;
}

const GOAL_CHIP: Record<string, string> = { achieved: 'Achieved', blocked: 'Blocked', in_progress: 'Progress' };

function HistoryLine({ record, onView }: { record: RunRecord; onView: () => void }) {
  const blocked = nameCount(record.blocked);
  const approved = nameCount(record.approved);
  return (
    <li className="auto-run" data-status={record.status}>
      <span className={record.status === 'success' ? 'auto-status ok' : 'auto-status bad'}>{record.status === 'success' ? '✓' : '✕'}</span>
      <span className="auto-muted">{new Date(record.at).toLocaleString('zh-CN', { month: 'numeric', day: 'numeric', hour: '2-digit', minute: '2-digit' })}</span>
      {record.goalStatus && <span className="auto-chip">{GOAL_CHIP[record.goalStatus] ?? record.goalStatus}</span>}
      {record.blocked && (
        <span
          className="auto-chip warn"
          title={`${blocked} action(s) hit the red line and were auto-declined this run. Scheduled tasks run unattended — red-line actions (delete/spend/publish) always need a human in chat.`}
        >
          Blocked: {record.blocked}
        </span>
      )}
      {record.approved && (
        <span className="auto-chip" title={`${approved} red-line action(s) approved via the phone app this run.`}>
          Phone-approved: {record.approved}
        </span>
      )}
      {record.note && <span className="auto-note">☁ {record.note}</span>}
      <span className="auto-run-right">
        {record.chargedFen !== undefined && `$${dollars(record.chargedFen)}`}
        {record.roundsRun !== undefined && ` · Round ${record.roundsRun}`}
        {record.error && <span title={record.error}>{` · ${record.error.slice(0, 24)}`}</span>}
        {record.sessionId && (
          <button type="button" className="auto-link" onClick={onView}>
            View run
          </button>
        )}
      </span>
    </li>
  );
}

function Snapshots({ task, workDir, onBusy }: { task: ScheduledTask; workDir: string; onBusy: (b: boolean) => void }) {
  const [names, setNames] = useState<string[] | null>(null);
  useEffect(() => {
    let alive = true;
    onBusy(true);
    void listSnapshots(workDir, task.id).then((n) => {
      if (alive) setNames(n);
      onBusy(false);
    });
    return () => {
      alive = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [task.id, workDir]);
  const rollback = async (name: string) => {
    if (!(await ask(`Roll back to snapshot "${name}"? This restores the working directory to that moment (progress and memory are kept).`))) return;
    try {
      await restoreSnapshot(workDir, task.id, name);
      toast.success('Rolled back to this snapshot');
    } catch (e) {
      toast.error(`Rollback failed: ${errorMessage(e)}`);
    }
  };
  return (
    <div className="auto-snapshots" data-snapshots={task.id}>
      <h4>Snapshots (taken before each round)</h4>
      {names === null ? null : names.length === 0 ? (
        <p className="auto-muted">No snapshots yet. They are created automatically after a run.</p>
      ) : (
        <div className="auto-snapshot-list">
          {names.map((n) => (
            <button key={n} type="button" onClick={() => void rollback(n)}>
              ⏪ {n}
            </button>
          ))}
        </div>
      )}
      <p className="auto-foot">Rollback restores files only; progress and memory are kept. Keeps the last 10 snapshots.</p>
    </div>
  );
}

interface StoredMessage {
  role?: string;
  content?: string;
  tool_calls?: unknown;
}

export function TranscriptDialog({ task, record, onClose }: { task: ScheduledTask; record: RunRecord; onClose: () => void }) {
  const [state, setState] = useState<{ kind: 'loading' } | { kind: 'failed'; error: string } | { kind: 'ok'; messages: StoredMessage[] }>({ kind: 'loading' });
  useEffect(() => {
    let alive = true;
    invoke<unknown>('read_session_messages', { sessionId: record.sessionId }).then(
      (list) => alive && setState({ kind: 'ok', messages: Array.isArray(list) ? (list as StoredMessage[]).filter((m) => m && typeof m === 'object' && m.role !== 'system') : [] }),
      (e) => alive && setState({ kind: 'failed', error: errorMessage(e) }),
    );
    return () => {
      alive = false;
    };
  }, [record.sessionId]);
  return (
    <div className="modal-backdrop" onMouseDown={onClose}>
      <div className="modal auto-transcript" role="dialog" aria-label={`Run transcript · ${task.name ?? ''}`} onMouseDown={(e) => e.stopPropagation()}>
        <h2>Run transcript · {task.name}</h2>
        <p className="auto-muted">{new Date(record.at).toLocaleString('en-US')} Full record of this run (read-only)</p>
        <div className="auto-transcript-body">
          {state.kind === 'loading' && <p className="auto-muted">Loading…</p>}
          {state.kind === 'failed' && <p className="auto-error">Failed to load: {state.error}</p>}
          {state.kind === 'ok' && state.messages.length === 0 && <p className="auto-muted">No conversation record for this run</p>}
          {state.kind === 'ok' &&
            state.messages.map((m, i) => {
              const content = typeof m.content === 'string' ? m.content : '';
              if (m.role === 'user') {
                return (
                  <div key={i} className="auto-msg user">
                    <strong>Instruction</strong>
                    <p>{content}</p>
                  </div>
                );
              }
              if (m.role === 'assistant') {
                return (
                  <div key={i} className="auto-msg assistant">
                    {toolNames(m.tool_calls).map((n, j) => (
                      <span key={j} className="auto-chip">
                        ⚙ {n}
                      </span>
                    ))}
                    {content && <p>{content}</p>}
                  </div>
                );
              }
              return (
                <div key={i} className="auto-msg tool" title={content}>
                  {toolResultLine(content)}
                </div>
              );
            })}
        </div>
        <div className="modal-actions">
          <button type="button" onClick={onClose}>
            Close
          </button>
        </div>
      </div>
    </div>
  );
}

function TaskRow({ task }: { task: ScheduledTask }) {
  const agents = useWorkspace((s) => s.agents);
  const currentDir = useWorkspace((s) => s.workDir);
  const [historyOpen, setHistoryOpen] = useState(false);
  const [snapsOpen, setSnapsOpen] = useState(false);
  const [snapsBusy, setSnapsBusy] = useState(false);
  const [viewing, setViewing] = useState<RunRecord | null>(null);
  const employee = task.agentId && task.agentId !== 'general' ? agents.find((a) => a.id === task.agentId) : undefined;
  const history = Array.isArray(task.runHistory) ? task.runHistory : [];
  const goal = isGoalTask(task);
  const workDir = task.workDir || currentDir;
  const statusText = task.lastStatus === 'success' ? ' · Succeeded' : task.lastStatus === 'failed' ? ' · Failed' : task.lastStatus === 'running' ? ' · Running' : '';
  return (
    <li className={`auto-row${task.enabled ? '' : ' dimmed'}`} data-task={task.id}>
      <div className="auto-row-main">
        <StatusIcon status={task.lastStatus} />
        <div className="auto-row-text">
          <div className="auto-row-title">
            <span className="auto-name">{task.name}</span>
            {task.system && <span className="auto-badge">System</span>}
            <span className="auto-badge">{ruleLabel(task.rule)}</span>
            {employee && (
              <span className="auto-badge">
                {employee.icon} {employee.name}
              </span>
            )}
            {task.executeIn === 'cloud' && <span className="auto-badge"> Cloud</span>}
          </div>
          <div className="auto-prompt">{task.system ? 'Consolidates today\'s conversations into long-term memory nightly' : task.prompt}</div>
          {goal && (
            <div className="auto-goal">
              <span className="auto-badge goal">🎯 {task.goal}</span>
              <span className="auto-muted">
                {`${task.roundsRun || 0}${task.maxRounds ? `/${task.maxRounds}` : ''} rounds`}
                {task.budgetFen ? ` · Spent $${dollars(task.spentFen)}/${dollars(task.budgetFen)}` : ''}
              </span>
              {task.lastGoalStatus && (
                <span className="auto-badge">{task.lastGoalStatus === 'achieved' ? 'Achieved' : task.lastGoalStatus === 'blocked' ? 'Blocked' : 'In progress'}</span>
              )}
              {task.lastGoalStatus === 'achieved' && task.enabled && <span className="auto-badge">Pending review</span>}
              {task.stoppedReason === 'budget_exhausted' && <span className="auto-badge warn">Budget exhausted</span>}
              {task.stoppedReason === 'goal_achieved' && <span className="auto-badge ok"> Review passed</span>}
            </div>
          )}
          <div className="auto-row-meta">
            {task.lastRunAt ? <span className="auto-muted">{`Last: ${shortTime(task.lastRunAt)}${statusText}`}</span> : null}
            {history.length > 0 && (
              <button type="button" className="auto-link" aria-expanded={historyOpen} onClick={() => setHistoryOpen((o) => !o)}>
                {` Run history (${history.length})`}
              </button>
            )}
          </div>
        </div>
        <div className="auto-row-buttons">
          {goal && workDir && (
            <button type="button" title="Snapshots & rollback" aria-label="Snapshots & rollback" className={snapsBusy ? 'spin' : ''} onClick={() => setSnapsOpen((o) => !o)}>
              ⏪
            </button>
          )}
          <button type="button" title={task.enabled ? 'Pause' : 'Enable'} aria-label={task.enabled ? 'Pause' : 'Enable'} onClick={() => st().toggleScheduledTask(task.id)}>
            {task.enabled ? '⏸' : '▶'}
          </button>
          {!task.system && (
            <button type="button" title="Delete" aria-label="Delete this task" onClick={() => st().removeScheduledTask(task.id)}>
              🗑
            </button>
          )}
        </div>
      </div>
      {snapsOpen && goal && workDir && <Snapshots task={task} workDir={workDir} onBusy={setSnapsBusy} />}
      {historyOpen && (
        <ul className="auto-history">
          {history.map((r, i) => (
            <HistoryLine key={`${r.at}-${i}`} record={r} onView={() => setViewing(r)} />
          ))}
        </ul>
      )}
      {viewing && <TranscriptDialog task={task} record={viewing} onClose={() => setViewing(null)} />}
    </li>
  );
}

export function TaskList({ onCreate }: { onCreate: () => void }) {
  const tasks = useWorkspace((s) => s.scheduledTasks);
  const visible = tasks.filter((t) => !t.system);
  if (visible.length === 0) {
    return (
      <div className="auto-empty">
        <p className="auto-empty-title">No scheduled tasks yet</p>
        <p className="auto-muted">Create one and let the AI run it for you</p>
        <button type="button" className="primary" onClick={onCreate}>
          {' Create your first task'}
        </button>
      </div>
    );
  }
  return (
    <div className="auto-tasks">
      <p className="auto-muted auto-count">{`${visible.length} tasks · ${visible.filter((t) => t.enabled).length} enabled`}</p>
      <ul className="auto-task-list">
        {visible.map((t) => (
          <TaskRow key={t.id} task={t} />
        ))}
      </ul>
    </div>
  );
}
