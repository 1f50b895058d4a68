// The instructions of the Word preview's AI edits.
export type AiAction = 'polish' | 'translate' | 'continue' | 'summarize' | 'custom';
export const LANGUAGES = ['English', 'Chinese', 'Japanese', 'Korean', 'French', 'German', 'Spanish'];

const lines = (...l: string[]) => l.join('\n');
const numbered = (items: string[]) => items.map((s, i) => `${i + 1}. ${s}`);

export function instruction(action: AiAction, opts: { language?: string; custom?: string } = {}): string {
  switch (action) {
    case 'polish':
      return lines(
        'You are a professional copy editor. Please polish the following text.',
        '',
        'Requirements:',
        ...numbered([
          'Keep the original meaning; only fix grammar, punctuation, and awkward wording to improve fluency and appropriateness',
          'Keep the original language (Chinese stays Chinese, English stays English)',
          'Keep the original tone and point of view',
          'Output only the polished result — no explanations, preambles, or annotations, and no code block wrapping',
        ]),
        '',
        'Text to polish:',
      );
    case 'translate':
      return lines(
        `You are a professional translator. Please translate the following text into ${opts.language ?? 'English'}.`,
        '',
        'Requirements:',
        ...numbered([
          'Convey the original meaning accurately, preserving proper nouns and technical terms',
          'Follow the natural conventions of the target language (avoid a machine-translation feel)',
          'Output only the translation — no original text, no explanations, no code block wrapping',
        ]),
        '',
        'Text to translate:',
      );
    case 'continue':
      return lines(
        'You are a writing assistant. Please continue writing after the following text, following its context.',
        '',
        'Requirements:',
        ...numbered([
          'Naturally extend the content, tone, and style of what precedes',
          'Do not repeat content already in the original',
          'Write 1-3 sentences of moderate length; do not expand into a long paragraph',
          'Output only the continuation — no prefixes, no explanations, no code block wrapping',
        ]),
        '',
        'Context (including the paragraph to continue):',
      );
    case 'summarize':
      return lines(
        'You are a distillation expert. Please summarize the following text into a single key point.',
        '',
        'Requirements:',
        ...numbered([
          'Capture the core idea in one sentence (no more than 40 characters)',
          'Keep the key information (numbers, conclusions, subjects)',
          'Do not use prefixes like "This text explains..."',
          'Output only the summary sentence — no explanations, no code block wrapping',
        ]),
        '',
        'Text to summarize:',
      );
    case 'custom':
      return lines(
        opts.custom?.trim() || 'Please rewrite the following text',
        '',
        'Requirements:',
        '1. Output only the rewritten result — no explanations, preambles, or code block wrapping',
        '',
        'Text:',
      );
  }
}

// The request: the instruction, a blank line, then the selection (the paragraph for "Continue").
export function requestText(action: AiAction, selected: string, paragraph: string, opts: { language?: string; custom?: string } = {}): string {
  return `${instruction(action, opts)}\n\n${action === 'continue' ? paragraph : selected}`;
}

export const quoteOf = (s: string) => (s.length > 20 ? `${s.slice(0, 20)}…` : s);
