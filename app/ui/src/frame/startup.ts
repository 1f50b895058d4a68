// The interface's start-up work once per run: hydration (single-flight) — the work directory,
// the stored conversations, the account, the capability list and the declared work directories
// for the shell, the engines and the roster.
import { loadedScripts } from '../chat/prompt/collab';
import { loadProjectContext } from '../chat/prompt/projectContext';
import { invoke, isShell } from '../platform/bridge';
import { logError } from '../platform/log';
import { accountSummary, fetchMe } from '../api/account';
import { getAuthToken } from '../api/auth';
import { hydrateRoster } from '../org/rosterSlice';
import { ensureOrgChart } from '../org/orgSlice';
import { storage } from '../platform/storage';
import { declareWorkDirs, syncCapabilities } from '../settings/shellSync';
import { runEngineStartup } from '../settings/engineActions';
import { hydrateEmailBound } from '../email/email';
import { saveSession, getSession } from '../state/sessions';
import { reloadSessions } from '../conversations/sessionList';
import type { WorkspaceStore } from '../state/store';

async function applyLegacyPins(): Promise<void> {
  const raw = storage.get('qv-pinned-sessions');
  if (raw === null) return;
  try {
    const ids = JSON.parse(raw) as unknown;
    if (Array.isArray(ids)) {
      for (const id of ids) {
        if (typeof id !== 'string') continue;
        const s = await getSession(id);
        if (s && !s.pinned) await saveSession({ ...s, pinned: true }, { preserveUpdatedAt: true });
      }
    }
  } catch {
    // unreadable legacy list: dropped
  }
  storage.remove('qv-pinned-sessions');
  await reloadSessions();
}

// Puts the messages of crash-recovered tasks back from their session records.
async function refillRecoveredTasks(store: WorkspaceStore): Promise<void> {
  for (const t of store.getState().tasks) {
    if (!t.sessionId || t.messages.length > 0) continue;
    const s = await getSession(t.sessionId).catch(() => null);
    if (!s) continue;
    store.setState((st) => ({
      tasks: st.tasks.map((x) => (x.id === t.id ? { ...x, messages: s.messages as typeof x.messages, timeline: s.timeline as typeof x.timeline } : x)),
    }));
  }
}

let hydrating: Promise<void> | null = null;

// Single-flight: a second call while one runs joins it.
export function hydrate(store: WorkspaceStore): Promise<void> {
  if (!hydrating) {
    hydrating = runHydration(store).finally(() => {
      hydrating = null;
    });
  }
  return hydrating;
}

async function runHydration(store: WorkspaceStore): Promise<void> {
  const st = () => store.getState();
  // The collaboration scripts are checked once, at load; broken ones are logged and left out.
  loadedScripts();
  if (st().workDir === null && isShell()) {
    try {
      const dir = await invoke<string>('get_default_workdir');
      // The default folder is no earlier choice of the user's: it does not enter the recent list.
      if (dir && st().workDir === null) st().patch({ workDir: dir });
    } catch (e) {
      console.warn('[hydrate] Failed to inject the default workdir (non-blocking):', e);
    }
  }
  await declareWorkDirs(store);
  await loadProjectContext(store);
  try {
    await reloadSessions();
    await applyLegacyPins();
    await refillRecoveredTasks(store);
  } catch (e) {
    logError('hydrate', e, 'sessions');
  }
  // With a stored token: the account and, in the background, the e-mail binding (market
  // employees join this step once their area lands). The rail stays usable while the vendor answers.
  if (getAuthToken()) {
    hydrateEmailBound((bound) => st().setEmailBound(bound));
    try {
      const me = await fetchMe();
      if (me) st().patch({ user: accountSummary(me) });
    } catch (e) {
      logError('hydrate', e, 'account');
    }
  }
  if (st().permissionMode !== 'ask' && st().permissionMode !== 'plan' && st().permissionMode !== 'auto') st().setPermissionMode('auto');
  try {
    await syncCapabilities(store);
  } catch (e) {
    console.warn('[hydrate] Failed to sync capability preferences (non-blocking):', e);
  }
  // The engines' catch-up and silent updates run in the background (signed in only).
  if (getAuthToken()) void runEngineStartup(store);
  // The roster last: its vendor calls may wait on retries, the steps above must not.
  try {
    await hydrateRoster(() => store.getState(), (p) => store.setState(p as never));
  } finally {
    // The default chart is built from the roster once it is known.
    ensureOrgChart(() => store.getState(), (p) => store.setState(p));
  }
  if (getAuthToken()) void st().rehydrateHiredAgents();
}
