// Links found in answers: the task's deliverables and the context panel's references.
import type { Deliverable, Message } from '../records';

const LINK = /\[([^\]\n]*)\]\((https?:\/\/[^\s)]+)(?:\s+"[^"]*")?\)/g;

export const MAX_DELIVERABLES = 8;

// Every Markdown link with a web address in the answers, in order, at most 8.
export function computeDeliverables(messages: Message[]): Deliverable[] {
  const out: Deliverable[] = [];
  for (const m of messages) {
    if (m.role !== 'assistant' || !m.content) continue;
    for (const match of m.content.matchAll(LINK)) {
      const href = match[2];
      out.push({ id: `dl_${m.timestamp}_${href}`, title: match[1] || href, kind: 'link', href, at: m.timestamp });
      if (out.length >= MAX_DELIVERABLES) return out;
    }
  }
  return out;
}

export interface RefLink {
  title: string;
  href: string;
}

// Links of the answers that are not already artifacts, at most 6, each once.
export function referenceLinks(messages: Message[], artifactHrefs: Set<string>, limit = 6): RefLink[] {
  const seen = new Set<string>();
  const out: RefLink[] = [];
  for (const m of messages) {
    if (m.role !== 'assistant' || !m.content) continue;
    for (const match of m.content.matchAll(LINK)) {
      const href = match[2];
      if (artifactHrefs.has(href) || seen.has(href)) continue;
      seen.add(href);
      out.push({ title: match[1] || href, href });
      if (out.length >= limit) return out;
    }
  }
  return out;
}
