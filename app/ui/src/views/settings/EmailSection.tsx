// Email: the bound sending mailboxes, binding one (verified by the vendor) and unbinding.
import { useCallback, useEffect, useState } from 'react';
import { toast } from '../../state/toast';
import { errorMessage } from '../../platform/log';
import { bindEmail, EMAIL_PRESETS, getEmailPresets, getEmailStatus, unbindEmail, type BoundMailbox } from '../../email/email';
import { getStore } from '../../state/store';
import { ask, Panel } from './parts';

function BindForm({ presets, onDone, onClose }: { presets: Record<string, { hint?: string }>; onDone(): void; onClose(): void }) {
  const [preset, setPreset] = useState('qq');
  const [address, setAddress] = useState('');
  const [password, setPassword] = useState('');
  const [fromName, setFromName] = useState('');
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState('');
  const bind = async () => {
    setMessage('');
    const username = address.trim();
    const pass = password.trim();
    if (!username || !pass) {
      setMessage('Enter the email address and app password');
      return;
    }
    setBusy(true);
    try {
      const name = fromName.trim();
      const r = await bindEmail({ preset, username, password: pass, ...(name ? { from_name: name } : {}) });
      if (r.ok) {
        toast.success(`Email ${r.email ?? username} bound (verified — can send)`);
        setAddress('');
        setPassword('');
        setFromName('');
        onDone();
      } else {
        setMessage(r.error ? `${r.error}${r.hint ? `\nHint: ${r.hint}` : ''}` : 'Failed to bind');
      }
    } catch (e) {
      setMessage(`Binding failed: ${errorMessage(e)}`);
    } finally {
      setBusy(false);
    }
  };
  const hint = presets[preset]?.hint;
  return (
    <div className="email-bind" role="dialog" aria-label="Bind email">
      <div className="email-bind-head">
        <h3>Bind email</h3>
        <button className="icon-btn" title="Close" onClick={onClose}>
          ×
        </button>
      </div>
      <label className="field-label" htmlFor="email-preset">Email provider (fills SMTP address automatically)</label>
      <select id="email-preset" value={preset} onChange={(e) => setPreset(e.target.value)}>
        {EMAIL_PRESETS.map((p) => (
          <option key={p.key} value={p.key}>
            {p.label}
          </option>
        ))}
      </select>
      {typeof hint === 'string' && hint && <p className="muted small preset-hint">{hint}</p>}
      <label className="field-label" htmlFor="email-address">Email address</label>
      <input id="email-address" value={address} onChange={(e) => setAddress(e.target.value)} />
      <label className="field-label" htmlFor="email-password">App password (not your login password)</label>
      <input id="email-password" type="password" autoComplete="off" placeholder="App password from your email’s SMTP settings" value={password} onChange={(e) => setPassword(e.target.value)} />
      <label className="field-label" htmlFor="email-from">Sender name (optional)</label>
      <input id="email-from" value={fromName} onChange={(e) => setFromName(e.target.value)} />
      {message && (
        <p className="error-line pre-line" role="alert">
          {message}
        </p>
      )}
      <button className="primary" disabled={busy} onClick={() => void bind()}>
        {busy ? 'Verifying…' : 'Bind (verifies sendability)'}
      </button>
    </div>
  );
}

export function EmailSection() {
  const [emails, setEmails] = useState<BoundMailbox[]>([]);
  const [presets, setPresets] = useState<Record<string, { hint?: string }>>({});
  const [loading, setLoading] = useState(true);
  const [formOpen, setFormOpen] = useState(false);
  const load = useCallback(async () => {
    setLoading(true);
    const [status, p] = await Promise.all([getEmailStatus(), getEmailPresets()]);
    setEmails(status.emails);
    getStore().getState().setEmailBound(status.bound);
    setPresets(p);
    setLoading(false);
  }, []);
  useEffect(() => {
    void load();
  }, [load]);

  const unbind = async (address: string) => {
    if (!(await ask(`Unbind email ${address}? The AI will no longer be able to send emails.`))) return;
    try {
      const r = await unbindEmail(address);
      if (r.ok) {
        toast.success('Unbound');
        await load();
      } else toast.error(r.error || 'Unbind failed');
    } catch (e) {
      toast.error(`Unbind failed: ${errorMessage(e)}`);
    }
  };

  return (
    <Panel title="Email">
      <p>
        With a bound mailbox the AI can send emails for you (quotes, outreach). Sending credentials are stored encrypted on the server and verified when you bind;
        you confirm every email before it goes out.
      </p>
      {loading ? (
        <p className="muted">Loading…</p>
      ) : emails.length === 0 ? (
        <div className="empty-note">
          <p>No email bound yet — bind one to let the AI send emails</p>
          {!formOpen && <button onClick={() => setFormOpen(true)}>{' Bind email'}</button>}
        </div>
      ) : (
        <>
          <ul className="email-list">
            {emails.map((m) => (
              <li key={m.id || m.email} data-email={m.email}>
                <span>{m.email}</span>
                {m.name && <span className="muted small">{m.name}</span>}
                <button onClick={() => void unbind(m.email)}>Unbind</button>
              </li>
            ))}
          </ul>
          {!formOpen && <button onClick={() => setFormOpen(true)}>{' Add email'}</button>}
        </>
      )}
      {formOpen && (
        <BindForm
          presets={presets}
          onClose={() => setFormOpen(false)}
          onDone={() => {
            setFormOpen(false);
            void load();
          }}
        />
      )}
    </Panel>
  );
}
