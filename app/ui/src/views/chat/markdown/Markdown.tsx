// Markdown as the interface draws it: GitHub-flavoured, no raw HTML (it shows as text), the
// renderer's own URL filter, outside links as new-window anchors, code as code blocks, and
// diagram and mind-map blocks left out of the text (their cards come after the turn).
//
// A streaming answer is cut into blocks (blocks.ts): finished blocks are parsed once and kept;
// only the open tail is parsed again, at most every TAIL_INTERVAL_MS; an open code fence is shown
// as it streams without the parser.
import { memo, useContext, useEffect, useMemo, useReducer, useRef, type ReactNode } from 'react';
import ReactMarkdown, { type Components } from 'react-markdown';
import remarkGfm from 'remark-gfm';
import { BlockSplitter, type Block, type OpenFence } from './blocks';
import { CodeBlock } from './CodeBlock';
import { ParseMeterContext, StreamingContext } from './context';
import { ExternalLink } from '../ExternalLink';

export const TAIL_INTERVAL_MS = 33;
const HIDDEN_LANGS = new Set(['mermaid', 'mindmap']);

function textOf(children: ReactNode): string {
  if (typeof children === 'string') return children;
  if (Array.isArray(children)) return children.map(textOf).join('');
  return '';
}

const COMPONENTS: Components = {
  a: ({ href, children }) => <ExternalLink href={href}>{children}</ExternalLink>,
  pre: ({ children }) => <>{children}</>,
  code: ({ className, children }) => {
    const text = textOf(children);
    const lang = /language-(\S+)/.exec(className ?? '')?.[1] ?? '';
    if (!lang && !text.includes('\n')) return <code className="inline-code">{children}</code>;
    if (HIDDEN_LANGS.has(lang.toLowerCase())) return null;
    return <CodeBlock lang={lang} code={text} />;
  },
  table: ({ children }) => (
    <div className="md-table">
      <table>{children}</table>
    </div>
  ),
  img: ({ src, alt }) => (typeof src === 'string' && /^https?:/i.test(src) ? <img src={src} alt={alt ?? ''} referrerPolicy="no-referrer" loading="lazy" /> : <span>{alt}</span>),
};

const PLUGINS = [remarkGfm];

// One parsed block; re-renders (and parses) only when its text changes.
const MarkdownBlock = memo(function MarkdownBlock({ text }: { text: string }) {
  const meter = useContext(ParseMeterContext);
  if (meter) {
    meter.chars += text.length;
    meter.parses += 1;
  }
  return (
    <ReactMarkdown remarkPlugins={PLUGINS} components={COMPONENTS}>
      {text}
    </ReactMarkdown>
  );
});

// Markdown text; `streaming` while an answer is still arriving. The same keys (block offsets) are
// used while streaming and after, so the end of a stream parses nothing already parsed.
export function Markdown({ text, streaming = false, className }: { text: string; streaming?: boolean; className?: string }) {
  const splitter = useRef<BlockSplitter | null>(null);
  const shown = useRef<{ start: number; text: string; at: number }>({ start: -1, text: '', at: 0 });
  const [, wake] = useReducer((n: number) => n + 1, 0);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);

  const complete = useMemo(() => (streaming ? null : BlockSplitter.all(text)), [text, streaming]);
  let blocks: Block[];
  let fence: OpenFence | null = null;
  let tailKey = -1;
  if (complete) {
    splitter.current = null;
    blocks = complete;
  } else {
    splitter.current ??= new BlockSplitter();
    const { finished, tail } = splitter.current.update(text);
    fence = splitter.current.openFence();
    const now = performance.now();
    const prev = shown.current;
    // A tail that only grew since it was last parsed waits for the interval; the pending wake-up
    // draws the newest text then.
    if (fence || prev.start !== tail.start || !tail.text.startsWith(prev.text) || now - prev.at >= TAIL_INTERVAL_MS) {
      shown.current = { start: tail.start, text: tail.text, at: now };
    } else if (tail.text !== prev.text && !timer.current) {
      timer.current = setTimeout(() => {
        timer.current = null;
        wake();
      }, TAIL_INTERVAL_MS - (now - prev.at));
    }
    tailKey = tail.start;
    blocks = fence || !shown.current.text.trim() ? finished : [...finished, { start: tail.start, text: shown.current.text }];
  }
  return (
    <StreamingContext.Provider value={streaming}>
      <div className={`markdown${className ? ` ${className}` : ''}`}>
        {blocks.map((b) => (
          <MarkdownBlock key={b.start} text={b.text} />
        ))}
        {fence && !HIDDEN_LANGS.has(fence.lang.toLowerCase()) ? <CodeBlock key={`fence-${tailKey}`} lang={fence.lang} code={fence.code} /> : null}
      </div>
    </StreamingContext.Provider>
  );
}
