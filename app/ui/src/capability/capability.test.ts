// Capability distillation: stored rows to messages, samples, the work record, acceptance, the
// model call over the stand-in vendor, validation, rendering and slugs.
import { beforeEach, describe, expect, it } from 'vitest';
import { standInVendorForFile } from '../testing/memoryFakes';
import { deriveAcceptance, distillFromSession, eventPayloads, parseModelAnswer, pickSamples, rowsToMessages, setDistillTimeoutForTests, setSessionReaderForTests, streamContent, workRecord, type SessionRow } from './distill';
import { domainOfLock, isKnownDomain, profileSlug, renderProfile, validateProfile, type CapabilityProfile } from './profile';

const vendor = standInVendorForFile();
beforeEach(() => {
  setSessionReaderForTests(null);
  setDistillTimeoutForTests(null);
});

function call(id: string, name: string, args: unknown) {
  return { id, type: 'function', function: { name, arguments: typeof args === 'string' ? args : JSON.stringify(args) } };
}
// An assistant turn with its calls, and the tool rows answering them.
function turn(calls: { id: string; name: string; args: unknown; out: string }[], text = ''): SessionRow[] {
  return [
    { role: 'assistant', content: text, tool_calls: JSON.stringify(calls.map((c) => call(c.id, c.name, c.args))), tool_call_id: null },
    ...calls.map((c) => ({ role: 'tool', content: c.out, tool_calls: null, tool_call_id: c.id })),
  ];
}

const SHOP_SESSION: SessionRow[] = [
  { role: 'user', content: 'Compare the top sellers on amazon and write the sheet', tool_calls: null, tool_call_id: null },
  ...turn([{ id: 'c1', name: 'webfetch', args: { url: 'https://www.amazon.com/bestsellers' }, out: 'Top 10: lavender soap, oat soap, …' }], 'Fetching the list'),
  ...turn([{ id: 'c2', name: 'read', args: { path: '/w/prices.csv' }, out: 'sku,price\nA,9.9\nB,12' }]),
  ...turn([{ id: 'c3', name: 'write', args: { file_path: '/w/out/report.xlsx', content: 'x'.repeat(400) }, out: 'Wrote 400 bytes' }]),
  { role: 'assistant', content: 'Done: report.xlsx written.', tool_calls: null, tool_call_id: null },
];

const GOOD_ANSWER = {
  name: 'Amazon bestseller analyst',
  category: '电商',
  description: 'Compares Amazon bestsellers with our prices.',
  role: 'I am an e-commerce analyst who compares bestsellers with our own prices.',
  workflow: [
    { step: 1, action: 'Fetch the bestseller list', tool: 'webfetch', rationale: 'real data first' },
    { step: 2, action: 'Read our prices', tool: 'read' },
    { step: 3, action: 'Write the comparison sheet', tool: 'excel_writer' },
  ],
  rules: [{ condition: 'a price is missing', action: 'mark the row and do not guess' }],
  pitfalls: [],
  rationalizations: [{ excuse: 'The list barely changes', reality: 'Rankings move hourly; fetch it each time.' }],
};

function fencedStream(obj: unknown): { text: string } {
  return { text: '```json\n' + JSON.stringify(obj) + '\n```' };
}

describe('session rows', () => {
  it('folds tool rows into the calls with the same id and drops empty messages', () => {
    const msgs = rowsToMessages([
      { role: 'user', content: '  ', tool_calls: null },
      ...turn([{ id: 'a', name: 'bash', args: 'ls -la', out: 'file1' }], 'Listing'),
      { role: 'assistant', content: 'ok', tool_calls: 'not json' },
    ]);
    expect(msgs).toEqual([
      { role: 'assistant', parts: [{ text: 'Listing' }, { tool: 'bash', state: { status: 'completed', input: 'ls -la', output: 'file1' } }] },
      { role: 'assistant', parts: [{ text: 'ok' }] },
    ]);
  });

  it('reads nothing when the back end fails', async () => {
    setSessionReaderForTests(async () => {
      throw new Error('no such session');
    });
    await expect(distillFromSession('s', 'me')).rejects.toThrow('No distillable tool calls in this task record (requires a task where real work was done)');
  });
});

