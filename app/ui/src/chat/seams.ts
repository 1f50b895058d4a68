// What the turn driver asks of areas that arrive with later work. Each answers nothing (or the
// plain value) until its area lands and replaces the body here.
import type { WorkspaceState } from '../state/store';
import type { ChatTask } from '../state/types';

export interface LocalPrompt {
  agentPrompt: string | null;
  depth: 'deep' | 'deeper';
  budgetUsd: number | null;
  collabTemplateId: string | null;
  warning: string | null;
}

// The employee's part of the system prompt and the turn's depth and budget.
export async function prepareLocalPrompt(
  _task: ChatTask,
  _text: string,
  store: { getState(): WorkspaceState },
): Promise<LocalPrompt> {
  const s = store.getState();
  return { agentPrompt: null, depth: s.depth, budgetUsd: s.taskBudgetUsd, collabTemplateId: null, warning: null };
}

// Long-term memory and matching skills before a turn; answers the memory text.
export async function gatherContext(_text: string, _agentId: string): Promise<string> {
  return '';
}

// Whether the request asks for deep research.
export function isResearchRequest(_text: string): boolean {
  return false;
}

// The prompts of a deep-research run.
export const researchPrompts = {
  agentPrompt: (): string | null => null,
  planning: (question: string): string =>
    `Break this research question into 3 to 6 searchable sub-questions. Answer as JSON {"subQuestions": [...]} or as a numbered list.\n\nQuestion: ${question}`,
  round: (subQuestion: string, goal: string, earlier: string[]): string =>
    [`Research this sub-question: ${subQuestion}`, `Overall goal: ${goal}`, ...earlier.map((e, i) => `Earlier result ${i + 1}: ${e}`)].join('\n\n'),
  synthesis: (question: string, results: string[]): string =>
    [`Write a structured report answering: ${question}`, ...results.map((r, i) => `## Research result ${i + 1}\n\n${r}`)].join('\n\n'),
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

// Capability switches the turn can ask for. The engine downloads arrive with the engine
// settings; until then enabling only switches the capability on.
type Switches = { setState(p: Partial<WorkspaceState>): void };
export const capabilities = {
  browserLaunch: async (): Promise<void> => {},
  syncCapabilityPreferences: async (): Promise<void> => {},
  enableRag: (store: Switches, on: boolean): void => store.setState({ ragEnabled: on }),
  enableSheetkit: (store: Switches, on: boolean): void => store.setState({ sheetkitEnabled: on }),
  enableReelkit: (store: Switches, on: boolean): void => store.setState({ reelkitEnabled: on }),
};

// Desktop notifications (the shell's notification plugin).
export async function notify(_title: string, _body: string): Promise<void> {}
