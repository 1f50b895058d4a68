// The store's project actions.
import { reloadSessions } from '../conversations/sessionList';
import type { PersistedState } from '../state/persisted';
import type { ProjectActions } from '../state/slices';
import type { Project } from '../state/types';
import {
  dbProjectChats, makeProject, moveChat, releaseProjectChats, updatedProject, withoutPinned, withPinned,
} from './projects';

type ProjectState = Pick<PersistedState, 'projects' | 'activeProjectId'>;
type Set = (f: (s: ProjectState) => Partial<ProjectState>) => void;

const chats = dbProjectChats(() => {
  reloadSessions().catch(() => {});
});

export function projectActions(set: Set): ProjectActions {
  const change = (id: string, f: (p: Project) => Project) =>
    set((s) => ({ projects: s.projects.map((p) => (p.id === id ? f(p) : p)) }));
  return {
    createProject: (input) => {
      const p = makeProject(input);
      set((s) => ({ projects: [...s.projects, p] }));
      return p.id;
    },
    updateProject: (id, c) => change(id, (p) => updatedProject(p, c)),
    pinProjectExpert: (id, slug) => change(id, (p) => withPinned(p, slug)),
    unpinProjectExpert: (id, slug) => change(id, (p) => withoutPinned(p, slug)),
    deleteProject: async (id) => {
      set((s) => ({ projects: s.projects.filter((p) => p.id !== id), activeProjectId: s.activeProjectId === id ? null : s.activeProjectId }));
      await releaseProjectChats(chats, id);
    },
    setActiveProject: (activeProjectId) => set(() => ({ activeProjectId })),
    setSessionProject: (chatId, projectId) => moveChat(chats, chatId, projectId),
  };
}
