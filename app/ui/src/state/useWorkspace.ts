import { useStore } from 'zustand';
import { useShallow } from 'zustand/react/shallow';
import { getStore, type WorkspaceState } from './store';

// Reads the store through a selector (re-renders when the selected value changes).
export function useWorkspace<T>(selector: (s: WorkspaceState) => T): T {
  return useStore(getStore(), selector);
}

// Same, for a selector that builds an object or list (compared shallowly).
export function useWorkspaceShallow<T>(selector: (s: WorkspaceState) => T): T {
  return useStore(getStore(), useShallow(selector));
}
