// The one tokenizer of facts, skills and their search: lower-cased Latin words (a letter and at
// least one more letter, digit, "_" or "-"), runs of two or more digits, and every pair of
// neighbouring ideographs inside runs of two or more CJK ideographs. A set: each token once, in
// the order first seen.
const LATIN = /[a-zA-Z][a-zA-Z0-9_-]+/g;
const DIGITS = /\d{2,}/g;
const HAN_RUN = /[\u4e00-\u9fa5]{2,}/g;

export function tokenize(text: string): string[] {
  const out = new Set<string>();
  if (!text) return [];
  for (const m of text.matchAll(LATIN)) out.add(m[0].toLowerCase());
  for (const m of text.matchAll(DIGITS)) out.add(m[0]);
  for (const m of text.matchAll(HAN_RUN)) {
    const run = m[0];
    for (let i = 0; i + 1 < run.length; i++) out.add(run.slice(i, i + 2));
  }
  return Array.from(out);
}
