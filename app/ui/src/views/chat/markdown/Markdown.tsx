// Markdown as the interface draws it: GitHub-flavoured, no raw HTML (it shows as text), the
// renderer's own URL filter, outside links as new-window anchors, code as code blocks, and
// diagram and mind-map blocks left out of the text (their cards come after the turn).
//
// The text is cut into blocks (blocks.ts); each block is parsed once for its text. A small block
// is parsed while it is drawn as long as the task's share of work allows (pacer.ts); any other
// goes to the Markdown worker and is drawn when its tree is back, in paced pieces. A streaming
// answer re-parses only its open tail, at most every TAIL_INTERVAL_MS on the page and one parse at
// a time in the worker (the tail drawn last stays until the newer one is back); an open code fence
// is shown as it streams without the parser. The final DOM is that of the whole text parsed at
// once.
import { Children, memo, useContext, useEffect, useMemo, useReducer, useRef, useState, type ReactNode } from 'react';
import { Fragment, jsx, jsxs } from 'react/jsx-runtime';
import type { Root } from 'hast';
import { toJsxRuntime, type Components } from 'hast-util-to-jsx-runtime';
import { BlockSplitter, blockSource, fencedCode, type Block, type Definitions, type FencedCode } from './blocks';
import { CodeBlock } from './CodeBlock';
import { OffThreadContext, PacerContext, ParseMeterContext, StreamingContext } from './context';
import { markdownTree } from './pipeline';
import { ExternalLink } from '../ExternalLink';

export const TAIL_INTERVAL_MS = 33;
// A block up to this length may be parsed on the page while it is drawn.
export const PAGE_PARSE_CHARS = 4000;
// Rows of a table and top-level pieces of a block drawn per paced piece.
export const ROWS_PER_PIECE = 100;
const HIDDEN_LANGS = new Set(['mermaid', 'mindmap']);

function textOf(children: ReactNode): string {
  if (typeof children === 'string') return children;
  if (Array.isArray(children)) return children.map(textOf).join('');
  return '';
}

// Many children (a long table's rows) are drawn a piece at a time, in order.
function Progressive({ children }: { children: ReactNode }) {
  const pacer = useContext(PacerContext);
  const items = Children.toArray(children);
  const [limit, setLimit] = useState(ROWS_PER_PIECE);
  const total = items.length;
  useEffect(() => {
    if (limit >= total) return;
    return pacer.queue(() => setLimit((n) => n + ROWS_PER_PIECE));
  }, [limit, total, pacer]);
  return <>{limit >= total ? items : items.slice(0, limit)}</>;
}

type Props<T extends keyof React.JSX.IntrinsicElements> = React.JSX.IntrinsicElements[T] & { node?: unknown };

export const MARKDOWN_COMPONENTS = {
  a: ({ href, children }: Props<'a'>) => <ExternalLink href={href}>{children}</ExternalLink>,
  pre: ({ children }: Props<'pre'>) => <>{children}</>,
  code: ({ className, children }: Props<'code'>) => {
    const text = textOf(children);
    const lang = /language-(\S+)/.exec(className ?? '')?.[1] ?? '';
    if (!lang && !text.includes('\n')) return <code className="inline-code">{children}</code>;
    if (HIDDEN_LANGS.has(lang.toLowerCase())) return null;
    return <CodeBlock lang={lang} code={text} />;
  },
  table: ({ children }: Props<'table'>) => (
    <div className="md-table">
      <table>{children}</table>
    </div>
  ),
  tbody: ({ children }: Props<'tbody'>) => (
    <tbody>
      <Progressive>{children}</Progressive>
    </tbody>
  ),
  img: ({ src, alt }: Props<'img'>) => (typeof src === 'string' && /^https?:/i.test(src) ? <img src={src} alt={alt ?? ''} referrerPolicy="no-referrer" loading="lazy" /> : <span>{alt}</span>),
} as unknown as Partial<Components>;

