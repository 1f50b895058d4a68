#!/usr/bin/env node
// Stand-in for the vendor service: serves the chat-completions event stream from a scripted
// scenario, records every request it gets, and listens on an ephemeral loopback port that it
// prints as its first line of output: {"port":N,"origin":"http://127.0.0.1:N"}.
// See README.md for the scenario format and the control routes.
import http from 'node:http';
import https from 'node:https';
import fs from 'node:fs';
import crypto from 'node:crypto';
import nodePath from 'node:path';
import { createRemote } from './remote.mjs';
import { marketRoute, resetMarket } from './market.mjs';

const CHAT_PATH = '/desk/api/llm/v1/chat/completions';
// The interface's cloud chat: the same scripted event stream.
const CLOUD_CHAT_PATH = '/desk/api/ai/chat/stream';
const IMAGE_PATH = '/desk/api/ai/image/gen';
const OCR_PATH = '/desk/api/ai/ocr';
const CAD_PATH = '/desk/api/ai/cad';
const ASR_PATH = '/api/orvanta/asr';
const TTS_PATH = '/api/orvanta/tts';
const FORM_PATHS = [OCR_PATH, CAD_PATH, ASR_PATH];
// The credential upload: one multipart part `file`; answered with its address.
const UPLOAD_PATH = '/desk/api/upload';
const DEFAULT_CAD = {
  meta: { acad_release: 'AC1032', entity_count: 3, layer_count: 2 },
  texts: ['ROOM 101'],
  takeoff_summary: { line_total_length: 12.5, closed_area_total: 4, block_instance_count: 2, dimension_count: 1 },
  block_refs: [{ name: 'DOOR', count: 2 }],
  dimensions: [{ measurement: 1200 }],
};

// A tenth of a second of silence as a WAV file: the read-aloud answer.
function silentWav() {
  const samples = 800;
  const b = Buffer.alloc(44 + samples * 2);
  b.write('RIFF', 0); b.writeUInt32LE(36 + samples * 2, 4); b.write('WAVEfmt ', 8); b.writeUInt32LE(16, 16);
  b.writeUInt16LE(1, 20); b.writeUInt16LE(1, 22); b.writeUInt32LE(8000, 24); b.writeUInt32LE(16000, 28);
  b.writeUInt16LE(2, 32); b.writeUInt16LE(16, 34); b.write('data', 36); b.writeUInt32LE(samples * 2, 40);
  return b;
}

function parseArgs(argv) {
  const args = { port: 0, host: '127.0.0.1', scenario: null, record: null, tlsCert: null, tlsKey: null, tlsPort: 0, static: null };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    if (a === '--port') args.port = Number(value());
    else if (a === '--host') args.host = value();
    else if (a === '--scenario') args.scenario = value();
    else if (a === '--record') args.record = value();
    else if (a === '--tls-cert') args.tlsCert = value();
    else if (a === '--tls-key') args.tlsKey = value();
    else if (a === '--tls-port') args.tlsPort = Number(value());
    else if (a === '--static') args.static = value();
    else throw new Error(`unknown argument ${a}`);
  }
  return args;
}

const args = parseArgs(process.argv.slice(2));
// A scenario is an object; an empty one (null or nothing) scripts no replies.
function asScenario(value) {
  return value && typeof value === 'object' && !Array.isArray(value) ? value : { replies: {} };
}

let scenario = asScenario(args.scenario ? JSON.parse(fs.readFileSync(args.scenario, 'utf8')) : null);
let counters = new Map();
let records = [];
const remote = createRemote();
remote.reset(scenario.remote);

function exhaustedReply(model) {
  return scenario.exhausted ?? {
    status: 500,
    body: { error: { message: `stand-in: no scripted reply left for model ${model}`, type: 'upstream_error' } },
  };
}

// The interface's request for a conversation title (a cloud-chat request that opens with the
// title instruction). With a "title" list in the scenario's replies it takes its answers from
// there, in turn (the last one again when the list is used up), and leaves the other lists' turns
// to the conversation itself.
const TITLE_INSTRUCTION = 'Summarize the core topic of the following conversation';
function takesTitleReply(path, body) {
  const list = scenario.replies?.title;
  if (!Array.isArray(list) || list.length === 0 || path !== CLOUD_CHAT_PATH) return false;
  const first = body && typeof body === 'object' && Array.isArray(body.message_history) ? body.message_history[0] : null;
  return typeof first?.content === 'string' && first.content.startsWith(TITLE_INSTRUCTION);
}

function pickTitleReply() {
  const list = scenario.replies.title;
  const n = counters.get('title') ?? 0;
  counters.set('title', n + 1);
  return { key: 'title', index: n, reply: list[Math.min(n, list.length - 1)] };
}