describe('samples and record', () => {
  it('keeps the write and seven reads, in their first order, out of twelve reads and one write', () => {
    const rows: SessionRow[] = [];
    for (let i = 0; i < 12; i++) rows.push(...turn([{ id: `r${i}`, name: 'read', args: { path: `/w/f${i}.txt` }, out: `content of file ${i}` }]));
    rows.splice(10, 0, ...turn([{ id: 'w', name: 'write', args: { file_path: '/w/out.md', content: 'hello' }, out: 'written' }]));
    const s = pickSamples(rowsToMessages(rows));
    expect(s).toHaveLength(8);
    expect(s.map((x) => x.tool)).toEqual(['read', 'read', 'read', 'read', 'read', 'write', 'read', 'read']);
    expect(s.filter((x) => x.tool === 'read').map((x) => x.inputSummary)).toEqual([0, 1, 2, 3, 4, 5, 6].map((i) => `{"path":"/w/f${i}.txt"}`));
  });

  it.each([
    ['webfetch', 'https://x', 'Fetch web page content'],
    ['grep', 'foo', 'Find files/content'],
    ['task', 'do it', 'Delegate subtask to an agent'],
    ['scraper', 'https://www.Amazon.com/dp/1', 'Fetch Amazon data'],
    ['scraper', '淘宝 店铺', 'Fetch Taobao data'],
    ['scraper', 'other', 'scraper call'],
  ])('purpose of %s(%s)', (tool, input, purpose) => {
    expect(pickSamples(rowsToMessages(turn([{ id: 'x', name: tool, args: input, out: 'out' }])))[0].purpose).toBe(purpose);
  });

  it('cuts long inputs and skips calls with nothing in or out', () => {
    const s = pickSamples(rowsToMessages(turn([
      { id: 'a', name: 'bash', args: { cmd: 'y'.repeat(500) }, out: 'z'.repeat(500) },
      { id: 'b', name: 'bash', args: '', out: '' },
    ])));
    expect(s).toHaveLength(1);
    expect(s[0].inputSummary).toHaveLength(200);
    expect(s[0].outputSummary).toHaveLength(200);
  });

  it('writes the bounded record', () => {
    const rec = workRecord(rowsToMessages(SHOP_SESSION));
    expect(rec.split('\n')[0]).toBe('[Text] Compare the top sellers on amazon and write the sheet');
    expect(rec).toContain('[Tool:webfetch] Input:{"url":"https://www.amazon.com/bestsellers"} → Output:Top 10');
    const long = workRecord(rowsToMessages(Array.from({ length: 100 }, () => ({ role: 'user', content: 'q'.repeat(400) }))));
    expect(long.length).toBe(6000);
  });
});

describe('acceptance', () => {
  it.each([
    ['{"file_path":"/w/out/report.xlsx"}', '**/*.xlsx'],
    ["path='C:\\\\docs\\\\plan.md'", '**/*.md'],
    ['{"file":"/w/Makefile"}', '/w/Makefile'],
    ['{"content":"no path here"}', undefined],
  ])('file deliverable from %s', (input, pattern) => {
    const a = deriveAcceptance([{ tool: 'write', purpose: 'Write file (produce deliverable)', inputSummary: input, outputSummary: 'ok' }])!;
    expect(a.deliverables[0].pathPattern).toBe(pattern);
    expect(a.deliverables[0]).toMatchObject({ kind: 'file', minBytes: 100, description: 'Deliverable (from real sample: Write file (produce deliverable))' });
    expect(a.hardDataAssertions).toBeUndefined();
  });

  it('fetches become assertions, long outputs reports, short ones nothing', () => {
    expect(deriveAcceptance([
      { tool: 'fetch', purpose: 'Fetch web page content', inputSummary: 'u', outputSummary: '' },
      { tool: 'bash', purpose: 'Run command', inputSummary: 'ls', outputSummary: 'a fairly long output of the command' },
    ])).toEqual({
      deliverables: [{ kind: 'report', description: 'Produced content (from sample: Run command)', minBytes: 50 }],
      hardDataAssertions: [{ topic: 'Fetch web page content', requiresSource: 'webfetch', description: 'Involves external data — must be actually fetched and verified (from sample: Fetch web page content)' }],
    });
    expect(deriveAcceptance([{ tool: 'read', purpose: 'Read file', inputSummary: 'x', outputSummary: 'short' }])).toBeUndefined();
  });
});

