export const EVENTS: number;
export function benchAnswer(targetBytes?: number): string;
export function pieces(text: string, n?: number): string[];
export function bigAnswer(targetBytes?: number, codeBytes?: number): string;
export function answerShape(text: string): { h2: number; tables: number; code: number };
export function conversationTexts(n?: number): string[];
