// The "Report a problem" dialog: category, description, contact, the diagnostics bundle with its
// preview, and the submission. Opened from About and, prefilled, from the crash screen.
import { useEffect, useState } from 'react';
import { create } from 'zustand';
import { toast } from '../state/toast';
import { collectBundle, FEEDBACK_CATEGORIES, submitFeedback, type FeedbackCategory } from './bundle';

export const PREVIEW_LIMIT = 4000;

interface DialogState {
  open: boolean;
  preset: { message: string; stack?: string } | null;
  show(preset?: { message: string; stack?: string } | null): void;
  close(): void;
}

export const useReportDialog = create<DialogState>()((set) => ({
  open: false,
  preset: null,
  show: (preset = null) => set({ open: true, preset }),
  close: () => set({ open: false }),
}));

export function openReportProblem(error?: Error): void {
  useReportDialog.getState().show(error ? { message: error.message, stack: error.stack } : null);
}

// The description prefilled from an error.
export function presetDescription(p: { message: string; stack?: string }): string {
  const head = `App crashed: ${p.message || 'App hit an error'}`;
  if (!p.stack) return head;
  return `${head}\n\nStack:\n${p.stack.split('\n').slice(0, 8).join('\n')}`;
}

export function ReportProblemDialog() {
  const { open, preset, close } = useReportDialog();
  const [category, setCategory] = useState<FeedbackCategory>('bug');
  const [content, setContent] = useState('');
  const [contact, setContact] = useState('');
  const [withDiagnostics, setWithDiagnostics] = useState(true);
  const [previewShown, setPreviewShown] = useState(false);
  const [preview, setPreview] = useState<string | null>(null);
  const [submitting, setSubmitting] = useState(false);

  useEffect(() => {
    if (open && preset) {
      setCategory('crash');
      setContent(presetDescription(preset));
      setWithDiagnostics(true);
    }
  }, [open, preset]);

  if (!open) return null;

  const finish = () => {
    close();
    if (!preset) {
      setContent('');
      setContact('');
      setCategory('bug');
      setPreviewShown(false);
      setPreview(null);
    }
  };

  const togglePreview = () => {
    const next = !previewShown;
    setPreviewShown(next);
    if (next && preview === null) {
      setPreview('Loading…');
      collectBundle().then(
        (b) => setPreview(JSON.stringify(b, null, 2).slice(0, PREVIEW_LIMIT)),
        () => setPreview('(failed to collect diagnostics)'),
      );
    }
  };

  const canSubmit = content.trim().length >= 3 && !submitting;
  const submit = async () => {
    if (!canSubmit) return;
    setSubmitting(true);
    try {
      const r = await submitFeedback({ category, content: content.trim(), ...(contact.trim() ? { contact: contact.trim() } : {}), includeDiagnostics: withDiagnostics });
      if (r.ok) {
        toast.success("Feedback submitted — thanks, we'll look into it");
        finish();
      } else {
        toast.error(r.error || 'Submission failed, please try again later');
      }
    } catch (e) {
      toast.error(e instanceof Error && e.message ? e.message : 'Submission failed, please try again later');
    } finally {
      setSubmitting(false);
    }
  };

  return (
    <div className="modal-backdrop" onMouseDown={finish}>
      <div className="modal report-dialog" role="dialog" aria-label="Report a problem" onMouseDown={(e) => e.stopPropagation()}>
        <h2>Report a problem</h2>
        <p className="muted">Hit a crash, lag or bug? Tell us about it — diagnostics help us pinpoint it faster.</p>
        <label className="field-label">Type of issue</label>
        <div className="category-row">
          {FEEDBACK_CATEGORIES.map((c) => (
            <button key={c.value} title={c.description} className={c.value === category ? 'chip selected' : 'chip'} aria-pressed={c.value === category} onClick={() => setCategory(c.value)}>
              {c.label}
            </button>
          ))}
        </div>
        <label className="field-label" htmlFor="report-content">Describe the issue</label>
        <textarea id="report-content" rows={4} value={content} placeholder="Describe what happened and how to reproduce it (min 3 characters)" onChange={(e) => setContent(e.target.value)} />
        <label className="field-label" htmlFor="report-contact">Contact (optional)</label>
        <input id="report-contact" value={contact} placeholder="Email or phone so we can get back to you" onChange={(e) => setContact(e.target.value)} />
        <label className="check-row">
          <input type="checkbox" checked={withDiagnostics} onChange={(e) => setWithDiagnostics(e.target.checked)} />
          <span>
            Include diagnostics
            <span className="muted small"> App version, system info, recent crash records and log excerpts. No chat content or files.</span>
          </span>
        </label>
        {withDiagnostics && (
          <button className="link small" onClick={togglePreview}>
            {previewShown ? 'Hide preview' : 'Preview what will be sent'}
          </button>
        )}
        {withDiagnostics && previewShown && <pre className="bundle-preview">{preview}</pre>}
        <div className="modal-actions">
          <button onClick={finish}>Cancel</button>
          <button className="primary" disabled={!canSubmit} onClick={submit}>
            {submitting ? ' Submitting…' : 'Submit feedback'}
          </button>
        </div>
      </div>
    </div>
  );
}
