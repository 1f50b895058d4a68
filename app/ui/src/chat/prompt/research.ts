// Deep research: the words that switch a turn to it, and the prompts of its planning, search
// rounds and report.
import { cutUnits } from '../../state/text';
import { platformCapabilities } from './blocks';

export const RESEARCH_WORDS = [
  '深度研究', '深度调研', '深度调查', '可行性分析', '市场分析', '行业分析', '竞品分析', '竞品对比',
  '文献综述', '综述', '全面分析', '综合分析', '对比分析', '多方对比', '系统了解', '全面了解',
];

export function isResearchRequest(text: string): boolean {
  return RESEARCH_WORDS.some((w) => text.includes(w));
}

// The agent prompt of every deep-research turn.
export function researchSystemPrompt(origin?: string): string {
  return [
    platformCapabilities(origin),
    '[Hard-data rule] Any amounts, data, or facts you cite must come from real retrieved sources. If something can\'t be found, don\'t fabricate or guess — say "I couldn\'t find this data, please verify" or ask the user for it. Never invent sources.',
    '[Reporting rule] 🔴 Red line: anything published externally or involving spending must pause for user confirmation. Deep research produces a research report — output it directly (green light).',
  ].join('\n\n');
}

export function researchPlanningPrompt(goal: string): string {
  return [
    '[Deep Research · Planning Phase]',
    `User's research goal: ${goal}`,
    '',
    'Break this goal into 3 to 6 specific, searchable sub-questions that together cover: the current state and scale, the key players and cases, trends and data, and risks and caveats.',
    'Answer with JSON {"subQuestions": ["...", "..."]} or with a numbered list — nothing else.',
  ].join('\n');
}

export function researchRoundPrompt(i: number, question: string, goal: string, earlier: string[]): string {
  const known = earlier.length ? earlier.map((r, k) => `${k + 1}. ${cutUnits(r.replace(/\s+/g, ' ').trim(), 100)}`) : ['(nothing yet)'];
  return [
    `[Deep Research · Search & Synthesize · Round ${i}]`,
    `Current sub-question: ${question}`,
    `User's overall research goal: ${goal}`,
    'What we already know:',
    ...known,
    '',
    'Search the knowledge base or the web for this sub-question, cross-validate what you find across sources, and cite the source of every fact (link or file).',
  ].join('\n');
}

export function researchSynthesisPrompt(goal: string, results: { question: string; answer: string }[]): string {
  const sections = results.flatMap((r, k) => [`--- Sub-question ${k + 1} ---`, r.question, r.answer, '']);
  return [
    '[Deep Research · Report Generation]',
    `User's research goal: ${goal}`,
    '',
    ...sections,
    'Write a structured Markdown report: a title, an executive summary, the evidence with its sources, conclusions and recommendations, and a closing list of the information gaps that remain.',
  ].join('\n');
}