// The n-th request for a model gets the n-th reply of that model's list (or of "*").
function pickReply(model) {
  const replies = scenario.replies ?? {};
  const key = Object.hasOwn(replies, model) ? model : '*';
  const list = replies[key] ?? [];
  const n = counters.get(key) ?? 0;
  counters.set(key, n + 1);
  return { key, index: n, reply: n < list.length ? list[n] : exhaustedReply(model) };
}

function chunk(delta, extra = {}) {
  return { id: 'chatcmpl-standin', object: 'chat.completion.chunk', model: 'standin', choices: [{ index: 0, delta, ...extra }] };
}

function splitText(text, size) {
  const chars = Array.from(text);
  const out = [];
  for (let i = 0; i < chars.length; i += size) out.push(chars.slice(i, i + size).join(''));
  return out;
}

// The steps of a streamed reply: given as "events", or made from the shorthand fields.
function stepsOf(reply) {
  if (Array.isArray(reply.events)) return reply.events;
  const size = Math.max(1, reply.chunk_chars ?? 8);
  const steps = [];
  if (reply.reasoning) for (const piece of splitText(reply.reasoning, size)) steps.push({ reasoning: piece });
  if (reply.text) for (const piece of splitText(reply.text, size)) steps.push({ content: piece });
  (reply.tool_calls ?? []).forEach((call, index) => {
    steps.push({ tool_call: { index, id: call.id ?? `call_${index}`, name: call.name, arguments: '' } });
    for (const piece of splitText(call.arguments ?? '{}', size)) steps.push({ tool_call: { index, arguments: piece } });
  });
  const finish = reply.finish_reason ?? ((reply.tool_calls ?? []).length ? 'tool_calls' : 'stop');
  steps.push({ finish, usage: reply.usage ?? { prompt_tokens: 10, completion_tokens: 5, total_tokens: 15 } });
  return steps;
}

function render(step, eol) {
  const event = (payload) => `data: ${typeof payload === 'string' ? payload : JSON.stringify(payload)}${eol}${eol}`;
  if ('raw' in step) return step.raw;
  if ('comment' in step) return `: ${step.comment}${eol}${eol}`;
  if ('data' in step) return event(step.data);
  if ('done' in step) return event('[DONE]');
  if ('reasoning' in step) return event(chunk({ reasoning_content: step.reasoning }));
  if ('content' in step) return event(chunk({ content: step.content }));
  if ('tool_call' in step) {
    const c = step.tool_call;
    const fn = {};
    if (c.name !== undefined) fn.name = c.name;
    if (c.arguments !== undefined) fn.arguments = c.arguments;
    const el = { index: c.index ?? 0, function: fn };
    if (c.id !== undefined) { el.id = c.id; el.type = 'function'; }
    return event(chunk({ tool_calls: [el] }));
  }
  if ('finish' in step) {
    const body = chunk({}, { finish_reason: step.finish });
    if (step.usage !== undefined) body.usage = step.usage;
    return event(body);
  }
  if ('usage' in step) return event({ id: 'chatcmpl-standin', object: 'chat.completion.chunk', choices: [], usage: step.usage });
  if ('error' in step) return event({ error: step.error });
  throw new Error(`unknown step ${JSON.stringify(step)}`);
}

// Resolves once the bytes are handed to the socket, so that a later cut does not drop them.
const writeOut = (res, text) => new Promise((resolve) => res.write(text, () => resolve()));

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The whole reply of a non-streaming request ("stream": false): `body` as given, or a
// chat.completion object with the reply's text as the message content.
function completionBody(reply) {
  if (reply.body !== undefined) return typeof reply.body === 'string' ? reply.body : JSON.stringify(reply.body);
  const message = { role: 'assistant', content: reply.text ?? '' };
  if (reply.reasoning) message.reasoning_content = reply.reasoning;
  return JSON.stringify({
    id: 'chatcmpl-standin', object: 'chat.completion', model: 'standin',
    choices: [{ index: 0, message, finish_reason: reply.finish_reason ?? 'stop' }],
    usage: reply.usage ?? { prompt_tokens: 10, completion_tokens: 5, total_tokens: 15 },
  });
}

