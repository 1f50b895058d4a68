import { describe, expect, it, vi } from 'vitest';
import { deepResearch, joinedResults, parsePlan } from './research';
import type { RoundResult } from './cost';
import type { ChatChunk, TurnUsage } from '../state/chatTypes';

describe('plan reading', () => {
  it.each<[string, string, string[]]>([
    ['JSON', '{"subQuestions": ["market size", "key players", "pricing"]}', ['market size', 'key players', 'pricing']],
    ['fenced JSON with prose', 'Here:\n```json\n{"subQuestions": ["a one", "b two"]}\n```\nDone', ['a one', 'b two']],
    ['a numbered list', '1. Market size in 2026\n2) Key players\n3、Pricing models', ['Market size in 2026', 'Key players', 'Pricing models']],
    ['short and brace lines dropped', '1. abc\n2. Real question one\n{junk\n3. Real question two', ['Real question one', 'Real question two']],
    ['one usable line is not a plan', '1. Only one question here', []],
    ['eleven lines are not a plan', Array.from({ length: 11 }, (_, i) => `${i + 1}. question ${i + 1}`).join('\n'), []],
    ['unusable', 'ok', []],
    ['JSON without strings falls back to lines', '{"subQuestions": [1, 2]}', []],
  ])('%s', (_n, answer, expected) => {
    expect(parsePlan(answer)).toEqual(expected);
  });
});

// A scripted local turn: each call takes the next scripted answer.
function scripted(answers: ({ text: string; cost?: number } | 'fail')[]) {
  const prompts: { prompt: string; budget: number | null | undefined }[] = [];
  const stream = vi.fn(async function* (
    prompt: string, _a: string | null, _p: string | null, _d?: string, onDone?: (u: TurnUsage | null) => void,
    _m?: string | null, _w?: string | null, _r?: (c: () => void) => void, _i?: unknown, budget?: number | null,
  ): AsyncGenerator<ChatChunk> {
    prompts.push({ prompt, budget });
    const a = answers.shift() ?? { text: '' };
    if (a === 'fail') {
      yield { type: 'error', content: 'AI engine error' };
      return;
    }
    yield { type: 'model_routed', content: '{}' };
    yield { type: 'text', content: a.text };
    onDone?.({ cost: a.cost ?? 0, tokens: 10 });
  });
  return { stream, prompts };
}

async function run(answers: Parameters<typeof scripted>[0], over: { budgetUsd?: number | null; cancelAfter?: number } = {}) {
  const s = scripted(answers);
  const rounds: RoundResult[] = [];
  let cancel: () => void = () => {};
  const out: ChatChunk[] = [];
  const gen = deepResearch({
    question: 'Compare the AI assistant market',
    permissionMode: 'auto',
    workDir: '/w',
    budgetUsd: over.budgetUsd ?? null,
    registerCancel: (c) => {
      cancel = c;
    },
    onRound: (r) => rounds.push(r),
    stream: s.stream as never,
    now: () => 1_700_000_000_000,
  });
  for await (const c of gen) {
    out.push(c);
    if (over.cancelAfter !== undefined && out.length === over.cancelAfter) cancel();
  }
  const lines = out.filter((c) => c.type === 'text').map((c) => c.content);
  return { out, lines, rounds, prompts: s.prompts };
}

const day = new Date(1_700_000_000_000);
const two = (n: number) => String(n).padStart(2, '0');
const docName = `DeepResearch_${day.getFullYear()}-${two(day.getMonth() + 1)}-${two(day.getDate())}_${(1_700_000_000_000).toString(36)}.docx`;

