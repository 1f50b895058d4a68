// The cloud chat: the conversation sent to the vendor's chat stream instead of the local
// runtime, with older messages summarised and long texts compacted.
import { authHeaders } from '../api/auth';
import { streamChat, chunksFromStream, type HistoryMessage } from '../api/cloudChat';
import { httpFetch } from '../api/http';
import { toast } from '../state/toast';
import { invoke, isShell } from '../platform/bridge';
import { apiBase } from '../platform/vendor';
import type { WorkspaceStore } from '../state/store';
import type { ChatMessage } from '../state/types';
import type { ChatChunk } from '../state/chatTypes';

export const LANGUAGE_RULE =
  'Reply in the same language the user writes in — if the user writes English, reply in English; if Chinese, reply in Chinese. Never switch languages mid-conversation.';
export const COMPACTION_REMINDER =
  '[Context compacted · anti-loss reminder] If you are in the middle of a control-type task (browser / desktop takeover), reload the browser-cua-discipline execution discipline (observe-act-verify loop, recover by error type, confirmation matrix). If you are in the middle of a delivery-type task, remember the acceptance contract requirements that are not yet satisfied.';
export const SUMMARISER_INSTRUCTION = [
  'You are a conversation summarization expert. Compress the following conversation history into a structured summary.',
  '',
  'Requirements:',
  "1. Preserve all key information: the user's core needs, decisions made, important data/parameters, completed tasks",
  '2. Drop redundant content: small talk, repeated questions, intermediate debugging, failed retries',
  '3. Output as concise bullet-style lines, one item per line',
  '4. English output, no more than 300 words',
  '5. Format:',
  '[User needs] ...',
  '[Key decisions] ...',
  '[Completed] ...',
  '[Todo/Context] ...',
  '',
  'Conversation history:',
].join('\n');

export const KEEP_RECENT = 10;
export const KEEP_RECENT_WORKFLOW = 4;

// A long assistant or tool text made shorter: markup stripped, JSON re-serialised without
// spaces, blank runs cut, and at most 2,000 characters.
export function compactText(text: string): string {
  if (text.length <= 200) return text;
  let t = text.replace(/<[^>]+>/g, '');
  try {
    const parsed = JSON.parse(t) as unknown;
    if (parsed && typeof parsed === 'object') t = JSON.stringify(parsed);
  } catch {
    // not JSON
  }
  t = t.replace(/\n{4,}/g, '\n\n\n').replace(/[ \t]{4,}/g, (m) => m.slice(0, 2));
  if (t.length > 2000) {
    t = `${t.slice(0, 1900)}\n\n[...content truncated; original ${text.length} chars, compressed to ${1900 + 50} chars...]`;
  }
  return t;
}

const roleLabel = (role: string) => (role === 'user' ? 'User' : role === 'assistant' ? 'Assistant' : 'System');

// The transcript the summariser reads.
export function summaryTranscript(messages: { role: string; content: string }[]): string {
  return messages
    .map((m) => {
      const text = m.content.replace(/```[\s\S]*?```/g, '[code block]').replace(/\n{3,}/g, '\n').trim().slice(0, 300);
      return `${roleLabel(m.role)}: ${text}`;
    })
    .join('\n\n');
}

