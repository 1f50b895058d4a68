// The interface's entry: the store, module-level start-up, then the root render.
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { getLocalOcSessionId } from './api/agent';
import { startAutomation } from './automation/startup';
import { phone, deptBuilders } from './automation/seams';
import { listSnapshots, restoreSnapshot } from './automation/commands';
import { prepareLocalPrompt } from './chat/prompt/prepareLocalPrompt';
import { AppShell } from './frame/AppShell';
import { ErrorBoundary, setProblemReportOpener, setRenderErrorReporter } from './frame/CrashScreen';
import { captureRenderError, installErrorCapture } from './diagnostics/errorCapture';
import { openReportProblem, ReportProblemDialog } from './diagnostics/ReportProblemDialog';
import { ThemeProvider } from './frame/ThemeProvider';
import { Toaster } from './frame/Toaster';
import { deleteSkill, distillSkillFromSession, setSkillState, toggleSkillPin, updateSkill } from './skills/manager';
import { composeWorkspace } from './composition';
import { distillFromSession } from './capability/distill';
import { startRemoteControl } from './remote/wire';
import { remoteBridge, startLiveFrameRelay } from './remote';
import './styles/app.css';

const store = composeWorkspace();
// The scheduler, the remote-control bridge (when paired), then the global error capture.
const automation = startAutomation(store);
startRemoteControl(store);
installErrorCapture();
setRenderErrorReporter((error, info) => captureRenderError(error, info.componentStack));
setProblemReportOpener(openReportProblem);
if (window.__QV_E2E__) {
  const w = window as unknown as {
    __store: typeof store;
    __localSessions: { get: typeof getLocalOcSessionId };
    __skills: {
      toggleSkillPin: typeof toggleSkillPin;
      updateSkill: typeof updateSkill;
      setSkillState: typeof setSkillState;
      deleteSkill: typeof deleteSkill;
      distillSkillFromSession: typeof distillSkillFromSession;
      // The imports and the catalogue install (loaded on demand, as the Skills screen loads them).
      sources: () => Promise<typeof import('./skills/imports') & typeof import('./skills/catalog')>;
    };
    __automation: {
      scheduler: typeof automation.scheduler;
      ready: Promise<void>;
      phone: typeof phone;
      deptBuilders: typeof deptBuilders;
      listSnapshots: typeof listSnapshots;
      restoreSnapshot: typeof restoreSnapshot;
    };
    __prompt: { prepare: (taskId: string, text: string, at: number) => Promise<string | null> };
    __capability: { distillFromSession: typeof distillFromSession };
    __remote: typeof remoteBridge;
    __remoteFrames: typeof startLiveFrameRelay;
  };
  w.__store = store;
  w.__remote = remoteBridge;
  w.__remoteFrames = startLiveFrameRelay;
  w.__localSessions = { get: getLocalOcSessionId };
  w.__skills = {
    toggleSkillPin,
    updateSkill,
    setSkillState,
    deleteSkill,
    distillSkillFromSession,
    // The ZIP import reads a path the test names: the native file picker is out of the driver's reach.
    sources: () => Promise.all([import('./skills/imports'), import('./skills/catalog')]).then(([i, c]) => ({ ...i, ...c })),
  };
  // The snapshot calls too: the rollback's native dialog is out of the automation driver's reach.
  w.__automation = { scheduler: automation.scheduler, ready: automation.ready, phone, deptBuilders, listSnapshots, restoreSnapshot };
  // Capability distillation of a stored session (the market's and the skill library's source).
  w.__capability = { distillFromSession };
  // The employee's prompt the chat would build for a task and text at a given time.
  w.__prompt = {
    prepare: async (taskId, text, at) => {
      const task = store.getState().tasks.find((t) => t.id === taskId);
      if (!task) throw new Error(`no task ${taskId}`);
      return (await prepareLocalPrompt(task, text, store, undefined, () => new Date(at))).agentPrompt;
    },
  };
}

const rootElement = document.getElementById('root');
if (!rootElement) {
  document.body.innerHTML = '<pre style="color:red;font-family:monospace">#root element not found</pre>';
} else {
  rootElement.textContent = '';
  createRoot(rootElement).render(
    <StrictMode>
      <ThemeProvider>
        <ErrorBoundary>
          <AppShell />
        </ErrorBoundary>
        <ReportProblemDialog />
        <Toaster />
      </ThemeProvider>
    </StrictMode>,
  );
}
