// The Scheduled view: what scheduled tasks are, the Dreaming and watchdog switches, cloud tasks,
// the user's task list and the creation dialog.
import { useState } from 'react';
import { DreamingCard, WatchdogCard } from './automation/Cards';
import { CloudPanel } from './automation/CloudPanel';
import { CreateDialog } from './automation/CreateDialog';
import { TaskList } from './automation/TaskList';
import { ViewFrame } from './ViewFrame';
import './automation/automation.css';

export default function AutomationView() {
  const [creating, setCreating] = useState(false);
  return (
    <ViewFrame
      icon="⏰"
      title="Scheduled"
      subtitle="Your AI team runs tasks on schedule, no babysitting needed"
      actions={
        <button type="button" className="primary" onClick={() => setCreating(true)}>
          {' New task'}
        </button>
      }
    >
      <div className="auto-view">
        <div className="auto-card auto-explain">
          <h3>What are scheduled tasks?</h3>
          <p>
            Set a time and an instruction, and the Chief Assistant runs it automatically — no need to keep the app open. e.g. "Generate the store daily report at 9am every day", "Watch competitor prices every Monday".
          </p>
          <p className="auto-foot">Note: runs charge per depth tier. If the window is closed, the watchdog + tray keep-alive picks up missed runs.</p>
        </div>
        <DreamingCard />
        <CloudPanel />
        <WatchdogCard />
        <TaskList onCreate={() => setCreating(true)} />
      </div>
      {creating && <CreateDialog onClose={() => setCreating(false)} />}
    </ViewFrame>
  );
}
