// Error logging: the console, and inside the shell the host's log file at error level.
import { invoke, isShell } from './bridge';

export function errorMessage(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === 'string') return error;
  if (error && typeof error === 'object') {
    const m = (error as { message?: unknown }).message;
    if (typeof m === 'string' && m) return m;
  }
  try {
    const text = JSON.stringify(error);
    if (text !== undefined) return text;
  } catch {
    // falls through to the string form
  }
  return String(error);
}

// Writes "[<area>] <detail>: <message>" (no " <detail>" without one).
export function logError(area: string, error: unknown, detail?: string): void {
  const line = `[${area}]${detail ? ` ${detail}` : ''}: ${errorMessage(error)}`;
  console.error(line);
  if (!isShell()) return;
  invoke('js_perf_log', { content: line, level: 'error' }).catch(() => {});
}