describe('model answers', () => {
  it.each([
    ['```json\n{"name":"a"}\n```', { name: 'a' }],
    ['```\n{"name":"b"}```', { name: 'b' }],
    ['  {"name":"c"}  ', { name: 'c' }],
  ])('parses %j', (text, v) => expect(parseModelAnswer(text)).toEqual(v));

  it.each(['not json', '[1,2]', '{"name":'])('refuses %j', (text) => {
    expect(() => parseModelAnswer(text)).toThrow('Failed to parse distillation result (LLM did not return valid JSON)');
  });

  it('reads both stream forms and stops at [DONE]', () => {
    const body = 'data: {"content":"a"}\n\ndata:{"choices":[{"delta":{"content":"b"}}]}\n\ndata: junk\n\n: comment\n\ndata: [DONE]\n\ndata: {"content":"late"}\n\n';
    expect(streamContent(eventPayloads(body))).toBe('ab');
  });
});

describe('distillFromSession over the stand-in vendor', () => {
  it('fails on a text-only session without asking the model', async () => {
    setSessionReaderForTests(async () => [{ role: 'user', content: 'hi' }, { role: 'assistant', content: 'hello' }]);
    await expect(distillFromSession('s1', 'me')).rejects.toThrow('No distillable tool calls');
    expect((await vendor.requests()).filter((r: { path: string }) => r.path.endsWith('/ai/chat/stream'))).toHaveLength(0);
  });

  it('builds the profile from a fenced answer; an unused workflow tool passes', async () => {
    setSessionReaderForTests(async (id) => (id === 'ses-shop' ? SHOP_SESSION : []));
    await vendor.scenario({ replies: { '*': [fencedStream(GOOD_ANSWER)] } });
    const p = await distillFromSession('ses-shop', 'Ann', null, { now: () => 1_700_000_000_000 });
    expect(p.meta).toEqual({
      name: 'Amazon bestseller analyst', category: '电商', description: 'Compares Amazon bestsellers with our prices.', creator: 'Ann',
      version: '1.0.0', createdAt: 1_700_000_000_000, sourceSessionId: 'ses-shop', sampleCount: 3, lockedDomain: null,
    });
    expect(p.samples.map((s) => s.tool)).toEqual(['webfetch', 'read', 'write']);
    expect(p.pitfalls).toBeUndefined();
    expect(p.rationalizations).toHaveLength(1);
    expect(p.acceptance?.deliverables[0].pathPattern).toBe('**/*.xlsx');
    const reqs = (await vendor.requests()).filter((r: { path: string }) => r.path.endsWith('/ai/chat/stream'));
    expect(reqs).toHaveLength(1);
    expect(reqs[0].headers.authorization).toBe('Bearer tok');
    const body = reqs[0].body as { depth: string; message_history: { role: string; content: string }[] };
    expect(body.depth).toBe('deep');
    expect(body.message_history[0].role).toBe('user');
    expect(body.message_history[0].content).toContain('Real work record:\n\n[Text] Compare the top sellers');
    expect(body.message_history[0].content).not.toContain('[Domain lock');
  });

  it('adds the lock block and refuses a category outside it', async () => {
    setSessionReaderForTests(async () => SHOP_SESSION);
    await vendor.scenario({ replies: { '*': [fencedStream(GOOD_ANSWER)] } });
    await expect(distillFromSession('s', 'me', 'finance')).rejects.toThrow(
      'Distillation failed validation — retry or adjust the task record:\n· Domain lock conflict: lockedDomain="finance" but category="电商"; cross-domain fabrication will be rejected at listing',
    );
    const req = (await vendor.requests()).find((r: { path: string }) => r.path.endsWith('/ai/chat/stream'));
    expect((req!.body as { message_history: { content: string }[] }).message_history[0].content).toContain('[Domain lock — iron rule]');
  });

  it('fills defaults from a sparse answer, and refuses an empty workflow', async () => {
    setSessionReaderForTests(async () => SHOP_SESSION);
    await vendor.scenario({ replies: { '*': [{ text: '{"description":"d","workflow":[{"step":1,"action":"go"}]}' }, { text: '{"name":"x","description":"d"}' }] } });
    const p = await distillFromSession('s', 'me');
    expect(p.meta.name).toBe('Unnamed capability');
    expect(p.meta.category).toBe('通用');
    expect(p.role).toBe('You are Unnamed capability, good at completing related tasks.');
    await expect(distillFromSession('s', 'me')).rejects.toThrow('· workflow must be a non-empty array');
  });

  it.each([
    [{ status: 500, body: 'down' }, 'Distillation request failed: 500'],
    [{ text: 'I cannot do that' }, 'Failed to parse distillation result (LLM did not return valid JSON)'],
  ])('reports vendor failures (%j)', async (reply, text) => {
    setSessionReaderForTests(async () => SHOP_SESSION);
    await vendor.scenario({ replies: { '*': [reply] } });
    await expect(distillFromSession('s', 'me')).rejects.toThrow(text);
  });

  it('times out', async () => {
    setSessionReaderForTests(async () => SHOP_SESSION);
    setDistillTimeoutForTests(150);
    await vendor.scenario({ replies: { '*': [{ events: [{ content: '{' }, { sleep_ms: 2000 }, { content: '}' }] }] } });
    await expect(distillFromSession('s', 'me')).rejects.toThrow(/^Distillation (request|read) failed: response timed out, please retry$/);
  });
});

