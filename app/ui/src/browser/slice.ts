// The browser panel's part of the store.
import type { BrowserActions } from '../state/slices';
import type { BrowserLog } from '../state/types';

export const MAX_BROWSER_LOGS = 200;

type Slice = { browserLogs: BrowserLog[]; browserPanelOpen: boolean };
type Set = (p: Partial<Record<string, unknown>> | ((s: Slice) => Partial<Record<string, unknown>>)) => void;

// Appending to a full list drops the oldest entry.
export function appendLog(list: BrowserLog[], log: BrowserLog): BrowserLog[] {
  const next = list.length >= MAX_BROWSER_LOGS ? list.slice(list.length - MAX_BROWSER_LOGS + 1) : list.slice();
  next.push(log);
  return next;
}

export function browserActions(set: Set): BrowserActions {
  return {
    setBrowserStatus: (browserStatus) => set({ browserStatus }),
    setBrowserFrame: (browserFrame) => set({ browserFrame }),
    appendBrowserLog: (log) => set((s) => ({ browserLogs: appendLog(s.browserLogs, log) })),
    clearBrowserLogs: () => set({ browserLogs: [] }),
    setBrowserUrl: (browserUrl) => set({ browserUrl }),
    setBrowserPanelOpen: (browserPanelOpen) => set({ browserPanelOpen }),
    toggleBrowserPanel: () => set((s) => ({ browserPanelOpen: !s.browserPanelOpen })),
    setBrowserControlEnabled: (browserControlEnabled) => set({ browserControlEnabled }),
  };
}
