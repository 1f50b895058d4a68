// The titlebar's "Update" badge and its panel; the poller that feeds them.
import { useEffect, useRef, useState } from 'react';
import { isShell, listen } from '../platform/bridge';
import { logError } from '../platform/log';
import { getStore } from '../state/store';
import { useWorkspace } from '../state/useWorkspace';
import {
  FIRST_PROBE_MS, installUpdate, PROBE_INTERVAL_MS, probeUpdate, progressPercent, releaseNoteSections,
  type SectionIcon, type UpdateProgress,
} from './update';

// Mounted once by the shell; renders nothing.
export function UpdatePoller() {
  useEffect(() => {
    if (!isShell()) return;
    const store = getStore();
    let stop: (() => void) | null = null;
    let gone = false;
    listen<UpdateProgress>('update-progress', (e) => store.getState().patch({ updateProgress: e.payload })).then(
      (u) => (gone ? u() : (stop = u)),
      (e) => logError('UpdateChecker', e, 'listen update-progress'),
    );
    const first = setTimeout(() => probeUpdate(store).catch((e) => logError('UpdateChecker', e, 'probeUpdate (initial)')), FIRST_PROBE_MS);
    const every = setInterval(() => probeUpdate(store).catch((e) => logError('UpdateChecker', e, 'probeUpdate (interval)')), PROBE_INTERVAL_MS);
    return () => {
      gone = true;
      clearTimeout(first);
      clearInterval(every);
      stop?.();
    };
  }, []);
  return null;
}

const ICONS: Record<SectionIcon, string> = { feature: '✨', fix: '🛠', improve: '⚡', check: '✓' };

function dateText(pubDate: string | undefined): string | null {
  if (!pubDate) return null;
  const d = new Date(pubDate);
  if (Number.isNaN(d.getTime())) return null;
  return d.toLocaleDateString('en-US', { month: 'long', day: 'numeric', year: 'numeric' });
}

export function UpdateBadge() {
  const available = useWorkspace((s) => s.updateAvailable);
  const progress = useWorkspace((s) => s.updateProgress);
  const open = useWorkspace((s) => s.updatePanelOpen);
  const pending = useRef(false);
  const [, setBusy] = useState(false);

  useEffect(() => {
    if (progress?.phase !== 'done') return;
    const t = setTimeout(() => getStore().getState().patch({ updatePanelOpen: false }), 1500);
    return () => clearTimeout(t);
  }, [progress?.phase]);

  if (!available) return null;
  const phase = progress?.phase;
  const setOpen = (v: boolean) => getStore().getState().patch({ updatePanelOpen: v });

  const install = async () => {
    const p = getStore().getState().updateProgress?.phase;
    if (pending.current || p === 'downloading' || p === 'done') return;
    pending.current = true;
    setBusy(true);
    try {
      await installUpdate(getStore());
    } finally {
      pending.current = false;
      setBusy(false);
    }
  };

  const date = dateText(available.pubDate);
  const percent = progressPercent(progress);
  return (
    <div className="update-badge-wrap">
      <button
        className="update-badge"
        aria-label={`New version v${available.version} available — click to view`}
        title={`New version v${available.version} available — click to view`}
        onClick={() => setOpen(!open)}
      >
        <span className={`update-icon${phase === 'downloading' ? ' spinning' : ''}`}>⟳</span>
        Update
      </button>
      {open && (
        <div className="update-panel" role="dialog" aria-label="Update">
          <div className="update-head">
            <div>
              <div className="update-title">New version available</div>
              <div className="update-version">
                v{available.version}
                {date && ` · ${date}`}
              </div>
            </div>
            <button className="icon-btn" aria-label="Close" onClick={() => setOpen(false)}>
              ✕
            </button>
          </div>
          <div className="update-notes">
            {releaseNoteSections(available.notes).map((s, i) => (
              <div key={i} className="update-section" data-icon={s.icon}>
                <div className="update-section-label">
                  <span className="update-section-icon">{ICONS[s.icon]}</span> {s.label}
                </div>
                <ul>
                  {s.items.map((x, j) => (
                    <li key={j}>{x}</li>
                  ))}
                </ul>
              </div>
            ))}
          </div>
          <div className="update-actions">
            {phase === 'done' ? (
              <div className="update-done">Update complete — restarting…</div>
            ) : phase === 'downloading' ? (
              <div className="update-progress">
                <span className="spinner" /> Downloading &amp; installing… <span className="update-percent">{percent}%</span>
                <div className="bar">
                  <div className="bar-fill" style={{ width: `${percent}%` }} />
                </div>
              </div>
            ) : (
              <button className="primary update-now" onClick={install}>
                Update now to v{available.version}
              </button>
            )}
          </div>
        </div>
      )}
    </div>
  );
}
