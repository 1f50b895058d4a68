// The interface's central store: its state and actions as one type, and the handle through which
// every area and view reaches the one instance. The instance itself is composed at the top
// (composition.ts) from the slices of every area and registered here at start.
import type { StoreApi, UseBoundStore } from 'zustand';
import { generateId } from './ids';
import type { PersistedState } from './persisted';
import { CHIEF_ID } from './roster';
import type {
  BrowserActions, ChatActions, ChatRunState, ConversationActions, EngineRunState, OrgActions, ProjectActions, RosterActions,
  SchedulerActions,
} from './slices';
import type { Agent, AgentStatus, BrowserLog, ChatTask, PermissionRequest, UpdateInfo, UpdateProgress, ViewId } from './types';

export interface RunState extends EngineRunState {
  view: ViewId;
  settingsSection: string;
  rightPanelOpen: boolean;
  searchOpen: boolean;
  loginOpen: boolean;
  pairingOpen: boolean;
  videoFlowOpen: boolean;
  expertSlug: string | null;
  agents: Agent[];
  agentStatus: Record<string, AgentStatus>;
  tasks: ChatTask[];
  activeTaskId: string;
  input: string;
  taskGoal: string;
  taskBudgetUsd: number | null;
  streaming: boolean;
  projectContext: string | null;
  workflows: unknown[];
  permissionRequest: PermissionRequest | null;
  updateAvailable: UpdateInfo | null;
  updateProgress: UpdateProgress | null;
  updatePanelOpen: boolean;
  devicePaired: boolean;
  pairedDeviceName: string | null;
  emailBound: boolean;
  sidecarHealth: string;
  ragReady: boolean;
  sheetkitReady: boolean;
  reelkitReady: boolean;
  browserStatus: string;
  browserFrame: string | null;
  browserLogs: BrowserLog[];
  browserUrl: string;
  browserPanelOpen: boolean;
  browserControlEnabled: boolean;
}

export interface Actions {
  setView(view: ViewId): void;
  setSettingsSection(section: string): void;
  toggleRail(): void;
  setRailCollapsed(collapsed: boolean): void;
  toggleRightPanel(): void;
  setSearchOpen(open: boolean): void;
  setLoginOpen(open: boolean): void;
  setPairingOpen(open: boolean): void;
  // Changes the work directory; answers whether it really changed.
  setWorkDir(dir: string | null): boolean;
  // Drops a directory from the recent list; refuses the current one (answers false).
  removeWorkDir(dir: string): boolean;
  newTask(agentId?: string): string;
  setPermissionRequest(r: PermissionRequest | null): void;
  setPermissionMode(mode: PersistedState['permissionMode']): void;
  patch(p: Partial<WorkspaceState>): void;
  setEmailBound(bound: boolean): void;
  dismissEmailDraft(): void;
  enableRag(on: boolean): Promise<void>;
  enableSheetkit(on: boolean): Promise<void>;
  enableReelkit(on: boolean): Promise<void>;
  refreshRagEngineStatus(): Promise<void>;
  refreshSheetkitStatus(): Promise<void>;
  refreshReelkitStatus(): Promise<void>;
  scheduleRagActivation(reason?: string, force?: boolean): Promise<void>;
  cancelRagActivation(): void;
  doLogin(email: string, password: string): Promise<{ ok: boolean; error?: string }>;
  finishAuth(): Promise<void>;
  doLogout(): void;
  // The update check and install (the settings row and the titlebar badge share them).
  checkForUpdate(): Promise<string | null>;
  installUpdate(): Promise<boolean>;
}


export type WorkspaceState = PersistedState & RunState & Actions & ProjectActions & ChatRunState & ChatActions & RosterActions & SchedulerActions & ConversationActions & BrowserActions & OrgActions;

export function emptyTask(agentId = CHIEF_ID): ChatTask {
  const now = Date.now();
  return {
    id: `task_${generateId(now)}`,
    sessionId: null,
    agentId,
    messages: [],
    timeline: [],
    deliverables: [],
    streaming: false,
    lastResult: null,
    createdAt: now,
    updatedAt: now,
    ocSessionId: null,
    goal: '',
    longTaskId: null,
  };
}

export const MAX_RECENT_WORKDIRS = 8;

// The recent list after a work-directory change.
export function nextRecentWorkDirs(recent: string[], oldDir: string | null, newDir: string | null): string[] {
  let list = recent.slice();
  if (oldDir && newDir && oldDir !== newDir) {
    list = [oldDir, ...list.filter((d) => d !== oldDir && d !== newDir)];
  } else if (!oldDir && newDir && !list.includes(newDir)) {
    list = [newDir, ...list];
  }
  return list.slice(0, MAX_RECENT_WORKDIRS);
}

export type WorkspaceStore = UseBoundStore<StoreApi<WorkspaceState>>;

// The store holder for code outside views.
let storeRef: WorkspaceStore | null = null;
export function setStoreRef(store: WorkspaceStore): void {
  storeRef = store;
}
export function getStore(): WorkspaceStore {
  if (!storeRef) throw new Error('[_storeRef] store 尚未注入（setStoreRef 未调用）');
  return storeRef;
}
