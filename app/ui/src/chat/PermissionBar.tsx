// The bar above the composer while the active task's turn waits for a permission answer.
import { useEffect, useRef, useState } from 'react';
import { getStore } from '../state/store';
import { useWorkspace } from '../state/useWorkspace';
import { actionLine, isOutboundAction, isSensitiveCommand } from './permissions';

export const COUNTDOWN_SECS = 60;
const CHIME_GAP_MS = 5_000;
let lastChimeAt = -Infinity;

// Two tones, 880 Hz then 1,320 Hz 200 ms later; at most once in 5 s.
function chime(): void {
  const now = Date.now();
  if (now - lastChimeAt < CHIME_GAP_MS) return;
  lastChimeAt = now;
  try {
    const Ctx = window.AudioContext ?? (window as unknown as { webkitAudioContext?: typeof AudioContext }).webkitAudioContext;
    if (!Ctx) return;
    const ctx = new Ctx();
    const tone = (freq: number, at: number) => {
      const osc = ctx.createOscillator();
      const gain = ctx.createGain();
      osc.type = 'sine';
      osc.frequency.value = freq;
      gain.gain.setValueAtTime(0.15, ctx.currentTime + at);
      gain.gain.exponentialRampToValueAtTime(0.001, ctx.currentTime + at + 0.3);
      osc.connect(gain).connect(ctx.destination);
      osc.start(ctx.currentTime + at);
      osc.stop(ctx.currentTime + at + 0.3);
    };
    tone(880, 0);
    tone(1320, 0.2);
  } catch {
    // no audio
  }
}

export function PermissionBar() {
  const pending = useWorkspace((s) => s.pendingPermission);
  // The active task waits for the computer-use lock (its answer already given).
  const waiting = useWorkspace((s) => !!s.cuaLockWaiting && s.cuaLockWaiting === (s.pendingPermission?.taskId ?? s.activeTaskId));
  const [left, setLeft] = useState(COUNTDOWN_SECS);
  const requestId = pending?.requestId ?? null;
  const shownId = useRef<string | null>(null);

  useEffect(() => {
    if (!requestId) return;
    if (shownId.current !== requestId) {
      shownId.current = requestId;
      setLeft(COUNTDOWN_SECS);
      chime();
    }
    const timer = setInterval(() => {
      setLeft((n) => {
        if (n <= 1) {
          clearInterval(timer);
          return 0;
        }
        return n - 1;
      });
    }, 1000);
    return () => clearInterval(timer);
  }, [requestId]);

  const queuedNote = <div className="permission-note">Queued… another UI-control task is running; this starts automatically when it finishes</div>;
  if (!pending) {
    return waiting ? (
      <div className="permission-bar" role="status">
        {queuedNote}
      </div>
    ) : null;
  }
  const sensitive = isSensitiveCommand(pending.permission, pending.patterns);
  const outbound = !sensitive && isOutboundAction(pending.permission, pending.patterns);
  const reply = (r: 'once' | 'always' | 'reject') => void getStore().getState().respondPermission(r);
  return (
    <div className={`permission-bar${sensitive ? ' sensitive' : ''}`} role="alert" data-request-id={pending.requestId}>
      <div className="permission-head">
        <strong className="permission-title">{sensitive ? 'Employee requests a command that may leak credentials' : 'Employee requests permission'}</strong>
        <span className={`permission-countdown${left <= 10 ? ' urgent' : ''}`}>
          ⏱️ {left}s
        </span>
      </div>
      <div className={`permission-action${pending.permission === 'bash' ? ' wrap' : ''}`}>{actionLine(pending.permission, pending.patterns)}</div>
      {sensitive && (
        <div className="permission-note">This command references your login credentials and sends them externally — verify the domain carefully before deciding</div>
      )}
      {outbound && <div className="permission-note">This action sends data out (leaves this computer) and cannot be undone once confirmed</div>}
      {waiting && queuedNote}
      <div className="permission-buttons">
        <button title="Reject this action" onClick={() => reply('reject')}>
          Reject
        </button>
        <button title="Allow this once" onClick={() => reply('once')}>
          Allow once
        </button>
        <button
          className="primary"
          title={sensitive ? 'Sensitive commands cannot be auto-approved; please confirm each time' : 'Always allow this type of action'}
          disabled={sensitive}
          onClick={() => reply('always')}
        >
          Always allow
        </button>
      </div>
    </div>
  );
}