export function renderTree(tree: Root): ReactNode {
  const out = toJsxRuntime(tree, { Fragment, components: MARKDOWN_COMPONENTS, ignoreInvalidStyle: true, jsx, jsxs, passKeys: true, passNode: true });
  return tree.children.length > ROWS_PER_PIECE ? <Progressive>{(out.props as { children: ReactNode }).children}</Progressive> : out;
}

// The tree of a block's source: parsed now when small enough and the task's share allows, else in
// the worker. Until a tree for the current source is back, the last tree stays.
function useTree(source: string): Root | null {
  const pacer = useContext(PacerContext);
  const offThread = useContext(OffThreadContext);
  const meter = useContext(ParseMeterContext);
  const held = useRef<{ source: string; tree: Root } | null>(null);
  const asked = useRef<string | null>(null);
  const latest = useRef(source);
  const alive = useRef(true);
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  latest.current = source;
  if (held.current?.source !== source && source.length <= PAGE_PARSE_CHARS && pacer.allows()) {
    if (meter) {
      meter.chars += source.length;
      meter.parses += 1;
    }
    held.current = { source, tree: pacer.measure(() => markdownTree(source)) };
  }
  const missing = held.current?.source !== source;

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  useEffect(() => {
    if (!missing || asked.current !== null) return;
    const ask = (text: string) => {
      asked.current = text;
      if (meter) {
        meter.chars += text.length;
        meter.parses += 1;
      }
      offThread.parse(text).then(
        (tree) =>
          pacer.queue(() => {
            asked.current = null;
            if (!alive.current) return;
            held.current = { source: text, tree };
            redraw();
            if (latest.current !== text && held.current.source !== latest.current) ask(latest.current);
          }),
        (e) => {
          asked.current = null;
          console.warn('[markdown] parse failed', e);
        },
      );
    };
    ask(source);
  });
  return held.current?.tree ?? null;
}

// One block, drawn from its tree; re-renders only when its source or its tree changes.
// `lead`: a block with output before it may come first; the whole text's tree has a line break
// between the output of two blocks. `code`: the block is one fenced code block (or the open fence
// of a streaming answer), drawn as it stands without the parser — the same component, under the
// same key, while the fence streams, once it closes and after the stream, so a long code block is
// never drawn anew.
const MarkdownBlock = memo(function MarkdownBlock({ source, lead, code }: { source: string; lead: boolean; code?: FencedCode | null }) {
  const tree = useTree(code ? '' : source);
  return useMemo(() => {
    if (code)
      return (
        <>
          {lead ? '\n' : null}
          <CodeBlock lang={code.lang} code={code.code} />
        </>
      );
    return tree && tree.children.length ? <>{lead ? '\n' : null}{renderTree(tree)}</> : null;
  }, [tree, lead, code]);
});

// A finished block's own fenced code, found once (none for the languages drawn as cards).
function codeOf(block: Block): FencedCode | null {
  if (block.code === undefined) {
    const code = fencedCode(block.text);
    block.code = code && !HIDDEN_LANGS.has(code.lang.toLowerCase()) ? code : null;
  }
  return block.code;
}

const ONLY_DEFINITIONS = /^(?:[ \t]*\n|[ \t]{0,3}\[[^\n]*\]:[^\n]*(?:\n|$))*$/;
// The first block that is more than definitions (those draw nothing).
function firstDrawn(blocks: Block[]): number {
  let i = 0;
  while (i < blocks.length && ONLY_DEFINITIONS.test(blocks[i].text)) i++;
  return i;
}

