// What the turn driver asks of other areas: the prompt assembly's entries, and the steps of areas
// that arrive with later work (each answers nothing until its area lands and replaces the body).
import { vendorOrigin } from '../platform/vendor';
import type { WorkspaceState } from '../state/store';
import type { ChatTask } from '../state/types';
import { researchPlanningPrompt, researchRoundPrompt, researchSynthesisPrompt, researchSystemPrompt } from './prompt/research';

// The employee's part of the system prompt and the turn's depth and budget (prompt assembly).
export { prepareLocalPrompt, type PreparedPrompt as LocalPrompt } from './prompt/prepareLocalPrompt';

// Long-term memory before a cloud turn; answers the memory text (the memory area fills it; the
// local path gathers its context inside the prompt assembly).
export async function gatherContext(_text: string, _agentId: string): Promise<string> {
  return '';
}

// Whether the request asks for deep research, and the prompts of its turns.
export { isResearchRequest } from './prompt/research';
export const researchPrompts = {
  agentPrompt: (): string | null => researchSystemPrompt(vendorOrigin()),
  planning: (goal: string): string => researchPlanningPrompt(goal),
  round: (i: number, subQuestion: string, goal: string, earlier: string[]): string => researchRoundPrompt(i, subQuestion, goal, earlier),
  synthesis: (goal: string, results: { question: string; answer: string }[]): string => researchSynthesisPrompt(goal, results),
};

// Word export of a report (the document generator).
export async function generateWord(_args: {
  markdown: string;
  docType: 'word';
  title: string;
  theme: string;
  baseName: string;
  outputDir: string;
}): Promise<{ ok: boolean; path?: string; error?: string }> {
  return { ok: false, error: 'Word export is not available in this build' };
}

// Steps after a turn (skills, memory, profile, flywheel, titles); each ignores its failures.
export const afterTurn = {
  recordFailureLesson: async (_workDir: string, _text: string): Promise<void> => {},
  afterTurnSkills: async (_args: { success: boolean; workDir: string | null; task: ChatTask }): Promise<void> => {},
  syncMemory: async (_args: { workDir: string; lastUserText: string }): Promise<void> => {},
  extractFacts: async (_messages: { role: string; content: string }[], _agentId: string, _projectId: string | null, _sessionId: string | null): Promise<void> => {},
  checkFlywheelEnhance: (_marketAgentId: string, _toolCalls: number): boolean => false,
  requestGeneratedTitle: async (_sessionId: string): Promise<void> => {},
  addTempAgent: (_name: string): void => {},
};

// Capability switches the turn can ask for: the engine actions (download when needed, then the
// engine's tool server) and the capability list for the back end.
type Switches = { getState(): Pick<WorkspaceState, 'enableRag' | 'enableSheetkit' | 'enableReelkit'> };
export const capabilities = {
  browserLaunch: async (): Promise<void> => {},
  syncCapabilityPreferences: async (): Promise<void> => {
    const { syncCapabilities } = await import('../frame/startup');
    const { getStore } = await import('../state/store');
    await syncCapabilities(getStore());
  },
  enableRag: (store: Switches, on: boolean): void => void store.getState().enableRag(on),
  enableSheetkit: (store: Switches, on: boolean): void => void store.getState().enableSheetkit(on),
  enableReelkit: (store: Switches, on: boolean): void => void store.getState().enableReelkit(on),
};

// Desktop notifications (the shell's notification plugin).
export { sendNotification as notify } from '../platform/notify';