async function serveChat(req, res, reply, streamed) {
  let gone = false;
  res.on('close', () => { gone = true; });
  if (reply.no_headers) return; // accept, never answer; the socket stays open until the client leaves
  if (reply.header_delay_ms) await sleep(reply.header_delay_ms);
  if (gone) return;
  const status = reply.status ?? 200;
  if (status < 200 || status > 299) {
    const body = typeof reply.body === 'string' ? reply.body : JSON.stringify(reply.body ?? { error: { message: 'stand-in error' } });
    res.writeHead(status, { 'content-type': 'application/json', ...(reply.headers ?? {}) });
    res.end(body);
    return;
  }
  if (!streamed) {
    res.writeHead(status, { 'content-type': 'application/json', ...(reply.headers ?? {}) });
    res.end(completionBody(reply));
    return;
  }
  res.writeHead(status, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache', ...(reply.headers ?? {}) });
  res.flushHeaders();
  const eol = reply.line_end ?? '\n';
  const steps = stepsOf(reply);
  for (const step of steps) {
    if (gone) return;
    if ('sleep_ms' in step) { await sleep(step.sleep_ms); continue; }
    if ('cut' in step) { res.socket?.destroy(); return; }
    if ('hang' in step) return;
    await writeOut(res, render(step, eol));
    if (reply.delay_ms) await sleep(reply.delay_ms);
  }
  if (gone) return;
  if (reply.done ?? true) res.write(render({ done: true }, eol));
  res.end();
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const parts = [];
    req.on('data', (d) => parts.push(d));
    req.on('end', () => resolve(Buffer.concat(parts)));
    req.on('error', reject);
  });
}

// The parts of a multipart/form-data body: [{name, filename, content_type, size, sha256}], or
// null when the body is not such a form.
function parseForm(contentType, raw) {
  const m = /^multipart\/form-data;\s*boundary=(?:"([^"]+)"|([^;\s]+))/i.exec(contentType ?? '');
  if (!m) return null;
  const boundary = Buffer.from(`--${m[1] ?? m[2]}`);
  const parts = [];
  let pos = raw.indexOf(boundary);
  if (pos !== 0) return null;
  for (;;) {
    pos += boundary.length;
    if (raw.subarray(pos, pos + 2).toString() === '--') return parts;
    if (raw.subarray(pos, pos + 2).toString() !== '\r\n') return null;
    pos += 2;
    const headEnd = raw.indexOf('\r\n\r\n', pos);
    if (headEnd < 0) return null;
    const head = raw.subarray(pos, headEnd).toString('utf8');
    const next = raw.indexOf(Buffer.concat([Buffer.from('\r\n'), boundary]), headEnd + 4);
    if (next < 0) return null;
    const data = raw.subarray(headEnd + 4, next);
    const disp = /content-disposition:\s*form-data;\s*name="([^"]*)"(?:;\s*filename="([^"]*)")?/i.exec(head);
    const type = /content-type:\s*([^\r\n]+)/i.exec(head);
    parts.push({
      name: disp ? disp[1] : null,
      filename: disp && disp[2] !== undefined ? disp[2] : null,
      content_type: type ? type[1].trim() : null,
      size: data.length,
      sha256: crypto.createHash('sha256').update(data).digest('hex'),
    });
    pos = next + 2;
  }
}

