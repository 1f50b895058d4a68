// Shapes the interface store holds. Feature areas extend these as they land.
import type { Citation, Deliverable, FlowMark, Ticket, TimelineEntry } from './chatTypes';

export type ViewId =
  | 'workspace' | 'projects' | 'automation' | 'content' | 'billing' | 'settings'
  | 'roster' | 'org' | 'dept' | 'market' | 'invite' | 'creator' | 'learning';

export type AgentStatus = 'idle' | 'working' | 'delivered' | 'error';
export type PermissionMode = 'ask' | 'auto' | 'plan';
export type Depth = 'deep' | 'deeper';

export interface AccountSummary {
  id: string;
  email: string;
  name: string;
  plan: string;
  token_balance: number;
  subscription_balance: number;
  subscription_expires_at: string | null;
  orvanta_uid: string | null;
}

export interface SubAgent {
  id: string;
  name: string;
  description: string;
  emoji: string;
}

export interface EmployeeWorkflow {
  id: string;
  name: string;
  industry: string;
  stepCount: number;
  agentCount: number;
  estimatedTime: string;
  description: string;
  deliverablesSummary: string[];
}

// One employee of the roster.
export interface Agent {
  id: string;
  name: string;
  label?: string;
  description: string;
  systemPrompt: string;
  tools: string[];
  capabilities: string[];
  suggestions: string[];
  icon: string;
  price: number;
  industry: string;
  hired: boolean;
  // "builtin" for employees made from the vendor's role list, "market" for market employees;
  // absent for the local built-in table and for custom employees.
  source?: 'builtin' | 'market' | 'custom';
  isCustom?: boolean;
  skills?: string[];
  agentCount?: number;
  marketSalary?: unknown;
  subAgents?: SubAgent[];
  workflows?: EmployeeWorkflow[];
  marketAgentId?: string;
  creatorId?: string;
  creatorTitle?: string;
  acceptance?: unknown;
  hiredUntil?: string | number | null;
  vibe?: string;
  tagline?: string;
}

export interface MarketBookmark {
  agent_id: string;
  name: string;
  description?: string;
  category?: string;
  creator_id?: string;
  creator_title?: string;
  hired: boolean;
  trialing?: boolean;
  acceptance?: unknown;
  hiredUntil?: string | number | null;
}

export interface ChatMessage {
  id: string;
  role: string;
  content: string;
  timestamp: number;
  images?: { url: string }[];
  reasoning?: string;
  error?: string;
  citations?: Citation[];
  localCost?: number;
  localTokens?: number;
  executionId?: string;
  // User messages: the turn reached the back end (its TurnStarted arrived), and how many
  // interjections the back end took into that turn; undo and retry remove as many back-end turns.
  backendTurn?: boolean;
  interjections?: number;
  [extra: string]: unknown;
}

// A chat task (one open conversation). sessionId is the key of its saved record and the id the
// first local turn gives the back end; ocSessionId is the back end's own id once it differs
// (a failed session replaced), used for every command that names the back-end session.
export interface ChatTask {
  id: string;
  sessionId: string | null;
  agentId: string;
  messages: ChatMessage[];
  timeline: TimelineEntry[];
  deliverables: Deliverable[];
  streaming: boolean;
  wasInterrupted?: boolean;
  lastResult: string | null;
  createdAt: number;
  updatedAt: number;
  ocSessionId: string | null;
  goal: string;
  longTaskId: string | null;
  tickets?: Ticket[];
  flow?: FlowMark[];
  collabTemplateId?: string | null;
  budgetSeg?: number;
  budgetYuan?: number;
  routedModel?: string;
  routedProvider?: string;
  autoRetryCount?: number;
  // The running turn's cancel function (never persisted).
  cancel?: (() => void) | null;
}

export interface CrashRecoveryTask {
  id: string;
  sessionId: string | null;
  agentId: string;
  streaming: false;
  wasInterrupted: boolean;
  lastResult: string | null;
  createdAt: number;
  updatedAt: number;
  ocSessionId: string | null;
  goal: string;
  longTaskId: string | null;
}

// When a scheduled task fires; times are local "HH:MM", `at` a date-and-time input's value.
export interface ScheduleRule {
  type: string;
  time?: string;
  at?: string;
  weekdays?: number[];
  monthDay?: number;
  intervalMinutes?: number;
}

export type GoalStatus = 'in_progress' | 'achieved' | 'blocked';
export type StopReason = 'budget_exhausted' | 'goal_achieved' | 'goal_blocked';

// One run of a scheduled task, newest first in runHistory.
export interface RunRecord {
  at: number;
  status: 'success' | 'failed';
  chargedFen?: number;
  roundsRun?: number;
  goalStatus?: GoalStatus;
  sessionId?: string;
  blocked?: string;
  approved?: string;
  note?: string;
  error?: string;
}

export interface ScheduledTask {
  id: string;
  name?: string;
  enabled?: boolean;
  rule?: ScheduleRule;
  prompt?: string;
  agentId?: string;
  workDir?: string | null;
  goal?: string;
  maxRounds?: number;
  budgetFen?: number;
  spentFen: number;
  roundsRun: number;
  notifySuccess?: boolean;
  notifyFail?: boolean;
  executeIn?: 'local' | 'cloud';
  system?: true;
  createdAt?: number;
  lastRunAt?: number;
  lastStatus?: 'running' | 'success' | 'failed';
  lastGoalStatus?: GoalStatus;
  stoppedReason?: StopReason;
  runHistory?: RunRecord[];
  ocSessionId?: string;
  [extra: string]: unknown;
}

export interface Project {
  id: string;
  name: string;
  // An icon key (folder, star, …) or any short text such as an emoji.
  emoji: string;
  description: string;
  pinnedExperts: string[];
  createdAt: number;
  updatedAt: number;
}

export interface PermissionRequest {
  mode: string;
  reason?: string;
}

// The org chart the store keeps (org/chart works on it).
export type OrgNodeType = 'department' | 'employee' | 'team';

export interface DeptRule {
  id: string;
  text: string;
  enabled: boolean;
}

export interface OrgNode {
  id: string;
  type: OrgNodeType;
  name: string;
  parentId: string;
  order: number;
  duty?: string;
  agentId?: string;
  squadId?: string;
  status?: 'temp' | 'formal';
  goal?: string;
  rules?: DeptRule[];
  budgetFen?: number;
  budgetMonthKey?: string;
}

export interface OrgChart {
  rootId: string;
  nodes: OrgNode[];
  version: number;
  createdAt: number;
  updatedAt: number;
}

export interface NewOrgNode {
  type: OrgNodeType;
  name: string;
  parentId: string;
  agentId?: string;
  squadId?: string;
  duty?: string;
}

// A project as the form makes it.
export interface NewProject {
  name: string;
  emoji?: string;
  description?: string;
  pinnedExperts?: string[];
}

// A line of the browser panel's log.
export interface BrowserLog {
  level: string;
  text: string;
  url?: string;
  at?: number;
}

// 'downloaded': this run downloaded the engine and its activation has not finished yet.
export type DownloadState = 'idle' | 'downloading' | 'downloaded' | 'failed';

// A newer version and the progress of its install.
export interface UpdateInfo {
  version: string;
  notes: string;
  pubDate?: string;
}

export interface UpdateProgress {
  phase: 'downloading' | 'done';
  downloaded: number;
  total: number | null;
  version: string;
}

// Whether undoing the last exchange worked, and why not.
export type UndoResult = { ok: true } | { ok: false; error: string };
