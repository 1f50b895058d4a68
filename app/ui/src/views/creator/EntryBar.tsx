// The entry-bar panel: the two tracks (account age with tasks, or tasks alone) and their bars.
import { barPercent, tracksOf } from '../../creator/rules';

function Bar({ label, value, target, unit = '' }: { label: string; value: number; target: number; unit?: string }) {
  const pct = barPercent(value, target);
  return (
    <div className="entry-bar-line">
      <span className="small">
        {label} ({value}/{target}
        {unit})
      </span>
      <div className="bar" role="progressbar" aria-valuenow={pct} aria-valuemin={0} aria-valuemax={100}>
        <div className="bar-fill" style={{ width: `${pct}%` }} />
      </div>
    </div>
  );
}

export function EntryBarPanel({ eligibility }: { eligibility: Record<string, unknown> }) {
  const t = tracksOf(eligibility);
  return (
    <div className="entry-bar note-box">
      <h3> You don't meet the creator requirements yet</h3>
      {t.reason && <p className="entry-reason">{t.reason}</p>}
      <div className="entry-tracks">
        <div className="entry-track" data-track="time">
          <strong>Time track</strong> <span className="badge">{t.time.ok ? ' Met' : 'Not met'}</span>
          <p className="muted small">
            Account age ≥ {t.time.minDays} days + {t.time.minTasks} tasks completed
          </p>
          <Bar label="Account age" value={t.ageDays} target={t.time.minDays} unit=" days" />
          <Bar label="Tasks" value={t.tasks} target={t.time.minTasks} />
        </div>
        <div className="entry-track" data-track="task">
          <strong>Task track (fast)</strong> <span className="badge">{t.task.ok ? ' Met' : 'Not met'}</span>
          <p className="muted small">Complete {t.task.minTasks} real tasks (no account age requirement)</p>
          <Bar label="Tasks" value={t.tasks} target={t.task.minTasks} />
          <p className="muted small">Dispatch tasks to your employees — the count builds up automatically.</p>
        </div>
      </div>
      <p className="muted small">Meet either track to become a creator. The bar filters out idle accounts and protects genuine creators' income.</p>
    </div>
  );
}
