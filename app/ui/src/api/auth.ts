// The vendor access token: held in memory, mirrored in local storage under "qv-token".
import { storage } from '../platform/storage';

let token: string | null | undefined;

export function getAuthToken(): string | null {
  if (token === undefined) token = storage.get('qv-token');
  return token;
}

// Steps of other areas run at sign-out (a cleared token).
const signOutHooks = new Set<() => void>();
export function onSignOut(hook: () => void): () => void {
  signOutHooks.add(hook);
  return () => signOutHooks.delete(hook);
}

export function setAuthToken(value: string | null): void {
  const had = getAuthToken();
  token = value || null;
  if (token) {
    storage.set('qv-token', token);
  } else {
    storage.remove('qv-token');
    storage.remove('qv-image-provider');
    if (had) {
      for (const hook of signOutHooks) {
        try {
          hook();
        } catch (e) {
          console.warn('[auth] sign-out step failed:', e);
        }
      }
    }
  }
}

// Forgets the memory copy (tests; the next read goes to local storage again).
export function resetAuthTokenCache(): void {
  token = undefined;
}

export function authHeaders(extra: Record<string, string> = {}): Record<string, string> {
  const out = { ...extra };
  const t = getAuthToken();
  if (t) out.Authorization = `Bearer ${t}`;
  return out;
}
