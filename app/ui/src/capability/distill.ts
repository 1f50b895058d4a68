// Distillation: one stored agent session (its text and tool calls) becomes a capability profile.
// The samples and acceptance checks are picked here; the role, workflow and judgement come from
// the vendor's model; a profile that fails validation is refused.
import { authHeaders, getAuthToken } from '../api/auth';
import { deadline, httpFetch, isTimeoutError } from '../api/http';
import { streamPiece } from '../api/sse';
import { invoke, isShell } from '../platform/bridge';
import { apiBase } from '../platform/vendor';
import { cutChars } from '../state/text';
import { domainOfLock, validateProfile, type Acceptance, type CapabilityProfile, type Deliverable, type WorkSample } from './profile';

export interface TextPart {
  text: string;
}
export interface ToolPart {
  tool: string;
  state: { status: 'completed'; input: unknown; output: string };
}
export type SessionPart = TextPart | ToolPart;
export interface SessionMessage {
  role: string;
  parts: SessionPart[];
}

// A stored row as the back end answers it.
export interface SessionRow {
  role: string;
  content: string | null;
  tool_calls?: string | null;
  tool_call_id?: string | null;
  reasoning?: string | null;
}

export const isToolPart = (p: SessionPart): p is ToolPart => 'tool' in p;

// Tool rows carry the output of the call with the same id; every other row is a message.
export function rowsToMessages(rows: SessionRow[]): SessionMessage[] {
  const outputs = new Map<string, string>();
  for (const r of rows) if (r.role === 'tool' && r.tool_call_id) outputs.set(r.tool_call_id, r.content ?? '');
  const out: SessionMessage[] = [];
  for (const r of rows) {
    if (r.role === 'tool') continue;
    const parts: SessionPart[] = [];
    const content = typeof r.content === 'string' ? r.content : '';
    if (content.trim()) parts.push({ text: content });
    if (r.tool_calls) {
      let calls: unknown;
      try {
        calls = JSON.parse(r.tool_calls);
      } catch {
        calls = null;
      }
      if (Array.isArray(calls)) {
        for (const c of calls as { id?: string; function?: { name?: string; arguments?: unknown }; name?: string; arguments?: unknown }[]) {
          const name = c?.function?.name ?? c?.name;
          if (typeof name !== 'string' || !name) continue;
          const rawArgs = c.function?.arguments ?? c.arguments;
          let input: unknown = rawArgs ?? '';
          if (typeof rawArgs === 'string') {
            try {
              input = JSON.parse(rawArgs);
            } catch {
              input = rawArgs;
            }
          }
          parts.push({ tool: name, state: { status: 'completed', input, output: (c.id && outputs.get(c.id)) || '' } });
        }
      }
    }
    if (parts.length) out.push({ role: r.role, parts });
  }
  return out;
}

type RowReader = (sessionId: string) => Promise<SessionRow[]>;
let rowReaderOverride: RowReader | null = null;
export function setSessionReaderForTests(r: RowReader | null): void {
  rowReaderOverride = r;
}

export async function readSessionMessages(sessionId: string): Promise<SessionMessage[]> {
  let rows: SessionRow[] = [];
  try {
    if (rowReaderOverride) rows = await rowReaderOverride(sessionId);
    else if (isShell()) rows = await invoke<SessionRow[]>('read_session_messages', { sessionId });
  } catch (e) {
    console.warn('[distill] Reading the session failed:', e);
    rows = [];
  }
  return Array.isArray(rows) ? rowsToMessages(rows) : [];
}

function inputSummary(input: unknown): string {
  if (typeof input === 'string') return input;
  try {
    const s = JSON.stringify(input);
    if (s === undefined) throw new Error('not JSON');
    return s.length > 300 ? `${cutChars(s, 300)}…` : s;
  } catch {
    return cutChars(String(input), 200);
  }
}

