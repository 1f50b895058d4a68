// The home screen's texts: greeting, subtitle, the day's suggestions and the capability tiles.

export function greeting(d: Date, nickname: string): string {
  const h = d.getHours();
  const part = h < 11 ? 'Good morning' : h < 18 ? 'Good afternoon' : 'Good evening';
  return `${part}, ${nickname || 'boss'}`;
}

export function subtitle(d: Date, employeeName: string | null): string {
  if (employeeName) return `Work with ${employeeName} — specialists handle the deep work.`;
  const day = d.getDay();
  const h = d.getHours();
  if (day === 1 && h < 11) return 'New week — let’s set this week’s priorities.';
  if (day === 5 && h >= 14) return 'It’s Friday — close out the week and prep the next.';
  if (day === 0 || day === 6) return 'Easy weekend — maybe tackle something you’ve been putting off?';
  if (h < 11) return 'Let’s get the day’s priorities straight while energy is high.';
  if (h < 14) return 'Take a midday pause and line up the afternoon.';
  if (h < 18) return 'Push things forward this afternoon.';
  return 'Wrap up the day and take a moment to review.';
}

export function dateSeed(d: Date): number {
  return d.getFullYear() * 10_000 + (d.getMonth() + 1) * 100 + d.getDate();
}

// The day's shuffle: a linear congruential generator walked from the last index down.
export function seededShuffle<T>(items: readonly T[], seed: number): T[] {
  const out = items.slice();
  let s = seed >>> 0;
  for (let i = out.length - 1; i >= 1; i--) {
    s = (Math.imul(s, 1_664_525) + 1_013_904_223) >>> 0;
    const j = s % (i + 1);
    [out[i], out[j]] = [out[j], out[i]];
  }
  return out;
}

export interface Suggestion {
  title: string;
  prompt: string;
}

export const BUILTIN_SUGGESTIONS: Suggestion[] = [
  { title: '5 things to move this week', prompt: 'List the 5 things I should push this week, prioritized, with key actions and estimated time for each.' },
  { title: 'Today’s to-do list', prompt: 'Organize my to-do list for today, grouped by urgency, and highlight the 3 things that must get done.' },
  { title: 'Next week’s plan', prompt: 'Plan next week’s work, broken down by day, flagging which items need coordination.' },
  { title: 'Monthly review', prompt: 'Do a monthly review of my work across four dimensions: completions, key progress, problems, and next-month improvements.' },
  { title: 'Last week’s summary', prompt: 'Summarize last week’s progress by project — completed, in progress, and blockers — as a weekly report I can share.' },
  { title: 'Find optimization wins', prompt: 'Analyze my current workflow, find the 3 most valuable things to optimize, and give concrete suggestions.' },
  { title: 'Write a weekly report', prompt: 'Write this week’s report covering completed items, key data, problems, and next week’s plan.' },
  { title: 'Organize project docs', prompt: 'Organize this project’s key info into a project brief: background, goals, current progress, and risks.' },
  { title: 'Build a data summary table', prompt: 'Build a data summary table framework with core metrics, comparison dimensions, and auto-calculation formulas.' },
  { title: 'Cold outreach template', prompt: 'Write a cold outreach email template for new clients — professional, engaging, and value-forward.' },
  { title: 'Team weekly agenda', prompt: 'Create a team weekly meeting agenda template: last week’s review, this week’s focus, discussion, and action items.' },
  { title: 'Brainstorm ideas', prompt: 'Brainstorm around my business: list 10 promising new directions or improvement ideas.' },
];

const cut = (s: string, n: number) => (s.length > n ? `${s.slice(0, n)}…` : s);

// Four suggestions: the Chief's from the built-in list; another employee's own first, topped up
// with built-in ones (a shuffle seeded a little differently).
export function homeSuggestions(d: Date, own: string[] | null): Suggestion[] {
  const seed = dateSeed(d);
  if (!own) return seededShuffle(BUILTIN_SUGGESTIONS, seed).slice(0, 4);
  const mine = seededShuffle(own, seed).slice(0, 4).map((p) => ({ title: cut(p, 14), prompt: p }));
  const topUp = seededShuffle(BUILTIN_SUGGESTIONS, seed + 7).slice(0, 4 - mine.length);
  return [...mine, ...topUp];
}

export type TileAction = { kind: 'fill'; text: string } | { kind: 'video' } | { kind: 'browser' };

export interface Tile {
  label: string;
  description: string;
  action: TileAction;
}

export const BUILTIN_TILES: Tile[] = [
  { label: 'Video', description: 'One-line script → AI storyboard → finished MP4', action: { kind: 'video' } },
  { label: 'AI Image', description: 'Text-to-image, edits, product shots, illustrations', action: { kind: 'fill', text: 'Draw for me: ' } },
  { label: 'Documents', description: 'Finished Word / PPT / Excel files', action: { kind: 'fill', text: 'Make a ' } },
  { label: 'Convert', description: 'Word/Excel/PPT ↔ PDF conversion', action: { kind: 'fill', text: 'Convert this file to ' } },
  { label: 'Image OCR', description: 'Invoices, receipts and screenshots to text', action: { kind: 'fill', text: 'Read the text in this image: ' } },
  { label: 'CAD', description: 'Read DXF/DWG, output quantities and schedules', action: { kind: 'fill', text: 'Read this CAD drawing: ' } },
  { label: 'Knowledge Base', description: 'Search uploaded materials for answers', action: { kind: 'fill', text: 'Search the knowledge base for ' } },
  { label: 'UI Automation', description: 'Operate web pages and desktop apps', action: { kind: 'browser' } },
];

export function homeTiles(capabilities: string[] | null): Tile[] {
  if (!capabilities) return BUILTIN_TILES;
  const own = capabilities.slice(0, 4).map((c) => ({ label: cut(c, 5), description: `${c} related`, action: { kind: 'fill', text: `Help me with ${c}:` } as TileAction }));
  return [...own, ...BUILTIN_TILES];
}

export const STARTER_PROMPT =
  "Do a quick market research on 'AI personal assistants' — cover the top 3 competitors, their pricing, a comparison table, and deliver the result as a Word document.";

// A prompt put into the composer: on a new line after text already there.
export function appendPrompt(input: string, prompt: string): string {
  return input.trim() ? `${input.replace(/\s+$/, '')}\n${prompt}` : prompt;
}

// The age of a session in the continue list.
export function continueAge(then: number, now: number): string {
  const min = Math.floor((now - then) / 60_000);
  if (min < 1) return 'just now';
  if (min < 60) return `${min}m ago`;
  const h = Math.floor(min / 60);
  if (h < 24) return `${h}h ago`;
  const days = Math.floor(h / 24);
  if (days === 1) return 'Yesterday';
  if (days < 7) return `${days}d ago`;
  const d = new Date(then);
  return `${d.getMonth() + 1}/${d.getDate()}`;
}
