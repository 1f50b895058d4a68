// An e-mail the employee drafted, waiting for the user's word: it is sent or dropped only through
// the user's next chat message. "Reviewed — send it" is that message: "Send" to the chat the draft
// came from; "Cancel" only closes the card.
import { getStore } from '../../../state/store';
import { useWorkspace } from '../../../state/useWorkspace';

export function EmailDraftCard() {
  const draft = useWorkspace((s) => s.pendingEmailDraft);
  if (!draft) return null;
  const st = getStore().getState;
  const dismiss = () => st().dismissEmailDraft();
  const send = () => {
    const taskId = draft.taskId;
    dismiss();
    if (taskId && st().tasks.some((t) => t.id === taskId)) void st().sendDirect('Send', undefined, taskId);
  };
  return (
    <div className="email-draft-card" role="region" aria-label="Email awaiting your confirmation">
      <div className="email-draft-title">Email awaiting your confirmation</div>
      <div>
        Your employee drafted this email — <em>not sent yet</em>. Please review and confirm.
      </div>
      <dl className="email-draft-rows">
        <dt>To</dt>
        <dd>{draft.to}</dd>
        <dt>From</dt>
        <dd className="one-line">{draft.from}</dd>
        <dt>Subject</dt>
        <dd>{draft.subject}</dd>
        <dt>Body</dt>
        <dd className="three-lines">{draft.bodyPreview}</dd>
      </dl>
      <div className="muted small">
        Double-check the recipient and key figures like <em>amounts and prices</em> in the body before confirming.
      </div>
      <div className="muted small">
        Once verified, reply <strong>"Send"</strong> in the chat and your employee will actually send it; reply "Cancel" to discard.
      </div>
      <div className="email-draft-actions">
        <button type="button" onClick={dismiss}>
          Cancel
        </button>
        <button type="button" className="primary" onClick={send}>
          Reviewed — send it
        </button>
      </div>
    </div>
  );
}