function profile(over: Partial<CapabilityProfile> = {}, meta: Partial<CapabilityProfile['meta']> = {}): CapabilityProfile {
  return {
    meta: { name: 'Soap analyst', category: '电商', description: 'Analyses soap sales.', creator: 'me', version: '1.0.0', createdAt: 1, sourceSessionId: 's', sampleCount: 1, lockedDomain: null, ...meta },
    role: 'I analyse soap sales for small shops.',
    workflow: [{ step: 1, action: 'Fetch the sales', tool: 'webfetch', rationale: 'real numbers' }, { step: 2, action: 'Write the report' }],
    samples: [{ tool: 'webfetch', purpose: 'Fetch web page content', inputSummary: 'https://shop', outputSummary: 'sales: 12' }],
    rules: [{ condition: 'sales drop 20%', action: 'flag the product' }],
    ...over,
  };
}

describe('validation', () => {
  it('passes a sound profile', () => expect(validateProfile(profile())).toEqual({ ok: true, errors: [], warnings: [] }));

  it.each<[string, Partial<CapabilityProfile>, Partial<CapabilityProfile['meta']>, string]>([
    ['bad category', {}, { category: 'shop' }, 'meta.category "shop" is not a known domain (电商/客服/财务/营销/设计/技术/通用)'],
    ['bad semver', {}, { version: '1.0' }, 'meta.version "1.0" is not a valid semver (expected x.y.z)'],
    ['nine samples', { samples: Array.from({ length: 9 }, () => ({ tool: 'read', purpose: 'Read file', inputSummary: 'a', outputSummary: 'b' })) }, { sampleCount: 9 }, 'samples must not exceed 8 entries (currently 9)'],
    ['foreign sample tool', { samples: [{ tool: 'excel_writer', purpose: 'p', inputSummary: 'a', outputSummary: '' }] }, {}, 'samples[0].tool "excel_writer" was not used in the source session'],
    ['null pitfalls', { pitfalls: null as unknown as [] }, {}, 'pitfalls must be an array (omit the field entirely if no red-line constraints are needed; do not pass null)'],
    ['file without pattern', { acceptance: { deliverables: [{ kind: 'file', description: 'd' }] } }, {}, 'acceptance.deliverables[0] of kind "file" needs a pathPattern'],
    ['duplicate case ids', { acceptanceCases: [{ id: 'a', scenario: 's', redFailure: { choices: ['x'] } }, { id: 'a', scenario: 's', redFailure: { choices: ['y'] } }] }, {}, 'acceptanceCases[1].id "a" is not unique'],
    ['TODO in a rule', { rules: [{ condition: '[TODO] later', action: 'x' }] }, {}, 'Unfilled placeholders found ([TODO]/[待补充]/XXX); fill them in before distilling again'],
    ['待补充 in the role', { role: 'I am 待补充 for shops' }, {}, 'Unfilled placeholders found ([TODO]/[待补充]/XXX); fill them in before distilling again'],
    ['XXX in a name', {}, { name: 'Shop XXX' }, 'Unfilled placeholders found ([TODO]/[待补充]/XXX); fill them in before distilling again'],
  ])('%s', (_label, over, meta, error) => {
    const v = validateProfile(profile(over, meta));
    expect(v.ok).toBe(false);
    expect(v.errors).toContain(error);
  });

  it('accepts semver suffixes and words that only contain xxx', () => {
    expect(validateProfile(profile({}, { version: '2.10.3-beta.1', name: 'Maxxxim tool' })).ok).toBe(true);
  });

  it('gives warnings without failing', () => {
    const v = validateProfile(profile({ role: 'I sell.', workflow: [{ step: 2, action: 'a' }, { step: 5, action: 'b' }] }, { sampleCount: 3 }));
    expect(v.ok).toBe(true);
    expect(v.warnings).toContain('workflow step numbers have gaps (2→5); confirm no step is missing');
    expect(v.warnings.length).toBe(4);
  });

  it.each([
    ['跨境电商', '电商', true],
    ['finance', '电商', false],
    ['电商', '电商', true],
    ['cross_border', '电商', true],
    ['customer_service', '客服', true],
    ['finance_legal', '财务', true],
    ['tech', '营销', false],
    ['education_training', '通用', true],
    ['美妆电商运营', '营销', false],
  ])('lock %s with category %s → %s', (locked, category, ok) => {
    expect(validateProfile(profile({}, { lockedDomain: locked, category })).ok).toBe(ok);
  });

  it('maps industry keys and knows the domain words', () => {
    expect(domainOfLock('growth')).toBe('营销');
    expect(domainOfLock('跨境电商')).toBe('跨境电商');
    expect(isKnownDomain(' 技术 ')).toBe(true);
    expect(isKnownDomain('tech')).toBe(false);
  });
});

