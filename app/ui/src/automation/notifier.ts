// Desktop notices after a scheduled run or a goal loop's stop.
import { invoke, isShell } from '../platform/bridge';
import { errorMessage } from '../platform/log';
import type { ScheduledTask, StopReason } from '../state/types';

export type Outcome = 'success' | 'failed' | StopReason;

const money = (fen: number | undefined) => ((typeof fen === 'number' ? fen : 0) / 100).toFixed(2);

// The title and body of a notice, or null when the task asked for silence.
export function noticeFor(task: ScheduledTask, outcome: Outcome): { title: string; body: string } | null {
  if (outcome === 'success' && task.notifySuccess === false) return null;
  if (outcome === 'failed' && task.notifyFail === false) return null;
  const name = task.name ?? '';
  const goalOrName = task.goal || name;
  switch (outcome) {
    case 'success':
      return { title: `✅ Scheduled task completed: ${name}`, body: 'Your AI employee finished this task in the background — click to view the result' };
    case 'failed':
      return { title: `❌ Scheduled task failed: ${name}`, body: 'The task hit an error — open Orvanta for details' };
    case 'budget_exhausted': {
      const budget = task.budgetFen ? ` / $${money(task.budgetFen)}` : '';
      return {
        title: `⚠️ Task paused: ${name}`,
        body: `Budget exhausted (spent $${money(task.spentFen)}${budget} over ${task.roundsRun ?? 0} rounds) — auto-paused. Open Orvanta to check progress`,
      };
    }
    case 'goal_achieved':
      return {
        title: `🎯 Goal achieved: ${goalOrName}`,
        body: 'Your AI employee reports the goal is achieved — the task has been auto-paused. Open Orvanta to view the result',
      };
    default:
      return {
        title: `❓ Your input is needed: ${goalOrName}`,
        body: 'Your AI employee reports the goal is blocked and needs your help. Open Orvanta to see why',
      };
  }
}

// Shows it: at once with permission granted; after asking when never decided; never when denied.
export async function notifyTask(task: ScheduledTask, outcome: Outcome): Promise<void> {
  const notice = noticeFor(task, outcome);
  if (!notice || !isShell()) return;
  try {
    let granted = (await invoke<boolean>('plugin:notification|is_permission_granted')) === true;
    if (!granted) {
      const state = await invoke<string>('plugin:notification|permission_state').catch(() => 'default');
      if (state !== 'denied') granted = (await invoke<string>('plugin:notification|request_permission')) === 'granted';
    }
    if (!granted) {
      console.warn('[Scheduler] 通知未显示：没有桌面通知服务或权限被拒绝');
      return;
    }
    await invoke('plugin:notification|notify', { options: notice });
  } catch (e) {
    console.warn(`[Scheduler] 通知发送失败：${errorMessage(e)}`);
  }
}
