// The conversation as one Markdown file.
import type { ChatMessage } from '../../../state/types';

export function exportMarkdown(messages: ChatMessage[], employeeName: string): string {
  return messages
    .map((m) => {
      const head = m.role === 'user' ? '## 👤 Me' : `## 🤖 ${employeeName}`;
      const body = m.content ? m.content : m.error ? `> ⚠️ Error: ${m.error}` : '(no content)';
      return `${head}\n\n${body}`;
    })
    .join('\n\n---\n\n');
}
