// The word tokens that search and memory match on: lower-cased Latin words of two or more
// characters (a letter, then letters, digits, "_" or "-"), runs of two or more digits, and every
// pair of neighbouring Chinese characters inside runs of two or more.
const LATIN = /[a-zA-Z][a-zA-Z0-9_-]+/g;
const DIGITS = /\d{2,}/g;
const HAN = /[\u4e00-\u9fa5]{2,}/g;

export function tokenize(text: string): Set<string> {
  const out = new Set<string>();
  if (!text) return out;
  for (const m of text.matchAll(LATIN)) out.add(m[0].toLowerCase());
  for (const m of text.matchAll(DIGITS)) out.add(m[0]);
  for (const m of text.matchAll(HAN)) {
    const run = m[0];
    for (let i = 0; i + 1 < run.length; i++) out.add(run.slice(i, i + 2));
  }
  return out;
}
