// A task's deliverables: the web links its answers hand over.
import type { ChatMessage } from '../state/types';
import type { Deliverable } from '../state/chatTypes';

// A Markdown link to a web address, with an optional title: [text](https://… "title").
export const MARKDOWN_WEB_LINK = /\[([^\]\n]*)\]\((https?:\/\/[^\s)]+)(?:\s+"[^"]*")?\)/g;

export const MAX_DELIVERABLES = 8;

// Every Markdown link with a web address in the answers, in order, at most 8.
export function computeDeliverables(messages: ChatMessage[]): Deliverable[] {
  const out: Deliverable[] = [];
  for (const m of messages) {
    if (m.role !== 'assistant' || !m.content) continue;
    for (const match of m.content.matchAll(MARKDOWN_WEB_LINK)) {
      const href = match[2];
      out.push({ id: `dl_${m.timestamp}_${href}`, title: match[1] || href, kind: 'link', href, at: m.timestamp });
      if (out.length >= MAX_DELIVERABLES) return out;
    }
  }
  return out;
}
