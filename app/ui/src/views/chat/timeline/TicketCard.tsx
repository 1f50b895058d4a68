// A sub-task ticket inside an answer: who works on it, its state, steps and report.
import { memo, useEffect, useState } from 'react';
import type { Ticket } from '../../../state/chatTypes';
import { Markdown } from '../markdown/Markdown';
import { formatDuration } from './steps';
import { isRunning, money3, ticketDuration, ticketErrorText, ticketExpanded, ticketStatusLabel, ticketSummary } from './flow';
import { StepRow } from './StepList';

function useNow(running: boolean): number {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    if (!running) return;
    const id = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(id);
  }, [running]);
  return now;
}

export const TicketCard = memo(function TicketCard({ ticket, avatar, detailed }: { ticket: Ticket; avatar: string; detailed: boolean }) {
  const running = isRunning(ticket);
  const now = useNow(running);
  const [toggle, setToggle] = useState<boolean | null>(null);
  // A finished card folds again unless the user opened it.
  const open = ticketExpanded(ticket, toggle);
  const runFor = ticket.startedAt ? now - ticket.startedAt : 0;
  const error = ticketErrorText(ticket);
  return (
    <div id={`ticket-${ticket.id}`} className={`ticket-card ticket-${ticket.status}`}>
      <button type="button" className="ticket-head" onClick={() => setToggle(!open)} aria-expanded={open}>
        <span className="avatar">{avatar}</span>
        <span className="ticket-agent">{ticket.agentName}</span>
        {ticket.scriptNode && <span className="ticket-node">{ticket.scriptNode}</span>}
        {!open && <span className="ticket-summary">{ticketSummary(ticket, now)}</span>}
        <span className="ticket-status">
          {running && <span className="spinner mini" />}
          {ticketStatusLabel(ticket)}
        </span>
        {running && runFor >= 1000 && <span className="ticket-time">{formatDuration(runFor)}</span>}
      </button>
      {open && (
        <div className="ticket-body">
          {ticket.description && <div className="ticket-desc">{ticket.description}</div>}
          {(ticket.steps ?? []).map((s) => (
            <StepRow key={s.id} entry={s} detailed={detailed} />
          ))}
          {error && <div className="ticket-error">{error}</div>}
          <div className="ticket-report">
            <div className="ticket-report-head">{ticket.agentName}’s report</div>
            {ticket.report ? <Markdown text={ticket.report} streaming={running} /> : running ? <div className="muted">Working on it…</div> : null}
          </div>
          {!running && (
            <div className="ticket-foot muted small">
              {formatDuration(ticketDuration(ticket, now))} · {ticket.tokens ?? 0} tokens · {money3(ticket.cost ?? 0)}
            </div>
          )}
        </div>
      )}
    </div>
  );
});
