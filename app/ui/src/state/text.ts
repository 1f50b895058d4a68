// Text measures in characters as people count them: a character outside the Basic Multilingual
// Plane (most emoji) is one character, and a cut never leaves half of one behind.

export function charCount(text: string): number {
  let n = 0;
  for (const _ of text) n++;
  return n;
}

// The first n characters (code points) of text.
export function cutChars(text: string, n: number): string {
  if (text.length <= n) return text;
  let out = '';
  let i = 0;
  for (const ch of text) {
    if (i++ >= n) break;
    out += ch;
  }
  return out;
}

// The first n UTF-16 units of text, one shorter when the cut would split a surrogate pair.
export function cutUnits(text: string, n: number): string {
  if (text.length <= n) return text;
  const code = text.charCodeAt(n - 1);
  return text.slice(0, code >= 0xd800 && code <= 0xdbff ? n - 1 : n);
}

// A count with its noun: "1 member", "3 members".
export const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? '' : 's'}`;