describe('deep research', () => {
  it('plans, researches each sub-question, synthesises, exports and closes with the exact lines', async () => {
    // The shell's file-system plugin takes the Word file.
    const writes: { cmd: string; path: string; bytes: number }[] = [];
    window.__ORV__ = {
      invoke: async (cmd: string, args?: unknown) => {
        const a = args as { path: string; data?: number[] };
        writes.push({ cmd, path: a.path, bytes: a.data?.length ?? 0 });
        return null;
      },
      listen: () => () => {},
      Channel: class {} as never,
    };
    const r = await run([
      { text: '{"subQuestions": ["Market size", "Key players"]}', cost: 0.01 },
      { text: ' size answer ', cost: 0.5 },
      { text: 'players answer', cost: 0.25 },
      { text: '# AI Assistants\nreport', cost: 0.125 },
    ]);
    expect(r.lines).toEqual([
      '\n📋 Breaking down the research question and planning search directions…\n',
      '\nBroke the question into 2 sub-questions — starting multi-round research\n',
      '\n🔍 [1/2] Researching: Market size\n',
      ' size answer ',
      '\n🔍 [2/2] Researching: Key players\n',
      'players answer',
      '\n📝 All sub-questions researched — synthesizing the structured report…\n',
      '# AI Assistants\nreport',
      '\n📄 Exporting the report as a Word document…\n',
      `\n\n📄 Research report exported: /w/${docName}`,
      '\n✅ Deep research complete (2 sub-questions, total charged ¥0.88)\n',
      '\n\n💡 The above covers the scope of this research. If any aspect needs more depth, or you want to dig into the report\'s "information gaps", just tell me what to explore further (e.g. "dig deeper into competitor pricing strategy") and I\'ll run a targeted follow-up.',
    ]);
    delete window.__ORV__;
    expect(writes.map((w) => [w.cmd, w.path])).toEqual([['plugin:fs|mkdir', '/w'], ['plugin:fs|write_file', `/w/${docName}`]]);
    expect(writes[1].bytes).toBeGreaterThan(1000);
    // The planning turn is reported without a charge; the rest with chargedFen.
    expect(r.rounds).toEqual([{ cost: 0.01, tokens: 10 }, { cost: 0.5, tokens: 10, chargedFen: 50 }, { cost: 0.25, tokens: 10, chargedFen: 25 }, { cost: 0.125, tokens: 10, chargedFen: 13 }]);
    // The second round sees the first result's start; routing chunks are dropped.
    expect(r.prompts[2].prompt).toContain('size answer');
    expect(r.out.some((c) => c.type === 'model_routed')).toBe(false);
  });

  it('a plan as a list, and at most 8 rounds', async () => {
    const plan = Array.from({ length: 10 }, (_, i) => `${i + 1}. Sub question number ${i + 1}`).join('\n');
    const r = await run([{ text: plan }, ...Array.from({ length: 9 }, (_, i) => ({ text: `r${i}` }))]);
    expect(r.lines.filter((l) => l.startsWith('\n🔍')).length).toBe(8);
    expect(r.lines).toContain('\n🔍 [8/8] Researching: Sub question number 8\n');
    expect(r.prompts.length).toBe(10); // plan + 8 rounds + synthesis
  });

  it('an unusable plan (or a failed planning turn) researches the whole request', async () => {
    for (const planning of [{ text: 'no idea' }, 'fail' as const]) {
      const r = await run([planning, { text: 'result' }, { text: 'report' }]);
      expect(r.lines[1]).toBe("\n⚠️ Couldn't break down sub-questions — proceeding with the full question directly\n");
      expect(r.lines[2]).toBe('\n🔍 [1/1] Researching: Compare the AI assistant market\n');
    }
  });

  it('the budget stop: under 50 hundredths left, the report comes from the gathered results', async () => {
    const r = await run(
      [{ text: '{"subQuestions": ["one q", "two q", "three q"]}' }, { text: 'first', cost: 0.6 }, { text: 'second', cost: 0.5 }],
      { budgetUsd: 1.5 },
    );
    expect(r.prompts.map((p) => p.budget)).toEqual([1.5, 1.5, 0.9]);
    expect(r.lines).toContain('\n⏸️ Budget cap reached — generating the report from the 2 results already gathered\n');
    expect(r.lines).toContain('\n⏸️ Budget exhausted — skipping synthesis, outputting the gathered results directly\n');
    expect(r.lines).toContain('## Research result 1\n\nfirst\n\n## Research result 2\n\nsecond');
    expect(r.lines).toContain('\n✅ Deep research complete (3 sub-questions, total charged ¥1.10)\n');
  });

  it('a failed synthesis shows the per-question results; a failed round is skipped', async () => {
    const r = await run([{ text: '{"subQuestions": ["one q", "two q"]}' }, 'fail', { text: 'kept' }, 'fail']);
    expect(r.lines).toContain('\n⚠️ Report synthesis failed — below are the per-sub-question results (not synthesized)\n');
    expect(r.lines).toContain('## Research result 1\n\nkept');
    expect(joinedResults([])).toBe('(No research results collected)');
  });

  it('Stop gives "Cancelled" as the next step', async () => {
    const r = await run([{ text: '{"subQuestions": ["one q", "two q"]}' }, { text: 'a' }, { text: 'b' }], { cancelAfter: 3 });
    expect(r.out[r.out.length - 1]).toEqual({ type: 'error', content: 'Cancelled' });
    expect(r.prompts.length).toBe(2);
  });
});
