// Deep research: a planning turn, one research turn per sub-question, a synthesis turn and the
// Word export, run as local turns and reported as progress lines.
import type { RoundResult } from './cost';
import { streamChatNative } from './native';
import { generateWord, researchPrompts } from './seams';
import type { ChatChunk, TurnUsage } from '../state/chatTypes';

export interface DeepResearchOptions {
  question: string;
  permissionMode: string;
  workDir: string | null;
  budgetUsd: number | null;
  registerCancel: (cancel: () => void) => void;
  onRound: (result: RoundResult) => void;
  // The local turn (replaceable in tests).
  stream?: typeof streamChatNative;
  now?: () => number;
}

export const MAX_SUB_QUESTIONS = 8;
export const CLOSING_TEXT =
  '\n\n💡 The above covers the scope of this research. If any aspect needs more depth, or you want to dig into the report\'s "information gaps", just tell me what to explore further (e.g. "dig deeper into competitor pricing strategy") and I\'ll run a targeted follow-up.';

const line = (text: string): ChatChunk => ({ type: 'text', content: `\n${text}\n` });

// The sub-questions of a planning answer: JSON {"subQuestions": [...]} (fences allowed), else a
// numbered list of 2 to 10 usable lines; none when neither reads.
export function parsePlan(answer: string): string[] {
  const unfenced = answer.replace(/```[a-zA-Z]*\n?/g, '').replace(/```/g, '');
  const start = unfenced.indexOf('{');
  const end = unfenced.lastIndexOf('}');
  if (start >= 0 && end > start) {
    try {
      const j = JSON.parse(unfenced.slice(start, end + 1)) as { subQuestions?: unknown };
      if (Array.isArray(j.subQuestions)) {
        const subs = j.subQuestions.filter((q): q is string => typeof q === 'string' && q.trim().length > 0).map((q) => q.trim());
        if (subs.length) return subs;
      }
    } catch {
      // read as a list below
    }
  }
  const lines = answer
    .split('\n')
    .map((l) => l.trim().replace(/^\d+\s*[.、)）:：]\s*/, '').trim())
    .filter((l) => l.length > 3 && !l.startsWith('{'));
  return lines.length >= 2 && lines.length <= 10 ? lines : [];
}

export function joinedResults(results: string[]): string {
  if (!results.length) return '(No research results collected)';
  return results.map((r, i) => `## Research result ${i + 1}\n\n${r}`).join('\n\n');
}

function pad(n: number): string {
  return String(n).padStart(2, '0');
}