// The vendor's plain API routes ("METHOD /path"; a trailing "*" matches any rest of the path).
// A scenario's "routes" map gives a reply, or a list whose n-th entry answers the n-th request
// (the last one repeats); these defaults answer otherwise.
const DEFAULT_ROUTES = {
  'GET /desk/api/employees/types': {
    body: {
      total: 2,
      jobs: [
        { role: 'Data Analytics', description: 'Cleans, measures and charts your data.', agentCount: 2, marketSalary: 3000,
          agents: [
            { id: 'da-lead', name: 'Analyst', label: 'Data Analytics', role: 'You analyse data.', industry: 'data_analytics',
              emoji: '📊', tools: ['web_request'], solo_examples: ['Clean a sheet', 'Build a dashboard', 'Explain a trend', 'Find outliers', 'Forecast'] },
            { id: 'da-viz', name: 'Charts', description: 'Draws charts', emoji: '📈' },
          ] },
        { role: 'Legal', description: 'Reviews contracts.', agents: [{ name: 'Counsel', industry: 'legal', solo_examples: ['Review a contract'] }] },
      ],
      agents: [],
    },
  },
  'GET /desk/api/employees/my': { body: { employees: [] } },
  'GET /engine/workflows': { body: { workflows: [] } },
  'GET /desk/api/market/callable': { body: { hired_ids: [], trialing_ids: [], hired_expires: {} } },
  'GET /desk/api/market/detail/*': { status: 404, body: { error: 'not found' } },
  'POST /engine/agent/create': { body: { ok: true, agent: { name: 'Helper', label: 'Helper', industry: 'general', role: 'You help.', origin: 'Made by the user', emoji: '🧩', tasks: 'Draft, Review，Plan', vibe: 'calm' } } },
  'POST /engine/agent/save': { body: { ok: true, agent_id: 'custom-1', name: 'Helper' } },
  // The account's memory: facts, documents and skills.
  'GET /desk/api/memory/facts': { body: { data: [] } },
  'POST /desk/api/memory/facts': { body: { ok: true } },
  'GET /desk/api/user-docs': { body: { doc: null } },
  'PUT /desk/api/user-docs': { body: { ok: true } },
  'GET /desk/api/ai/skills': { body: { skills: [] } },
  'POST /desk/api/ai/skills': { body: { ok: true } },
  // Billing: pricing, the history lists and the plan purchase by scan (at the service root).
  'GET /desk/api/pricing/public': { body: { memberships: [], packs: [{ id: 'pack_10', name: 'Starter pack', price: 10, credits: 1200 }] } },
  'GET /desk/api/billing/transactions': { body: { data: [], total: 0 } },
  'GET /desk/api/payment/history': { body: { data: [] } },
  'GET /desk/api/employees/history': { body: { data: [] } },
  'GET /desk/api/market/trial-summary': { body: { data: [], total_agents: 0, total_used: 0 } },
  'GET /desk/api/payout/earnings': { body: { data: [], total: 0 } },
  'POST /v2/desktop/pay/generate': { body: { qrContent: 'https://pay.stand-in.example/o/PAY-1', code: 'PAY-1' } },
  'GET /v2/desktop/pay/status': { body: { status: 'pending' } },
  // Invite and artifacts.
  'GET /desk/api/referral/my': { body: { data: { code: 'INV-42', bonus_per_ref: 500, referrals: 3, rewarded: 1, pending: 2, earned: 500 } } },
  'POST /desk/api/referral/ai/generate-copy': { body: { copy: 'Try Orvanta with my code INV-42!' } },
  'GET /desk/api/ai/video/my': { body: { data: [] } },
  // Creator Center.
  'GET /desk/api/market/cert/status': { body: { deposit: { deposit_status: 'none' }, application: null, is_verified: 0 } },
  'GET /desk/api/market/cert/eligibility': { body: { ok: true, reason: '', age_days: 120, task_count: 140, time_track: { ok: true, min_days: 90, min_tasks: 30 }, task_track: { ok: true, min_tasks: 100 } } },
  'POST /desk/api/market/cert/apply': { body: { ok: true, paid: true } },
  'GET /desk/api/creator/work-stats': { body: { total_tasks: 0 } },
  'GET /desk/api/payout/balance': { body: { available_fen: 0, available_yuan: 0, min_payout_fen: 10000, pending_yuan: 0, processing_fen: 0, paid_yuan: 0, total_gross_yuan: 0, total_tax_yuan: 0, settlement: { ready: false } } },
  'GET /desk/api/payout/list': { body: { data: [] } },
  'POST /desk/api/payout/apply': { body: { ok: true } },
  'POST /desk/api/market/submit': { body: { ok: true, consult_price_fen: 2900, share_rate: 0.6 } },
  // AI video.
  'GET /desk/api/ai/video/pricing': { body: { resolutions: { '480p': { price_fen: 120 }, '720p': { price_fen: 200 }, '1080p': { price_fen: 400 } } } },
  'POST /desk/api/ai/video/create': { body: { ok: true, data: { job_id: 'job-1', resolution: '720p', prepaid_fen: 3000 } } },
  'GET /desk/api/ai/video/status': { body: { status: 'processing', progress: 10 } },
  // Sign-in, registration, password reset and the scan sign-in.
  'POST /desk/api/auth/login': { body: { token: 'tok-login' } },
  'POST /desk/api/auth/register': { body: { token: 'tok-register' } },
  'POST /desk/api/auth/email-verify/request': { body: { ok: true, sent: true } },
  'POST /desk/api/auth/email-reset/request': { body: { ok: true, sent: true } },
  'POST /desk/api/auth/email-reset/confirm': { body: { ok: true, message: 'Password updated' } },
  'POST /desk/api/auth/oauth/exchange': { body: { token: 'tok-oauth' } },
  'POST /desk/api/auth/app-scan-login': { body: { token: 'tok-scan' } },
  'POST /v2/desktop/login/generate': { body: { qrContent: 'orvanta://scan-login?code=scan-1', code: 'scan-1' } },
  'GET /v2/desktop/login/status': { body: { status: 'pending' } },
  // The release notes of the newest version (read by the page's own fetch: CORS on every answer).
  'GET /desk/api/desktop/latest': { body: { version: '1.0.3', notes: '## New features\n- Faster start\n## Fixes\n- Sign-in crash', pub_date: '2026-12-01T00:00:00Z' } },
};

