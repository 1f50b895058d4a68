// Parsing and highlighting for the chat, in the Markdown worker when the page can start one,
// else on the page in paced pieces. A worker that fails to load hands its open requests to the
// page's own path; nothing is lost.
import type { Root } from 'hast';
import { highlightLines, type Token } from './highlight';
import { markdownTree } from './pipeline';
import { pagePacer, type Pacer } from './pacer';

export type WorkerRequest = { id: number; op: 'parse'; text: string } | { id: number; op: 'highlight'; code: string; grammar: string };
export type WorkerReply = { id: number; tree?: Root; lines?: Token[][] | null; error?: string };

export interface OffThread {
  parse(text: string): Promise<Root>;
  highlight(code: string, grammar: string): Promise<Token[][] | null>;
}

// On the page: each parse is a queued piece of the pacer.
export function inThread(pacer: Pacer = pagePacer): OffThread {
  return {
    parse: (text) =>
      new Promise((resolve, reject) =>
        pacer.queue(() => {
          try {
            resolve(markdownTree(text));
          } catch (e) {
            reject(e);
          }
        }),
      ),
    highlight: (code, grammar) => highlightLines(code, grammar),
  };
}

type Pending = { req: WorkerRequest; resolve: (r: WorkerReply) => void };

export function withWorker(start: () => Worker, fallback: OffThread = inThread()): OffThread {
  let worker: Worker | null = null;
  let broken = false;
  let nextId = 1;
  const pending = new Map<number, Pending>();

  const viaFallback = (req: WorkerRequest): Promise<WorkerReply> =>
    req.op === 'parse'
      ? fallback.parse(req.text).then((tree) => ({ id: req.id, tree }))
      : fallback.highlight(req.code, req.grammar).then((lines) => ({ id: req.id, lines }));
  const giveUp = (why: unknown) => {
    if (broken) return;
    broken = true;
    console.warn('[markdown] worker unavailable; parsing on the page', why);
    worker?.terminate();
    worker = null;
    const open = [...pending.values()];
    pending.clear();
    for (const p of open) viaFallback(p.req).then(p.resolve, (e) => p.resolve({ id: p.req.id, error: String(e) }));
  };
  const ensure = (): Worker | null => {
    if (worker || broken) return worker;
    try {
      worker = start();
    } catch (e) {
      giveUp(e);
      return null;
    }
    worker.onmessage = (e: MessageEvent<WorkerReply>) => {
      const p = pending.get(e.data.id);
      if (!p) return;
      pending.delete(e.data.id);
      p.resolve(e.data);
    };
    worker.onerror = (e) => {
      e.preventDefault();
      giveUp(e.message || 'worker error');
    };
    return worker;
  };
  const send = (req: WorkerRequest): Promise<WorkerReply> => {
    const w = ensure();
    if (!w) return viaFallback(req);
    return new Promise((resolve) => {
      pending.set(req.id, { req, resolve });
      w.postMessage(req);
    });
  };
  const settle = <T,>(reply: WorkerReply, value: T): T => {
    if (reply.error !== undefined) throw new Error(reply.error);
    return value;
  };
  return {
    parse: (text) => send({ id: nextId++, op: 'parse', text }).then((r) => settle(r, r.tree as Root)),
    highlight: (code, grammar) => send({ id: nextId++, op: 'highlight', code, grammar }).then((r) => settle(r, r.lines ?? null)),
  };
}

const startMarkdownWorker = () => new Worker(new URL('./worker.ts', import.meta.url), { type: 'module', name: 'markdown' });

// The page's one worker (started on first use), or the page itself where workers do not exist.
export const pageOffThread: OffThread = typeof Worker === 'function' ? withWorker(startMarkdownWorker) : inThread();
