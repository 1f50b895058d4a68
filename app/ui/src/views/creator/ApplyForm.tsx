// The certification application: identity, capability proof with an optional credential upload,
// and the refundable deposit.
import { useState } from 'react';
import { submitCertApply, uploadFile } from '../../api/creator';
import { applicationBody, applicationError, type ApplicationForm } from '../../creator/rules';
import { toast } from '../../state/toast';
import { errorMessage } from '../../platform/log';
import { openDialog } from '../../platform/dialog';
import { baseName, readPickedPath } from '../chat/composer/pick';
import { EntryBarPanel } from './EntryBar';

export const DEPOSIT = 99;

export function ApplyForm({ onDone, onCancel }: { onDone(): void; onCancel(): void }) {
  const [f, setF] = useState<ApplicationForm>({ realName: '', idCard: '', profession: '', capability: '', credentialUrl: '', tier: 1, provider: 'balance' });
  const [fileName, setFileName] = useState('');
  const [uploading, setUploading] = useState(false);
  const [busy, setBusy] = useState(false);
  const [gate, setGate] = useState<Record<string, unknown> | null>(null);
  const set = (p: Partial<ApplicationForm>) => setF((old) => ({ ...old, ...p }));

  const upload = async () => {
    let path: string | null;
    try {
      path = await openDialog({ filters: [{ name: 'Images/IDs', extensions: ['jpg', 'jpeg', 'png', 'webp', 'pdf'] }] });
    } catch (e) {
      toast.error(`Upload failed: ${errorMessage(e)}`);
      return;
    }
    if (!path) return;
    setUploading(true);
    try {
      const name = baseName(path);
      const r = await uploadFile(name, await readPickedPath(path));
      set({ credentialUrl: r.url });
      setFileName(r.filename || name);
      toast.success('Credential uploaded');
    } catch (e) {
      toast.error(`Upload failed: ${errorMessage(e)}`);
    } finally {
      setUploading(false);
    }
  };

  const submit = async () => {
    const refusal = applicationError(f);
    if (refusal) {
      toast.error(refusal);
      return;
    }
    setBusy(true);
    try {
      const r = await submitCertApply(applicationBody(f));
      if (r.ok) {
        if (r.paid) {
          toast.success('Deposit paid — awaiting review');
          onDone();
        } else if (r.order_no) {
          toast.info(`Order created — scan the QR code to pay $${DEPOSIT}`);
          onDone();
        } else onDone();
      } else if (r.code === 'CREATOR_GATE_FAILED' && r.eligibility) {
        setGate(r.eligibility);
        const reason = typeof r.eligibility.reason === 'string' && r.eligibility.reason ? r.eligibility.reason : r.error || "You don't meet the creator requirements yet";
        toast.error(reason);
      } else {
        setGate(null);
        toast.error(r.error || 'Submission failed');
      }
    } catch (e) {
      toast.error(`Submission error: ${errorMessage(e)}`);
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="billing-section apply-form">
      <p className="note-box small">
        Once your identity is verified you can publish agents and earn a share of every hire. These details are used only for review and are never shown. The ${DEPOSIT} deposit is fully refundable.
      </p>
      {gate && <EntryBarPanel eligibility={gate} />}
      <h3>Identity info</h3>
      <label className="field-label">Real name *</label>
      <input name="real_name" placeholder="As shown on your ID" value={f.realName} onChange={(e) => set({ realName: e.target.value })} />
      <label className="field-label">ID number *</label>
      <input name="id_card" placeholder="18-digit ID number" maxLength={18} value={f.idCard} onChange={(e) => set({ idCard: e.target.value })} />
      <label className="field-label">Profession / field</label>
      <input name="profession" placeholder="e.g. Senior marketing strategist" value={f.profession} onChange={(e) => set({ profession: e.target.value })} />
      <label className="field-label">Certification tier</label>
      <div className="choice-row">
        <label>
          <input type="radio" name="tier" checked={f.tier === 1} onChange={() => set({ tier: 1 })} /> Individual (L1) — advisory fee up to $199/mo, 60% share
        </label>
        <label>
          <input type="radio" name="tier" checked={f.tier === 2} onChange={() => set({ tier: 2 })} /> Recognized (L2) — requires proof of industry influence, up to $499, 70% share
        </label>
      </div>
      <h3>Capability proof</h3>
      <label className="field-label">Capability description * (the key review item — spell out what your employee can do)</label>
      <textarea name="capability" rows={4} value={f.capability} onChange={(e) => set({ capability: e.target.value })} />
      <label className="field-label">Credential / qualification photo (optional, speeds up review)</label>
      <div className="choice-row">
        <button type="button" disabled={uploading} onClick={() => void upload()}>
          {uploading && <span className="spinner" />} {f.credentialUrl ? 'Upload again' : 'Upload credential'}
        </button>
        {fileName && <span className="muted small credential-name">{fileName}</span>}
      </div>
      <p className="muted small">Supports jpg/png/webp/pdf, up to 10MB. Used only for review — never shown publicly.</p>
      <h3>Deposit payment ($99, refundable)</h3>
      <div className="choice-row">
        {(
          [
            ['balance', 'Balance', 'Instant'],
            ['wechat', 'WhatsApp', 'Scan to pay'],
            ['alipay', 'PayPal', 'Scan to pay'],
          ] as const
        ).map(([id, label, note]) => (
          <label key={id}>
            <input type="radio" name="provider" checked={f.provider === id} onChange={() => set({ provider: id })} /> {label} <span className="muted small">{note}</span>
          </label>
        ))}
      </div>
      <p className="muted small">
        Deposit rules: held after approval, refundable on request (back to your platform balance); auto-deducted once your earnings reach $99; forfeited if you submit fraudulent materials.
      </p>
      <div className="choice-row">
        <button type="button" className="primary" disabled={busy} onClick={() => void submit()}>
          Submit application &amp; pay ${DEPOSIT} deposit
        </button>
        <button type="button" onClick={onCancel}>
          Cancel
        </button>
      </div>
    </div>
  );
}
