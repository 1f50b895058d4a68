// Mining facts from what the user writes: fixed patterns on every sent message, and a model
// request over the recent user messages every sixth message. Sensitive text is never mined.
import { authHeaders, getAuthToken } from '../api/auth';
import { httpFetch } from '../api/http';
import { sseDataLines, streamPiece } from '../api/sse';
import { apiBase } from '../platform/vendor';
import { cutChars } from '../state/text';
import { longTermMemory } from './facts';
import { TECH_NAMES } from './techNames';
import { tokenize } from './tokenize';

const SENSITIVE: RegExp[] = [
  /密码|password|passwd|pwd/i,
  /验证码|校验码|captcha|otp/i,
  /\btoken\b|secret|api[_-]?key|access[_-]?key/i,
  /身份证|身份号|id[_-]?card/i,
  /银行卡|卡号|bank[_-]?card|account[_-]?no/i,
  /\b1[3-9]\d{9}\b/,
  /\b\d{15,18}[0-9xX]\b/,
  /\b\d{16,19}\b/,
];

export function isSensitive(text: string): boolean {
  return SENSITIVE.some((r) => r.test(text));
}

const BASE_IMPORTANCE: Record<string, number> = { identity: 8, company: 8, data: 8, project: 7, tech: 6, preference: 6 };
const DEADLINE = /(?:截止|deadline|之前完成|到期|到期日|合同期|租期|还款|付款|交付)/i;
const AMOUNT = /(?:¥|￥|\d{4,}|\d+万|\d+元|\d+%)/i;

export function factImportance(category: string, content: string): number {
  let n = BASE_IMPORTANCE[category] ?? 4;
  if (DEADLINE.test(content)) n = Math.min(9, n + 1);
  if (AMOUNT.test(content)) n = Math.min(9, n + 1);
  const letters = content.replace(/[^\u4e00-\u9fa5a-zA-Z]/g, '');
  if (letters.length < 4) n = Math.max(1, n - 2);
  return n;
}

export interface CandidateFact {
  category: string;
  content: string;
  confidence: number;
}

const STOP = '[^\\s,，。.；;！!？?]';

const COMPANY = [
  new RegExp(`(?:我们|我|敝)?(?:公司|团队|工作室|企业|店铺|店铺名|店铺叫|品牌)\\s*[叫是叫做的]*\\s*[:：]?\\s*(${STOP}{2,20})`),
  new RegExp(`(${STOP}{2,20})\\s*(?:公司|有限公司|工作室|科技)`),
];
const IDENTITY = [
  new RegExp(`我是\\s*(?:一名|一个|做)?\\s*(${STOP}{2,15})`),
  new RegExp(`我(?:的职位|职务|岗位|职业|身份)\\s*[是做]*\\s*(${STOP}{2,15})`),
];
const PREFERENCE = [
  new RegExp(`我(?:喜欢|偏好|习惯|希望|要求)\\s*(${STOP}{2,40})`),
  new RegExp(`(?:请|帮我|给我)\\s*(?:用|按|按照|遵循)\\s*(${STOP}{2,30})\\s*(?:的|风格|格式|方式)`),
];
const TECH_VERBS = ['用', '使用', '基于', '技术栈', '栈', '框架', '开发', '写的', '做的', '项目', '用到了'];

const escapeRe = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
const TECH_PATTERNS = TECH_NAMES.map((name) => ({ name, re: new RegExp(`(?<![A-Za-z0-9_])${escapeRe(name)}(?![A-Za-z0-9_+#])`, 'i') }));

function firstCapture(text: string, patterns: RegExp[], reject?: (capture: string) => boolean): string | null {
  for (const p of patterns) {
    const m = p.exec(text);
    const c = m?.[1]?.trim();
    if (c && !(reject && reject(c))) return c;
  }
  return null;
}

// The text up to the first sentence end: ".", "!" or "?" followed by white space or the end.
export function untilSentenceEnd(text: string): string {
  const end = /[.!?](?=\s|$)/.exec(text);
  return (end ? text.slice(0, end.index) : text).trim();
}

