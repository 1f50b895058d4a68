// Deep research: a planning turn, one research turn per sub-question, a synthesis turn and the
// Word export, run as local turns and reported as progress lines.
import type { RoundResult } from './cost';
import type { ChatChunk } from './types';

export interface DeepResearchOptions {
  question: string;
  permissionMode: string;
  workDir: string | null;
  budgetUsd: number | null;
  registerCancel: (cancel: () => void) => void;
  onRound: (result: RoundResult) => void;
}

export async function* deepResearch(_o: DeepResearchOptions): AsyncGenerator<ChatChunk> {
  yield { type: 'error', content: 'Deep research is not available yet' };
}