export function samplePurpose(tool: string, input: string): string {
  switch (tool) {
    case 'webfetch':
    case 'fetch':
      return 'Fetch web page content';
    case 'websearch':
    case 'search':
      return 'Search for information';
    case 'read':
      return 'Read file';
    case 'write':
      return 'Write file (produce deliverable)';
    case 'edit':
      return 'Edit file';
    case 'bash':
    case 'shell':
      return 'Run command';
    case 'task':
      return 'Delegate subtask to an agent';
    case 'glob':
    case 'grep':
      return 'Find files/content';
  }
  const low = input.toLowerCase();
  if (low.includes('amazon') || low.includes('亚马逊')) return 'Fetch Amazon data';
  if (low.includes('taobao') || low.includes('淘宝')) return 'Fetch Taobao data';
  return `${tool} call`;
}

function toolScore(tool: string): number {
  if (tool === 'write' || tool === 'edit') return 3;
  if (tool === 'webfetch' || tool === 'fetch' || tool === 'task') return 2;
  if (tool === 'bash' || tool === 'shell') return 1;
  return 0;
}

export function pickSamples(messages: SessionMessage[]): WorkSample[] {
  const all: WorkSample[] = [];
  for (const m of messages)
    for (const p of m.parts) {
      if (!isToolPart(p)) continue;
      const input = inputSummary(p.state.input);
      const output = cutChars(String(p.state.output ?? ''), 200);
      if (!input && !output) continue;
      all.push({ tool: p.tool, purpose: samplePurpose(p.tool, input), inputSummary: cutChars(input, 200), outputSummary: output });
    }
  if (all.length <= 8) return all;
  const perTool = new Map<string, number>();
  for (const s of all) perTool.set(s.tool, (perTool.get(s.tool) ?? 0) + 1);
  const scored = all.map((s, i) => {
    let score = toolScore(s.tool);
    if (s.outputSummary.trim().length > 5) score += 2;
    if (s.inputSummary.trim().length > 5) score += 1;
    score -= 0.5 * ((perTool.get(s.tool) ?? 1) - 1);
    return { s, i, score };
  });
  scored.sort((a, b) => b.score - a.score || a.i - b.i);
  return scored
    .slice(0, 8)
    .sort((a, b) => a.i - b.i)
    .map((x) => x.s);
}

export function workRecord(messages: SessionMessage[]): string {
  const lines: string[] = [];
  for (const m of messages)
    for (const p of m.parts) {
      if (isToolPart(p)) lines.push(`[Tool:${p.tool}] Input:${cutChars(inputSummary(p.state.input), 150)} → Output:${cutChars(String(p.state.output ?? ''), 150)}`);
      else lines.push(`[Text] ${cutChars(p.text, 300)}`);
    }
  return cutChars(lines.join('\n'), 6000);
}

const PATH_KEY = /"?(?:file_path|path|file)"?\s*[:=]\s*["']([^"']+)["']/;

export function deriveAcceptance(samples: WorkSample[]): Acceptance | undefined {
  const deliverables: Deliverable[] = [];
  const assertions: NonNullable<Acceptance['hardDataAssertions']> = [];
  for (const s of samples) {
    if (s.tool === 'write' || s.tool === 'edit') {
      const path = PATH_KEY.exec(s.inputSummary)?.[1];
      const d: Deliverable = { kind: 'file', description: `Deliverable (from real sample: ${s.purpose})`, minBytes: 100 };
      if (path) {
        const base = path.split(/[\\/]/).pop() ?? path;
        const dot = base.lastIndexOf('.');
        d.pathPattern = dot > 0 && dot < base.length - 1 ? `**/*.${base.slice(dot + 1)}` : path;
      }
      deliverables.push(d);
    } else if (s.tool === 'webfetch' || s.tool === 'fetch') {
      assertions.push({
        topic: cutChars(s.purpose, 40),
        requiresSource: 'webfetch',
        description: `Involves external data — must be actually fetched and verified (from sample: ${s.purpose})`,
      });
    } else if (s.outputSummary.trim().length > 20) {
      deliverables.push({ kind: 'report', description: `Produced content (from sample: ${s.purpose})`, minBytes: 50 });
    }
  }
  if (!deliverables.length && !assertions.length) return undefined;
  return assertions.length ? { deliverables, hardDataAssertions: assertions } : { deliverables };
}

