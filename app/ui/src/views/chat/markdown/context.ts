import { createContext } from 'react';
import { pageOffThread, type OffThread } from './offthread';
import { pagePacer, type Pacer } from './pacer';

// Whether the answer being drawn still streams (code waits for the end to be highlighted).
export const StreamingContext = createContext(false);

// Counts the characters handed to the Markdown parser (benchmarks and tests).
export interface ParseMeter {
  chars: number;
  parses: number;
}
export const ParseMeterContext = createContext<ParseMeter | null>(null);

// Where parsing and highlighting run, and the pacer of the page's own share of the work.
export const OffThreadContext = createContext<OffThread>(pageOffThread);
export const PacerContext = createContext<Pacer>(pagePacer);

// The scrolling area the Markdown is drawn in (code is highlighted as it comes near its visible
// part); null for the window.
export const ScrollRootContext = createContext<HTMLElement | null>(null);
