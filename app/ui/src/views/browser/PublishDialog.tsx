// "Publish to social platforms": fills the conversation's last answer into a platform's editor
// page through the browser; publishing itself stays with the user unless they ask otherwise.
import { useState } from 'react';
import { getStore } from '../../state/store';
import { useWorkspace } from '../../state/useWorkspace';
import { publishSocial, type PublishResult } from '../../browser/browser';
import { platforms } from '../../browser/platforms';
import './browser.css';

export function publishContent(messages: { role: string; content: string }[]): { title: string; body: string } {
  const lastUser = [...messages].reverse().find((m) => m.role === 'user');
  const lastAnswer = [...messages].reverse().find((m) => m.role === 'assistant');
  const title = (lastUser?.content ?? '').replace(/\s+/g, ' ').trim().slice(0, 20) || 'Share';
  return { title, body: lastAnswer?.content ?? '' };
}

type Phase = { kind: 'choose' } | { kind: 'publishing'; stage: string } | { kind: 'done'; result: PublishResult } | { kind: 'failed'; error: string };

export function PublishDialog({ messages, onClose }: { messages: { role: string; content: string }[]; onClose(): void }) {
  const live = useWorkspace((s) => s.browserStatus === 'live');
  const [platformId, setPlatformId] = useState('xiaohongshu');
  const [accepted, setAccepted] = useState(false);
  const [phase, setPhase] = useState<Phase>({ kind: 'choose' });
  const list = platforms();
  const platform = list.find((p) => p.id === platformId) ?? list[0];
  const { title, body } = publishContent(messages);
  const openPanel = () => getStore().getState().setBrowserPanelOpen(true);

  const run = async (autoSubmit: boolean) => {
    setPhase({ kind: 'publishing', stage: '' });
    const result = await publishSocial(platform.id, title, body, { autoSubmit, onStage: (stage) => setPhase({ kind: 'publishing', stage }) });
    setPhase(result.ok ? { kind: 'done', result } : { kind: 'failed', error: result.error || 'Publishing failed (the page may have changed or you are not logged in)' });
  };

  return (
    <div className="modal-backdrop" onMouseDown={(e) => e.target === e.currentTarget && phase.kind !== 'publishing' && onClose()}>
      <div className="modal publish-dialog" role="dialog" aria-label="Publish to social platforms">
        <h2>Publish to social platforms</h2>
        <div className="muted small">Orvanta auto-fills the title and body in the browser; you review and publish manually</div>
        {phase.kind === 'choose' && (
          <>
            {!live && (
              <div className="publish-warn">
                <strong>Enable “Browser control” first</strong>
                <div>Turn on “Browser control” in the composer gear menu, connect Chrome, then come back to publish.</div>
                <button type="button" onClick={openPanel}>Open browser panel</button>
              </div>
            )}
            <div className="publish-label">Choose a platform</div>
            <div className="publish-platforms">
              {list.map((p) => (
                <button key={p.id} type="button" className={p.id === platform.id ? 'on' : ''} aria-pressed={p.id === platform.id} onClick={() => setPlatformId(p.id)}>
                  {p.emoji} {p.name}
                </button>
              ))}
            </div>
            <div className="publish-label">{platform.name} · Notes</div>
            <ul className="publish-notes">
              {platform.notice.map((n) => (
                <li key={n}>{n}</li>
              ))}
            </ul>
            <div className="publish-label">Content to publish</div>
            <div className="publish-content">
              <strong>{title}</strong>
              <div className="muted small">{body ? `${body.slice(0, 120)}…` : '(no body)'}</div>
            </div>
            <label className="publish-accept">
              <input type="checkbox" checked={accepted} onChange={(e) => setAccepted(e.target.checked)} />
              I understand: auto-publishing carries platform risk-control / account-ban risk, and platform page changes may break it. Orvanta only assists with filling in content; you are responsible for what gets published.
            </label>
            <div className="modal-actions">
              <button type="button" disabled={!live} onClick={() => void run(false)}>Fill only (recommended)</button>
              <button type="button" disabled={!live || !accepted} onClick={() => void run(true)}>Auto-publish</button>
            </div>
            {!live && <div className="muted small">Enable “Browser control” in the composer gear menu first</div>}
          </>
        )}
        {phase.kind === 'publishing' && (
          <div className="publish-progress">
            <span className="spinner" /> {phase.stage || 'Operating the browser…'}
            <div className="muted small">Don’t close the browser window — watch progress in the browser panel on the right</div>
          </div>
        )}
        {phase.kind === 'done' && (
          <div className="publish-done">
            <strong>{phase.result.submitted ? 'Published' : 'Content filled in'}</strong>
            <div>
              {phase.result.submitted
                ? 'The publish button was clicked automatically. Please confirm on the platform that it went live.'
                : 'Orvanta filled in the title and body in the browser. Review it, then click “Publish” manually.'}
            </div>
            <div className="modal-actions">
              <button type="button" onClick={() => (openPanel(), onClose())}>View browser</button>
              <button type="button" onClick={onClose}>Close</button>
            </div>
          </div>
        )}
        {phase.kind === 'failed' && (
          <div className="publish-failed">
            <strong>Publishing failed</strong>
            <div role="alert">{phase.error}</div>
            <div className="modal-actions">
              <button type="button" onClick={() => setPhase({ kind: 'choose' })}>Retry</button>
              <button type="button" onClick={onClose}>Close</button>
            </div>
          </div>
        )}
      </div>
    </div>
  );
}