export async function* deepResearch(o: DeepResearchOptions): AsyncGenerator<ChatChunk> {
  const stream = o.stream ?? streamChatNative;
  const now = o.now ?? Date.now;
  let cancelled = false;
  let cancelTurn: (() => void) | null = null;
  o.registerCancel(() => {
    cancelled = true;
    cancelTurn?.();
  });
  const budgetSet = typeof o.budgetUsd === 'number' && o.budgetUsd > 0;
  let remaining = budgetSet ? (o.budgetUsd as number) * 100 : 0;
  let charged = 0;
  const turnBudget = () => (budgetSet ? (remaining > 0 ? remaining / 100 : null) : o.budgetUsd);
  const exhausted = () => budgetSet && remaining < 50;

  // One local turn; answers its text, or null when it failed. pass: chunks shown as they come.
  async function* turn(prompt: string, pass: boolean, counted: boolean): AsyncGenerator<ChatChunk, string | null> {
    let text = '';
    let failed = false;
    const onDone = (usage: TurnUsage | null) => {
      const cost = usage?.cost ?? 0;
      const tokens = usage?.tokens ?? 0;
      if (!counted) {
        o.onRound({ cost, tokens });
        return;
      }
      const fen = Math.round(cost * 100);
      remaining -= fen;
      charged += fen;
      o.onRound({ cost, tokens, chargedFen: fen });
    };
    const chunks = stream(
      prompt, 'general', researchPrompts.agentPrompt(), 'deep', onDone, o.permissionMode, o.workDir,
      (c) => {
        cancelTurn = c;
      },
      null, turnBudget(), null, null,
    );
    for await (const c of chunks) {
      if (c.type === 'error') {
        failed = true;
        break;
      }
      if (c.type === 'model_routed') continue;
      if (c.type === 'text') text += c.content;
      if (pass && (c.type === 'text' || c.type === 'tool_call' || c.type === 'tool_result' || c.type === 'tool_output_delta')) yield c;
    }
    cancelTurn = null;
    return failed ? null : text;
  }

  const cancelledChunk: ChatChunk = { type: 'error', content: 'Cancelled' };

  yield line('📋 Breaking down the research question and planning search directions…');
  const plan = yield* turn(researchPrompts.planning(o.question), false, false);
  if (cancelled) return yield cancelledChunk;
  if (plan === null) console.warn('[deep-research] Planning phase failed, falling back to single-round research');
  let subs = plan === null ? [] : parsePlan(plan);
  if (!subs.length) {
    yield line("⚠️ Couldn't break down sub-questions — proceeding with the full question directly");
    subs = [o.question];
  } else {
    yield line(`Broke the question into ${subs.length} sub-questions — starting multi-round research`);
  }
  subs = subs.slice(0, MAX_SUB_QUESTIONS);

  const results: { question: string; answer: string }[] = [];
  for (let i = 0; i < subs.length; i++) {
    if (cancelled) return yield cancelledChunk;
    if (exhausted()) {
      yield line(`⏸️ Budget cap reached — generating the report from the ${results.length} results already gathered`);
      break;
    }
    yield line(`🔍 [${i + 1}/${subs.length}] Researching: ${subs[i].slice(0, 40)}`);
    const earlier = results.map((r) => r.answer.slice(0, 100));
    const result = yield* turn(researchPrompts.round(i + 1, subs[i], o.question, earlier), true, true);
    if (result === null) console.warn(`[deep-research] Round ${i + 1} failed, skipping`);
    else results.push({ question: subs[i], answer: result.trim() });
  }
  if (cancelled) return yield cancelledChunk;

  let report: string;
  if (exhausted()) {
    yield line('⏸️ Budget exhausted — skipping synthesis, outputting the gathered results directly');
    report = joinedResults(results.map((r) => r.answer));
    yield { type: 'text', content: report };
  } else {
    yield line('📝 All sub-questions researched — synthesizing the structured report…');
    const synthesis = yield* turn(researchPrompts.synthesis(o.question, results), true, true);
    if (cancelled) return yield cancelledChunk;
    if (synthesis === null || !synthesis.trim()) {
      yield line('⚠️ Report synthesis failed — below are the per-sub-question results (not synthesized)');
      report = joinedResults(results.map((r) => r.answer));
      yield { type: 'text', content: report };
    } else report = synthesis;
  }

  if (report.trim()) {
    yield line('📄 Exporting the report as a Word document…');
    try {
      const heading = report.match(/^# (.+)$/m)?.[1];
      const d = new Date(now());
      const written = await generateWord({
        markdown: report,
        docType: 'word',
        title: heading ? heading.slice(0, 80) : o.question.slice(0, 40),
        theme: 'business-blue',
        baseName: `DeepResearch_${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}_${now().toString(36)}`,
        outputDir: o.workDir || '.',
      });
      if (written.ok && written.path) yield { type: 'text', content: `\n\n📄 Research report exported: ${written.path}` };
      else yield { type: 'text', content: `\n\n⚠️ Word export failed (${written.error || 'unknown reason'}); the markdown report is shown above.` };
    } catch (e) {
      console.warn('[deep-research] Word export threw', e);
    }
  }
  yield line(`✅ Deep research complete (${subs.length} sub-questions, total charged ¥${(charged / 100).toFixed(2)})`);
  yield { type: 'text', content: CLOSING_TEXT };
}
