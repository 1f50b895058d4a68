// The Markdown worker: parses answer blocks to syntax trees and highlights code, off the page's
// thread. One request in, one reply out, matched by id.
import { highlightLines } from './highlight';
import { markdownTree } from './pipeline';
import type { WorkerReply, WorkerRequest } from './offthread';

const scope = self as unknown as { onmessage: ((e: MessageEvent<WorkerRequest>) => void) | null; postMessage(m: WorkerReply): void };

scope.onmessage = (e) => {
  const req = e.data;
  const fail = (err: unknown) => scope.postMessage({ id: req.id, error: err instanceof Error ? err.message : String(err) });
  try {
    if (req.op === 'parse') scope.postMessage({ id: req.id, tree: markdownTree(req.text) });
    else highlightLines(req.code, req.grammar).then((lines) => scope.postMessage({ id: req.id, lines }), fail);
  } catch (err) {
    fail(err);
  }
};
