// What the store keeps under "qv-workspace" and how stored values load: defaults first, the
// stored value merged over them by the rules below. The version stays 0 (no migrations).
import { agentFromBookmark, BUILTIN_AGENTS } from './roster';
import type {
  AccountSummary, Agent, ChatTask, CrashRecoveryTask, Depth, MarketBookmark, PermissionMode, Project, ScheduledTask,
} from './types';

export const STORE_KEY = 'qv-workspace';

export interface PersistedState {
  activeAgentId: string;
  railCollapsed: boolean;
  composerMode: string;
  depth: Depth;
  depthUserTouched: boolean;
  detailLevel: string;
  workDir: string | null;
  recentWorkDirs: string[];
  scheduledTasks: ScheduledTask[];
  computerUseEnabled: boolean;
  ragEnabled: boolean;
  sheetkitEnabled: boolean;
  reelkitEnabled: boolean;
  dreamingEnabled: boolean;
  watchdogEnabled: boolean;
  marketAgentBookmarks: Record<string, MarketBookmark>;
  // Employees the user generated (kept so they survive a restart).
  customAgents: Agent[];
  orgChart: unknown | null;
  projects: Project[];
  activeProjectId: string | null;
  userNickname: string;
  user: AccountSummary | null;
  useLocalEngine: boolean;
  permissionMode: PermissionMode;
}

export const PERSISTED_DEFAULTS: PersistedState = {
  activeAgentId: 'general',
  railCollapsed: false,
  composerMode: 'chat',
  depth: 'deep',
  depthUserTouched: false,
  detailLevel: 'compact',
  workDir: null,
  recentWorkDirs: [],
  scheduledTasks: [],
  computerUseEnabled: true,
  ragEnabled: true,
  sheetkitEnabled: true,
  reelkitEnabled: false,
  dreamingEnabled: false,
  watchdogEnabled: true,
  marketAgentBookmarks: {},
  customAgents: [],
  orgChart: null,
  projects: [],
  activeProjectId: null,
  userNickname: 'boss',
  user: null,
  useLocalEngine: true,
  permissionMode: 'auto',
};

export const PERSISTED_KEYS = Object.keys(PERSISTED_DEFAULTS) as (keyof PersistedState)[];

const isObject = (v: unknown): v is Record<string, unknown> => !!v && typeof v === 'object' && !Array.isArray(v);

export interface LoadedState extends PersistedState {
  agents: Agent[];
  crashRecovered: ChatTask[];
}

