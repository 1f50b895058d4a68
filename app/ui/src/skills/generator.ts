// One-line skill creation: the vendor's model turns a sentence into a skill (name, description and
// a structured body), which is written like any skill the user creates.
import { authHeaders, getAuthToken } from '../api/auth';
import { deadline, httpFetch, isTimeoutError } from '../api/http';
import { errorMessage } from '../platform/log';
import { apiBase } from '../platform/vendor';
import { skillBackend } from './backend';
import { createSkill, type ManagerResult } from './manager';
import { slugifySkillName } from './names';

export const GENERATOR_TIMEOUT_MS = 120_000;
let timeoutMs = GENERATOR_TIMEOUT_MS;
export function setGeneratorTimeoutForTests(ms: number | null): void {
  timeoutMs = ms ?? GENERATOR_TIMEOUT_MS;
}

export const GENERATOR_INSTRUCTION = `You are a skill design expert. Turn the user's request below into one reusable AI skill.

Output strictly ONE JSON object {"name": "...", "description": "...", "prompt": "..."} — no code fence, no explanation before or after it.

- name: English kebab-case (for example weekly-report, email-drafter, data-clean).
- description: one sentence that says when to trigger the skill and contains the key action words, covering the many ways a user may phrase the request.
- prompt: structured markdown with exactly these sections:
  "## When to Use" — 1–2 sentences;
  "## Standard Workflow" — numbered, concrete steps naming the tools to use and the output format;
  "## Iron Rules" — the rules that must never be broken.
- Add the steps the user did not mention but that a professional would take.
- Be detailed: the prompt has at least 200 words.

User request: `;

// The text of one stream payload: `content` when it is text, else `text` of a text event, else
// the joined texts of its text parts, else a chat-completion chunk's delta.
export function payloadText(data: string): string {
  let j: unknown;
  try {
    j = JSON.parse(data);
  } catch {
    return '';
  }
  if (!j || typeof j !== 'object') return '';
  const o = j as { content?: unknown; type?: unknown; text?: unknown; parts?: unknown; choices?: { delta?: { content?: unknown } }[] };
  if (typeof o.content === 'string') return o.content;
  if (o.type === 'text' && typeof o.text === 'string') return o.text;
  if (Array.isArray(o.parts)) {
    return o.parts
      .filter((p): p is { type: string; text: string } => !!p && typeof p === 'object' && (p as { type?: unknown }).type === 'text' && typeof (p as { text?: unknown }).text === 'string')
      .map((p) => p.text)
      .join('');
  }
  const delta = Array.isArray(o.choices) ? o.choices[0]?.delta?.content : undefined;
  return typeof delta === 'string' ? delta : '';
}

// The concatenated text of a server-sent-event reply, up to "[DONE]".
export function streamText(raw: string): string {
  let out = '';
  for (const line of raw.split(/\r?\n/)) {
    if (!line.startsWith('data:')) continue;
    const data = line.slice(5).trim();
    if (data === '[DONE]') break;
    out += payloadText(data);
  }
  return out;
}

export interface GeneratedSkill {
  name: string;
  description: string;
  prompt: string;
}

// The model's answer as a skill; throws the texts the form shows.
export function parseGeneratedSkill(text: string): GeneratedSkill {
  const fenced = /```(?:json)?\s*([\s\S]*?)```/i.exec(text);
  const inner = fenced ? fenced[1] : text;
  const start = inner.indexOf('{');
  const end = inner.lastIndexOf('}');
  if (start < 0 || end <= start) throw new Error('Could not parse the LLM output as JSON, please retry');
  let v: unknown;
  try {
    v = JSON.parse(inner.slice(start, end + 1));
  } catch {
    throw new Error('The LLM output is not valid JSON, please retry');
  }
  const o = (v && typeof v === 'object' ? v : {}) as Record<string, unknown>;
  if (typeof o.name !== 'string' || typeof o.description !== 'string' || typeof o.prompt !== 'string') {
    throw new Error('The LLM output is missing required fields (name/description/prompt)');
  }
  return { name: o.name, description: o.description, prompt: o.prompt };
}

async function askGenerator(request: string): Promise<string> {
  const headers = getAuthToken() ? authHeaders({ 'Content-Type': 'application/json' }) : { 'Content-Type': 'application/json' };
  const limit = deadline(timeoutMs);
  const failed = (e: unknown) => new Error(`Generation request failed: ${limit.expired() || isTimeoutError(e) ? 'Response timed out, please retry' : errorMessage(e)}`);
  try {
    let r: Response;
    try {
      r = await httpFetch(`${apiBase()}/ai/chat/stream`, {
        method: 'POST',
        headers,
        body: JSON.stringify({ message_history: [{ role: 'user', content: GENERATOR_INSTRUCTION + request }], depth: 'deep' }),
        timeout: 0,
        signal: limit.signal,
      });
    } catch (e) {
      throw failed(e);
    }
    if (!r.ok || !r.body) throw new Error(`Generation request failed: ${r.status}`);
    try {
      return streamText(await r.text());
    } catch (e) {
      throw failed(e);
    }
  } finally {
    limit.clear();
  }
}

export async function generateSkillFromPrompt(workDir: string | null, request: string): Promise<ManagerResult> {
  const text = (request ?? '').trim();
  if (!text) return { ok: false, error: 'Please describe the skill you want' };
  if (!workDir || !skillBackend().available()) return { ok: false, error: 'Environment unavailable' };
  console.info('[skill-from-prompt] 开始生成技能:', Array.from(text).slice(0, 60).join(''));
  try {
    const g = parseGeneratedSkill(await askGenerator(text));
    const r = await createSkill(workDir, { name: slugifySkillName(g.name), description: g.description.trim(), prompt: g.prompt });
    if (!r.ok) throw new Error(r.error || 'Failed to write to disk');
    console.info(`[skill-from-prompt] 技能生成成功: ${r.name}`);
    return { ok: true, name: r.name };
  } catch (e) {
    const message = errorMessage(e) || 'Failed to write to disk';
    console.warn('[skill-from-prompt] 生成失败:', message);
    return { ok: false, error: message };
  }
}