export const DISTILL_INSTRUCTIONS = [
  'You are a capability distillation expert. Below is the complete real record of one piece of work an AI assistant did.',
  'Output ONLY JSON — no explanation, no code fence — of this form:',
  '{"name": "...", "category": "one of 电商/客服/财务/营销/设计/技术/通用", "description": "one sentence", "role": "first-person role definition", "workflow": [{"step": 1, "action": "...", "tool": "tool used, empty when none", "rationale": "..."}], "rules": [{"condition": "...", "action": "..."}], "pitfalls": [{"trigger": "...", "reason": "...", "fallback": "..."}], "rationalizations": [{"excuse": "...", "reality": "..."}]}',
  'Requirements:',
  '- workflow: the real sequence of steps in the record, in order.',
  '- rules: the judgement the record actually shows. Each rule must pass a self-check: it is not common sense that would hold in any domain; its trigger is concrete and observable; the record holds evidence for it. Prefer three to six strong rules.',
  '- pitfalls: only true red lines of this domain (compliance incidents, store bans, financial fraud, reputation damage), each with an executable safe fallback; otherwise an empty list.',
  '- rationalizations: first-person lazy excuses typical of this domain, each with a substantive rebuttal (expose the hidden premise, compare the costs, or point back to the acceptance definition); three to six, or an empty list.',
  '- Invent nothing beyond the record.',
].join('\n');

export function domainLockBlock(locked: string): string {
  const mapped = domainOfLock(locked);
  const real = mapped === locked.trim() ? locked.trim() : `${locked.trim()} (${mapped})`;
  return [
    '[Domain lock — iron rule]',
    `The real domain of this work is: ${real}.`,
    'category must be the closest of 电商/客服/财务/营销/设计/技术 ("通用" only when none of them fits).',
    'Write role and description around this domain. Cross-domain fabrication is refused at listing.',
  ].join('\n');
}

const DISTILL_TIMEOUT_MS = 180_000;
let timeoutMs = DISTILL_TIMEOUT_MS;
export function setDistillTimeoutForTests(ms: number | null): void {
  timeoutMs = ms ?? DISTILL_TIMEOUT_MS;
}

const failText = (e: unknown) => (isTimeoutError(e) || (e instanceof Error && e.name === 'TimeoutError') ? 'response timed out, please retry' : e instanceof Error ? e.message : String(e));

// The payloads of an event stream: blocks separated by blank lines, "data:" lines in each.
export function eventPayloads(text: string): string[] {
  const out: string[] = [];
  for (const block of text.split(/\r?\n\r?\n/)) {
    for (const line of block.split(/\r?\n/)) {
      if (line.startsWith('data:')) out.push(line.slice(5).trim());
    }
  }
  return out;
}

export function streamContent(payloads: string[]): string {
  let text = '';
  for (const data of payloads) {
    if (data === '[DONE]') break;
    text += streamPiece(data) ?? '';
  }
  return text;
}

async function askModel(prompt: string): Promise<string> {
  const headers: Record<string, string> = getAuthToken() ? authHeaders({ 'Content-Type': 'application/json' }) : { 'Content-Type': 'application/json' };
  const limit = deadline(timeoutMs);
  const why = (e: unknown) => (limit.expired() ? 'response timed out, please retry' : failText(e));
  try {
    let r: Response;
    try {
      r = await httpFetch(`${apiBase()}/ai/chat/stream`, {
        method: 'POST',
        headers,
        body: JSON.stringify({ message_history: [{ role: 'user', content: prompt }], depth: 'deep' }),
        timeout: 0,
        signal: limit.signal,
      });
    } catch (e) {
      throw new Error(`Distillation request failed: ${why(e)}`);
    }
    if (!r.ok || !r.body) throw new Error(`Distillation request failed: ${r.status}`);
    let raw: string;
    try {
      raw = await r.text();
    } catch (e) {
      throw new Error(`Distillation read failed: ${why(e)}`);
    }
    return streamContent(eventPayloads(raw));
  } finally {
    limit.clear();
  }
}