function routeReply(method, path) {
  const key = `${method} ${path}`;
  const table = { ...DEFAULT_ROUTES, ...(scenario.routes ?? {}) };
  let found = Object.hasOwn(table, key) ? key : null;
  if (!found) {
    found = Object.keys(table)
      .filter((k) => k.endsWith('*') && key.startsWith(k.slice(0, -1)))
      .sort((a, b) => b.length - a.length)[0] ?? null;
  }
  if (!found) return null;
  const entry = table[found];
  if (!Array.isArray(entry)) return { key: found, index: 0, reply: entry };
  const n = counters.get(found) ?? 0;
  counters.set(found, n + 1);
  return { key: found, index: n, reply: entry[Math.min(n, entry.length - 1)] ?? {} };
}

// The mailbox, memory and feedback routes keep a little state of their own (unless the scenario
// scripts the same route): bound mailboxes, the memory list (seeded by "memories"), report ids.
let mailboxes = [];
let memories = null;
let feedbackCount = 0;
const EMAIL_PRESET_HINTS = {
  qq: { hint: 'QQ Mail: Settings → Accounts → enable SMTP and generate an authorisation code' },
  gmail: { hint: 'Gmail: Google Account → Security → App passwords' },
};

function statefulRoute(method, path, body, headers, form, query) {
  if (scenario.market && typeof scenario.market === 'object') {
    const market = marketRoute(scenario.market, method, path, body, headers, query);
    if (market) return market;
  }
  const signedIn = typeof headers.authorization === 'string' && headers.authorization.startsWith('Bearer ');
  const b = body && typeof body === 'object' ? body : {};
  if (method === 'GET' && path === '/desk/api/email/presets') return { body: { presets: EMAIL_PRESET_HINTS } };
  if (method === 'GET' && path === '/desk/api/email/status') {
    if (!signedIn) return { status: 401, body: { error: 'sign in first' } };
    return { body: { ok: true, bound: mailboxes.length > 0, emails: mailboxes } };
  }
  if (method === 'POST' && path === '/desk/api/email/bind') {
    if (!signedIn) return { status: 401, body: { ok: false, error: 'sign in first' } };
    if (typeof b.username !== 'string' || !b.username.includes('@')) return { status: 400, body: { ok: false, error: 'invalid address' } };
    if (b.password !== 'app-pass') return { status: 400, body: { ok: false, error: 'SMTP login refused', hint: `Use the app password of ${b.preset}, not the login password` } };
    mailboxes = [...mailboxes.filter((m) => m.email !== b.username), { id: `mb-${mailboxes.length + 1}`, email: b.username, name: typeof b.from_name === 'string' ? b.from_name : '' }];
    return { body: { ok: true, email: b.username } };
  }
  if (method === 'DELETE' && path === '/desk/api/email/unbind') {
    if (!signedIn) return { status: 401, body: { ok: false, error: 'sign in first' } };
    const before = mailboxes.length;
    mailboxes = mailboxes.filter((m) => m.email !== b.email);
    return mailboxes.length < before ? { body: { ok: true } } : { status: 404, body: { ok: false, error: 'not bound' } };
  }
  if (path === '/desk/api/memories' || path.startsWith('/desk/api/memories/')) {
    if (memories === null) memories = Array.isArray(scenario.memories) ? scenario.memories.slice() : [];
    if (method === 'GET' && path === '/desk/api/memories') return { body: { data: memories } };
    if (method === 'DELETE' && path === '/desk/api/memories') {
      memories = [];
      return { body: { ok: true } };
    }
    if (method === 'DELETE') {
      const id = decodeURIComponent(path.slice('/desk/api/memories/'.length));
      const before = memories.length;
      memories = memories.filter((m) => String(m.id) !== id);
      return memories.length < before ? { body: { ok: true } } : { status: 404, body: { error: 'not found' } };
    }
  }
  if (method === 'POST' && path === UPLOAD_PATH) {
    const file = Array.isArray(form) ? form.find((p) => p.name === 'file' && p.filename) : null;
    if (!file) return { status: 400, body: { error: 'file part required' } };
    return { body: { url: `https://files.stand-in.example/${encodeURIComponent(file.filename)}`, filename: file.filename } };
  }
  if (method === 'POST' && path === '/desk/api/feedback/desktop') {
    if (typeof b.content !== 'string' || typeof b.category !== 'string') return { status: 400, body: { error: 'category and content required' } };
    feedbackCount += 1;
    return { body: { id: `fb-${feedbackCount}` } };
  }
  return null;
}

const CORS = {
  'access-control-allow-origin': '*',
  'access-control-allow-headers': 'authorization, content-type, x-device-token',
  'access-control-allow-methods': 'GET, POST, PUT, DELETE, OPTIONS',
};

// The n-th scripted reply of a tool route ("image_gen" or "ocr"), or its default.
function pickToolReply(key, fallback) {
  const list = scenario[key] ?? [];
  const n = counters.get(key) ?? 0;
  counters.set(key, n + 1);
  return { key, index: n, reply: n < list.length ? list[n] : fallback };
}

