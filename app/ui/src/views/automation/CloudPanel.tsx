// The cloud-task panel: hand a one-off job to the vendor's servers and watch it.
import { useEffect, useRef, useState } from 'react';
import { createCloudTask, getCloudTask, listCloudTasks, type CloudTask } from '../../automation/cloud';
import { toast } from '../../state/toast';

export const CLOUD_RELOAD_MS = 4000;
const active = (t: CloudTask) => t.status === 'queued' || t.status === 'running';
const STATUS: Record<string, string> = { queued: 'Queued', running: 'Running', done: 'Done', error: 'Failed' };

function when(t: CloudTask): string {
  if (typeof t.finished_at === 'number' && t.finished_at) {
    return new Date(t.finished_at).toLocaleString('en-US', { month: 'numeric', day: 'numeric', hour: '2-digit', minute: '2-digit' });
  }
  return t.started_at ? 'Running…' : 'Queued…';
}

function CloudItem({ task }: { task: CloudTask }) {
  const [open, setOpen] = useState(false);
  const [loaded, setLoaded] = useState<string | null>(null);
  const asked = useRef(false);
  const expand = () => {
    setOpen((o) => !o);
    if (!asked.current && !task.result) {
      asked.current = true;
      void getCloudTask(task.id).then((t) => {
        if (t && typeof t.result === 'string') setLoaded(t.result);
      });
    }
  };
  return (
    <li className="auto-cloud-item" data-cloud={task.id}>
      <div className="auto-cloud-line">
        <span className={`auto-badge status-${task.status}`}>{STATUS[task.status ?? ''] ?? String(task.status ?? '')}</span>
        <span className="auto-cloud-goal">{task.goal}</span>
        <span className="auto-muted">{when(task)}</span>
        {task.status === 'done' && (
          <button type="button" className="auto-link" aria-expanded={open} onClick={expand}>
            {open ? 'Hide result' : 'Show result'}
          </button>
        )}
      </div>
      {task.status === 'done' && open && <pre className="auto-cloud-result">{loaded ?? task.result ?? 'Loading…'}</pre>}
      {task.status === 'error' && <p className="auto-error">{task.error || 'Task failed'}</p>}
    </li>
  );
}

export function CloudPanel() {
  const [input, setInput] = useState('');
  const [tier, setTier] = useState('deep');
  const [busy, setBusy] = useState(false);
  const [list, setList] = useState<CloudTask[] | null>(null);
  const alive = useRef(true);
  const steady = useRef<ReturnType<typeof setInterval> | null>(null);

  const reload = async (): Promise<CloudTask[]> => {
    const l = await listCloudTasks();
    if (alive.current) setList(l);
    return l;
  };

  useEffect(() => {
    alive.current = true;
    let timer: ReturnType<typeof setTimeout> | null = null;
    // On opening: every 4 s while something is queued or running.
    const poll = async () => {
      const l = await reload();
      if (alive.current && l.some(active)) timer = setTimeout(() => void poll(), CLOUD_RELOAD_MS);
    };
    void poll();
    return () => {
      alive.current = false;
      if (timer) clearTimeout(timer);
      if (steady.current) clearInterval(steady.current);
      steady.current = null;
    };
  }, []);

  const submit = async () => {
    const goal = input.trim();
    if (!goal || busy) return;
    setBusy(true);
    try {
      const made = await createCloudTask(goal, tier);
      if (!made) {
        toast.error('Failed to start cloud task — check your connection or sign in');
        return;
      }
      setInput('');
      // After a submission the list reloads every 4 s until the view closes.
      if (!steady.current && alive.current) steady.current = setInterval(() => void reload(), CLOUD_RELOAD_MS);
      await reload();
    } finally {
      if (alive.current) setBusy(false);
    }
  };

  return (
    <div className="auto-card" data-card="cloud">
      <div className="auto-card-head">
        <h3>
          Cloud Tasks <span className="auto-badge">Runs without your PC</span>
        </h3>
      </div>
      <p>Hand a job to the cloud: the server runs it in the background and you can close your laptop. Perfect for long research, reports or one-off batch work.</p>
      <p className="auto-muted">Privacy: only the task description is sent — local files never leave your machine. Runs charge per depth tier (+ server resources).</p>
      <div className="auto-cloud-form">
        <input
          className="auto-input"
          aria-label="Cloud task"
          placeholder="e.g. Research 2026 specialty coffee price trends and write a 2-page brief…"
          value={input}
          onChange={(e) => setInput(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && !e.shiftKey) {
              e.preventDefault();
              void submit();
            }
          }}
        />
        <select title="Model tier" aria-label="Model tier" value={tier} onChange={(e) => setTier(e.target.value)}>
          <option value="deep">Deep $0.10</option>
          <option value="deeper">Deeper $0.30</option>
        </select>
        <button type="button" className="primary" disabled={busy || !input.trim()} onClick={() => void submit()}>
          Run in cloud
        </button>
      </div>
      {list === null ? (
        <p className="auto-muted"> Loading…</p>
      ) : list.length === 0 ? (
        <p className="auto-muted">No cloud tasks yet — your first job will keep running even after you close the app.</p>
      ) : (
        <ul className="auto-cloud-list">
          {list.map((t) => (
            <CloudItem key={t.id} task={t} />
          ))}
        </ul>
      )}
    </div>
  );
}
