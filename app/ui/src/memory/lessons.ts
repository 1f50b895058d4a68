// Failure lessons: a system notice in an answer (time limit, repeated calls, budget, compaction,
// rebuild, length cap) leaves one lesson per category in LESSONS.md, checked at most once a day.
import { clock } from './clock';
import { readMemoryDocResult, writeMemoryDoc } from './docs';

export const LESSON_RULES: { starts: string[]; category: string; lesson: string }[] = [
  {
    starts: ['⏱️ This task has been running a while', '⏱️ 本次任务已运行较久'],
    category: 'Turn timeout',
    lesson: 'A long-running task hit the wall-clock limit and stopped. Break large requests into smaller steps, and check in on long tasks early instead of expecting one giant run to finish.',
  },
  {
    starts: ['🔁 Detected a repeated operation', '🔁 检测到重复'],
    category: 'Repeated operation',
    lesson: 'Repeated identical tool calls (the same tool failing over and over) were blocked. Diagnose why the tool fails before retrying, and switch to a different approach instead of repeating.',
  },
  {
    starts: ['💰 Estimated cost reached', '💰 本次任务预估花费已达'],
    category: 'Budget cap',
    lesson: 'A run stopped because the estimated cost reached the budget cap. Estimate cost before starting; if the budget is tight, propose a trimmed plan first and confirm before executing.',
  },
  {
    starts: ['📦 Context is long', '📦 上下文较长'],
    category: 'Context compaction',
    lesson: 'Long conversations trigger automatic history compaction. Keep key decisions and numbers explicit in recent messages instead of relying on older context that may be condensed.',
  },
  {
    starts: ['⚠️ Multiple failures', '⚠️ 连续多次失败'],
    category: 'Context rebuild after failures',
    lesson: 'Repeated failures forced a context rebuild. Verify the environment and tools before continuing — a fresh start loses in-context details.',
  },
  {
    starts: ['✍️ Long content', '✍️ 内容较长', '⚠️ Content exceeded', '⚠️ 内容超出'],
    category: 'Output length limit',
    lesson: 'Very long outputs hit the per-reply length cap even after auto-continuation. Split large deliverables into parts and deliver incrementally.',
  },
];

const DAY_MS = 24 * 3600_000;
const lastRecorded = new Map<string, number>();

export function resetLessonsForTests(): void {
  lastRecorded.clear();
}

export function lessonFor(text: string): (typeof LESSON_RULES)[number] | null {
  return LESSON_RULES.find((r) => r.starts.some((s) => text.startsWith(s))) ?? null;
}

export function lessonBlock(category: string, lesson: string, now: number): string {
  return [`## ${category}`, `- When: ${new Date(now).toISOString().slice(0, 10)}`, `- Lesson: ${lesson}`, ''].join('\n');
}

export async function recordFailureLesson(workDir: string | null, text: string): Promise<void> {
  if (!workDir || !text) return;
  const rule = lessonFor(text);
  if (!rule) return;
  const now = clock().now();
  const last = lastRecorded.get(rule.category);
  if (last !== undefined && now - last < DAY_MS) return;
  try {
    const read = await readMemoryDocResult(workDir, 'LESSONS.md');
    // A file that exists but cannot be read is left alone.
    if ('error' in read) return;
    const current = 'text' in read ? read.text : '';
    if (current.includes(`## ${rule.category}`)) {
      lastRecorded.set(rule.category, now);
      return;
    }
    const block = lessonBlock(rule.category, rule.lesson, now);
    const base = current.trimEnd();
    if (await writeMemoryDoc(workDir, 'LESSONS.md', base ? `${base}\n\n${block}` : block)) {
      lastRecorded.set(rule.category, now);
      console.info(`[failure-lesson] 已沉淀教训：${rule.category}`);
    }
  } catch {
    // best effort
  }
}
