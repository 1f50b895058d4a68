// The back end's AgentEvent records as chunks of a turn, and the English forms of its Chinese
// progress notes.
import type { ChatChunk, ChunkType, SubRef } from '../state/chatTypes';

export type MappedEvent =
  | { kind: 'chunk'; chunk: ChatChunk }
  | { kind: 'done'; cost: unknown; tokens: unknown }
  | { kind: 'fail'; reason: string }
  | { kind: 'skip' };

type Data = Record<string, unknown>;
const isObject = (v: unknown): v is Data => !!v && typeof v === 'object' && !Array.isArray(v);
const text = (v: unknown): string => (typeof v === 'string' ? v : '');
const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

// The event as an object; the channel may hand JSON text or an already parsed object.
export function eventObject(event: unknown): Data | null {
  if (typeof event === 'string') {
    try {
      const parsed = JSON.parse(event) as unknown;
      return isObject(parsed) ? parsed : null;
    } catch {
      return null;
    }
  }
  return isObject(event) ? event : null;
}

const chunk = (type: ChunkType, content: string): MappedEvent => ({ kind: 'chunk', chunk: { type, content } });
const json = (type: ChunkType, value: unknown): MappedEvent => chunk(type, JSON.stringify(value));

// content when it is text, else the JSON of data (the JSON-text kinds).
function contentOrData(type: ChunkType, data: Data): MappedEvent {
  return chunk(type, typeof data.content === 'string' ? data.content : JSON.stringify(data));
}

export function mapNativeEvent(event: unknown): MappedEvent {
  const e = eventObject(event);
  if (!e) return { kind: 'skip' };
  const data = isObject(e.data) ? e.data : {};
  switch (e.type) {
    case 'TurnStarted':
      return json('session_started', { sessionId: text(data.session_id) || text(data.sessionId) });
    case 'ModelRouted':
      return json('model_routed', { provider: data.provider, model: data.model, reason: data.reason });
    case 'Reasoning':
      return chunk('reasoning', text(data.content));
    case 'Text':
      return chunk('text', translateProgressNote(text(data.content)));
    case 'ToolCall':
      return contentOrData('tool_call', data);
    case 'ToolResult':
      return contentOrData('tool_result', data);
    case 'Citations':
      return contentOrData('citations', data);
    case 'PermissionAsk':
      return contentOrData('permission_ask', data);
    case 'BudgetProgress':
      return contentOrData('budget_progress', data);
    case 'ToolOutputDelta':
      return json('tool_output_delta', { callId: text(data.call_id) || text(data.callId), text: text(data.text) });
    case 'AnswerRevised':
      return chunk('answer_revised', text(data.content));
    case 'AttemptRollback':
      return json('attempt_rollback', { textChars: num(data.text_chars), reasoningChars: num(data.reasoning_chars) });
    case 'CapabilityEnabled':
      return json('capability_enabled', { capability: data.capability, label: data.label });
    case 'CapabilityNeedsDownload':
      return json('capability_needs_download', { capability: data.capability, label: data.label });
    case 'DelegationStarted':
      return json('delegation_started', {
        ticket: text(data.ticket), slug: text(data.slug), name: text(data.name), description: text(data.description),
      });
    case 'DelegationFinished':
      return json('delegation_finished', {
        ticket: text(data.ticket),
        slug: text(data.slug),
        name: text(data.name),
        status: text(data.status) || 'completed',
        summary: text(data.summary),
        cost: num(data.cost),
        tokens: num(data.tokens),
        durationMs: num(data.duration_ms),
      });
    case 'SubAgentEvent': {
      const sub: SubRef = { slug: text(data.slug), name: text(data.name), ticket: text(data.ticket) };
      const inner = eventObject(data.event);
      if (!inner || typeof inner.type !== 'string' || inner.type === 'TurnStarted' || inner.type === 'TurnComplete') return { kind: 'skip' };
      if (inner.type === 'Error') {
        const d = isObject(inner.data) ? inner.data : {};
        return { kind: 'chunk', chunk: { type: 'ticket_event', content: JSON.stringify({ kind: 'error', message: text(d.message) || 'subtask error' }), sub } };
      }
      const mapped = mapNativeEvent(inner);
      if (mapped.kind !== 'chunk') return { kind: 'skip' };
      return { kind: 'chunk', chunk: { ...mapped.chunk, sub } };
    }
    case 'TurnComplete':
      return { kind: 'done', cost: data.cost, tokens: data.tokens };
    case 'Error':
      return { kind: 'fail', reason: text(data.message) || 'AI engine error' };
    default:
      return { kind: 'skip' };
  }
}

