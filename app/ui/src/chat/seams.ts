// What the turn driver asks of other areas: the prompt assembly's entries, and the steps of areas
// that arrive with later work (each answers nothing until its area lands and replaces the body).
import { syncMemoryUp } from '../memory/docs';
import { longTermMemory } from '../memory/facts';
import { recordFailureLesson } from '../memory/lessons';
import { extractFactsFromHistory } from '../memory/mining';
import { extractAndMergeProfile } from '../memory/profile';
import { vendorOrigin } from '../platform/vendor';
import { checkFlywheelEnhance } from '../market/flywheel';
import { afterTurnSkills } from '../skills/afterTurn';
import { addTempAgentForRole } from '../org/orgSlice';
import { getStore, type WorkspaceState } from '../state/store';
import type { ChatTask } from '../state/types';
import { formatFacts } from './prompt/context';
import type { MemoryFact } from './prompt/sources';
import { requestGeneratedTitle } from '../conversations/titles';
import { researchPlanningPrompt, researchRoundPrompt, researchSynthesisPrompt, researchSystemPrompt } from './prompt/research';

// The employee's part of the system prompt and the turn's depth and budget (prompt assembly).
export { prepareLocalPrompt, type PreparedPrompt as LocalPrompt } from './prompt/prepareLocalPrompt';

// Long-term memory before a cloud turn; answers the memory text (the local path gathers its
// context inside the prompt assembly).
export async function gatherContext(text: string, _agentId: string): Promise<string> {
  try {
    const facts = await longTermMemory.retrieve(text, 5, { scope: 'project', projectId: getStore().getState().activeProjectId });
    return formatFacts(facts as unknown as MemoryFact[]);
  } catch {
    return '';
  }
}

// Whether the request asks for deep research, and the prompts of its turns.
export { isResearchRequest } from './prompt/research';
export const researchPrompts = {
  agentPrompt: (): string | null => researchSystemPrompt(vendorOrigin()),
  planning: (goal: string): string => researchPlanningPrompt(goal),
  round: (i: number, subQuestion: string, goal: string, earlier: string[]): string => researchRoundPrompt(i, subQuestion, goal, earlier),
  synthesis: (goal: string, results: { question: string; answer: string }[]): string => researchSynthesisPrompt(goal, results),
};

// Word export of a report: its Markdown read into document blocks, written by the generator
// (loaded on first use) into the output folder through the shell.
export async function generateWord(args: {
  markdown: string;
  docType: 'word';
  title: string;
  theme: string;
  baseName: string;
  outputDir: string;
}): Promise<{ ok: boolean; path?: string; error?: string }> {
  const [{ markdownBlocks }, word] = await Promise.all([import('../documents/fromMarkdown'), import('../documents/word')]);
  const { blocks } = markdownBlocks(args.markdown);
  return word.generateWord({ docType: 'word', title: args.title, theme: args.theme, blocks }, { outputDir: args.outputDir, baseName: args.baseName });
}

// Steps after a turn (skills, memory, profile, flywheel, titles); each ignores its failures.
export const afterTurn = {
  recordFailureLesson: (workDir: string, text: string): Promise<void> => recordFailureLesson(workDir, text),
  afterTurnSkills: (args: { success: boolean; workDir: string | null; task: ChatTask }): Promise<void> => afterTurnSkills(args),
  // The profile increment first (it rewrites USER.md), then the three files go up.
  syncMemory: async (args: { workDir: string; lastUserText: string }): Promise<void> => {
    await extractAndMergeProfile(args.workDir, args.lastUserText);
    await syncMemoryUp(args.workDir);
  },
  extractFacts: (messages: { role: string; content: string }[], agentId: string, projectId: string | null, sessionId: string | null): Promise<void> =>
    extractFactsFromHistory(messages, agentId, projectId, sessionId),
  checkFlywheelEnhance: (marketAgentId: string, toolCalls: number): boolean => checkFlywheelEnhance(marketAgentId, toolCalls).shouldPrompt,
  requestGeneratedTitle: (sessionId: string): Promise<void> => requestGeneratedTitle(sessionId),
  addTempAgent: (role: string): void => addTempAgentForRole(() => getStore().getState(), role),
};

// Capability switches the turn can ask for: the engine actions (download when needed, then the
// engine's tool server) and the capability list for the back end.
type Switches = { getState(): Pick<WorkspaceState, 'enableRag' | 'enableSheetkit' | 'enableReelkit'> };
export const capabilities = {
  // The automation browser; a failed launch leaves a warning in the panel's console.
  browserLaunch: async (): Promise<void> => {
    const { browserLaunch } = await import('../browser/browser');
    try {
      await browserLaunch();
    } catch (e) {
      const { getStore } = await import('../state/store');
      getStore().getState().appendBrowserLog({ level: 'warning', text: `Browser launch failed: ${e instanceof Error ? e.message : String(e)}`, at: Date.now() });
      throw e;
    }
  },
  syncCapabilityPreferences: async (): Promise<void> => {
    const { syncCapabilities } = await import('../settings/shellSync');
    const { getStore } = await import('../state/store');
    await syncCapabilities(getStore());
  },
  enableRag: (store: Switches, on: boolean): void => void store.getState().enableRag(on),
  enableSheetkit: (store: Switches, on: boolean): void => void store.getState().enableSheetkit(on),
  enableReelkit: (store: Switches, on: boolean): void => void store.getState().enableReelkit(on),
};

// Desktop notifications (the shell's notification plugin).
export { sendNotification as notify } from '../platform/notify';
