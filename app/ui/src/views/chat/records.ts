// The chat task records this view draws, as the turn driver keeps them. Fields the view reads are
// all optional, so saved conversations of older shapes draw too.
import type { ChatMessage, ChatTask } from '../../state/types';

export type EntryKind = 'plan' | 'read' | 'tool' | 'deliverable' | 'info' | 'warn';
export type EntryStatus = 'running' | 'done' | 'error';

export interface TimelineEntry {
  id: string;
  kind: EntryKind | string;
  label: string;
  detail?: string;
  status: EntryStatus | string;
  at: number;
  agentName?: string;
  href?: string;
}

export interface ToolDetail {
  tool?: string;
  input?: unknown;
  output?: unknown;
  status?: string;
  liveOutput?: string;
}

export type TicketStatus = 'running' | 'dispatched' | 'completed' | 'failed' | 'timeout';

export interface Ticket {
  id: string;
  slug?: string;
  agentName: string;
  description?: string;
  status: TicketStatus | string;
  steps?: TimelineEntry[];
  report?: string;
  scriptNode?: string;
  startedAt?: number;
  finishedAt?: number;
  summary?: string;
  cost?: number;
  tokens?: number;
  durationMs?: number;
  error?: string;
}

export type FlowMark = { kind: 'text'; upto: number } | { kind: 'ticket'; ticketId: string };

export interface Citation {
  source: string;
  heading?: string;
  page?: number | string;
  fileType?: string;
  snippet?: string;
  score?: number;
}

export interface Message extends ChatMessage {
  role: 'user' | 'assistant' | string;
  reasoning?: string;
  error?: string;
  citations?: Citation[];
  localCost?: number;
  localTokens?: number;
  executionId?: string;
}

export interface Deliverable {
  id: string;
  title: string;
  kind: 'link';
  href: string;
  at: number;
}

export interface TaskView extends Omit<ChatTask, 'messages' | 'timeline' | 'deliverables' | 'tickets'> {
  messages: Message[];
  timeline: TimelineEntry[];
  deliverables: Deliverable[];
  tickets?: Ticket[];
  flow?: FlowMark[];
  collabTemplateId?: string | null;
  budgetSeg?: number;
  budgetYuan?: number;
}

export function asTaskView(task: ChatTask): TaskView {
  return task as unknown as TaskView;
}

export function parseDetail(detail: string | undefined): ToolDetail | null {
  if (!detail) return null;
  try {
    const v = JSON.parse(detail) as unknown;
    return v && typeof v === 'object' ? (v as ToolDetail) : null;
  } catch {
    return null;
  }
}
