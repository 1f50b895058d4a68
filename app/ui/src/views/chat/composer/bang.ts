// A "!" line runs as a shell command through the back end, not as a message to the AI.
import { invoke } from '../../../platform/bridge';

// The back end's answer: {status, stdout, stderr, exit_code, reason, cmd}.
export interface BangResult {
  status?: string;
  exit_code?: number | null;
  stdout?: string;
  stderr?: string;
  reason?: string;
  cmd?: string;
}

export function isBangLine(text: string): boolean {
  const t = text.trimStart();
  return t.startsWith('!') && !t.startsWith('!!');
}

export function bangCommand(text: string): string {
  return text.trimStart().slice(1).trim();
}

export const CONFIRM_TEXT = 'Run this command? It needs confirmation under your current permission mode.';

// Runs the command; a mode that needs approval asks once (confirm) and runs again approved.
// Answers null when the user said no.
export async function runBangCommand(
  cmd: string,
  workDir: string | null,
  permissionMode: string,
  confirm: (text: string) => Promise<boolean>,
): Promise<BangResult | null> {
  const call = (approved: boolean) => invoke<BangResult>('run_bang_command', { cmd, workDir, permissionMode, approved });
  const first = await call(false);
  if (first?.status !== 'need_approval') return first;
  if (!(await confirm(`${CONFIRM_TEXT}\n\n${cmd}`))) return null;
  return call(true);
}

export function exitCodeOf(r: BangResult): number | null {
  return typeof r.exit_code === 'number' ? r.exit_code : null;
}