interface ModelAnswer {
  name?: unknown;
  category?: unknown;
  description?: unknown;
  role?: unknown;
  workflow?: unknown;
  rules?: unknown;
  pitfalls?: unknown;
  rationalizations?: unknown;
}

export function parseModelAnswer(text: string): ModelAnswer {
  const cleaned = text.replace(/```(?:json)?/gi, '').trim();
  try {
    const v = JSON.parse(cleaned) as unknown;
    if (v && typeof v === 'object' && !Array.isArray(v)) return v as ModelAnswer;
  } catch {
    // falls through to the failure below
  }
  throw new Error('Failed to parse distillation result (LLM did not return valid JSON)');
}

const str = (v: unknown) => (typeof v === 'string' && v.trim() ? v : '');
const list = <T>(v: unknown): T[] => (Array.isArray(v) ? (v as T[]) : []);

function workflowOf(v: unknown): CapabilityProfile['workflow'] {
  return list<Record<string, unknown>>(v).map((w, i) => {
    const step: CapabilityProfile['workflow'][number] = {
      step: typeof w?.step === 'number' ? w.step : Number.isFinite(Number(w?.step)) && String(w?.step ?? '').trim() ? Number(w.step) : i + 1,
      action: typeof w?.action === 'string' ? w.action : '',
    };
    if (str(w?.tool)) step.tool = w.tool as string;
    if (str(w?.rationale)) step.rationale = w.rationale as string;
    return step;
  });
}

export interface DistillDeps {
  now?: () => number;
}

export async function distillFromSession(sessionId: string, creator: string, lockedDomain: string | null = null, deps: DistillDeps = {}): Promise<CapabilityProfile> {
  const now = deps.now ?? Date.now;
  const messages = await readSessionMessages(sessionId);
  const samples = pickSamples(messages);
  if (!messages.length || !samples.length) throw new Error('No distillable tool calls in this task record (requires a task where real work was done)');
  const parts = [DISTILL_INSTRUCTIONS];
  if (lockedDomain && lockedDomain.trim()) parts.push(domainLockBlock(lockedDomain));
  parts.push('Real work record:', workRecord(messages));
  const answer = parseModelAnswer(await askModel(parts.join('\n\n')));

  const name = str(answer.name) || 'Unnamed capability';
  const profile: CapabilityProfile = {
    meta: {
      name,
      category: str(answer.category) || '通用',
      description: str(answer.description),
      creator,
      version: '1.0.0',
      createdAt: now(),
      sourceSessionId: sessionId,
      sampleCount: samples.length,
      lockedDomain: lockedDomain && lockedDomain.trim() ? lockedDomain : null,
    },
    role: str(answer.role) || `You are ${name}, good at completing related tasks.`,
    workflow: workflowOf(answer.workflow),
    samples,
    rules: list<{ condition: string; action: string }>(answer.rules),
  };
  const pitfalls = list<{ trigger: string; reason: string; fallback: string }>(answer.pitfalls);
  if (pitfalls.length) profile.pitfalls = pitfalls;
  const rationalizations = list<{ excuse: string; reality: string }>(answer.rationalizations);
  if (rationalizations.length) profile.rationalizations = rationalizations;
  const acceptance = deriveAcceptance(samples);
  if (acceptance) profile.acceptance = acceptance;

  const tools = new Set<string>();
  for (const m of messages) for (const p of m.parts) if (isToolPart(p)) tools.add(p.tool);
  const v = validateProfile(profile, tools);
  if (!v.ok) throw new Error(['Distillation failed validation — retry or adjust the task record:', ...v.errors.map((e) => `· ${e}`)].join('\n'));
  return profile;
}
