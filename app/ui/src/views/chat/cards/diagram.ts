// Diagrams from an answer's "mermaid" blocks, drawn by Mermaid (loaded on first use) with strict
// security, and kept in a small cache by theme and code.
import type { Theme } from '../../../frame/theme';

const CACHE_LIMIT = 50;
const cache = new Map<string, string>();
let mermaidLib: Promise<typeof import('mermaid').default> | null = null;
// Mermaid's configuration is global: one drawing at a time.
let queue: Promise<unknown> = Promise.resolve();
let seq = 0;

function lib() {
  mermaidLib ??= import('mermaid').then((m) => m.default);
  mermaidLib.catch(() => {
    mermaidLib = null;
  });
  return mermaidLib;
}

// Markup in labels becomes Mermaid's entity for "<" (shown as the character): Mermaid decodes
// label entities through a detached element's HTML, where an image tag would start loading and
// its handlers would be compiled. Line breaks (<br>) and diagram syntax such as <<interface>> or
// arrows are left alone.
export function neutralizeMarkup(code: string): string {
  return code.replace(/(?<!<)<(?!br\s*\/?>)(?=[A-Za-z/!?])/gi, '#lt;');
}

// The SVG text of a diagram; rejects with Mermaid's error for code it cannot draw.
export function renderDiagram(code: string, theme: Theme): Promise<string> {
  const key = `${theme}\n${code}`;
  const hit = cache.get(key);
  if (hit !== undefined) return Promise.resolve(hit);
  const job = queue.then(async () => {
    const mermaid = await lib();
    mermaid.initialize({
      startOnLoad: false,
      securityLevel: 'strict',
      theme: theme === 'dark' ? 'dark' : 'default',
      // Labels as SVG text: HTML labels would put the label's markup into the live page while
      // measuring it, before any sanitizing.
      htmlLabels: false,
      flowchart: { useMaxWidth: true, curve: 'basis', htmlLabels: false },
    });
    const { svg } = await mermaid.render(`orv-diagram-${++seq}`, neutralizeMarkup(code));
    cache.set(key, svg);
    while (cache.size > CACHE_LIMIT) cache.delete(cache.keys().next().value as string);
    return svg;
  });
  queue = job.catch(() => {});
  return job;
}

// An image address for the SVG: the drawing is shown as an image, so nothing in it can run.
export function svgImageUrl(svg: string): string {
  return `data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}`;
}
