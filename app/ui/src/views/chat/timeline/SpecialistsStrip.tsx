// The specialists working on a task: one chip per employee with their tickets' progress, and the
// number of other tasks streaming in the background.
import { useState } from 'react';
import { useWorkspace } from '../../../state/useWorkspace';
import { plural } from '../../../state/text';
import type { ChatTask } from '../../../state/types';
import type { Ticket } from '../../../state/chatTypes';
import { isFailed, isRunning, money3, ticketDuration } from './flow';
import { formatDuration } from './steps';

export interface SpecialistChip {
  name: string;
  tickets: Ticket[];
  working: boolean;
  failed: boolean;
  done: number;
  total: number;
}

export function specialistChips(tickets: Ticket[]): SpecialistChip[] {
  const by = new Map<string, Ticket[]>();
  for (const t of tickets) by.set(t.agentName, [...(by.get(t.agentName) ?? []), t]);
  return [...by].map(([name, list]) => {
    const steps = list.flatMap((t) => t.steps ?? []);
    return {
      name,
      tickets: list,
      working: list.some(isRunning),
      failed: isFailed(list[list.length - 1]),
      done: steps.filter((s) => s.status === 'done').length,
      total: steps.length,
    };
  });
}

// Scrolls to a ticket's card; false when the card is not on screen.
export function jumpTo(ticketId: string): boolean {
  const el = document.getElementById(`ticket-${ticketId}`);
  if (!el) return false;
  el.scrollIntoView({ behavior: 'smooth', block: 'center' });
  return true;
}

export function SpecialistsStrip({ task }: { task: ChatTask }) {
  const background = useWorkspace((s) => s.tasks.filter((t) => t.streaming && t.id !== task.id).length);
  const [open, setOpen] = useState<string | null>(null);
  const [notHere, setNotHere] = useState<string | null>(null);
  const tickets = task.tickets ?? [];
  if (!tickets.length && !background) return null;
  const chips = specialistChips(tickets);
  const anyRunning = tickets.some(isRunning);
  const chip = chips.find((c) => c.name === open);
  const now = Date.now();
  return (
    <div className="specialists">
      <div className="specialists-title">{anyRunning ? 'Active specialists' : 'Specialists on this task'}</div>
      <div className="chips">
        {chips.map((c) => (
          <button type="button" key={c.name} className="chip" onClick={() => setOpen(open === c.name ? null : c.name)}>
            <span className={`status-dot ${c.working ? 'status-working dot-work' : c.failed ? 'dot-fail' : 'dot-ok'}`} />
            {c.name}
            {c.tickets.length > 1 && <span> ×{c.tickets.length}</span>}
            {c.total > 0 ? (
              <span className="chip-progress">
                <progress max={c.total} value={c.done} /> {c.done}/{c.total}
              </span>
            ) : c.working ? (
              <span className="muted"> starting…</span>
            ) : (
              <span className="muted"> {plural(c.tickets.length, 'ticket')}</span>
            )}
          </button>
        ))}
        {background > 0 && <span className="chip muted">{plural(background, 'background task')}</span>}
      </div>
      {chip && (
        <div className="specialist-panel">
          <div className="specialist-head">
            {chip.name}’s work · {chip.total ? `${chip.done}/${chip.total} steps done` : plural(chip.tickets.length, 'ticket')}
          </div>
          {[...chip.tickets].reverse().map((t) => (
            <div key={t.id} className="specialist-ticket">
              <span>{isRunning(t) ? '⏳' : isFailed(t) ? '❌' : '✅'}</span> {t.description || 'Subtask'} · {formatDuration(ticketDuration(t, now))} · {money3(t.cost ?? 0)}
              <button type="button" className="link small" onClick={() => setNotHere(jumpTo(t.id) ? null : t.id)}>
                Jump to its card in the conversation
              </button>
              {notHere === t.id && <div className="muted small">From an earlier round — its full record is in this panel</div>}
              {t.error && <div className="ticket-error">{t.error}</div>}
              {(t.steps ?? []).map((s) => {
                const d = s.detail ? s.detail : '';
                return (
                  <div key={s.id} className="small muted">
                    {s.label}: {d.slice(0, 60)}
                  </div>
                );
              })}
              {t.report && <div className="small">{t.report.slice(0, 160)}</div>}
            </div>
          ))}
        </div>
      )}
    </div>
  );
}
