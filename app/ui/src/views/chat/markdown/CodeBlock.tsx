// A code block of an answer: its language, a copy button and, once the turn is over and the
// grammar is known, the highlighted code (light and dark colours; the theme picks one).
import { useContext, useEffect, useState, type CSSProperties } from 'react';
import { grammarFor, highlightLines, type Token } from './highlight';
import { StreamingContext } from './context';
import { useCopied } from './useCopied';

const logRefused = (e: unknown) => console.warn('[TimelineCard] 复制失败', e);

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

export function CodeBlock({ lang, code }: { lang: string; code: string }) {
  const streaming = useContext(StreamingContext);
  const [copied, copy] = useCopied(logRefused);
  const [lines, setLines] = useState<Token[][] | null>(null);
  const text = code.replace(/\n$/, '');
  const grammar = grammarFor(lang);

  useEffect(() => {
    setLines(null);
    if (streaming || !grammar) return;
    let live = true;
    highlightLines(text, grammar).then(
      (l) => live && setLines(l),
      (e) => console.warn('[CodeBlock] highlight failed', e),
    );
    return () => {
      live = false;
    };
  }, [text, grammar, streaming]);

  return (
    <div className="code-block">
      <div className="code-head">
        <span className="code-lang">{lang || 'text'}</span>
        <button type="button" className="code-copy" onClick={() => copy(text)}>
          {copied ? 'Copied' : 'Copy code'}
        </button>
      </div>
      <pre className={lines ? 'highlighted' : undefined}>
        <code>
          {lines
            ? lines.map((l, i) => (
                <span className="code-line" key={i}>
                  <TokenSpans tokens={l} />
                  {i < lines.length - 1 ? '\n' : null}
                </span>
              ))
            : text}
        </code>
      </pre>
    </div>
  );
}
