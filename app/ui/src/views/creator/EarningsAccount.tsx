// The creator's earnings account: balances, the withdraw-all request and the earnings and payout
// lists.
import { useCallback, useEffect, useRef, useState } from 'react';
import { fetchPayoutEarnings } from '../../api/billing';
import { applyPayout, fetchPayoutBalance, fetchPayoutList } from '../../api/creator';
import { fmtDate, labelOf, money2 } from '../../billing/plans';
import { EarningRow } from '../billing/HistoryTabs';
import { CREATOR_EARNING_SOURCES, PAYOUT_STATUS, withdrawRefusal, withdrawState } from '../../creator/rules';
import { toast } from '../../state/toast';

type Obj = Record<string, unknown>;
const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : Number(v) || 0);
const mark = (ok: boolean) => (ok ? '✓' : '✗');

export function EarningsAccount() {
  const [balance, setBalance] = useState<Obj | null>(null);
  const [earnings, setEarnings] = useState<Obj[]>([]);
  const [payouts, setPayouts] = useState<Obj[]>([]);
  const [loading, setLoading] = useState(true);
  const [busy, setBusy] = useState(false);
  const [tab, setTab] = useState<'earnings' | 'payouts'>('earnings');
  const seq = useRef(0);
  const load = useCallback(async () => {
    const n = ++seq.current;
    setLoading(true);
    try {
      const [b, e, p] = await Promise.all([fetchPayoutBalance(), fetchPayoutEarnings(50, 0), fetchPayoutList()]);
      if (n !== seq.current) return;
      setBalance(b);
      setEarnings(e.data);
      setPayouts(p);
    } catch {
      if (n !== seq.current) return;
      toast.error("Couldn't load earnings data. Please try again.");
    } finally {
      if (n === seq.current) setLoading(false);
    }
  }, []);
  useEffect(() => {
    void load();
  }, [load]);

  if (loading && !balance) return <span className="spinner" />;
  if (!balance)
    return (
      <section className="billing-section earnings-account">
        <p>Couldn't load earnings data</p>
        <button type="button" onClick={() => void load()}>
           Try again
        </button>
      </section>
    );

  const w = withdrawState(balance);
  const s = (balance.settlement && typeof balance.settlement === 'object' ? balance.settlement : {}) as Obj;
  const gross = num(balance.total_gross_yuan);
  const tax = num(balance.total_tax_yuan);
  const withdraw = async () => {
    const refusal = withdrawRefusal(w);
    if (refusal) {
      toast.error(refusal);
      return;
    }
    setBusy(true);
    const r = await applyPayout();
    setBusy(false);
    if (r.ok) {
      toast.success(`Payout of $${money2(num(balance.available_fen) / 100)} requested — pending review`);
      void load();
    } else toast.error(r.error || 'Payout request failed');
  };
  return (
    <section className="billing-section earnings-account">
      <div className="section-head">
        <h2> Earnings account</h2>
        <button type="button" onClick={() => void load()}>
           Refresh
        </button>
      </div>
      <div className="stat-grid">
        <div className="stat em">
          <span className="muted small">Available</span>
          <strong>${money2(num(balance.available_yuan))}</strong>
        </div>
        <div className="stat">
          <span className="muted small">Pending</span>
          <strong>${money2(num(balance.pending_yuan))}</strong>
        </div>
        <div className="stat">
          <span className="muted small">Processing</span>
          <strong>${money2(num(balance.processing_fen) / 100)}</strong>
        </div>
        <div className="stat">
          <span className="muted small">Withdrawn</span>
          <strong>${money2(num(balance.paid_yuan))}</strong>
        </div>
      </div>
      <div className="choice-row">
        <button type="button" className="primary withdraw" disabled={busy || w.belowMinimum || !w.ready} onClick={() => void withdraw()}>
          Withdraw all ${money2(w.available)}
        </button>
        <span className="muted small withdraw-note">{w.note}</span>
      </div>
      {!w.ready && (
        <p className="muted small settlement-needs">
          To withdraw, complete: identity verification{mark(s.status === 'verified')} · tax info{mark(!!s.tax_verified)} · PayPal account{mark(!!s.alipay_account_masked)}. Income tax is withheld by the platform as required (service income, monthly combined withholding).
        </p>
      )}
      <p className="muted small">
         Total gross ${money2(gross)} · Tax withheld ${money2(tax)} · Total net ${money2(gross - tax)}
      </p>
      <div className="tabs" role="tablist">
        <button type="button" className={`tab${tab === 'earnings' ? ' active' : ''}`} onClick={() => setTab('earnings')}>
          Earnings ({earnings.length})
        </button>
        <button type="button" className={`tab${tab === 'payouts' ? ' active' : ''}`} onClick={() => setTab('payouts')}>
          Payouts ({payouts.length})
        </button>
      </div>
      {tab === 'earnings' ? (
        earnings.length === 0 ? (
          <p className="muted">No earnings yet. Shares appear here once your agents are hired or a friend you invited top up.</p>
        ) : (
          <ul className="history-rows">
            {earnings.map((e, i) => (
              <EarningRow key={i} earning={e} sources={CREATOR_EARNING_SOURCES} />
            ))}
          </ul>
        )
      ) : payouts.length === 0 ? (
        <p className="muted">No payouts yet.</p>
      ) : (
        <ul className="history-rows">
          {payouts.map((p, i) => (
            <li key={i} className="history-row payout-row">
              <div className="history-main">
                <div>
                  <strong>${money2(num(p.amount_yuan))}</strong> <span className="tag">{labelOf(PAYOUT_STATUS, p.status)}</span>
                </div>
                <div className="muted small">{fmtDate(p.requested_at)}</div>
                <div className="muted small">
                  Net ${money2(num(p.net_yuan))} · {typeof p.alipay_account_masked === 'string' && p.alipay_account_masked ? p.alipay_account_masked : '—'}
                  {p.status === 'paid' && p.paid_at ? ` · Paid ${fmtDate(p.paid_at)}` : ''}
                </div>
                {p.status === 'rejected' && <div className="error-text small">Rejected: {String(p.reject_reason ?? '')}</div>}
              </div>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
