// Billing: balance, billing rules, plans, top-up packs, the purchase dialog and the history.
import { useEffect, useState } from 'react';
import { fetchPricing, type Pricing } from '../api/billing';
import { availableBalance, money2, packView, planCards, planName } from '../billing/plans';
import { useWorkspace } from '../state/useWorkspace';
import { HistoryTabs } from './billing/HistoryTabs';
import { PurchaseDialog, type PurchaseTarget } from './billing/PurchaseDialog';
import { ViewFrame } from './ViewFrame';
import './billing/billing.css';

const RULES = [
  '· Charged per chat (Deep $0.10, Deeper $0.30) — same price for everyone; gift/plan allowance (expiring) is spent before top-up credits (permanent)',
  '· Long conversations are billed in 100K-token segments — complex tasks are charged fairly',
  '· Image understanding and web search run on tool models, billed at Deep tier',
  '· Daily check-in earns extra Deep chats and small credits; $5 sign-up bonus (valid 14 days)',
  '· Context auto-compression: older messages and tool results are condensed for faster, cheaper runs',
  "· Plan allowance resets monthly and doesn't roll over; top-up credits never expire",
];

export default function BillingView() {
  const user = useWorkspace((s) => s.user);
  const [pricing, setPricing] = useState<Pricing | null>(null);
  const [target, setTarget] = useState<PurchaseTarget | null>(null);
  useEffect(() => {
    let live = true;
    void fetchPricing('en').then((p) => live && setPricing(p));
    return () => {
      live = false;
    };
  }, []);

  const plan = user?.plan || 'free';
  const cards = planCards(pricing?.memberships ?? [], plan);
  const packs = (pricing?.packs ?? []).map(packView);
  const first = packs[0];
  const topUp = () => first && setTarget({ type: 'topup', id: first.id, name: first.name, amountUsd: first.price });

  return (
    <ViewFrame
      icon="💳"
      title="Plans & balance"
      subtitle="Four plans; plan allowance is spent before top-up credits"
      actions={
        <button type="button" className="primary" disabled={!first} onClick={topUp}>
           Top up
        </button>
      }
    >
      <div className="billing-page">
        <section className="billing-section balance-card">
          <div>
            <div className="muted small">Available balance</div>
            <div className="balance-total">${money2(availableBalance(user))}</div>
            {plan !== 'free' && <span className="badge current-plan">Current plan: {planName(plan)}</span>}
          </div>
          <div className="balance-parts">
            <div>
              <span> Plan allowance</span> <span className="muted small">30 days</span>
              <strong>${money2((user?.subscription_balance ?? 0) / 100)}</strong>
            </div>
            <div>
              <span> Top-up credits</span> <span className="muted small">Never expires</span>
              <strong>${money2((user?.token_balance ?? 0) / 100)}</strong>
            </div>
          </div>
        </section>

        <section className="billing-section rules">
          <h2> Billing rules</h2>
          <div className="tiers">
            <div className="tier">
              <strong>Deep</strong> <span className="tier-price">$0.10/chat</span>
              <p className="muted small">Fast answers for everyday questions and most tasks</p>
            </div>
            <div className="tier">
              <strong>Deeper</strong> <span className="tier-price">$0.30/chat</span>
              <p className="muted small">Maximum reasoning for complex analysis and multi-step tasks</p>
            </div>
          </div>
          <ul className="rule-points muted small">
            {RULES.map((r) => (
              <li key={r}>{r}</li>
            ))}
          </ul>
        </section>

        <section className="billing-section">
          <h2>Subscribe</h2>
          <div className="plan-cards">
            {cards.map((c) => (
              <div key={c.key} className={`plan-card${c.current ? ' current' : ''}`} data-plan={c.key}>
                <div className="plan-badges">
                  {c.recommended && <span className="badge ok">Recommended</span>}
                  {c.current && <span className="badge">Current</span>}
                </div>
                <h3>{c.name}</h3>
                <div className="plan-price">
                  ${c.price}
                  <span className="muted small">/mo</span>
                </div>
                <p className="muted small plan-includes">{c.includes}</p>
                <button type="button" className={c.button.disabled ? '' : 'primary'} disabled={c.button.disabled} onClick={() => setTarget({ type: 'plan', id: c.key, name: c.name, amountUsd: c.price })}>
                  {c.button.label}
                </button>
              </div>
            ))}
          </div>
        </section>

        {packs.length > 0 && (
          <section className="billing-section">
            <h2>Top-up packs</h2>
            <div className="pack-cards">
              {packs.map((p, i) => (
                <div key={`${p.id}-${i}`} className="pack-card" data-pack={p.id}>
                  <h3>{p.name}</h3>
                  <div className="plan-price">${p.price}</div>
                  <div className="muted small">Credited ${p.credited}</div>
                  {p.bonus !== null && <span className="badge ok pack-bonus">Bonus ${p.bonus}</span>}
                  <button type="button" onClick={() => setTarget({ type: 'topup', id: p.id, name: p.name, amountUsd: p.price })}>
                    Buy
                  </button>
                </div>
              ))}
            </div>
          </section>
        )}

        <HistoryTabs />
      </div>
      {target && <PurchaseDialog key={`${target.type}:${target.id}`} target={target} onClose={() => setTarget(null)} />}
    </ViewFrame>
  );
}
