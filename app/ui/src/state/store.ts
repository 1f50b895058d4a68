// The interface's central store: one object every view reads through selectors and changes
// through actions. The persisted subset is written whole to "qv-workspace" after every change
// that changes it.
import { create, type StoreApi, type UseBoundStore } from 'zustand';
import { createJSONStorage, persist, type StateStorage } from 'zustand/middleware';
import { isShell } from '../platform/bridge';
import { storage } from './storage';
import { generateId } from './ids';
import { loadPersisted, PERSISTED_DEFAULTS, persistedSubset, STORE_KEY, type PersistedState } from './persisted';
import { BUILTIN_AGENTS, CHIEF_ID } from './roster';
import { projectActions, type ProjectActions } from '../projects/slice';
import { rosterActions, type RosterActions, type RosterState } from '../org/rosterSlice';
import { orgActions, type OrgActions } from '../org/orgSlice';
import type { Agent, AgentStatus, ChatTask, PermissionRequest, ViewId } from './types';
import { installUpdate, probeUpdate, type UpdateInfo, type UpdateProgress } from '../update/update';
import { doLogin, doLogout, finishAuth } from '../account/session';
import { chatActions, chatDefaults, type ChatActions, type ChatRunState } from '../chat/slice';
import * as engines from '../settings/engineActions';
import { schedulerActions, type SchedulerActions } from '../automation/slice';
import { conversationActions, type ConversationActions } from '../conversations/slice';
import { browserActions, type BrowserActions } from '../views/browser/slice';
import type { BrowserLog } from '../views/browser/browser';

