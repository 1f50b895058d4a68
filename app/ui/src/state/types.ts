// Shapes the interface store holds. Feature areas extend these as they land.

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

export interface Agent {
  id: string;
  name: string;
  label: string;
  description: string;
  systemPrompt: string;
  tools: string[];
  capabilities: string[];
  suggestions: string[];
  icon: string;
  price: number;
  industry: string;
  hired: boolean;
  source: 'builtin' | 'market' | 'custom';
  isCustom: boolean;
  marketAgentId?: string;
  creatorId?: string;
  creatorTitle?: string;
  acceptance?: unknown;
  hiredUntil?: number;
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
  hiredUntil?: number;
}

export interface ChatMessage {
  id: string;
  role: string;
  content: string;
  timestamp: number;
  images?: { url: string }[];
  [extra: string]: unknown;
}

export interface ChatTask {
  id: string;
  sessionId: string | null;
  agentId: string;
  messages: ChatMessage[];
  timeline: unknown[];
  deliverables: unknown[];
  streaming: boolean;
  wasInterrupted?: boolean;
  lastResult: string | null;
  createdAt: number;
  updatedAt: number;
  ocSessionId: string | null;
  goal: string;
  longTaskId: string | null;
  pendingPermission?: unknown;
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

export interface ScheduledTask {
  id: string;
  enabled?: boolean;
  workDir?: string | null;
  spentFen: number;
  roundsRun: number;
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
