// The Dreaming and watchdog cards of the Scheduled view.
import { useState } from 'react';
import { installWatchdog, uninstallWatchdog } from '../../automation/commands';
import { DREAMING_ID } from '../../automation/systemTasks';
import { errorMessage } from '../../platform/log';
import { getStore } from '../../state/store';
import { useWorkspace } from '../../state/useWorkspace';

const st = () => getStore().getState();

function Switch({ on, title, disabled, onChange }: { on: boolean; title: string; disabled?: boolean; onChange: () => void }) {
  return <button type="button" role="switch" aria-checked={on} title={title} aria-label={title} className={`auto-switch${on ? ' on' : ''}`} disabled={disabled} onClick={onChange} />;
}

export function DreamingCard() {
  const on = useWorkspace((s) => s.dreamingEnabled);
  const task = useWorkspace((s) => s.scheduledTasks.find((t) => t.id === DREAMING_ID));
  const time = task?.rule?.type === 'daily' && task.rule.time ? task.rule.time : '02:00';
  return (
    <div className="auto-card" data-card="dreaming">
      <div className="auto-card-head">
        <h3>
          Dreaming · Memory consolidation <span className="auto-badge">System</span>
          {on && <span className="auto-on"> · On</span>}
        </h3>
        <Switch on={on} title={on ? 'Turn off dreaming' : 'Turn on dreaming'} onChange={() => st().setDreamingEnabled(!on)} />
      </div>
      <p>
        {on
          ? `Every night at ${time}, the assistant reviews today's conversations, consolidates what's worth remembering into long-term memory, and writes a dream journal. This is how it gets to know you over time.`
          : "When on, the assistant consolidates each day's conversations into long-term memory every night — preferences, tricks, lessons — so it understands you better over time."}
      </p>
      {on && task && (
        <label className="auto-inline">
          Runs at{' '}
          <input
            type="time"
            aria-label="Dreaming time"
            value={time}
            onChange={(e) => {
              if (/^\d{2}:\d{2}$/.test(e.target.value)) st().updateScheduledTask(DREAMING_ID, { rule: { type: 'daily', time: e.target.value } });
            }}
          />
        </label>
      )}
      <p className="auto-foot">Runs once nightly and costs a small amount (about one deep chat). Default 2:00 AM; change the time in the task list below.</p>
    </div>
  );
}

export const WATCHDOG_FAILED =
  "Registration failed — fell back to tray-only keep-alive (closed windows are still kept alive, but missed runs during sleep/full-quit won't be caught up)";

export function WatchdogCard() {
  const on = useWorkspace((s) => s.watchdogEnabled);
  const [busy, setBusy] = useState(false);
  const [failed, setFailed] = useState<string | null>(null);
  const flip = async () => {
    const next = !on;
    setBusy(true);
    setFailed(null);
    try {
      if (next) await installWatchdog(5);
      else await uninstallWatchdog();
      st().setWatchdogEnabled(next);
    } catch (e) {
      setFailed(errorMessage(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="auto-card" data-card="watchdog">
      <div className="auto-card-head">
        <h3>
          Background keep-alive · Watchdog{on && <span className="auto-on"> · On</span>}
        </h3>
        <Switch on={on} title={on ? 'Turn off watchdog' : 'Turn on watchdog'} disabled={busy} onChange={() => void flip()} />
      </div>
      <p>
        {on
          ? "Every 5 minutes it checks: if the app isn't running it silently restarts in the background and catches up on missed runs. Tasks survive sleep and full app quit."
          : 'When on, it registers a system-level scheduled task that can restart the app and run missed tasks even after full quit or sleep — true persistence across reboots.'}
      </p>
      {failed !== null && (
        <p className="auto-error" role="alert" title={failed}>
          {WATCHDOG_FAILED}
        </p>
      )}
      <p className="auto-foot">Uses OS-level scheduling (Windows Task Scheduler / macOS launchd / Linux cron). Falls back to tray-only keep-alive in restricted environments.</p>
    </div>
  );
}