export interface RunState extends engines.EngineRunState {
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

function devicePairedFromStorage(): boolean {
  return !!storage.get('rv-desktop-device-token') && !!storage.get('rv-desktop-device-id');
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

function runDefaults(): RunState & ChatRunState {
  const task = emptyTask();
  return {
    view: 'workspace',
    settingsSection: 'account',
    rightPanelOpen: false,
    searchOpen: false,
    loginOpen: false,
    pairingOpen: false,
    videoFlowOpen: false,
    expertSlug: null,
    agents: BUILTIN_AGENTS.map((a) => ({ ...a })),
    agentStatus: {},
    tasks: [task],
    activeTaskId: task.id,
    input: '',
    taskGoal: '',
    taskBudgetUsd: null,
    streaming: false,
    projectContext: null,
    workflows: [],
    permissionRequest: null,
    updateAvailable: null,
    updateProgress: null,
    updatePanelOpen: false,
    devicePaired: devicePairedFromStorage(),
    pairedDeviceName: null,
    emailBound: false,
    sidecarHealth: 'healthy',
    ragReady: false,
    sheetkitReady: false,
    reelkitReady: false,
    browserStatus: 'idle',
    browserFrame: null,
    browserLogs: [],
    browserUrl: '',
    browserPanelOpen: false,
    browserControlEnabled: true,
    ...engines.engineDefaults(),
    ...chatDefaults(),
  };
}

export type WorkspaceStore = UseBoundStore<StoreApi<WorkspaceState>>;

// Local storage for the persisted store. Every change of the store writes its persisted subset
// again, but most changes (a streamed answer's hundreds of frames) leave that subset as it was:
// a value equal to the stored one is not written again.
function unchangedWritesSkipped(): StateStorage {
  return {
    getItem: (k) => storage.get(k),
    setItem: (k, v) => {
      if (storage.get(k) !== v) storage.set(k, v);
    },
    removeItem: (k) => storage.remove(k),
  };
}

export function createWorkspaceStore(): WorkspaceStore {
  let self: WorkspaceStore | null = null;
  const store: WorkspaceStore = create<WorkspaceState>()(
    persist(
      (set, get) => ({
        ...PERSISTED_DEFAULTS,
        useLocalEngine: isShell(),
        ...runDefaults(),
        setView: (view) => set({ view }),
        setSettingsSection: (settingsSection) => set({ settingsSection }),
        toggleRail: () => set((s) => ({ railCollapsed: !s.railCollapsed })),
        setRailCollapsed: (railCollapsed) => set({ railCollapsed }),
        toggleRightPanel: () => set((s) => ({ rightPanelOpen: !s.rightPanelOpen })),
        setSearchOpen: (searchOpen) => set({ searchOpen }),
        setLoginOpen: (loginOpen) => set({ loginOpen }),
        setPairingOpen: (pairingOpen) => set({ pairingOpen }),
        setWorkDir: (dir) => {
          const old = get().workDir;
          if (old === dir) return false;
          set({ workDir: dir, recentWorkDirs: nextRecentWorkDirs(get().recentWorkDirs, old, dir) });
          return true;
        },
        removeWorkDir: (dir) => {
          if (dir === get().workDir) return false;
          set((s) => ({ recentWorkDirs: s.recentWorkDirs.filter((d) => d !== dir) }));
          return true;
        },
        newTask: (agentId = CHIEF_ID) => {
          const task = emptyTask(agentId);
          set((s) => ({ tasks: [...s.tasks.filter((t) => t.messages.length > 0 || t.streaming), task], activeTaskId: task.id, activeAgentId: agentId }));
          return task.id;
        },
        setPermissionRequest: (permissionRequest) => set({ permissionRequest }),
        setPermissionMode: (permissionMode) => set({ permissionMode }),
        patch: (p) => set(p),
        setEmailBound: (emailBound) => set({ emailBound }),
        dismissEmailDraft: () => set({ pendingEmailDraft: null }),
        enableRag: (on) => engines.enableRag(self as WorkspaceStore, on),
        enableSheetkit: (on) => engines.enableSheetkit(self as WorkspaceStore, on),
        enableReelkit: (on) => engines.enableReelkit(self as WorkspaceStore, on),
        refreshRagEngineStatus: () => engines.refreshRagEngineStatus(self as WorkspaceStore),
        refreshSheetkitStatus: () => engines.refreshSheetkitStatus(self as WorkspaceStore),
        refreshReelkitStatus: () => engines.refreshReelkitStatus(self as WorkspaceStore),
        scheduleRagActivation: (reason, force) => engines.scheduleRagActivation(self as WorkspaceStore, reason, force),
        cancelRagActivation: () => engines.cancelRagActivation(),
        doLogin: (email, password) => doLogin(self as WorkspaceStore, email, password),
        finishAuth: () => finishAuth(self as WorkspaceStore),
        doLogout: () => doLogout(self as WorkspaceStore),
        checkForUpdate: () => probeUpdate(self as WorkspaceStore),
        installUpdate: () => installUpdate(self as WorkspaceStore),
        ...projectActions(set),
        ...chatActions(() => self as WorkspaceStore),
        ...conversationActions(() => self as WorkspaceStore),
        ...browserActions(set as never),
        ...rosterActions(set as never, get as unknown as () => RosterState),
        ...schedulerActions(set, get),
        ...orgActions(set, get),
      }),
      {
        name: STORE_KEY,
        version: 0,
        storage: createJSONStorage(() => unchangedWritesSkipped()),
        partialize: (s) => persistedSubset(s) as unknown as WorkspaceState,
        merge: (stored, current) => {
          const loaded = loadPersisted(stored, isShell());
          const { crashRecovered, agents, ...persisted } = loaded;
          const tasks = crashRecovered.length ? [...crashRecovered, ...current.tasks] : current.tasks;
          return { ...current, ...persisted, agents, tasks };
        },
      },
    ),
  );
  self = store;
  return store;
}

// The store holder for code outside views.
let storeRef: WorkspaceStore | null = null;
export function setStoreRef(store: WorkspaceStore): void {
  storeRef = store;
}
export function getStore(): WorkspaceStore {
  if (!storeRef) throw new Error('[_storeRef] store 尚未注入（setStoreRef 未调用）');
  return storeRef;
}
