// The stored conversations as the rail, the views and the search last loaded them, and the
// listeners told after every reload.
import { useEffect, useState } from 'react';
import { loadSessions, type ChatSession } from '../state/sessions';

export const sessionsCache: { list: ChatSession[] } = { list: [] };
type SessionsListener = (list: ChatSession[]) => void;
const sessionsListeners = new Set<SessionsListener>();
export function onSessionsChanged(l: SessionsListener): () => void {
  sessionsListeners.add(l);
  return () => sessionsListeners.delete(l);
}
export async function reloadSessions(): Promise<ChatSession[]> {
  const list = await loadSessions();
  sessionsCache.list = list;
  for (const l of sessionsListeners) l(list);
  return list;
}

// The list for a component, following every reload.
export function useSessionList(): ChatSession[] {
  const [list, setList] = useState(sessionsCache.list);
  useEffect(() => {
    const stop = onSessionsChanged(setList);
    // A reload that finished between the first render and this subscription is not missed.
    setList(sessionsCache.list);
    return stop;
  }, []);
  return list;
}
