// One file's change: path, badge, counts and the collapsible table of lines (highlighted when the
// file's language is known and the highlighter gives one line per diff line).
import { useEffect, useMemo, useState } from 'react';
import { grammarForPath, highlightLines, type Token } from '../markdown/highlight';
import { TokenSpans } from '../markdown/CodeBlock';
import { diffLines, diffOp, type FileDiff } from '../../../chat/diffs';

const OP_BADGES = { create: 'New', edit: 'Modified', delete: 'Deleted' } as const;

export function DiffCard({ diff, onAccept, onReject }: { diff: FileDiff; onAccept?(): void; onReject?(): void }) {
  const [open, setOpen] = useState(false);
  const lines = useMemo(() => diffLines(diff), [diff]);
  const op = diffOp(diff);
  const added = lines.filter((l) => l.mark === '+').length;
  const removed = lines.filter((l) => l.mark === '-').length;
  const [tokens, setTokens] = useState<Token[][] | null>(null);
  useEffect(() => {
    const g = grammarForPath(diff.path);
    if (!open || !g) return;
    let live = true;
    highlightLines(lines.map((l) => l.text).join('\n'), g).then(
      (t) => live && setTokens(t && t.length === lines.length ? t : null),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [open, lines, diff.path]);
  return (
    <div className="diff-card">
      <button type="button" className="diff-head" onClick={() => setOpen(!open)} aria-expanded={open}>
        <span className="diff-path">{diff.path}</span>
        <span className={`tag op-${op}`}>{OP_BADGES[op]}</span>
        <span className="diff-plus">+{added}</span>
        <span className="diff-minus">-{removed}</span>
      </button>
      {open && (
        <table className="diff-lines">
          <tbody>
            {lines.map((l, i) => (
              <tr key={i} className={`diff-${l.mark === '+' ? 'add' : l.mark === '-' ? 'del' : 'ctx'}`}>
                <td className="diff-mark">{l.mark}</td>
                <td className="diff-no">{l.oldNo ?? ''}</td>
                <td className="diff-no">{l.newNo ?? ''}</td>
                <td className="diff-text">
                  <pre>{tokens ? <TokenSpans tokens={tokens[i]} /> : l.text}</pre>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {(onAccept || onReject) && (
        <div className="diff-actions">
          {onReject && <button type="button" onClick={onReject}>Reject</button>}
          {onAccept && <button type="button" className="primary" onClick={onAccept}>Accept changes</button>}
        </div>
      )}
    </div>
  );
}
