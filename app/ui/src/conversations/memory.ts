// The long-term memory the search dialog asks (loaded on first use). Answers no facts until the
// memory area provides its store; its `retrieve` takes its place here.
export interface MemoryFact {
  id: string;
  content: string;
  source?: string;
  category?: string;
}

export const longTermMemory = {
  retrieve: async (_query: string, _limit: number): Promise<MemoryFact[]> => [],
};
