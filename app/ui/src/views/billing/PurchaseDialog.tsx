// The purchase dialog: a plan is paid by scanning a QR code with the phone app (its status asked
// every 2.5 s, the code expiring after 600 s); a top-up is completed in the phone app.
import { useCallback, useEffect, useRef, useState } from 'react';
import { fetchPayStatus, generatePayQr } from '../../api/billing';
import { refreshAccount } from '../../billing/account';
import { availableBalance, money2 } from '../../billing/plans';
import { Modal } from '../chat/seams';
import { useWorkspace } from '../../state/useWorkspace';

export interface PurchaseTarget {
  type: 'plan' | 'topup';
  id: string;
  name: string;
  amountUsd?: number;
}

type Phase = 'loading' | 'waiting' | 'success' | 'error' | 'appguide' | 'refreshed';

export const POLL_MS = 2500;
export const QR_LIFETIME_MS = 600_000;
export const CLOSE_AFTER_MS = 1800;

function QrImage({ text }: { text: string }) {
  const [src, setSrc] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    import('qrcode')
      .then((q) => q.toDataURL(text, { width: 180, errorCorrectionLevel: 'M', margin: 2 }))
      .then((url) => live && setSrc(url))
      .catch((e) => console.warn('[billing] QR drawing failed:', e));
    return () => {
      live = false;
    };
  }, [text]);
  return src ? <img className="pay-qr" src={src} width={180} height={180} alt="Payment QR code" data-qr={text} /> : <div className="pay-qr pay-qr-empty" />;
}

