// The vendor's AI video calls and the script generation over the vendor's language model.
import { authHeaders } from './auth';
import { httpFetch } from './http';
import { errorMessage } from '../platform/log';
import { apiBase } from '../platform/vendor';

// Reasoning between think tags is removed (an unclosed tag removes the rest), then trimmed.
export function stripThinking(text: string): string {
  let out = text.replace(/<think>[\s\S]*?<\/think>/gi, '');
  const open = out.search(/<think>/i);
  if (open >= 0) out = out.slice(0, open);
  return out.trim();
}

export const SCRIPT_INSTRUCTIONS = [
  '# Role: Video Script Generator',
  '',
  '## Goals:',
  'Generate a script for a video, depending on the subject of the video.',
  '',
  '## Constraints:',
  '1. the script is to be returned as a string with the specified number of paragraphs.',
  '2. do not under any circumstance reference this prompt in your response.',
  '3. get straight to the point, don\'t start with unnecessary things like, "welcome to this video".',
  '4. you must not include any type of markdown or formatting in the script, never use a title.',
  '5. only return the raw content of the script.',
  '6. do not include "voiceover", "narrator" or similar indicators of what should be spoken at the beginning of each paragraph or line.',
  '7. you must not mention the prompt, or anything about the script itself. also, never talk about the amount of paragraphs or lines. just write the script.',
  '8. respond in the same language as the video subject.',
  '9. every sentence must describe a concrete scene that can be filmed (who, where, doing what), never abstract ideas.',
].join('\n');

export function scriptPrompt(topic: string): string {
  return `${SCRIPT_INSTRUCTIONS}\n\n# Initialization:\n- video subject: ${topic}\n- number of paragraphs: 1`;
}

const isObject = (v: unknown): v is Record<string, unknown> => !!v && typeof v === 'object' && !Array.isArray(v);

export async function fetchVideoPricing(): Promise<Record<string, unknown> | null> {
  try {
    const r = await httpFetch(`${apiBase()}/ai/video/pricing`);
    if (!r.ok) return null;
    const j = (await r.json()) as unknown;
    return isObject(j) ? j : null;
  } catch {
    return null;
  }
}

export type CreateVideoReply =
  | { ok: true; data: { job_id: string; resolution: string; prepaid_fen: number } }
  | { ok: false; error: string; code?: string; balance_fen?: number; need_fen?: number };

export async function createVideo(story: string, resolution: string): Promise<CreateVideoReply> {
  const r = await httpFetch(`${apiBase()}/ai/video/create`, {
    method: 'POST',
    headers: authHeaders({ 'Content-Type': 'application/json' }),
    body: JSON.stringify({ story, resolution, mode: 'commerce' }),
  });
  let j: Record<string, unknown> = {};
  try {
    const v = (await r.json()) as unknown;
    if (isObject(v)) j = v;
  } catch {
    // an unreadable reply is a failure below
  }
  const d = isObject(j.data) ? j.data : j;
  if (r.ok && j.ok !== false && typeof d.job_id === 'string' && d.job_id) {
    return { ok: true, data: { job_id: d.job_id, resolution: typeof d.resolution === 'string' ? d.resolution : resolution, prepaid_fen: typeof d.prepaid_fen === 'number' ? d.prepaid_fen : 0 } };
  }
  return {
    ok: false,
    error: typeof j.error === 'string' && j.error ? j.error : 'Create failed',
    ...(typeof j.code === 'string' ? { code: j.code } : {}),
    ...(typeof j.balance_fen === 'number' ? { balance_fen: j.balance_fen } : {}),
    ...(typeof j.need_fen === 'number' ? { need_fen: j.need_fen } : {}),
  };
}

export async function fetchVideoStatus(jobId: string): Promise<Record<string, unknown>> {
  try {
    const r = await httpFetch(`${apiBase()}/ai/video/status?job_id=${encodeURIComponent(jobId)}`, { headers: authHeaders() });
    let j: Record<string, unknown> = {};
    try {
      const v = (await r.json()) as unknown;
      if (isObject(v)) j = v;
    } catch {
      // kept empty
    }
    if (!r.ok) return { error: typeof j.error === 'string' && j.error ? j.error : `HTTP ${r.status}` };
    return j;
  } catch (e) {
    return { error: errorMessage(e) };
  }
}

// A script for a topic from the vendor's model, reasoning removed; throws with the reason.
export async function generateScript(topic: string): Promise<string> {
  const r = await httpFetch(`${apiBase()}/llm/v1/chat/completions`, {
    method: 'POST',
    headers: authHeaders({ 'Content-Type': 'application/json' }),
    body: JSON.stringify({ model: 'deepseek-v4-flash', messages: [{ role: 'user', content: scriptPrompt(topic) }], stream: false }),
  });
  let j: Record<string, unknown> = {};
  try {
    const v = (await r.json()) as unknown;
    if (isObject(v)) j = v;
  } catch {
    // handled below
  }
  if (!r.ok) {
    const msg = isObject(j.error) && typeof j.error.message === 'string' && j.error.message ? j.error.message : typeof j.detail === 'string' && j.detail ? j.detail : `Script generation failed (HTTP ${r.status})`;
    throw new Error(msg);
  }
  const choice = Array.isArray(j.choices) && isObject(j.choices[0]) ? j.choices[0] : null;
  const content = choice && isObject(choice.message) && typeof choice.message.content === 'string' ? choice.message.content : '';
  const text = stripThinking(content);
  if (!text) throw new Error('Script generation failed: the model returned nothing');
  return text;
}
