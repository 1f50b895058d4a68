// "Billing history": spending, orders, hires, trials and creator earnings, each loaded when its
// tab is shown (again when revisited), with a retry panel after a failure.
import { useCallback, useEffect, useRef, useState } from 'react';
import { fetchBillingTransactions, fetchEmployeeHistory, fetchPaymentHistory, fetchPayoutEarnings, fetchTrialSummary, type TrialSummary } from '../../api/billing';
import {
  earningLine, EARNING_SOURCES, EARNING_STATUS, filterTransactions, fmtDate, fmtTime, hireExpiryNote, HIRE_STATUS, labelOf, money2, ORDER_STATUS, PROVIDERS, txnAmount, txnTypeQuery, type TxnFilter,
} from '../../billing/plans';
import { toast } from '../../state/toast';

type Obj = Record<string, unknown>;
const PAGE = 50;
const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : Number(v) || 0);
const str = (v: unknown) => (v == null ? '' : String(v));

type Tab = 'spend' | 'orders' | 'hires' | 'trials' | 'earnings';
const TABS: [Tab, string][] = [['spend', 'Spend'], ['orders', 'Orders'], ['hires', 'Hires'], ['trials', 'Trials'], ['earnings', 'Earnings']];

function Loading() {
  return (
    <div className="history-loading">
      <span className="spinner" />
    </div>
  );
}

function Failed({ onRetry }: { onRetry(): void }) {
  return (
    <div className="history-failed">
      <p>Failed to load data</p>
      <button type="button" onClick={onRetry}>
         Retry
      </button>
    </div>
  );
}

