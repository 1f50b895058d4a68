// The user's message: Markdown, attached images, copy, edit & resend, time.
import { memo, useEffect, useState } from 'react';
import { toast } from '../../../state/toast';
import { resolveImageUrl } from '../../../state/sessions';
import { chatActions } from '../actions';
import { Markdown } from '../markdown/Markdown';
import { useCopied } from '../markdown/useCopied';
import type { ChatMessage } from '../../../state/types';
import { timeOfDay } from './AnswerCard';

function AttachedImage({ url }: { url: string }) {
  const [src, setSrc] = useState<string | null>(url.startsWith('img://') ? null : url);
  useEffect(() => {
    if (!url.startsWith('img://')) return;
    let live = true;
    resolveImageUrl(url).then((u) => live && setSrc(u), () => {});
    return () => {
      live = false;
    };
  }, [url]);
  return src && /^(data:image\/|blob:|https?:)/.test(src) ? <img className="user-image" src={src} alt="Attached image" /> : <span className="user-image placeholder" />;
}

export const UserCard = memo(function UserCard({ message, canEdit }: { message: ChatMessage; canEdit: boolean }) {
  const [copied, copy] = useCopied((e) => console.warn('[TimelineCard] 复制失败', e));
  const [editing, setEditing] = useState(false);
  const [draft, setDraft] = useState(message.content);
  const [busy, setBusy] = useState(false);
  const save = async () => {
    setBusy(true);
    try {
      await chatActions().editMessage(message.id, draft.trim());
      setEditing(false);
    } catch (e) {
      console.error('[edit] 编辑消息失败', e);
      toast.error('Edit failed, please retry');
    } finally {
      setBusy(false);
    }
  };
  if (editing) {
    const rows = Math.min(8, Math.max(2, draft.split('\n').length));
    return (
      <div className="user-card editing">
        <textarea value={draft} rows={rows} onChange={(e) => setDraft(e.target.value)} />
        <div className="user-actions">
          <button type="button" onClick={() => setEditing(false)}>Cancel</button>
          <button type="button" className="primary" disabled={busy || !draft.trim() || draft.trim() === message.content} onClick={save}>
            {busy ? 'Submitting…' : 'Save & send'}
          </button>
        </div>
      </div>
    );
  }
  return (
    <div className="user-card">
      <div className="user-bubble">
        <Markdown text={message.content} />
        {message.images?.length ? (
          <div className="user-images">
            {message.images.map((im, i) => (
              <AttachedImage key={i} url={im.url} />
            ))}
          </div>
        ) : null}
      </div>
      <div className="user-actions">
        <button type="button" className="link small" onClick={() => copy(message.content)}>{copied ? 'Copied' : 'Copy'}</button>
        {canEdit && (
          <button type="button" className="link small" title="Edit & resend" onClick={() => { setDraft(message.content); setEditing(true); }}>
            Edit
          </button>
        )}
        <span className="muted small">{timeOfDay(message.timestamp)}</span>
      </div>
    </div>
  );
});
