// Links found in answers for the context panel's references (the task's deliverables are the
// driver's: chat/deliverables.ts).
import { MARKDOWN_WEB_LINK } from '../../../chat/deliverables';
import type { ChatMessage } from '../../../state/types';

export interface RefLink {
  title: string;
  href: string;
}

// Links of the answers that are not already artifacts, at most 6, each once.
export function referenceLinks(messages: ChatMessage[], artifactHrefs: Set<string>, limit = 6): RefLink[] {
  const seen = new Set<string>();
  const out: RefLink[] = [];
  for (const m of messages) {
    if (m.role !== 'assistant' || !m.content) continue;
    for (const match of m.content.matchAll(MARKDOWN_WEB_LINK)) {
      const href = match[2];
      if (artifactHrefs.has(href) || seen.has(href)) continue;
      seen.add(href);
      out.push({ title: match[1] || href, href });
      if (out.length >= limit) return out;
    }
  }
  return out;
}