// A list that loads pages of 50 with "Load more"; only the newest request's answer is used.
function usePaged(load: (offset: number) => Promise<{ rows: Obj[]; total: number }>, firstToast: string, key: string) {
  const [rows, setRows] = useState<Obj[]>([]);
  const [total, setTotal] = useState(0);
  const [state, setState] = useState<'loading' | 'ready' | 'failed'>('loading');
  const [more, setMore] = useState(false);
  const seq = useRef(0);
  const reload = useCallback(async () => {
    const n = ++seq.current;
    setState('loading');
    try {
      const r = await load(0);
      if (n !== seq.current) return;
      setRows(r.rows);
      setTotal(r.total);
      setState('ready');
    } catch {
      if (n !== seq.current) return;
      setState('failed');
      toast.error(firstToast);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key]);
  const loadMore = async () => {
    const n = seq.current;
    setMore(true);
    try {
      const r = await load(rows.length);
      if (n !== seq.current) return;
      setRows((old) => [...old, ...r.rows]);
      setTotal(r.total);
    } catch {
      if (n === seq.current) toast.error('Failed to load more');
    } finally {
      if (n === seq.current) setMore(false);
    }
  };
  useEffect(() => {
    void reload();
  }, [reload]);
  return { rows, total, state, more, reload, loadMore };
}

// One earning: its source and status labels, the period's net and tax, and the share.
export function EarningRow({ earning: e, sources }: { earning: Obj; sources: Record<string, string> }) {
  return (
    <li className="history-row">
      <div className="history-main">
        <div>
          <strong>{labelOf(sources, e.source)}</strong> <span className="tag">{labelOf(EARNING_STATUS, e.status)}</span>
        </div>
        <div className="muted small">{earningLine(e)}</div>
      </div>
      <span className="amount income">+${money2(num(e.share_yuan))}</span>
    </li>
  );
}

function LoadMore({ shown, total, busy, onClick }: { shown: number; total: number; busy: boolean; onClick(): void }) {
  if (shown >= total) return null;
  return (
    <button type="button" className="load-more" disabled={busy} onClick={onClick}>
      Load more (showing {shown} / {total})
    </button>
  );
}

function SpendTab() {
  const [filter, setFilter] = useState<TxnFilter>('all');
  const list = usePaged(
    async (offset) => filterTransactions(filter, await fetchBillingTransactions({ type: txnTypeQuery(filter), limit: PAGE, offset })),
    'Failed to load records, please retry',
    filter,
  );
  const chips: [TxnFilter, string][] = [['all', 'All'], ['charge', 'Charges'], ['grant', 'Gifts / rewards'], ['refund', 'Refunds']];
  return (
    <div className="history-panel" data-tab="spend">
      <div className="chips">
        {chips.map(([id, label]) => (
          <button key={id} type="button" className={`chip${filter === id ? ' selected' : ''}`} onClick={() => setFilter(id)}>
            {label}
          </button>
        ))}
      </div>
      {list.state === 'loading' ? (
        <Loading />
      ) : list.state === 'failed' ? (
        <Failed onRetry={() => void list.reload()} />
      ) : list.rows.length === 0 ? (
        <p className="muted history-empty">No balance changes yet.</p>
      ) : (
        <>
          <ul className="history-rows">
            {list.rows.map((t, i) => {
              const a = txnAmount(t);
              return (
                <li key={`${str(t.id)}-${i}`} className="history-row">
                  <span className={`txn-icon ${a.tone}`}>{a.tone === 'income' ? '↓' : '↑'}</span>
                  <div className="history-main">
                    <div>
                      <strong>{str(t.type_label)}</strong> <span className="tag">{str(t.type)}</span>
                    </div>
                    <div className="muted small history-desc" title={str(t.description)}>
                      {str(t.description)}
                    </div>
                    <div className="muted small">
                      {fmtTime(t.created_at)}
                      {t.expires_at ? ` · Credits expire ${fmtDate(t.expires_at)}` : ''}
                    </div>
                  </div>
                  <span className={`amount ${a.tone}`}>{a.text}</span>
                </li>
              );
            })}
          </ul>
          <LoadMore shown={list.rows.length} total={list.total} busy={list.more} onClick={() => void list.loadMore()} />
        </>
      )}
    </div>
  );
}

// A tab with one list loaded whole.
function useWhole<T>(load: () => Promise<T>, failToast: string) {
  const [value, setValue] = useState<T | null>(null);
  const [state, setState] = useState<'loading' | 'ready' | 'failed'>('loading');
  const seq = useRef(0);
  const reload = useCallback(async () => {
    const n = ++seq.current;
    setState('loading');
    try {
      const v = await load();
      if (n !== seq.current) return;
      setValue(v);
      setState('ready');
    } catch {
      if (n !== seq.current) return;
      setState('failed');
      toast.error(failToast);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  useEffect(() => {
    void reload();
  }, [reload]);
  return { value, state, reload };
}

function OrdersTab() {
  const { value, state, reload } = useWhole(fetchPaymentHistory, 'Failed to load orders, please retry');
  return (
    <div className="history-panel" data-tab="orders">
      <p className="muted small">Purchase records of top-up packs and plans. Last 20 shown; contact support for older ones.</p>
      {state === 'loading' ? (
        <Loading />
      ) : state === 'failed' ? (
        <Failed onRetry={() => void reload()} />
      ) : !value?.length ? (
        <p className="muted history-empty">No purchases yet. Use Top up above to subscribe or buy credits.</p>
      ) : (
        <ul className="history-rows">
          {value.map((o, i) => (
            <li key={`${str(o.order_no)}-${i}`} className="history-row">
              <div className="history-main">
                <div>
                  <strong>{str(o.plan_name)}</strong> <span className="tag">{labelOf(ORDER_STATUS, o.status)}</span>
                </div>
                <div className="muted small">
                  {labelOf(PROVIDERS, o.payment_provider)}
                  {num(o.credits) > 0 ? ` · Credited $${money2(num(o.credits) / 100)}` : ''}
                </div>
                <div className="muted small">
                  {fmtTime(o.created_at)}
                  {o.paid_at ? ` · Paid ${fmtTime(o.paid_at)}` : ''} <span className="order-no">{str(o.order_no).slice(-8)}</span>
                </div>
              </div>
              <span className="amount">${money2(num(o.amount_yuan))}</span>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

function HiresTab() {
  const { value, state, reload } = useWhole(fetchEmployeeHistory, 'Failed to load hires, please retry');
  const active = (value ?? []).filter((h) => h.status === 'active').length;
  const total = value?.length ?? 0;
  const now = Date.now();
  return (
    <div className="history-panel" data-tab="hires">
      {state === 'loading' ? (
        <Loading />
      ) : state === 'failed' ? (
        <Failed onRetry={() => void reload()} />
      ) : (
        <>
          <div className="history-summary">
            <span>Total hires <strong>{total}</strong></span>
            <span>Active <strong>{active}</strong></span>
            <span>Expired <strong>{total - active}</strong></span>
          </div>
          {!total ? (
            <p className="muted history-empty">No hires yet. Hire experts from the market to get started.</p>
          ) : (
            <ul className="history-rows">
              {value!.map((h, i) => (
                <li key={`${str(h.id)}-${i}`} className="history-row">
                  <div className="history-main">
                    <div>
                      <strong>{str(h.agent_name)}</strong> <span className="tag">{labelOf(HIRE_STATUS, h.status)}</span>
                    </div>
                    <div className="muted small hire-dates">
                      {fmtDate(h.hired_at)}
                      {h.expires_at ? ` → ${fmtDate(h.expires_at)}` : ''}
                      {hireExpiryNote(h, now) ?? ''}
                    </div>
                  </div>
                  <span className="amount">${money2(num(h.monthly_price_yuan))}/mo</span>
                </li>
              ))}
            </ul>
          )}
        </>
      )}
    </div>
  );
}

function TrialsTab() {
  const { value, state, reload } = useWhole<TrialSummary>(fetchTrialSummary, 'Failed to load trials, please retry');
  return (
    <div className="history-panel" data-tab="trials">
      {state === 'loading' ? (
        <Loading />
      ) : state === 'failed' ? (
        <Failed onRetry={() => void reload()} />
      ) : (
        <>
          <div className="history-summary">
            <span>Tried {value?.total_agents ?? 0} agents</span>
            <span>Total trials {value?.total_used ?? 0}</span>
            <span className="muted">Trials are free (Deep tier only)</span>
          </div>
          {!value?.data.length ? (
            <p className="muted history-empty">No trials yet. Open an agent to try it 3 times free.</p>
          ) : (
            <ul className="history-rows">
              {value.data.map((t, i) => (
                <li key={`${str(t.agent_id)}-${i}`} className="history-row">
                  <div className="history-main">
                    <div>
                      <strong>{str(t.agent_name)}</strong> {num(t.remaining) === 0 && <span className="tag">Exhausted</span>}
                    </div>
                    {t.last_used_at ? <div className="muted small">Last tried {fmtDate(t.last_used_at)}</div> : null}
                  </div>
                  <span className="amount">
                    {num(t.used)}/{num(t.total)} · {num(t.remaining) === 0 ? 'Hire required' : `${num(t.remaining)} left`}
                  </span>
                </li>
              ))}
            </ul>
          )}
        </>
      )}
    </div>
  );
}

function EarningsTab() {
  const list = usePaged(async (offset) => {
    const p = await fetchPayoutEarnings(PAGE, offset);
    return { rows: p.data, total: p.total };
  }, 'Failed to load earnings, please retry', 'earnings');
  return (
    <div className="history-panel" data-tab="earnings">
      <p className="muted small">Earnings come from your agents being hired/borrowed and invite rebates. Withdrawals are handled in Settings.</p>
      {list.state === 'loading' ? (
        <Loading />
      ) : list.state === 'failed' ? (
        <Failed onRetry={() => void list.reload()} />
      ) : list.rows.length === 0 ? (
        <p className="muted history-empty">No earnings yet. Publish an agent or invite friends to start earning.</p>
      ) : (
        <>
          <ul className="history-rows">
            {list.rows.map((e, i) => (
              <EarningRow key={`${str(e.id)}-${i}`} earning={e} sources={EARNING_SOURCES} />
            ))}
          </ul>
          <LoadMore shown={list.rows.length} total={list.total} busy={list.more} onClick={() => void list.loadMore()} />
        </>
      )}
    </div>
  );
}

export function HistoryTabs() {
  const [tab, setTab] = useState<Tab>('spend');
  return (
    <section className="billing-section history">
      <h2>Billing history</h2>
      <div className="tabs" role="tablist">
        {TABS.map(([id, label]) => (
          <button key={id} type="button" role="tab" aria-selected={tab === id} className={`tab${tab === id ? ' active' : ''}`} onClick={() => setTab(id)}>
            {label}
          </button>
        ))}
      </div>
      {tab === 'spend' && <SpendTab />}
      {tab === 'orders' && <OrdersTab />}
      {tab === 'hires' && <HiresTab />}
      {tab === 'trials' && <TrialsTab />}
      {tab === 'earnings' && <EarningsTab />}
    </section>
  );
}
