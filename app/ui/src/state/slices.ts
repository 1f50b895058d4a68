// The areas' parts of the store as its type names them: each area's run-time fields and actions.
// The areas implement them (projects/slice, org/rosterSlice, org/orgSlice, chat/slice,
// automation/slice, conversations/slice, browser/slice, settings/engineActions); the store's
// composition puts them together.
import type { MarketAgentRecord } from '../api/employees';
import type {
  AppliedDiff, ComposerImage, EmailDraft, FlywheelOffer, PendingPermission, PendingPermissionEntry, PermissionReply, QueueItem,
} from './chatTypes';
import type {
  Agent, BrowserLog, DownloadState, NewOrgNode, NewProject, OrgChart, OrgNode, ScheduledTask, UndoResult,
} from './types';
import type { ChatSession } from './sessions';

export interface ProjectActions {
  createProject(input: NewProject): string;
  updateProject(id: string, change: { name?: string; emoji?: string; description?: string }): void;
  pinProjectExpert(id: string, slug: string): void;
  unpinProjectExpert(id: string, slug: string): void;
  // Resolves once the project's chats are back in the Inbox.
  deleteProject(id: string): Promise<void>;
  setActiveProject(id: string | null): void;
  // Resolves with whether the chat moved.
  setSessionProject(chatId: string, projectId: string | null): Promise<boolean>;
}

export interface RosterActions {
  setActiveAgent(id: string): void;
  createCustomAgent(description: string): Promise<{ ok: boolean; error?: string }>;
  addMarketAgent(m: MarketAgentRecord, options?: { trialing?: boolean }): Promise<void>;
  rehydrateHiredAgents(): Promise<void>;
  setUserNickname(name: string): void;
  isAgentCallable(profile: Agent | null | undefined): boolean;
  getDisplayName(roleName: string, slug?: string | null): string;
}

export interface OrgActions {
  setOrgChart(chart: OrgChart): void;
  addOrgNode(input: NewOrgNode): boolean;
  moveOrgNode(nodeId: string, newParentId: string, position?: number): boolean;
  removeOrgNode(nodeId: string): boolean;
  updateOrgNode(nodeId: string, patch: Partial<OrgNode>): boolean;
  addTempAgent(agentId: string, name: string): boolean;
  promoteTempNode(nodeId: string, deptId: string): boolean;
  // Replaces the chart by the default one built from the roster.
  resetOrgChart(): void;
}

export interface ChatRunState {
  messageQueue: QueueItem[];
  pendingImages: ComposerImage[];
  activeWorkflowId: string | null;
  pendingPermissionsByTask: Record<string, PendingPermissionEntry>;
  pendingPermission: PendingPermission | null;
  cuaLockHolder: string | null;
  cuaLockWaiting: string | null;
  appliedDiffs: AppliedDiff[];
  pendingEmailDraft: EmailDraft | null;
  pendingFlywheelEnhance: FlywheelOffer | null;
}

export interface ChatActions {
  // The composer's text and images on the active task (queued while it streams); resolves when
  // the turn and its finishing steps are over.
  send(): Promise<void>;
  // Sends text (and images) on a task (default the active one) without touching the composer's
  // input or pending images; queued while that task streams.
  sendDirect(text: string, images?: ComposerImage[], taskId?: string): Promise<void>;
  // Adds the composer's text to the active task's running turn; answers false when it fell
  // back to a (queued) send.
  interject(): Promise<boolean>;
  stop(): void;
  retryLast(taskId?: string): Promise<void>;
  editMessage(messageId: string, text: string): Promise<void>;
  approveAndExecute(): Promise<void>;
  respondPermission(reply: PermissionReply): Promise<void>;
  approvePermissionRequest(): void;
  rejectPermissionRequest(): void;
  switchTask(taskId: string): void;
  closeTask(taskId: string): void;
}

// A task as the form makes it: the store gives it its id (unless it has a fixed one) and createdAt.
export type NewScheduledTask = Partial<ScheduledTask> & Pick<ScheduledTask, 'spentFen' | 'roundsRun'>;

export interface SchedulerActions {
  // Answers the new task's id.
  addScheduledTask(task: NewScheduledTask): string;
  updateScheduledTask(id: string, patch: Partial<ScheduledTask>): void;
  removeScheduledTask(id: string): void;
  toggleScheduledTask(id: string): void;
  setDreamingEnabled(on: boolean): void;
  setWatchdogEnabled(on: boolean): void;
}

export interface ConversationActions {
  refreshSessions(): Promise<ChatSession[]>;
  openSession(id: string): Promise<void>;
  removeSession(id: string): Promise<void>;
  hardDeleteSession(id: string): Promise<void>;
  toggleArchiveSession(id: string): Promise<void>;
  togglePinSession(id: string): Promise<void>;
  renameSession(id: string, name: string): Promise<void>;
  forkSession(id: string): Promise<string>;
  undoLastTurn(): Promise<UndoResult>;
}

export interface BrowserActions {
  setBrowserStatus(status: string): void;
  setBrowserFrame(frame: string | null): void;
  appendBrowserLog(log: BrowserLog): void;
  clearBrowserLogs(): void;
  setBrowserUrl(url: string): void;
  setBrowserPanelOpen(open: boolean): void;
  toggleBrowserPanel(): void;
  setBrowserControlEnabled(on: boolean): void;
}

export interface EngineRunState {
  ragDownloadState: DownloadState;
  ragDownloadProgress: number;
  sheetkitDownloadState: DownloadState;
  sheetkitDownloadProgress: number;
  reelkitDownloadState: DownloadState;
  reelkitDownloadProgress: number;
}
