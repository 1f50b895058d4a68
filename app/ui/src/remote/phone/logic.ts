// The phone page's rules: the account token taken from the address (and removed from it), the
// command history, the result poll.

export const TOKEN_KEY = 'qv-token';
export const HISTORY_KEY = 'qv-remote-history';
export const HISTORY_LIMIT = 10;
export const POLL_MS = 3_000;
export const POLL_MAX = 120;
export const STATUS_MS = 10_000;

export interface HistoryEntry {
  cmd: string;
  result: string;
  at: number;
}

// The token in "?token=" or "#token=" (the fragment may carry other parameters too), and the
// address without either: the token must not stay in the address bar, the history or a referrer.
export function takeTokenFromUrl(href: string): { token: string | null; cleanUrl: string } {
  const u = new URL(href);
  let token = u.searchParams.get('token');
  u.searchParams.delete('token');
  const hash = u.hash.replace(/^#/, '');
  if (hash) {
    const h = new URLSearchParams(hash);
    if (h.has('token')) {
      token = token || h.get('token');
      h.delete('token');
      const rest = h.toString();
      u.hash = rest ? `#${rest}` : '';
    }
  }
  return { token: token || null, cleanUrl: u.pathname + u.search + u.hash };
}

export function readHistory(raw: string | null): HistoryEntry[] {
  try {
    const v = JSON.parse(raw ?? '[]') as unknown;
    if (!Array.isArray(v)) return [];
    return v
      .filter((e): e is HistoryEntry => !!e && typeof e === 'object' && typeof (e as HistoryEntry).cmd === 'string')
      .map((e) => ({ cmd: e.cmd, result: typeof e.result === 'string' ? e.result : '', at: typeof e.at === 'number' ? e.at : 0 }))
      .slice(0, HISTORY_LIMIT);
  } catch {
    return [];
  }
}

// Newest first, one entry per command, at most 10.
export function addHistory(list: HistoryEntry[], cmd: string, result: string, at: number): HistoryEntry[] {
  return [{ cmd, result, at }, ...list.filter((e) => e.cmd !== cmd)].slice(0, HISTORY_LIMIT);
}

export function shortCmd(cmd: string): string {
  const chars = Array.from(cmd);
  return chars.length > 40 ? `${chars.slice(0, 40).join('')}…` : cmd;
}

export function historyTime(at: number): string {
  const d = new Date(at);
  const two = (n: number) => String(n).padStart(2, '0');
  return `${d.getMonth() + 1}/${d.getDate()} ${two(d.getHours())}:${two(d.getMinutes())}`;
}

export type PollOutcome = { ready: true; content: string } | { ready: false };

// Polls every 3 s, at most 120 times; a failed poll counts as not ready.
export function pollResult(
  check: () => Promise<PollOutcome>,
  onDone: (o: PollOutcome) => void,
  opts: { intervalMs?: number; max?: number } = {},
): () => void {
  const interval = opts.intervalMs ?? POLL_MS;
  const max = opts.max ?? POLL_MAX;
  let n = 0;
  let stopped = false;
  let timer: ReturnType<typeof setTimeout> | null = null;
  const step = async () => {
    if (stopped) return;
    n += 1;
    const r = await check().catch((): PollOutcome => ({ ready: false }));
    if (stopped) return;
    if (r.ready) return onDone(r);
    if (n >= max) return onDone({ ready: false });
    timer = setTimeout(step, interval);
  };
  timer = setTimeout(step, interval);
  return () => {
    stopped = true;
    if (timer) clearTimeout(timer);
  };
}