// Blocks are drawn in groups of GROUP_BLOCKS, so a long answer that grows compares a few groups per
// frame, not every block. `defs` counts the definitions known (a new one may change a source).
// `streamingCode`: the code block still streaming, drawn after the group's blocks where it will
// stand once finished (the next block's place).
const GROUP_BLOCKS = 64;
type StreamingCode = FencedCode & { start: number; lead: boolean };
const BlockGroup = memo(function BlockGroup({ blocks, from, to, first, definitions, streamingCode }: { blocks: Block[]; from: number; to: number; first: number; definitions: Definitions; defs: number; streamingCode: StreamingCode | null }) {
  const out: ReactNode[] = [];
  for (let i = from; i < to; i++) out.push(<MarkdownBlock key={blocks[i].start} source={blockSource(blocks[i], definitions)} lead={i > first} code={codeOf(blocks[i])} />);
  if (streamingCode) out.push(<MarkdownBlock key={streamingCode.start} source="" lead={streamingCode.lead} code={streamingCode} />);
  return <>{out}</>;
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

  // The end of a stream continues the stream's own cuts.
  const complete = useMemo(() => {
    if (streaming) return null;
    const s = splitter.current;
    return s && text.startsWith(s.current) ? s.finish(text) : BlockSplitter.split(text);
  }, [text, streaming]);
  let blocks: Block[];
  let definitions: Definitions;
  let tail: Block | null = null;
  let streamingCode: StreamingCode | null = null;
  if (complete) {
    splitter.current = null;
    blocks = complete.blocks;
    definitions = complete.definitions;
  } else {
    splitter.current ??= new BlockSplitter();
    const cut = splitter.current.update(text);
    blocks = cut.finished;
    definitions = splitter.current.definitions;
    const fence = splitter.current.openFence();
    const lead = firstDrawn(blocks) < blocks.length;
    // An open fence, or a closed one the next block has not yet cut off, is drawn as code. A
    // line still arriving after the closing fence starts the next block unless it is indented.
    if (fence) streamingCode = HIDDEN_LANGS.has(fence.lang.toLowerCase()) ? null : { start: cut.tail.start, lead, lang: fence.lang, code: fence.code };
    else {
      const lines = cut.tail.text.lastIndexOf('\n') + 1;
      const code = /^[ \t]/.test(cut.tail.text.slice(lines)) ? null : fencedCode(cut.tail.text.slice(0, lines));
      if (code && !HIDDEN_LANGS.has(code.lang.toLowerCase())) streamingCode = { start: cut.tail.start, lead, ...code };
    }
    const now = performance.now();
    const prev = shown.current;
    // A tail that only grew since it was last parsed waits for the interval; the pending wake-up
    // draws the newest text then.
    if (fence || prev.start !== cut.tail.start || !cut.tail.text.startsWith(prev.text) || now - prev.at >= TAIL_INTERVAL_MS) {
      shown.current = { start: cut.tail.start, text: cut.tail.text, at: now };
    } else if (cut.tail.text !== prev.text && !timer.current) {
      timer.current = setTimeout(() => {
        timer.current = null;
        wake();
      }, TAIL_INTERVAL_MS - (now - prev.at));
    }
    tail = { start: cut.tail.start, text: fence || streamingCode || !shown.current.text.trim() ? '' : shown.current.text };
  }
  const first = firstDrawn(blocks);
  // The streaming code block belongs to the group of the next block's place.
  const codeGroup = streamingCode ? Math.floor(blocks.length / GROUP_BLOCKS) : -1;
  return (
    <StreamingContext.Provider value={streaming}>
      <div className={`markdown${className ? ` ${className}` : ''}`}>
        {Array.from({ length: Math.max(codeGroup + 1, Math.ceil(blocks.length / GROUP_BLOCKS)) }, (_, g) => (
          <BlockGroup
            key={g}
            blocks={blocks}
            first={first}
            from={g * GROUP_BLOCKS}
            to={Math.min(blocks.length, (g + 1) * GROUP_BLOCKS)}
            definitions={definitions}
            defs={definitions.size}
            streamingCode={g === codeGroup ? streamingCode : null}
          />
        ))}
        {tail?.text ? <MarkdownBlock key={`tail-${tail.start}`} source={blockSource(tail, definitions)} lead={first < blocks.length} /> : null}
      </div>
    </StreamingContext.Provider>
  );
}