// Why a request to a tool route is malformed, or null.
function toolRequestProblem(path, req, body, form) {
  if (path === IMAGE_PATH) {
    if (!String(req.headers['content-type'] ?? '').startsWith('application/json')) return 'content-type is not application/json';
    if (!body || typeof body !== 'object' || Array.isArray(body)) return 'body is not a JSON object';
    const keys = Object.keys(body);
    if (keys.length !== 2 || keys[0] !== 'prompt' || keys[1] !== 'size') return `body members are ${JSON.stringify(keys)}`;
    if (typeof body.prompt !== 'string' || typeof body.size !== 'string') return 'prompt and size must be strings';
    return null;
  }
  if (path === TTS_PATH) {
    if (!body || typeof body !== 'object' || typeof body.text !== 'string') return 'body is not {text}';
    return null;
  }
  if (!form) return 'body is not multipart/form-data';
  if (form.length !== 1) return `form has ${form.length} parts`;
  const [p] = form;
  if (path === CAD_PATH) return p.name === 'file' && p.filename && p.content_type === 'application/dxf' ? null : `file part is ${JSON.stringify(p)}`;
  if (path === ASR_PATH) return p.name === 'audio' && p.filename === 'voice.webm' ? null : `audio part is ${JSON.stringify(p)}`;
  if (p.name !== 'file' || p.filename !== 'image.png' || p.content_type !== 'image/png') {
    return `file part is ${JSON.stringify({ name: p.name, filename: p.filename, content_type: p.content_type })}`;
  }
  return null;
}

// Requests whose reply says `hold` wait here until POST /__release.
let held = [];

async function serveTool(req, res, reply) {
  let gone = false;
  res.on('close', () => { gone = true; });
  if (reply.no_headers) return;
  if (reply.hold) await new Promise((resolve) => held.push(resolve));
  if (reply.header_delay_ms) await sleep(reply.header_delay_ms);
  if (gone) return;
  const status = reply.status ?? 200;
  const body = typeof reply.body === 'string' ? reply.body : JSON.stringify(reply.body ?? {});
  res.writeHead(status, { 'content-type': 'application/json', ...(reply.headers ?? {}) });
  if (reply.body_delay_ms) {
    res.flushHeaders();
    await sleep(reply.body_delay_ms);
    if (gone) return;
  }
  res.end(body);
}

// A scripted route's answer: `body` (text or JSON value), `body_base64` or `body_file` (bytes),
// sent whole with Content-Length, or with `no_length` chunked in `pieces` writes `piece_delay_ms` apart.
async function serveRoute(req, res, reply) {
  let gone = false;
  res.on('close', () => { gone = true; });
  if (reply.no_headers) return;
  if (reply.header_delay_ms) await sleep(reply.header_delay_ms);
  if (gone) return;
  let body;
  if (reply.body_file !== undefined) body = fs.readFileSync(reply.body_file);
  else if (reply.body_base64 !== undefined) body = Buffer.from(reply.body_base64, 'base64');
  else if (reply.body === undefined) body = Buffer.alloc(0);
  else body = Buffer.from(typeof reply.body === 'string' ? reply.body : JSON.stringify(reply.body));
  const headers = { ...(reply.headers ?? {}) };
  let status = reply.status ?? 200;
  // `ranges`: a "Range: bytes=a-b" request gets 206 and that slice (engine downloads).
  const range = reply.ranges ? /^bytes=(\d+)-(\d*)$/.exec(String(req.headers.range ?? '')) : null;
  if (range) {
    const start = Number(range[1]);
    const end = range[2] === '' ? body.length - 1 : Math.min(Number(range[2]), body.length - 1);
    headers['content-range'] = `bytes ${start}-${end}/${body.length}`;
    body = body.subarray(start, end + 1);
    status = 206;
  }
  if (!reply.no_length) headers['content-length'] = String(body.length);
  res.writeHead(status, headers);
  if (req.method === 'HEAD') return res.end();
  const pieces = Math.max(1, reply.pieces ?? 1);
  const size = Math.ceil(body.length / pieces);
  for (let i = 0; i < pieces && !gone; i++) {
    res.write(body.subarray(i * size, Math.min(body.length, (i + 1) * size)));
    if (reply.piece_delay_ms && i + 1 < pieces) await sleep(reply.piece_delay_ms);
  }
  if (!gone) res.end();
}

