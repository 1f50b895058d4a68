import { createContext } from 'react';

// Whether the answer being drawn still streams (code waits for the end to be highlighted).
export const StreamingContext = createContext(false);

// Counts the characters handed to the Markdown parser (benchmarks and tests).
export interface ParseMeter {
  chars: number;
  parses: number;
}
export const ParseMeterContext = createContext<ParseMeter | null>(null);
