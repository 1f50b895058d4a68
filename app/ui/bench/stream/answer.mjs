// The benchmark's answer (shared by the benchmark page and its driver, so plain JavaScript): about 100 KB of Markdown (headings, paragraphs with inline marks and
// links, lists, a table, fenced code), the same every run, cut into 5,000 events.

export const EVENTS = 5000;

/** @param {number} i */
function section(i) {
  const rows = Array.from({ length: 6 }, (_, r) => `| item ${i}.${r} | ${(r * 37 + i) % 101} | ${r % 2 ? 'open' : 'done'} | note with **bold** and \`code\` |`).join('\n');
  return [
    `## Section ${i}: findings and next steps`,
    '',
    `The review of part ${i} found that the **weekly totals** stay within the plan, while the *regional* figures drift by about ${i % 7} percent; see [the source ${i}](https://example.com/report/${i}) and the notes below.`,
    '',
    `- First point of section ${i}, with \`inline code\` and a [link](https://example.com/${i}/a)`,
    `- Second point: the numbers ${i * 3}, ${i * 5} and ${i * 7} add up to ${i * 15}`,
    `  - a nested detail that explains the second point in a few more words`,
    `- Third point, **bold** and _italic_ together`,
    '',
    '| Name | Value | State | Note |',
    '|---|---:|---|---|',
    rows,
    '',
    '```ts',
    `export function total${i}(values: number[]): number {`,
    '  let sum = 0;',
    '  for (const v of values) sum += v; // add each value',
    '  return Math.round(sum * 100) / 100;',
    '}',
    '```',
    '',
    `1. Check the figures of part ${i} against the ledger.`,
    `2. Write the summary for part ${i} and send it to the team.`,
    '',
    `> Quote ${i}: the plan holds if the drift stays below ${i % 9 + 1} percent.`,
    '',
  ].join('\n');
}

export function benchAnswer(targetBytes = 100_000) {
  let text = '# Quarterly review\n\n';
  for (let i = 1; text.length < targetBytes; i++) text += section(i) + '\n';
  return text;
}

// The large answer: about 1 MB of the same sections with one 360 KB TypeScript block a third of
// the way in.
export function bigAnswer(targetBytes = 1_000_000, codeBytes = 360_000) {
  const lines = [];
  for (let i = 0, size = 0; size < codeBytes; i++) {
    const line = `export const value${i} = compute(${i}, 'label ${i}', { scale: ${i % 17} }); // row ${i}`;
    lines.push(line);
    size += line.length + 1;
  }
  const code = '```ts\n' + lines.join('\n') + '\n```\n\n';
  let text = '# Quarterly review (full)\n\n';
  let i = 1;
  while (text.length < (targetBytes - codeBytes) / 3) text += section(i++) + '\n';
  text += code;
  while (text.length < targetBytes) text += section(i++) + '\n';
  return text;
}

// A stored conversation of `n` messages: the user's short questions and the sections as answers.
export function conversationTexts(n = 1000) {
  return Array.from({ length: n }, (_, i) => (i % 2 === 0 ? `Question ${i / 2 + 1}: how did part ${i / 2 + 1} go?` : section((i + 1) / 2)));
}

// What the complete answer draws: its second-level headings, tables and code blocks.
/** @param {string} text */
export function answerShape(text) {
  const count = (re) => (text.match(re) ?? []).length;
  return { h2: count(/^## /gm), tables: count(/^\|---/gm), code: count(/^```\w/gm) };
}

// The answer in `n` pieces of near-equal length (what the model's Text events carry).
/** @param {string} text */
export function pieces(text, n = EVENTS) {
  const out = [];
  const size = text.length / n;
  for (let i = 0; i < n; i++) out.push(text.slice(Math.round(i * size), Math.round((i + 1) * size)));
  return out;
}
