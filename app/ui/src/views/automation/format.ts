// Times, money and transcript pieces of the Scheduled view.
const pad = (n: number) => String(n).padStart(2, '0');

// "month/day hour:minute" in local time.
export function shortTime(ms: number): string {
  const d = new Date(ms);
  return `${d.getMonth() + 1}/${d.getDate()} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

export const dollars = (fen: number | undefined) => ((typeof fen === 'number' ? fen : 0) / 100).toFixed(2);

// The tool names of a stored message's tool_calls JSON text.
export function toolNames(toolCalls: unknown): string[] {
  if (typeof toolCalls !== 'string' || !toolCalls) return [];
  try {
    const list = JSON.parse(toolCalls) as unknown;
    if (!Array.isArray(list)) return [];
    return list
      .map((c) => {
        if (!c || typeof c !== 'object') return '';
        const f = (c as { function?: { name?: unknown } }).function;
        const name = f && typeof f.name === 'string' ? f.name : (c as { name?: unknown }).name;
        return typeof name === 'string' ? name : '';
      })
      .filter(Boolean);
  } catch {
    return [];
  }
}

// A tool result's line: its first line cut to 120 characters, "…" when the whole is longer.
export function toolResultLine(content: string): string {
  const first = content.split('\n')[0].slice(0, 120);
  return `↩ ${first}${content.length > 120 ? '…' : ''}`;
}

// The number of names a run record's blocked or approved text holds.
export const nameCount = (names: string | undefined) => (names ? names.split(', ').filter(Boolean).length : 0);
