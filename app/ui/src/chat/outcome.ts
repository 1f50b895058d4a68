// How a turn's outcome reads: fallback texts, the long-conversation suffix, the
// permission-upgrade marker, and which failures are retried.

export const FALLBACK_FAILED_TOOLS = (list: string) =>
  `(The AI called tools but did not provide a final reply. Failed tools: ${list}. Possible causes: (1) a tool failed / timed out — please retry or simplify the task; (2) for UI-control tasks, the target element may not have been found or the UI responded slowly — check that the target app is open; (3) an external tool (MCP) connection is abnormal — check connection status in Settings.)`;
export const FALLBACK_TOOLS =
  "(The AI called tools but did not provide a final reply. Possible causes: (1) the current permission mode blocked tool execution — switch to 'Autonomous' mode to call tools without confirmation; (2) tool execution timed out. Please retry or switch modes.)";
export const FALLBACK_NO_REPLY =
  '(The AI did not provide a reply. Possible causes: (1) insufficient account balance; (2) the service is temporarily unavailable. Please check your balance and try again.)';
export const NEW_CONVERSATION_SUFFIX =
  '\n\n---\n💡 This task is done! For new tasks, we recommend starting a "New conversation" — cleaner and more responsive (you can revisit this conversation anytime).';

// The content of the turn's answer message.
export function answerContent(args: {
  answer: string;
  error: string;
  toolsCalled: number;
  failedTools: { name: string; status: string }[];
  userMessages: number;
}): string {
  let content = args.answer;
  if (!content && !args.error) {
    if (args.toolsCalled > 0 && args.failedTools.length > 0) {
      content = FALLBACK_FAILED_TOOLS(args.failedTools.map((f) => `${f.name}(${f.status})`).join(', '));
    } else if (args.toolsCalled > 0) content = FALLBACK_TOOLS;
    else content = FALLBACK_NO_REPLY;
  }
  const succeeded = !args.error && args.answer.length > 0;
  if (succeeded && args.userMessages >= 6) content += NEW_CONVERSATION_SUFFIX;
  return content;
}

const MARKER = /\{\{REQUEST_PERMISSION:\s*([^|}]*)\|([^}]*)\}\}/;

// The permission-upgrade request an answer carries, if any.
export function upgradeRequest(answer: string): { mode: string; reason: string } | null {
  const m = answer.match(MARKER);
  return m ? { mode: m[1].trim(), reason: m[2].trim() } : null;
}

// The mode an approved upgrade switches to: one of the three, else "auto".
export function upgradeMode(mode: string): 'auto' | 'plan' | 'ask' {
  return mode === 'auto' || mode === 'plan' || mode === 'ask' ? mode : 'auto';
}

const RETRY_WORDS = /network error|timeout|timed out|failed to fetch|\b5\d\d\b|网络错误|网络异常|超时/i;
const REFUSAL_WORDS =
  /权限|欠费|余额不足|401|402|403|429|取消|已达预算上限|rejected|forbidden|permission denied|insufficient balance|budget.*(cap|limit).*reached/i;

// Whether a failed turn is worth an automatic retry.
export function isRetryableFailure(error: string, answer: string): boolean {
  if (REFUSAL_WORDS.test(error)) return false;
  if (!error && !answer) return true;
  return RETRY_WORDS.test(error);
}

export const AUTO_RETRY_LIMIT = 2;
export const autoRetryNotice = (n: number) => `The task didn't succeed — auto-retrying (attempt ${n})…`;
export const AUTO_RETRY_EXHAUSTED = 'Auto-retried twice without success — check your network or retry manually';
