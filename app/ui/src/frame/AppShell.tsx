import { lazy, Suspense, useEffect, useLayoutEffect } from 'react';
import { watchProjectContext } from '../chat/prompt/projectContext';
import { onWorkDirChanged, scheduleCloudMerge, syncWorkDirDown } from '../memory/wire';
import { listen, isShell } from '../platform/bridge';
import { logError } from '../platform/log';
import { getStore } from '../state/store';
import { useWorkspace } from '../state/useWorkspace';
import { LAZY_VIEWS } from '../views/registry';
import { WorkspaceView } from '../views/WorkspaceView';
import { registerConfirmHandler, shellConfirmHandler } from '../state/confirm';
import { PermissionUpgradeDialog } from './PermissionUpgradeDialog';
import { handleShortcut } from './shortcuts';
import { SideRail } from './SideRail';
import { hydrate } from './startup';
import { declareWorkDirs } from '../settings/shellSync';
import { useSessionList } from '../conversations/sessionList';
import { Titlebar } from './Titlebar';
import { LoginDialog } from '../account/LoginDialog';
import { UpdatePoller } from '../update/UpdateBadge';

const SearchDialog = lazy(() => import('../views/conversations/SearchDialog').then((m) => ({ default: m.SearchDialog })));
const PairingDialog = lazy(() => import('../views/remote/PairingDialog').then((m) => ({ default: m.PairingDialog })));

function PairingLayer() {
  const open = useWorkspace((s) => s.pairingOpen);
  if (!open) return null;
  return (
    <Suspense fallback={null}>
      <PairingDialog />
    </Suspense>
  );
}

function SearchLayer() {
  const open = useWorkspace((s) => s.searchOpen);
  if (!open) return null;
  return (
    <Suspense fallback={null}>
      <SearchDialog />
    </Suspense>
  );
}

function ViewArea() {
  const view = useWorkspace((s) => s.view);
  const Lazy = LAZY_VIEWS[view];
  return (
    <main className="view-area">
      <div key={view} className={view === 'creator' ? 'view-root' : 'view-root fade-in'}>
        {Lazy ? (
          <Suspense fallback={null}>
            <Lazy />
          </Suspense>
        ) : (
          <WorkspaceView />
        )}
      </div>
    </main>
  );
}

// Stops every running reply.
const stopAllReplies = () => getStore().getState().stop();

export function AppShell() {
  const activeTask = useWorkspace((s) => s.tasks.find((t) => t.id === s.activeTaskId));
  // The stored record of the conversation as the rail lists it.
  const sessions = useSessionList();
  const record = activeTask?.sessionId ? sessions.find((s) => s.id === activeTask.sessionId) : undefined;
  // A generated or renamed title replaces the first message (and its "AI will summarize" note).
  const named = !!record && record.titleSource !== 'first_input' && !!record.title;
  const title = named ? record.title : (activeTask?.messages.find((m) => m.role === 'user')?.content.slice(0, 60) ?? null);

  // The shortcuts listen from the first drawing on (a layout effect runs before the window can
  // take a key press): a key pressed while the start-up effects are still pending is not lost.
  useLayoutEffect(() => {
    const store = getStore();
    const onKey = (e: KeyboardEvent) => {
      const s = store.getState();
      handleShortcut(e, {
        searchOpen: s.searchOpen,
        streaming: s.tasks.some((t) => t.streaming),
        setSearchOpen: s.setSearchOpen,
        stopAllReplies,
        newTask: (id) => (s.newTask(id), s.setView('workspace')),
        toggleRightPanel: s.toggleRightPanel,
        toggleRail: s.toggleRail,
        setView: s.setView,
      });
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  useEffect(() => {
    const store = getStore();
    hydrate(store)
      .then(() => syncWorkDirDown(store.getState().workDir))
      .catch((e) => logError('hydrate', e));
    scheduleCloudMerge();
    registerConfirmHandler(shellConfirmHandler);

    // The work directory: declared to the shell and the project description reloaded on change.
    const stopProjectContext = watchProjectContext(store);
    let lastDir = store.getState().workDir;
    let lastTasks = store.getState().scheduledTasks;
    const unsub = store.subscribe((s) => {
      if (s.workDir !== lastDir || s.scheduledTasks !== lastTasks) {
        const oldDir = lastDir;
        const dirChanged = s.workDir !== lastDir;
        lastDir = s.workDir;
        lastTasks = s.scheduledTasks;
        // The memory files and skills follow the directory once the shell admits it.
        const declared = declareWorkDirs(store);
        if (dirChanged) void declared.then(() => onWorkDirChanged(oldDir, s.workDir)).catch(() => {});
      }
    });

    let unlistenHotkey: (() => void) | null = null;
    if (isShell()) {
      listen('global-hotkey', () => {
        document.querySelector<HTMLElement>('[data-composer]')?.focus();
      }).then((u) => (unlistenHotkey = u), () => {});
    }
    performance.mark('orv-rail-interactive');
    return () => {
      unsub();
      stopProjectContext();
      registerConfirmHandler(null);
      unlistenHotkey?.();
    };
  }, []);

  return (
    <div className="app-shell">
      <Titlebar sessionTitle={title} titleFromFirstInput={!!title && !named} sessionId={activeTask?.sessionId ?? null} />
      <div className="app-body">
        <SideRail />
        <ViewArea />
      </div>
      <PermissionUpgradeDialog />
      <SearchLayer />
      <LoginDialog />
      <UpdatePoller />
      <PairingLayer />
    </div>
  );
}
