// An answer with delegations: the answer text cut at the turn's flow marks, ticket cards between
// the pieces and hand-over lines before cards that do not follow a text piece.
import type { FlowMark, Ticket } from '../../../state/chatTypes';
import { formatDuration } from './steps';

export type FlowPiece =
  | { kind: 'text'; text: string }
  | { kind: 'handover'; text: string }
  | { kind: 'ticket'; ticket: Ticket };

export interface Flow {
  pieces: FlowPiece[];
  // The text after the last mark, drawn as a normal answer card.
  rest: string;
}

export function hasTicketMark(flow: FlowMark[] | undefined): boolean {
  return !!flow?.some((m) => m.kind === 'ticket');
}

export function buildFlow(answer: string, flow: FlowMark[], tickets: Ticket[], chiefName: string): Flow {
  const pieces: FlowPiece[] = [];
  let cut = 0;
  let prevTicket: Ticket | null = null;
  let lastWasText = false;
  for (const mark of flow) {
    if (mark.kind === 'text') {
      const upto = Math.min(Math.max(mark.upto, cut), answer.length);
      const text = answer.slice(cut, upto);
      cut = upto;
      if (text.trim()) {
        pieces.push({ kind: 'text', text });
        lastWasText = true;
      }
      continue;
    }
    const ticket = tickets.find((t) => t.id === mark.ticketId);
    if (!ticket) continue;
    if (!lastWasText) {
      pieces.push({
        kind: 'handover',
        text: prevTicket ? `${prevTicket.agentName} wraps up — over to ${ticket.agentName}` : `${chiefName} hands this to ${ticket.agentName}`,
      });
    }
    pieces.push({ kind: 'ticket', ticket });
    prevTicket = ticket;
    lastWasText = false;
  }
  return { pieces, rest: answer.slice(cut) };
}

export function isRunning(t: Ticket): boolean {
  return t.status === 'running' || t.status === 'dispatched';
}
export function isFailed(t: Ticket): boolean {
  return t.status === 'failed' || t.status === 'timeout';
}

export function ticketStatusLabel(t: Ticket): string {
  if (isRunning(t)) return 'Working';
  if (t.status === 'completed') return ' Done';
  if (t.status === 'timeout') return ' Timed out';
  return ' Failed';
}

export const TIMEOUT_NOTE = 'Subtask timed out and was stopped — its partial output is below. Try splitting it into smaller pieces.';
export const FAILED_NOTE = 'Subtask failed — the Chief of Staff will decide whether to retry or report.';

// The error line of an expanded card: the ticket's error, else the note of its failure.
export function ticketErrorText(t: Ticket): string | null {
  if (t.error) return t.error;
  if (t.status === 'timeout') return TIMEOUT_NOTE;
  if (t.status === 'failed') return FAILED_NOTE;
  return null;
}

export const money3 = (n: number) => `$${n.toFixed(3)}`;

export function ticketDuration(t: Ticket, now: number): number {
  if (typeof t.durationMs === 'number' && t.durationMs > 0) return t.durationMs;
  if (t.startedAt) return (t.finishedAt ?? now) - t.startedAt;
  return 0;
}

// The collapsed summary line: what it is about, steps, and after the end duration and cost.
export function ticketSummary(t: Ticket, now: number): string {
  const about = (t.description || t.summary || '').slice(0, 40);
  const parts = [about];
  const steps = t.steps ?? [];
  if (steps.length) parts.push(`${steps.filter((s) => s.status === 'done').length}/${steps.length} steps`);
  if (!isRunning(t)) {
    parts.push(formatDuration(ticketDuration(t, now)));
    parts.push(money3(t.cost ?? 0));
  }
  return parts.filter(Boolean).join(' · ');
}

// Failed, timed-out and erroring cards are always open; others follow the user's toggle, else
// open while running.
export function ticketExpanded(t: Ticket, userToggle: boolean | null): boolean {
  if (isFailed(t) || t.error) return true;
  return userToggle ?? isRunning(t);
}