// Applies the load rules to a stored "state" object.
export function loadPersisted(stored: unknown, inShell: boolean): LoadedState {
  const s = isObject(stored) ? stored : {};
  const out: PersistedState = { ...PERSISTED_DEFAULTS };
  const typed = <K extends keyof PersistedState>(k: K, ok: (v: unknown) => boolean) => {
    if (k in s && ok(s[k])) (out as unknown as Record<string, unknown>)[k] = s[k];
  };
  const bool = (v: unknown) => typeof v === 'boolean';
  const str = (v: unknown) => typeof v === 'string';
  typed('activeAgentId', str);
  typed('railCollapsed', bool);
  typed('composerMode', str);
  typed('depthUserTouched', bool);
  typed('detailLevel', str);
  typed('workDir', (v) => v === null || str(v));
  typed('recentWorkDirs', (v) => Array.isArray(v) && v.every(str));
  typed('computerUseEnabled', bool);
  typed('ragEnabled', bool);
  typed('sheetkitEnabled', bool);
  typed('reelkitEnabled', bool);
  typed('dreamingEnabled', bool);
  typed('watchdogEnabled', bool);
  typed('orgChart', (v) => v === null || isObject(v));
  typed('userNickname', str);
  typed('user', (v) => v === null || isObject(v));
  typed('useLocalEngine', bool);

  out.depth = s.depth === 'deeper' ? 'deeper' : 'deep';
  if (out.userNickname === '老板') out.userNickname = 'boss';
  const mode = s.permissionMode;
  out.permissionMode = mode === 'ask' || mode === 'plan' || mode === 'auto' ? mode : 'auto';
  if (!inShell) out.useLocalEngine = false;

  if (Array.isArray(s.scheduledTasks)) {
    out.scheduledTasks = s.scheduledTasks.filter(isObject).map((t) => ({
      ...(t as ScheduledTask),
      spentFen: typeof t.spentFen === 'number' ? t.spentFen : 0,
      roundsRun: typeof t.roundsRun === 'number' ? t.roundsRun : 0,
    }));
  }
  if (Array.isArray(s.projects)) {
    out.projects = s.projects.filter((p) => isObject(p) && typeof p.id === 'string').map((p) => ({
      ...(p as unknown as Project),
      name: typeof p.name === 'string' ? p.name : 'Untitled Project',
      emoji: typeof p.emoji === 'string' ? p.emoji : 'folder',
      description: typeof p.description === 'string' ? p.description : '',
      pinnedExperts: Array.isArray(p.pinnedExperts) ? (p.pinnedExperts as unknown[]).filter((x): x is string => typeof x === 'string') : [],
      createdAt: typeof p.createdAt === 'number' ? p.createdAt : 0,
      updatedAt: typeof p.updatedAt === 'number' ? p.updatedAt : 0,
    }));
  }
  out.activeProjectId =
    typeof s.activeProjectId === 'string' && out.projects.some((p) => p.id === s.activeProjectId) ? s.activeProjectId : null;

  const agents: Agent[] = BUILTIN_AGENTS.map((a) => ({ ...a }));
  if (isObject(s.hiredMap)) {
    for (const a of agents) {
      const v = s.hiredMap[a.id];
      if (typeof v === 'boolean') a.hired = v;
    }
  }
  if (isObject(s.marketAgentBookmarks)) {
    const marks: Record<string, MarketBookmark> = {};
    for (const [id, b] of Object.entries(s.marketAgentBookmarks)) {
      if (!isObject(b) || typeof b.agent_id !== 'string' || typeof b.name !== 'string') continue;
      marks[id] = b as unknown as MarketBookmark;
      if (!agents.some((a) => a.id === b.agent_id)) agents.push(agentFromBookmark(b as unknown as MarketBookmark));
    }
    out.marketAgentBookmarks = marks;
  }
  if (Array.isArray(s.customAgents)) {
    const custom = (s.customAgents as unknown[])
      .filter((a): a is Record<string, unknown> => isObject(a) && typeof a.id === 'string' && typeof a.name === 'string')
      .map((a) => ({
        ...(a as unknown as Agent),
        tools: [],
        capabilities: Array.isArray(a.capabilities) ? (a.capabilities as unknown[]).filter((c): c is string => typeof c === 'string') : [],
        suggestions: [],
        isCustom: true,
      }));
    out.customAgents = custom;
    for (const a of custom) if (!agents.some((x) => x.id === a.id)) agents.push(a);
  }

  const crashRecovered: ChatTask[] = [];
  if (Array.isArray(s.crashRecoveryTasks)) {
    for (const r of s.crashRecoveryTasks.filter(isObject) as unknown as CrashRecoveryTask[]) {
      if (typeof r.id !== 'string') continue;
      crashRecovered.push({
        id: r.id,
        sessionId: r.sessionId ?? null,
        agentId: r.agentId || 'general',
        messages: [],
        timeline: [],
        deliverables: [],
        streaming: false,
        wasInterrupted: !!r.wasInterrupted,
        lastResult: r.wasInterrupted ? 'error' : (r.lastResult ?? null),
        createdAt: r.createdAt ?? Date.now(),
        updatedAt: r.updatedAt ?? Date.now(),
        ocSessionId: r.ocSessionId ?? null,
        goal: r.goal ?? '',
        longTaskId: r.longTaskId ?? null,
      });
    }
  }
  return { ...out, agents, crashRecovered };
}

const RECENT_MS = 600_000;

// The open chat tasks worth restoring after a crash: streaming ones, or those changed in the
// last ten minutes that have messages; at most five, without their messages.
export function crashRecoveryTasks(tasks: ChatTask[], now: number): CrashRecoveryTask[] {
  return tasks
    .filter((t) => t.streaming || (now - t.updatedAt <= RECENT_MS && t.messages.length > 0))
    .slice(0, 5)
    .map((t) => ({
      id: t.id,
      sessionId: t.sessionId,
      agentId: t.agentId,
      streaming: false,
      wasInterrupted: t.streaming,
      lastResult: t.streaming ? 'error' : t.lastResult,
      createdAt: t.createdAt,
      updatedAt: t.updatedAt,
      ocSessionId: t.ocSessionId,
      goal: t.goal,
      longTaskId: t.longTaskId,
    }));
}

// The persisted subset of a state, as written on every change.
export function persistedSubset(state: PersistedState & { tasks: ChatTask[] }, now = Date.now()): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const k of PERSISTED_KEYS) out[k] = state[k];
  out.crashRecoveryTasks = crashRecoveryTasks(state.tasks, now);
  return out;
}
