// "My real work history": the vendor's statistics of the user's real tasks.
import { useCallback, useEffect, useRef, useState } from 'react';
import { fetchMyWorkStats } from '../../api/creator';
import { fmtDate } from '../../billing/plans';
import { DEPTH_LABELS, last30 } from '../../creator/rules';
import { labelOf } from '../../billing/plans';

type Obj = Record<string, unknown>;
const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : Number(v) || 0);
const list = (v: unknown): Obj[] => (Array.isArray(v) ? v.filter((x): x is Obj => !!x && typeof x === 'object') : []);

export function WorkHistory() {
  const [stats, setStats] = useState<Obj | null>(null);
  const [loading, setLoading] = useState(true);
  const seq = useRef(0);
  const load = useCallback(async () => {
    const n = ++seq.current;
    setLoading(true);
    const s = await fetchMyWorkStats();
    if (n !== seq.current) return;
    setStats(s);
    setLoading(false);
  }, []);
  useEffect(() => {
    void load();
  }, [load]);
  const change = stats ? last30(stats) : null;
  return (
    <section className="billing-section work-history">
      <div className="section-head">
        <h2>My real work history</h2>
        <button type="button" className="icon-btn" title="Refresh" onClick={() => void load()}>
          ↻
        </button>
      </div>
      <p className="muted small">Every real task your AI employees complete builds up here into verifiable proof of capability.</p>
      {loading ? (
        <span className="spinner" />
      ) : !stats || num(stats.total_tasks) <= 0 ? (
        <p className="muted">No real work records yet. Run a few tasks with your AI employees in the workspace and this fills in automatically.</p>
      ) : (
        <>
          <div className="stat-grid">
            <div className="stat">
              <span className="muted small">Real tasks</span>
              <strong>{num(stats.total_tasks)}</strong>
            </div>
            <div className="stat">
              <span className="muted small">Avg rating</span>
              <strong>{num(stats.avg_rating) ? num(stats.avg_rating).toFixed(1) : '—'}</strong>
            </div>
            <div className="stat">
              <span className="muted small">Total hours</span>
              <strong>{num(stats.total_hours) ? `${num(stats.total_hours)}h` : '—'}</strong>
            </div>
            <div className="stat">
              <span className="muted small">Last 30 days</span>
              <strong className={`trend ${change!.tone}`}>{change!.text}</strong>
            </div>
          </div>
          {list(stats.skills).length > 0 && (
            <div>
              <h3>Strengths (distilled from real tasks)</h3>
              <div className="chips">
                {list(stats.skills)
                  .slice(0, 10)
                  .map((s, i) => (
                    <span key={i} className="badge">
                      {String(s.skill ?? '')} {num(s.freq)}
                    </span>
                  ))}
              </div>
            </div>
          )}
          {list(stats.depth_dist).length > 0 && (
            <div className="chips depth-dist">
              {list(stats.depth_dist).map((d, i) => (
                <span key={i} className="badge">
                  {labelOf(DEPTH_LABELS, d.depth)} {num(d.count)}
                </span>
              ))}
            </div>
          )}
          <p className="muted small">
            {stats.first_task_at ? `First task ${fmtDate(stats.first_task_at)} · ` : ''}Latest {stats.last_task_at ? fmtDate(stats.last_task_at) : '—'}
          </p>
        </>
      )}
    </section>
  );
}
