// The records of a chat turn: the chunks a turn yields, the task's timeline, tickets, flow marks,
// citations, queued messages and permission questions.

export type ChunkType =
  | 'text' | 'reasoning' | 'tool_call' | 'tool_result' | 'tool_output_delta' | 'citations' | 'answer_revised'
  | 'attempt_rollback' | 'permission_ask' | 'capability_enabled' | 'capability_needs_download' | 'budget_progress'
  | 'model_routed' | 'session_started' | 'delegation_started' | 'delegation_finished' | 'ticket_event' | 'error'
  // cloud turns only
  | 'orchestrate_trigger' | 'url_extracting' | 'url_extracted';

// The delegation a sub-agent's chunk belongs to.
export interface SubRef {
  slug: string;
  name: string;
  ticket: string;
}

// One piece of a turn. content is JSON text for every type but text, reasoning, answer_revised
// and error.
export interface ChatChunk {
  type: ChunkType;
  content: string;
  sub?: SubRef;
}

export type TimelineKind = 'plan' | 'read' | 'tool' | 'deliverable' | 'info' | 'warn';
export type TimelineStatus = 'running' | 'done' | 'error';

// A step of the task timeline or of a ticket. A tool entry's detail is JSON text
// {tool, input, output, status, liveOutput}.
export interface TimelineEntry {
  id: string;
  kind: TimelineKind;
  label: string;
  detail?: string;
  status: TimelineStatus;
  at: number;
  agentName?: string;
  href?: string;
}

export type TicketStatus = 'running' | 'completed' | 'failed' | 'timeout' | 'dispatched';

// A sub-task handed to a role sub-agent.
export interface Ticket {
  id: string;
  slug: string;
  agentName: string;
  description: string;
  status: TicketStatus;
  steps: TimelineEntry[];
  report: string;
  scriptNode?: string;
  startedAt: number;
  finishedAt?: number;
  summary?: string;
  cost?: number;
  tokens?: number;
  durationMs?: number;
  error?: string;
}

// Where a ticket card sits in the answer: text up to a length, or a ticket.
export type FlowMark = { kind: 'text'; upto: number } | { kind: 'ticket'; ticketId: string };

export interface Citation {
  source: string;
  heading?: string;
  page?: number | string;
  fileType?: string;
  snippet?: string;
  score?: number;
}

export interface Deliverable {
  id: string;
  title: string;
  kind: 'link';
  href: string;
  at: number;
}

// An image as the composer holds it.
export interface ComposerImage {
  base64: string;
  mimeType: string;
  name: string;
  previewUrl: string;
}

// An image as agent_run takes it.
export interface TurnImage {
  image: string;
  mimeType: string;
}

export interface QueueItem {
  taskId: string;
  text: string;
  images?: ComposerImage[];
}

export type PermissionReply = 'once' | 'always' | 'reject';

// One permission question of a task's turn.
export interface PendingPermission {
  taskId: string;
  requestId: string;
  permission: string;
  patterns: string[];
  tool: unknown | null;
  metadata: Record<string, unknown>;
}

export interface PendingPermissionEntry {
  requestId: string;
  permission: string;
  patterns: string[];
  tool?: unknown | null;
  metadata?: Record<string, unknown>;
}

export interface EmailDraft {
  // The chat task whose turn drafted it (the "send" reply goes there).
  taskId?: string;
  to: string;
  subject: string;
  from: string;
  bodyPreview: string;
}

export interface FlywheelOffer {
  ocSessionId: string;
  agentId: string;
  agentName: string;
  toolCallCount: number;
}

// A file change taken from a permission question's metadata (chat/diffs reads them).
export interface FileDiff {
  path: string;
  patch?: string;
  before?: string;
  after?: string;
  op?: 'create' | 'edit' | 'delete';
}
export type AppliedDiff = FileDiff;

// What one local turn cost.
export interface TurnUsage {
  cost: number;
  tokens: number;
}
