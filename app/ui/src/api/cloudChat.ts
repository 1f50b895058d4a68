// The cloud chat stream: a POST to the vendor's chat stream, read as server-sent events.
import { errorMessage } from '../platform/log';
import { vendorHost, apiBase } from '../platform/vendor';
import { authHeaders } from './auth';
import { httpFetch, RETRYABLE_STATUSES, withRetry } from './http';
import { sseDataLines } from './sse';

export type ChunkType = 'text' | 'error' | 'orchestrate_trigger' | 'tool_call' | 'tool_result' | 'url_extracting' | 'url_extracted';
export interface ChatChunk {
  type: ChunkType;
  content: string;
}
export interface HistoryMessage {
  role: string;
  content: string;
}

const PASS_THROUGH = new Set(['orchestrate_trigger', 'tool_call', 'tool_result', 'url_extracting', 'url_extracted']);
export const FREE_MODE_NOTICE =
  "⚠️ Sign-in service is temporarily unavailable — you've been switched to free mode (this session is not billed and won't be saved to history). Please sign in again once the service is back.";

export function networkErrorChunk(reason: string): ChatChunk {
  return { type: 'error', content: `Network error — cannot reach the server: ${reason}. Check your connection and retry.` };
}

export interface StreamChatOptions {
  depth?: string;
  agentId?: string;
  systemPrompt?: string;
  workflowId?: string;
  history?: HistoryMessage[];
  onExecutionId?: (id: string | null) => void;
  onRetrying?: (attempt: number) => void;
  registerCancel?: (cancel: () => void) => void;
}

function isAbort(e: unknown, signal: AbortSignal): boolean {
  return signal.aborted || (e instanceof Error && e.name === 'AbortError');
}

// The error chunk for a non-2xx answer (after its body was read).
export function statusErrorChunk(status: number, body: string): ChatChunk {
  let error = '';
  let code = '';
  try {
    const j = JSON.parse(body) as { error?: unknown; message?: unknown; code?: unknown };
    const e = j.error ?? j.message;
    if (typeof e === 'string') error = e;
    else if (e && typeof e === 'object' && typeof (e as { message?: unknown }).message === 'string') error = (e as { message: string }).message;
    if (typeof j.code === 'string') code = j.code;
  } catch {
    // not JSON
  }
  if (status === 401) return { type: 'error', content: error || `Please sign in to ${vendorHost()} first` };
  if (status === 402) return { type: 'error', content: error || 'Insufficient balance — please top up' };
  if (status === 429) {
    if (error) return { type: 'error', content: code === 'RATE_LIMITED' ? `Insufficient balance: ${error}` : error };
    return { type: 'error', content: 'Insufficient balance or too many requests — top up or retry later' };
  }
  if (status === 403) {
    if (error) return { type: 'error', content: `Server rejected (403${code ? `/${code}` : ''}): ${error}` };
    return { type: 'error', content: 'Request rejected by server (403) — retry later or contact support' };
  }
  const detail = error || body.slice(0, 120);
  return networkErrorChunk(`Server returned ${status}${detail ? ` (${detail})` : ''}`);
}

// Chunks from the data lines of the stream.
export async function* chunksFromStream(body: ReadableStream<Uint8Array>, onExecutionId?: (id: string | null) => void): AsyncGenerator<ChatChunk> {
  for await (const data of sseDataLines(body)) {
    if (data === '[DONE]') return;
    let j: Record<string, unknown>;
    try {
      j = JSON.parse(data) as Record<string, unknown>;
    } catch {
      continue;
    }
    if (!j || typeof j !== 'object') continue;
    if (typeof j.type === 'string' && PASS_THROUGH.has(j.type)) {
      yield { type: j.type as ChunkType, content: typeof j.content === 'string' ? j.content : JSON.stringify(j.content ?? j) };
      continue;
    }
    if (j.done === true) {
      onExecutionId?.(typeof j.execution_id === 'string' ? j.execution_id : null);
      continue;
    }
    const choices = j.choices as { delta?: { content?: unknown }; message?: { content?: unknown } }[] | undefined;
    const candidates = [j.content, j.text, choices?.[0]?.delta?.content, choices?.[0]?.message?.content];
    const text = candidates.find((c) => typeof c === 'string' && c.length > 0) as string | undefined;
    if (text) yield { type: 'text', content: text };
  }
}

export async function* streamChat(message: string, options: StreamChatOptions = {}): AsyncGenerator<ChatChunk> {
  const controller = new AbortController();
  options.registerCancel?.(() => controller.abort());
  const messages = [...(options.history ?? []), { role: 'user', content: message }];
  const payload: Record<string, unknown> = {
    message_history: messages,
    system_prompt: options.systemPrompt ?? '',
    depth: options.depth ?? 'deep',
    agent_id: options.agentId ?? '',
  };
  if (options.workflowId) payload.workflow_id = options.workflowId;
  const url = `${apiBase()}/ai/chat/stream`;
  const send = (auth: boolean) =>
    httpFetch(url, {
      method: 'POST',
      headers: auth ? authHeaders({ 'Content-Type': 'application/json' }) : { 'Content-Type': 'application/json' },
      body: JSON.stringify(payload),
      timeout: 0,
      signal: controller.signal,
    });

  let response: Response;
  let freeMode = false;
  try {
    response = await withRetry(() => send(true), { retries: 2, delayMs: 1200, onRetrying: options.onRetrying });
  } catch (e) {
    if (isAbort(e, controller.signal)) return;
    const status = (e as { status?: unknown }).status;
    if (typeof status === 'number' && !(e as { retryable?: unknown }).retryable) {
      const m = errorMessage(e);
      yield networkErrorChunk(m || 'Connection timeout');
      return;
    }
    try {
      response = await send(false);
    } catch (e2) {
      if (isAbort(e2, controller.signal)) return;
      yield networkErrorChunk('AI service is temporarily unavailable, please try again later');
      return;
    }
    if (RETRYABLE_STATUSES.includes(response.status)) {
      response.body?.cancel().catch(() => {});
      yield networkErrorChunk('AI service is temporarily unavailable, please try again later');
      return;
    }
    freeMode = true;
  }

  if (!response.ok) {
    const body = await response.text().catch(() => '');
    console.warn('[streamChat] non-ok response', response.status, body.slice(0, 500));
    yield statusErrorChunk(response.status, body);
    return;
  }
  if (freeMode) yield { type: 'text', content: `${FREE_MODE_NOTICE}\n\n` };
  if (!response.body) {
    yield { type: 'error', content: 'Failed to read the response stream' };
    return;
  }
  try {
    yield* chunksFromStream(response.body, options.onExecutionId);
  } catch (e) {
    if (isAbort(e, controller.signal)) return;
    throw e;
  }
}