// The cloud-task service: tasks kept in memory, newest first; POST /__cloud/advance moves each
// one step (queued → running → done, or → error for a goal containing "fail").
const cloudTasks = [];
function advanceCloudTask(t) {
  const now = Date.now();
  if (t.status === 'queued') Object.assign(t, { status: 'running', started_at: now });
  else if (t.status === 'running' && /fail/i.test(t.goal)) Object.assign(t, { status: 'error', finished_at: now, error: 'Stand-in cloud failure' });
  else if (t.status === 'running') Object.assign(t, { status: 'done', finished_at: now, result: `Stand-in result for: ${t.goal}` });
}
function cloudTaskReply(req, path, body) {
  const m = /^(?:\/desk)?\/api\/cloud-task(?:\/([^/]+))?$/.exec(path);
  if (!m) return null;
  if (scenario.require_token !== undefined && req.headers.authorization !== `Bearer ${scenario.require_token}`) {
    return { status: 401, body: { error: { message: 'invalid token' } } };
  }
  if (req.method === 'POST' && !m[1]) {
    if (!body || typeof body !== 'object' || typeof body.goal !== 'string' || !body.goal.trim()) return { status: 400, body: { error: { message: 'goal required' } } };
    const t = { id: `ct_${cloudTasks.length + 1}`, goal: body.goal, depth: body.depth ?? 'deep', status: 'queued', started_at: null, finished_at: null, result: null, error: null, created_at: Date.now() };
    cloudTasks.unshift(t);
    return { status: 200, body: { id: t.id, status: t.status } };
  }
  if (req.method === 'GET' && !m[1]) return { status: 200, body: { data: cloudTasks.map(({ result, ...rest }) => rest) } };
  if (req.method === 'GET') {
    const t = cloudTasks.find((x) => x.id === decodeURIComponent(m[1]));
    return t ? { status: 200, body: t } : { status: 404, body: { error: { message: 'no such task' } } };
  }
  return null;
}

function json(res, status, value) {
  res.writeHead(status, { 'content-type': 'application/json' });
  res.end(JSON.stringify(value));
}

const server = http.createServer(async (req, res) => {
  try {
    const url = new URL(req.url, 'http://stand-in');
    const path = url.pathname;
    const raw = await readBody(req);
    const text = raw.toString('utf8');
    if (path === '/__requests' && req.method === 'GET') return json(res, 200, records);
    if (path === '/__health') return json(res, 200, { ok: true });
    if (path === '/__scenario' && (req.method === 'POST' || req.method === 'PUT')) {
      scenario = asScenario(JSON.parse(text));
      counters = new Map();
      records = [];
      mailboxes = [];
      memories = null;
      remote.reset(scenario.remote);
      resetMarket();
      return json(res, 200, { ok: true });
    }
    if (path === '/__release' && req.method === 'POST') {
      const n = held.length;
      for (const release of held.splice(0)) release();
      return json(res, 200, { released: n });
    }
    if (path === '/__cloud/advance' && req.method === 'POST') {
      for (const t of cloudTasks) advanceCloudTask(t);
      return json(res, 200, { tasks: cloudTasks.length });
    }
    if (path.startsWith('/__remote/')) {
      let controlBody = {};
      try { controlBody = text ? JSON.parse(text) : {}; } catch { return json(res, 400, { error: 'bad JSON' }); }
      const r = remote.control(req.method, path, controlBody);
      return r ? json(res, r.status, r.body) : json(res, 404, { error: `no control route ${path}` });
    }
    if (args.static && req.method === 'GET' && !path.startsWith('/__')) {
      const file = staticFile(path);
      if (file) return serveStatic(res, file);
    }
    if (path === '/__reset' && req.method === 'POST') {
      counters = new Map();
      records = [];
      return json(res, 200, { ok: true });
    }
    let body = text;
    try { body = JSON.parse(text); } catch { /* kept as text */ }
    const model = body && typeof body === 'object' && typeof body.model === 'string' ? body.model : '';
    const isChat = req.method === 'POST' && (path === CHAT_PATH || path === CLOUD_CHAT_PATH);
    const isTool = req.method === 'POST' && (path === IMAGE_PATH || path === TTS_PATH || FORM_PATHS.includes(path));
    const form = FORM_PATHS.includes(path) || path === UPLOAD_PATH ? parseForm(req.headers['content-type'], raw) : undefined;
    let pick = { key: null, index: null, reply: null };
    if (isChat) pick = takesTitleReply(path, body) ? pickTitleReply() : pickReply(model);
    const record = { seq: records.length, method: req.method, path, query: url.search, headers: req.headers, remote_port: req.socket.remotePort, body: form ? null : body, model, key: pick.key, index: pick.index, time_ms: Date.now() };
    if (form !== undefined) record.form = form;
    records.push(record);
    if (args.record) fs.appendFileSync(args.record, JSON.stringify(record) + '\n');
    if (!isChat && !isTool) {
      if (req.method === 'OPTIONS') {
        res.writeHead(204, CORS);
        return res.end();
      }
      const scripted = Object.hasOwn(scenario.routes ?? {}, `${req.method} ${path}`);
      const own = scripted ? null : statefulRoute(req.method, path, body, req.headers, form, url.searchParams) ?? remote.route(req.method, path, url.searchParams, body, req.headers);
      if (own) {
        record.key = `${req.method} ${path}`;
        return serveTool(req, res, { ...own, headers: CORS });
      }
      const route = routeReply(req.method, path);
      if (route) {
        record.key = route.key;
        record.index = route.index;
        const reply = { ...route.reply, headers: { ...CORS, ...(route.reply.headers ?? {}) } };
        // Byte bodies, pieces and chunked bodies (update packages) have their own writer.
        const bytes = ['body_file', 'body_base64', 'pieces', 'no_length', 'ranges'].some((k) => reply[k] !== undefined);
        return bytes ? await serveRoute(req, res, reply) : serveTool(req, res, reply);
      }
    }
    if (!isChat && !isTool) {
      const cloud = cloudTaskReply(req, path, body);
      if (cloud) return json(res, cloud.status, cloud.body);
      return json(res, 404, { error: { message: `stand-in: no route ${req.method} ${path}` } });
    }
    if (scenario.require_token !== undefined && req.headers.authorization !== `Bearer ${scenario.require_token}`) {
      return json(res, 401, { error: { message: 'invalid token' } });
    }
    if (isTool) {
      const problem = toolRequestProblem(path, req, body, form);
      if (problem) return json(res, 400, { error: { message: `stand-in: ${problem}` } });
      // Only well-formed, authorised requests use up a scripted reply.
      pick = path === IMAGE_PATH
        ? pickToolReply('image_gen', { body: { url: 'https://images.stand-in.example/1.png' } })
        : path === CAD_PATH
          ? pickToolReply('cad', { body: DEFAULT_CAD })
          : path === ASR_PATH
            ? pickToolReply('asr', { body: { success: true, text: 'stand-in speech' } })
            : path === TTS_PATH
              ? pickToolReply('tts', { wav: true })
              : pickToolReply('ocr', { body: { text: 'stand-in text' } });
      record.key = pick.key;
      record.index = pick.index;
      if (pick.reply.wav) {
        res.writeHead(200, { 'content-type': 'audio/wav' });
        return res.end(silentWav());
      }
      return serveTool(req, res, pick.reply);
    }
    await serveChat(req, res, pick.reply, !(body && typeof body === 'object' && body.stream === false));
  } catch (err) {
    if (!res.headersSent) json(res, 500, { error: { message: `stand-in failure: ${err.message}` } });
    else res.destroy();
  }
});

