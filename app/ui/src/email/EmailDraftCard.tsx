// The card asking the user to review an e-mail the employee drafted (between the permission bar
// and the composer while a draft waits).
import { getStore } from '../state/store';
import { useWorkspace } from '../state/useWorkspace';

export function EmailDraftCard() {
  const draft = useWorkspace((s) => s.pendingEmailDraft);
  if (!draft) return null;
  const st = getStore().getState;
  const send = () => {
    const taskId = draft.taskId;
    st().dismissEmailDraft();
    // The employee's e-mail tool sends on the user's "Send" in the draft's own chat.
    if (taskId && st().tasks.some((t) => t.id === taskId)) void st().sendDirect('Send', undefined, taskId);
  };
  return (
    <div className="email-draft" role="region" aria-label="Email awaiting your confirmation">
      <h3>Email awaiting your confirmation</h3>
      <p>
        Your employee drafted this email — <strong>not sent yet</strong>. Please review and confirm.
      </p>
      <dl>
        <dt>To</dt>
        <dd data-field="to">{draft.to}</dd>
        <dt>From</dt>
        <dd data-field="from" className="one-line">{draft.from}</dd>
        <dt>Subject</dt>
        <dd data-field="subject">{draft.subject}</dd>
        <dt>Body</dt>
        <dd data-field="body" className="three-lines">{draft.bodyPreview}</dd>
      </dl>
      <p className="muted">
        Double-check the recipient and key figures like <strong>amounts and prices</strong> in the body before confirming.
      </p>
      <p className="muted">
        Once verified, reply <strong>"Send"</strong> in the chat and your employee will actually send it; reply "Cancel" to discard.
      </p>
      <div className="email-draft-actions">
        <button onClick={() => st().dismissEmailDraft()}>Cancel</button>
        <button className="primary" onClick={send}>
          Reviewed — send it
        </button>
      </div>
    </div>
  );
}
