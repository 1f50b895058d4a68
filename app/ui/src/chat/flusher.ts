// Writes streamed answer text, reasoning and sub-task reports into the store at most once per
// frame of the page's frame scheduler (which stands in a timer for frames a hidden page does not
// get).
import { pageFrames, type FrameScheduler } from '../platform/frames';
import type { WorkspaceStore } from '../state/store';
import type { ChatTask } from '../state/types';

export interface Flusher {
  setText(text: string): void;
  setReasoning(text: string): void;
  // Appends to a ticket's report (on top of a report still waiting, else the stored one).
  appendReport(ticketId: string, piece: string): void;
  scheduleFlush(): void;
  flushNow(): void;
}

export function createFlusher(
  taskId: string,
  store: WorkspaceStore,
  assistantMessageId: string,
  onWrite: (task: ChatTask) => void,
  frames: FrameScheduler = pageFrames,
): Flusher {
  let text: string | null = null;
  let reasoning: string | null = null;
  const reports = new Map<string, string>();
  let cancel: (() => void) | null = null;

  const write = () => {
    cancel = null;
    if (text === null && reasoning === null && reports.size === 0) return;
    const t = text;
    const r = reasoning;
    const pending = new Map(reports);
    text = null;
    reasoning = null;
    reports.clear();
    const task = store.getState().tasks.find((x) => x.id === taskId);
    if (!task) return;
    let next: ChatTask = task;
    if (pending.size && task.tickets?.length) {
      next = { ...next, tickets: task.tickets.map((k) => (pending.has(k.id) ? { ...k, report: pending.get(k.id) as string } : k)) };
    }
    const last = next.messages[next.messages.length - 1];
    if ((t !== null || r !== null) && last && last.id === assistantMessageId) {
      const msg = { ...last };
      if (t !== null) msg.content = t;
      if (r !== null) msg.reasoning = r;
      next = { ...next, messages: [...next.messages.slice(0, -1), msg] };
    }
    if (next === task) return;
    store.setState((s) => ({ tasks: s.tasks.map((x) => (x.id === taskId ? next : x)) }));
    onWrite(next);
  };

  return {
    setText: (v) => {
      text = v;
    },
    setReasoning: (v) => {
      reasoning = v;
    },
    appendReport: (ticketId, piece) => {
      const waiting = reports.get(ticketId);
      if (waiting !== undefined) {
        reports.set(ticketId, waiting + piece);
        return;
      }
      const stored = store.getState().tasks.find((x) => x.id === taskId)?.tickets?.find((k) => k.id === ticketId)?.report ?? '';
      reports.set(ticketId, stored + piece);
    },
    scheduleFlush: () => {
      if (!cancel) cancel = frames.request(write);
    },
    flushNow: () => {
      cancel?.();
      write();
    },
  };
}