// The summary made without the model.
export function fallbackSummary(messages: { role: string; content: string }[]): string {
  const lines = messages.map((m) => `${m.role === 'user' ? 'User' : 'AI'}: ${m.content.slice(0, 100).replace(/[#*`>\n]{2,}/g, ' ')}`);
  return `[Summary of earlier conversation]\n${lines.join('\n')}`.slice(0, 600);
}

const summaryCache: { key: string; summary: string }[] = [];
const cacheKey = (messages: ChatMessage[]) => {
  const lastMessage = messages[messages.length - 1];
  return `${messages.length}:${lastMessage?.id ?? ''}:${(lastMessage?.content ?? '').slice(0, 50)}`;
};

// Asks the vendor's chat stream for a summary; a short answer or a failure gives the fallback.
export async function summarise(messages: ChatMessage[]): Promise<string> {
  const key = cacheKey(messages);
  const cached = summaryCache.find((c) => c.key === key);
  if (cached) return cached.summary;
  let summary = '';
  try {
    const r = await httpFetch(`${apiBase()}/ai/chat/stream`, {
      method: 'POST',
      headers: authHeaders({ 'Content-Type': 'application/json' }),
      body: JSON.stringify({ message_history: [{ role: 'user', content: `${SUMMARISER_INSTRUCTION}\n\n${summaryTranscript(messages)}` }], depth: 'deep' }),
      timeout: 0,
    });
    if (r.ok && r.body) {
      for await (const c of chunksFromStream(r.body)) if (c.type === 'text') summary += c.content;
    }
  } catch {
    summary = '';
  }
  if (summary.trim().length < 10) summary = fallbackSummary(messages);
  summaryCache.push({ key, summary });
  while (summaryCache.length > 5) summaryCache.shift();
  return summary;
}

const two = (n: number) => String(n).padStart(2, '0');
// The local date and time as in 12/14/2026, 20:45:07.
export function snapshotTime(d = new Date()): string {
  return `${two(d.getMonth() + 1)}/${two(d.getDate())}/${d.getFullYear()}, ${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

export function snapshotBlock(summary: string, time: string): string {
  return [
    '',
    `<!-- compaction-snapshot @ ${time} -->`,
    `## Conversation compaction snapshot (${time})`,
    '> The context of this conversation has been compacted. The following is the key information preserved before compaction. Continue subsequent conversation based on this — do not make the user repeat themselves.',
    '',
    summary,
    '<!-- /compaction-snapshot -->',
    '',
  ].join('\n');
}

export interface TextFiles {
  exists(path: string): Promise<boolean>;
  read(path: string): Promise<string>;
  write(path: string, data: string): Promise<void>;
}

const shellFiles: TextFiles = {
  exists: (path) => invoke<boolean>('plugin:fs|exists', { path }),
  read: (path) => invoke<string>('plugin:fs|read_text_file', { path }),
  write: (path, data) => invoke<void>('plugin:fs|write_text_file', { path, data }),
};

// Appends the summary to STATE.md in the work directory. A file that exists but cannot be read
// is left alone (writing it back would replace its content with the block).
export async function appendStateSnapshot(workDir: string, summary: string, files: TextFiles = shellFiles, time = snapshotTime()): Promise<void> {
  const path = `${workDir.replace(/[\\/]+$/, '')}/STATE.md`;
  try {
    let current = '';
    if (await files.exists(path)) current = await files.read(path);
    await files.write(path, current + snapshotBlock(summary, time));
  } catch (e) {
    console.warn('[compaction] Failed to persist STATE.md (does not affect the conversation):', e);
  }
}

// The history sent with a cloud turn.
export async function cloudHistory(
  earlier: ChatMessage[],
  options: { memory: string; workflow: boolean; workDir: string | null; summarise?: (m: ChatMessage[]) => Promise<string>; files?: TextFiles },
): Promise<HistoryMessage[]> {
  const withText = earlier.filter((m) => m.content);
  const keep = options.workflow ? KEEP_RECENT_WORKFLOW : KEEP_RECENT;
  const out: HistoryMessage[] = [{ role: 'system', content: LANGUAGE_RULE }];
  if (options.memory) out.push({ role: 'system', content: `[Long-term memory]\n${options.memory}` });
  let recent = withText;
  if (withText.length > keep) {
    const older = withText.slice(0, withText.length - keep);
    recent = withText.slice(-keep);
    const summary = await (options.summarise ?? summarise)(older);
    out.push({ role: 'system', content: `${COMPACTION_REMINDER}\n[Conversation summary] ${summary}` });
    if (isShell() && options.workDir) await appendStateSnapshot(options.workDir, summary, options.files);
  }
  for (const m of recent) {
    const content = m.role === 'assistant' || m.role === 'tool' ? compactText(m.content) : m.content;
    out.push({ role: m.role, content });
  }
  return out;
}

export async function* cloudTurn(
  store: WorkspaceStore,
  taskId: string,
  text: string,
  memory: string,
  registerCancel: (cancel: () => void) => void,
  assistantMessageId: string,
  stopped: () => boolean = () => false,
): AsyncGenerator<ChatChunk> {
  const s = store.getState();
  const task = s.tasks.find((t) => t.id === taskId);
  // Earlier messages: all but this turn's user and answer messages.
  const earlier = (task?.messages ?? []).slice(0, -2);
  const history = await cloudHistory(earlier, { memory, workflow: !!s.activeWorkflowId, workDir: s.workDir });
  // Stopped while the earlier messages were being summarised: the turn itself is not sent.
  if (stopped()) return;
  const agent = s.agents.find((a) => a.id === task?.agentId);
  yield* streamChat(text, {
    depth: s.depth,
    agentId: task?.agentId,
    systemPrompt: agent?.systemPrompt ?? '',
    workflowId: s.activeWorkflowId ?? undefined,
    history,
    onExecutionId: (id) => {
      if (!id) return;
      store.setState((st) => ({
        tasks: st.tasks.map((t) =>
          t.id === taskId ? { ...t, messages: t.messages.map((m) => (m.id === assistantMessageId ? { ...m, executionId: id } : m)) } : t,
        ),
      }));
    },
    onRetrying: (n) => toast.loading(`Network issue — reconnecting… (attempt ${n})`, { key: 'chat-retry', duration: 4000 }),
    registerCancel,
  });
}