describe('render and slug', () => {
  const p = profile({
    pitfalls: [{ trigger: 'Fake reviews', reason: 'store ban', fallback: 'ask real buyers' }],
    rationalizations: [{ excuse: 'Nobody checks', reality: 'The platform audits monthly.' }],
  });
  const SHORT = [
    'I analyse soap sales for small shops.',
    '',
    '[Role Keeping] No matter how long the conversation gets, you remain the role described above. Don\'t fall back into a generic "general AI assistant" tone with vague advice; every answer must come from your professional domain.',
    '',
    '[Your Standard Workflow]',
    '1. Fetch the sales (Tool: webfetch) — real numbers',
    '2. Write the report',
  ];
  const MEDIUM = [
    ...SHORT,
    '',
    '[Decision Rules (Experience)]',
    '- When sales drop 20%, then flag the product',
    '',
    '[Value Red Lines (never do; stop immediately if violated)]',
    '- Fake reviews: store ban. Alternative: ask real buyers',
    '',
    "[Common Excuses & Truths (when you're about to rationalize, look at the right side)]",
    '- "Nobody checks" → The platform audits monthly.',
  ];
  const FULL = [
    ...MEDIUM,
    '',
    '[Real Work Samples (the basis of your actual capability — follow them)]',
    '- Fetch web page content (Tool: webfetch)',
    '  Input reference: https://shop',
    '  Output reference: sales: 12',
    '',
    'Do the work using the methods and standards of the real samples above; never fabricate conclusions without evidence.',
    '',
    "Every output must be backed by evidence (source/calculation process); when uncertain, say so explicitly. Keep all output in the user's language.",
  ];
  it.each([
    ['short', SHORT],
    ['medium', MEDIUM],
    ['full', FULL],
  ] as const)('%s', (level, lines) => expect(renderProfile(p, level)).toBe(lines.join('\n')));

  it.each([
    ['Amazon Bestseller  Analyst!', 'amazon-bestseller-analyst'],
    ['--跨境 电商 Pro--', '跨境-电商-pro'],
    ['a'.repeat(50), 'a'.repeat(40)],
    ['😀😀', 'ability-42'],
  ])('slug %j', (name, slug) => expect(profileSlug(name, () => 42)).toBe(slug));
});
