export const EVENTS: number;
export function benchAnswer(targetBytes?: number): string;
export function pieces(text: string, n?: number): string[];