// The usage a TurnComplete reports: tokens is a TokenUsage object (its total counts); a plain
// number is taken as it is; a missing or null cost counts 0.
export function turnUsage(cost: unknown, tokens: unknown): { cost: number; tokens: number } {
  let t = 0;
  if (typeof tokens === 'number') t = num(tokens);
  else if (isObject(tokens)) t = num(tokens.total);
  return { cost: num(cost), tokens: t };
}

const CJK = /[\u4e00-\u9fa5]/;

interface NoteRow {
  pattern: RegExp;
  replace: (m: RegExpMatchArray) => string;
}

const escape = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
// The back end sends most notes after line breaks ("\n\n💬 用户补充：…"): a row matches after
// leading white space, which is kept.
const fixed = (zh: string, en: string): NoteRow => ({ pattern: new RegExp(`^(\\s*)${escape(zh)}`), replace: (m) => m[1] + en });

const NOTE_ROWS: NoteRow[] = [
  fixed('📋 这个任务比较复杂，我先出方案给你过目，你批准后再动手。', "📋 This task is complex — here's my plan for your approval before I start."),
  fixed('💬 用户补充：', '💬 User added: '),
  fixed(
    '⏱️ 本次任务已运行较久，为避免长时间等待已自动停止。你可以换个更具体的指令重试，或拆分成小步骤。',
    '⏱️ This task has been running a while, so it was stopped to avoid a long wait. Try a more specific instruction or break it into smaller steps.',
  ),
  {
    pattern: /^(\s*)💰 本次任务预估花费已达 \$([\d.]+)（预算上限 \$([\d.]+)），已自动停止。如需继续，可提高预算后重试。/,
    replace: (m) => `${m[1]}💰 Estimated cost reached $${m[2]} (budget cap $${m[3]}) — stopped automatically. Raise the budget and retry to continue.`,
  },
  fixed('📦 上下文较长，正在压缩历史对话…', '📦 Context is long — compacting history…'),
  fixed('✅ 对话历史已压缩（关键信息已保留），继续工作。', '✅ History compacted (key info kept) — continuing.'),
  fixed('(检测到工具调用指令,正在执行…)', '(Tool call detected, executing…)'),
  fixed(
    '🔁 检测到重复/死磕操作（同一工具连续多次失败或相同调用无进展重复），已阻止并跳过。正在换一种方式继续…',
    '🔁 Detected a repeated operation (same tool failing repeatedly) — blocked and skipped. Trying a different approach…',
  ),
  fixed('✍️ 内容较长，正在继续生成…', '✍️ Long content — continuing…'),
  fixed(
    '⚠️ 内容超出单次回复长度上限，已自动续写多次仍未能完成。建议拆分需求分次生成。',
    "⚠️ Content exceeded the per-reply length limit and auto-continuation still couldn't finish. Try splitting the request into parts.",
  ),
  fixed('💡 重新聚焦，直接行动…', '💡 Refocusing — acting directly…'),
  fixed('⚠️ 连续多次失败，正在重建会话上下文…', '⚠️ Multiple failures — rebuilding context…'),
  {
    pattern: /^\n\n📌 上次任务中断在「([^」]*)」工具调用处，已恢复上下文继续。/,
    replace: (m) => `\n\n📌 The last task was interrupted at the "${m[1]}" tool call — context restored, continuing.`,
  },
];

export function translateProgressNote(note: string): string {
  if (!CJK.test(note)) return note;
  for (const row of NOTE_ROWS) {
    const m = note.match(row.pattern);
    if (m) return row.replace(m) + note.slice(m[0].length);
  }
  return note;
}
