// The store's composition: the one instance, made from the slices of every area and registered
// with the handle in state/ at start. Nothing below the application's entry imports this file.
import { create } from 'zustand';
import { createJSONStorage, persist, type StateStorage } from 'zustand/middleware';
import { isShell } from './platform/bridge';
import { storage } from './platform/storage';
import { loadPersisted, PERSISTED_DEFAULTS, persistedSubset, STORE_KEY } from './state/persisted';
import { BUILTIN_AGENTS, CHIEF_ID } from './state/roster';
import { emptyTask, nextRecentWorkDirs, setStoreRef, type RunState, type WorkspaceState, type WorkspaceStore } from './state/store';
import type { ChatRunState } from './state/slices';
import { projectActions } from './projects/slice';
import { rosterActions, type RosterState } from './org/rosterSlice';
import { orgActions } from './org/orgSlice';
import { installUpdate, probeUpdate } from './update/update';
import { accountSeams, doLogin, doLogout, finishAuth } from './account/session';
import { chatActions, chatDefaults } from './chat/slice';
import * as engines from './settings/engineActions';
import { schedulerActions } from './automation/slice';
import { conversationActions } from './conversations/slice';
import { browserActions } from './browser/slice';
import { hydrate } from './frame/startup';

function devicePairedFromStorage(): boolean {
  return !!storage.get('rv-desktop-device-token') && !!storage.get('rv-desktop-device-id');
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

// The instance of this run: made, registered with the handle, and the areas' start-up seams wired.
export function composeWorkspace(): WorkspaceStore {
  const store = createWorkspaceStore();
  setStoreRef(store);
  // A sign-in runs the start-up's hydration again.
  accountSeams.rehydrate = hydrate;
  return store;
}
