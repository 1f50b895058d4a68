// A code block of an answer: its language, a copy button and, once the turn is over, the grammar
// is known and the block has come into view, the highlighted code (light and dark colours; the
// theme picks one). Highlighting runs off the page's thread; its lines reach the page a slice at
// a time. The code is drawn in slices of lines, each a block of its own, so a long block that
// grows while it streams only lays out and redraws its last slice.
import { memo, useContext, useEffect, useMemo, useRef, useState, type CSSProperties } from 'react';
import { grammarFor, type Token } from './highlight';
import { OffThreadContext, PacerContext, ScrollRootContext, StreamingContext } from './context';
import { useCopied } from './useCopied';
import { useSeen } from './useInView';

const logRefused = (e: unknown) => console.warn('[TimelineCard] 复制失败', e);
export const SLICE_LINES = 200;

export function TokenSpans({ tokens }: { tokens: Token[] }) {
  return (
    <>
      {tokens.map((t, i) => (
        <span
          key={i}
          className={`tok${t.fontStyle && t.fontStyle & 1 ? ' tok-i' : ''}${t.fontStyle && t.fontStyle & 2 ? ' tok-b' : ''}`}
          style={{ '--tl': t.light, '--td': t.dark } as CSSProperties}
        >
          {t.text}
        </span>
      ))}
    </>
  );
}

// The text in slices of SLICE_LINES lines (each slice but the last ends with its line break).
export function lineSlices(text: string): string[] {
  const out: string[] = [];
  let from = 0;
  while (from < text.length) {
    let at = from;
    for (let n = 0; n < SLICE_LINES && at >= 0; n++) {
      at = text.indexOf('\n', at);
      if (at >= 0) at += 1;
    }
    const end = at < 0 ? text.length : at;
    out.push(text.slice(from, end));
    from = end;
  }
  return out;
}

const PlainSlice = memo(function PlainSlice({ text }: { text: string }) {
  return <span className="code-slice">{text}</span>;
});

const TokenSlice = memo(function TokenSlice({ lines, first, total }: { lines: Token[][]; first: number; total: number }) {
  return (
    <span className="code-slice">
      {lines.map((l, i) => (
        <span className="code-line" key={i}>
          <TokenSpans tokens={l} />
          {first + i < total - 1 ? '\n' : null}
        </span>
      ))}
    </span>
  );
});

export function CodeBlock({ lang, code }: { lang: string; code: string }) {
  const streaming = useContext(StreamingContext);
  const offThread = useContext(OffThreadContext);
  const pacer = useContext(PacerContext);
  const [copied, copy] = useCopied(logRefused);
  const box = useRef<HTMLDivElement>(null);
  const seen = useSeen(box, useContext(ScrollRootContext));
  const [lines, setLines] = useState<Token[][] | null>(null);
  // How many slices of `lines` are drawn highlighted; the rest stay plain until their turn.
  const [shown, setShown] = useState(0);
  const text = code.replace(/\n$/, '');
  const grammar = grammarFor(lang);

  useEffect(() => {
    setLines(null);
    setShown(0);
    if (streaming || !grammar || !seen) return;
    let live = true;
    offThread.highlight(text, grammar).then(
      (l) => live && setLines(l),
      (e) => console.warn('[CodeBlock] highlight failed', e),
    );
    return () => {
      live = false;
    };
  }, [text, grammar, streaming, seen, offThread]);

  const tokenSlices = useMemo(() => {
    const out: Token[][][] = [];
    for (let i = 0; lines && i < lines.length; i += SLICE_LINES) out.push(lines.slice(i, i + SLICE_LINES));
    return out;
  }, [lines]);
  const slices = tokenSlices.length;
  useEffect(() => {
    if (!lines || shown >= slices) return;
    return pacer.queue(() => setShown((n) => n + 1));
  }, [lines, shown, slices, pacer]);

  const plain = useMemo(() => lineSlices(text), [text]);
  const done = lines !== null && shown >= slices;
  return (
    <div className="code-block" ref={box}>
      <div className="code-head">
        <span className="code-lang">{lang || 'text'}</span>
        <button type="button" className="code-copy" onClick={() => copy(text)}>
          {copied ? 'Copied' : 'Copy code'}
        </button>
      </div>
      <pre className={done ? 'highlighted' : undefined}>
        <code>
          {lines
            ? Array.from({ length: slices }, (_, i) =>
                i < shown ? (
                  <TokenSlice key={i} lines={tokenSlices[i]} first={i * SLICE_LINES} total={lines.length} />
                ) : (
                  <PlainSlice key={i} text={plain[i] ?? ''} />
                ),
              )
            : plain.map((s, i) => <PlainSlice key={i} text={s} />)}
        </code>
      </pre>
    </div>
  );
}
