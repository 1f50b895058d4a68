// What happens after any successful sign-in, and at sign-out.
import { accountSummary, fetchMe, login } from '../api/account';
import { setAuthToken } from '../api/auth';
import { clearLocalSessions } from '../api/agent';
import { toast } from '../state/toast';
import { CHIEF_ID } from '../state/roster';
import type { WorkspaceStore } from '../state/store';
import { connectRemoteBridge, stopRemoteBridge } from '../remote';

// Steps of other areas around the sign-in: the start-up's hydration again (wired by the start-up),
// the remote-control bridge (started when the computer is paired, stopped at sign-out; the
// pairing itself stays). Caches tied to the account
// (long-term memory) drop themselves through the token's sign-out hooks (`onSignOut`).
export const accountSeams = {
  rehydrate: (_store: WorkspaceStore): Promise<void> => Promise.resolve(),
  startRemoteBridge: (): void => connectRemoteBridge(),
  stopRemoteBridge: (): void => stopRemoteBridge(),
};

export const ACCOUNT_INFO_FAILED =
  'Signed in, but failed to load your account info (server busy). Chat still works — your balance will refresh automatically shortly.';

// After any sign-in: the account, the start-up hydration again, the remote bridge when paired,
// a new chat with the chief assistant. Never throws.
export async function finishAuth(store: WorkspaceStore): Promise<void> {
  try {
    const me = await fetchMe();
    if (me) store.getState().patch({ user: accountSummary(me) });
    else toast.info(ACCOUNT_INFO_FAILED, { duration: 6000 });
    await accountSeams.rehydrate(store);
    if (store.getState().devicePaired) accountSeams.startRemoteBridge();
    store.getState().newTask(CHIEF_ID);
    store.getState().setView('workspace');
  } catch (e) {
    console.warn('[auth] finishAuth failed:', e);
  }
}

export async function doLogin(store: WorkspaceStore, email: string, password: string): Promise<{ ok: boolean; error?: string }> {
  const r = await login(email, password);
  if (r.error !== undefined) return { ok: false, error: r.error || 'Login failed' };
  await finishAuth(store);
  return { ok: true };
}

// Sign-out: the token (with "qv-image-provider"; its sign-out hooks drop the memory cache), the
// account, the remote bridge, the local session map, market and custom employees, bookmarks; the
// chat moves to the chief assistant when it was with one of the removed employees.
export function doLogout(store: WorkspaceStore): void {
  setAuthToken(null);
  accountSeams.stopRemoteBridge();
  clearLocalSessions();
  const s = store.getState();
  const removed = new Set(s.agents.filter((a) => a.source === 'market' || a.isCustom).map((a) => a.id));
  for (const a of s.customAgents) removed.add(a.id);
  for (const id of Object.keys(s.marketAgentBookmarks)) removed.add(id);
  store.setState({
    user: null,
    agents: s.agents.filter((a) => !removed.has(a.id)),
    marketAgentBookmarks: {},
    customAgents: [],
  });
  if (removed.has(store.getState().activeAgentId)) store.getState().setActiveAgent(CHIEF_ID);
}