// The candidate facts of one message, before the sensitivity test and importance.
export function patternFacts(message: string): CandidateFact[] {
  const text = message.trim();
  const out: CandidateFact[] = [];
  const company = firstCapture(text, COMPANY);
  if (company) out.push({ category: 'company', content: `User's business/company: ${company}`, confidence: 0.7 });
  const identity = firstCapture(text, IDENTITY, (c) => /[这那它]/.test(c));
  if (identity) out.push({ category: 'identity', content: `User identity: ${identity}`, confidence: 0.7 });
  // The names in the order the message gives them.
  const names = TECH_PATTERNS.map((t) => ({ name: t.name, at: t.re.exec(text)?.index ?? -1 }))
    .filter((t) => t.at >= 0)
    .sort((a, b) => a.at - b.at)
    .map((t) => t.name);
  if (names.length && TECH_VERBS.some((v) => text.includes(v))) {
    out.push({ category: 'tech', content: `User's tech stack: ${Array.from(new Set(names)).join(', ')}`, confidence: 0.6 });
  }
  const pref = firstCapture(text, PREFERENCE);
  if (pref) out.push({ category: 'preference', content: `User preference: ${pref}`, confidence: 0.6 });

  const lower = text.toLowerCase();
  const one = (re: RegExp, make: (m: RegExpExecArray) => CandidateFact | null) => {
    const m = re.exec(lower);
    if (m) {
      const f = make(m);
      if (f) out.push(f);
    }
  };
  // A capture ends with its sentence ("… bluebird bakery. please draft" is the bakery alone).
  const cap = (m: RegExpExecArray, i = 1) => untilSentenceEnd(m[i] ?? '');
  one(/(?:my|our)\s+(?:company|business|brand|shop|store|firm)\s+(?:name\s+is|is\s+called|is|called)\s*[:：]?\s*([a-z0-9&.' -]{2,30})/, (m) =>
    cap(m) ? { category: 'company', content: `User's business/company: ${cap(m)}`, confidence: 0.7 } : null,
  );
  one(/(?:i|we)\s+run\s+(?:a|an)\s+([a-z-]{2,25})/, (m) => ({ category: 'company', content: `User runs a ${cap(m)} business`, confidence: 0.7 }));
  one(/i(?:'m| am)\s+(?:a|an)\s+([a-z][a-z -]{2,25})(?=[.,;]|$)/, (m) => ({ category: 'identity', content: `User is a ${cap(m)}`, confidence: 0.7 }));
  one(/(\d+(?:\.\d+)?)\s*(tons?|kg|percent|%|dollars?|yuan|users|customers|orders)\s*(?:per|a|every)\s*(month|year|week|day|quarter)/, (m) => ({
    category: 'data',
    content: `User's key metric: ${m[1]} ${m[2]} per ${m[3]}`,
    confidence: 0.6,
  }));
  one(/i\s+(?:prefer|like|usually|always)\s+([a-z][a-z -]{3,40})/, (m) => ({ category: 'preference', content: `User prefers: ${cap(m)}`, confidence: 0.6 }));
  one(/target\s+market\s+(?:is|are)\s+([a-z0-9&' -]{2,40})/, (m) =>
    cap(m) ? { category: 'company', content: `User's target market: ${cap(m)}`, confidence: 0.6 } : null,
  );
  return out;
}

async function store(c: CandidateFact, source: string, agentId: string, projectId: string | null, sessionId: string | null): Promise<void> {
  if (isSensitive(c.content)) return;
  const importance = factImportance(c.category, c.content);
  if (importance < 5) return;
  await longTermMemory.add({
    category: c.category,
    content: c.content,
    source: cutChars(source, 80),
    keywords: tokenize(c.content),
    agentId: agentId || 'general',
    projectId: projectId ?? null,
    sessionId: sessionId ?? null,
    confidence: c.confidence,
    importance,
  });
}

// Mines one sent message by the fixed patterns (the message count is not used).
export async function extractAndStoreFacts(text: string, agentId: string, _userMessageCount: number, projectId: string | null, sessionId: string | null): Promise<void> {
  if (!text || isSensitive(text)) return;
  for (const c of patternFacts(text)) await store(c, text, agentId, projectId, sessionId);
}

export const MODEL_MINING_PROMPT = [
  'Extract "atomic facts" about the user from the following conversation. Only extract definite, long-term facts — not temporary requests or one-off questions.',
  '',
  'Only extract these categories:',
  "- identity: user's name/role/identity",
  '- company: company name/business/industry/products',
  '- tech: tech stack/tools/platforms in use',
  '- preference: explicit preferences (style/format/language/habits)',
  '- project: project background/goals/constraints',
  '- data: important numbers/config values',
  '',
  'Output format (one fact per line; if there are no facts, output "NONE"):',
  'category|fact content',
  '',
  'Conversation:',
  '',
].join('\n');

// The facts of the model's reply, one per matching line.
export function parseModelFacts(reply: string): CandidateFact[] {
  const out: CandidateFact[] = [];
  for (const raw of reply.split(/\r?\n/)) {
    const m = /^(identity|company|tech|preference|project|data)\s*[|｜:：]\s*(.+)/i.exec(raw.trim());
    if (!m) continue;
    const content = m[2].trim();
    if (!content || content === '无' || content.toLowerCase() === 'none') continue;
    out.push({ category: m[1].toLowerCase(), content: cutChars(content, 100), confidence: 0.75 });
  }
  return out;
}

async function askModel(prompt: string): Promise<string | null> {
  const headers: Record<string, string> = getAuthToken() ? authHeaders({ 'Content-Type': 'application/json' }) : { 'Content-Type': 'application/json' };
  const r = await httpFetch(`${apiBase()}/ai/chat/stream`, {
    method: 'POST',
    headers,
    body: JSON.stringify({ message_history: [{ role: 'user', content: prompt }], depth: 'deep' }),
    timeout: 60_000,
  });
  if (!r.ok || !r.body) return null;
  let text = '';
  for await (const data of sseDataLines(r.body)) {
    if (data === '[DONE]') break;
    text += streamPiece(data) ?? '';
  }
  return text;
}

// Mines the conversation with the model (after every sixth user message).
export async function extractFactsFromHistory(messages: { role: string; content: string }[], agentId: string, projectId: string | null, sessionId: string | null): Promise<void> {
  const users = messages.filter((m) => m.role === 'user' && typeof m.content === 'string');
  if (users.length < 3) return;
  const input = cutChars(users.map((m) => cutChars(m.content, 200)).join('\n'), 2000);
  if (input.trim().length < 20) return;
  let reply: string | null;
  try {
    reply = await askModel(MODEL_MINING_PROMPT + input);
  } catch (e) {
    console.warn('[memory] Model fact extraction failed:', e);
    return;
  }
  if (!reply) return;
  const source = users[users.length - 1].content;
  for (const c of parseModelFacts(reply)) {
    try {
      await store(c, source, agentId, projectId, sessionId);
    } catch (e) {
      console.warn('[memory] Storing a fact failed:', e);
    }
  }
}