export function PurchaseDialog({ target, onClose }: { target: PurchaseTarget; onClose(): void }) {
  const user = useWorkspace((s) => s.user);
  const [phase, setPhase] = useState<Phase>(target.type === 'topup' ? 'appguide' : 'loading');
  const [qr, setQr] = useState<{ content: string; code: string } | null>(null);
  const [error, setError] = useState('');
  const [copied, setCopied] = useState(false);
  const [checking, setChecking] = useState(false);
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());
  const poll = useRef<ReturnType<typeof setInterval> | null>(null);
  const open = useRef(true);
  const requesting = useRef(false);

  const stopPolling = useCallback(() => {
    if (poll.current) clearInterval(poll.current);
    poll.current = null;
  }, []);
  const later = useCallback((fn: () => void, ms: number) => {
    const t = setTimeout(() => {
      timers.current.delete(t);
      if (open.current) fn();
    }, ms);
    timers.current.add(t);
  }, []);

  useEffect(
    () => () => {
      open.current = false;
      stopPolling();
      for (const t of timers.current) clearTimeout(t);
      timers.current.clear();
    },
    [stopPolling],
  );

  const startQr = useCallback(async () => {
    if (requesting.current) return;
    requesting.current = true;
    stopPolling();
    setPhase('loading');
    setError('');
    try {
      const r = await generatePayQr(target.id);
      if (!open.current) return;
      setQr({ content: r.qrContent, code: r.code });
      setPhase('waiting');
      const shownAt = Date.now();
      let asking = false;
      poll.current = setInterval(async () => {
        if (!open.current) return;
        if (Date.now() - shownAt > QR_LIFETIME_MS) {
          stopPolling();
          setError('QR code expired — click to regenerate');
          setPhase('error');
          return;
        }
        if (asking) return;
        asking = true;
        try {
          const s = await fetchPayStatus(r.code);
          if (!open.current || !poll.current) return;
          if (s.status === 'paid') {
            stopPolling();
            setPhase('success');
            await refreshAccount();
            later(onClose, CLOSE_AFTER_MS);
          }
        } finally {
          asking = false;
        }
      }, POLL_MS);
    } catch (e) {
      console.warn('[billing] pay QR failed:', e);
      if (open.current) setPhase('appguide');
    } finally {
      requesting.current = false;
    }
  }, [target.id, stopPolling, later, onClose]);

  useEffect(() => {
    if (target.type === 'plan') void startQr();
    // One request when the dialog opens for a plan.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const toAppGuide = () => {
    stopPolling();
    setPhase('appguide');
  };
  const copyEmail = async () => {
    if (!user?.email) return;
    try {
      await navigator.clipboard.writeText(user.email);
      setCopied(true);
      later(() => setCopied(false), 1600);
    } catch (e) {
      console.warn('[billing] copy failed:', e);
    }
  };
  const checkBalance = async () => {
    setChecking(true);
    await refreshAccount();
    if (!open.current) return;
    setChecking(false);
    setPhase('refreshed');
    later(onClose, CLOSE_AFTER_MS);
  };

  const isPlan = target.type === 'plan';
  const inApp = phase === 'appguide' || phase === 'refreshed';
  const amount = typeof target.amountUsd === 'number' && Number.isFinite(target.amountUsd) ? `$${target.amountUsd} · ` : '';
  return (
    <Modal label="Purchase" onClose={onClose}>
      <div className="purchase-dialog" data-phase={phase}>
        <h2>
          {isPlan ? 'Subscription' : 'Top up balance'} · {target.name}
        </h2>
        <p className="muted small purchase-desc">
          {amount}
          {inApp ? 'Complete in the Orvanta app — Apple / Google Pay' : 'Scan with your payment app to complete'}
        </p>
        {phase === 'loading' && (
          <div className="purchase-body">
            <span className="spinner" /> Generating payment QR code…
          </div>
        )}
        {phase === 'waiting' && qr && (
          <div className="purchase-body">
            <QrImage text={qr.content} />
            <p>Scan with the Orvanta app to pay…</p>
            <p className="muted small">Open the Orvanta app → Scan → confirm. Paid by your app balance (top up via Apple / Google Pay if needed)</p>
            <button type="button" className="link small" onClick={toAppGuide}>
              Don't have the app? Complete it in-app instead
            </button>
          </div>
        )}
        {phase === 'success' && (
          <div className="purchase-body">
            <p className="ok-text">Payment successful</p>
            <p className="muted small">Balance credited</p>
          </div>
        )}
        {phase === 'error' && (
          <div className="purchase-body">
            <p className="error-line">{error || 'Order failed'}</p>
            <button type="button" className="primary" onClick={() => void startQr()}>
              Regenerate
            </button>
          </div>
        )}
        {phase === 'appguide' && (
          <div className="purchase-body">
            <h3>{isPlan ? 'Subscribe in the Orvanta app' : 'Top up in the Orvanta app'}</h3>
            <p className="muted small">Desktop payment is not available — use Apple or Google Pay in the app</p>
            <ol className="purchase-steps">
              <li>Open the Orvanta app on your phone</li>
              <li>{user?.email ? 'Sign in with your account (email below)' : 'Sign in with your Orvanta account'}</li>
              <li>{isPlan ? 'Go to Balance → Plans, then subscribe' : 'Go to Balance → Top up, then pay'}</li>
            </ol>
            {user?.email && (
              <button type="button" className="purchase-email" onClick={() => void copyEmail()} title="Sign in with this email">
                Sign in with this email <strong>{user.email}</strong> <span className="muted small">{copied ? 'Copied' : 'Copy'}</span>
              </button>
            )}
            <button type="button" className="primary" disabled={checking} onClick={() => void checkBalance()}>
              {checking ? ' Checking balance…' : " I've topped up — refresh balance"}
            </button>
          </div>
        )}
        {phase === 'refreshed' && (
          <div className="purchase-body">
            <p className="ok-text">Balance updated</p>
            <p>{user ? `$${money2(availableBalance(user))} available now` : 'Your new balance is ready'}</p>
          </div>
        )}
        <div className="modal-actions">
          <button type="button" onClick={onClose}>
            Close
          </button>
        </div>
      </div>
    </Modal>
  );
}