// Files of a built page (the phone page "/remote.html" and its assets) under --static.
const STATIC_TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.png': 'image/png', '.json': 'application/json', '.woff2': 'font/woff2' };
function staticFile(urlPath) {
  let rel;
  try { rel = decodeURIComponent(urlPath); } catch { return null; }
  const root = nodePath.resolve(args.static);
  const file = nodePath.resolve(root, '.' + rel);
  if (file !== root && !file.startsWith(root + nodePath.sep)) return null;
  try { return fs.statSync(file).isFile() ? file : null; } catch { return null; }
}
function serveStatic(res, file) {
  const type = STATIC_TYPES[nodePath.extname(file)] ?? 'application/octet-stream';
  res.writeHead(200, { 'content-type': type, 'cache-control': 'no-store' });
  res.end(fs.readFileSync(file));
}

server.keepAliveTimeout = 30000;
server.on('upgrade', (req, socket, head) => remote.upgrade(req, socket, head));
// With --tls-cert and --tls-key the same service also listens over TLS (the production shape:
// https and wss on one host), its port given as "tls_port".
const tlsServer = args.tlsCert && args.tlsKey
  ? https.createServer({ cert: fs.readFileSync(args.tlsCert), key: fs.readFileSync(args.tlsKey) }, (req, res) => server.emit('request', req, res))
  : null;
tlsServer?.on('upgrade', (req, socket, head) => remote.upgrade(req, socket, head));
server.listen(args.port, args.host, () => {
  const { port } = server.address();
  const host = args.host.includes(':') ? `[${args.host}]` : args.host;
  const announce = (extra) => process.stdout.write(JSON.stringify({ port, origin: `http://${host}:${port}`, ...extra }) + '\n');
  if (!tlsServer) return announce({});
  tlsServer.listen(args.tlsPort, args.host, () => announce({ tls_port: tlsServer.address().port }));
});

for (const sig of ['SIGTERM', 'SIGINT']) process.on(sig, () => process.exit(0));
