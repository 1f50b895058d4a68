// The Creator Center: the entry bar, the certification application and its review states, and,
// once approved, publishing, the work history and the earnings account.
import { useCallback, useEffect, useRef, useState } from 'react';
import { fetchCertStatus, fetchEligibility } from '../api/creator';
import { creatorPage, eligibilityHover, type CreatorPage } from '../creator/rules';
import { getStore } from '../state/store';
import { useWorkspace } from '../state/useWorkspace';
import { ApplyForm, DEPOSIT } from './creator/ApplyForm';
import { EarningsAccount } from './creator/EarningsAccount';
import { EntryBarPanel } from './creator/EntryBar';
import { PublishBlock } from './creator/PublishBlock';
import { WorkHistory } from './creator/WorkHistory';
import { ViewFrame } from './ViewFrame';
import './billing/billing.css';

type Obj = Record<string, unknown>;
const TITLE = 'Creator Center';

function Intro({ mode, eligibility, onApply }: { mode: 'guest' | 'apply'; eligibility: Obj | null; onApply(): void }) {
  const canApply = !eligibility || !!eligibility.ok;
  return (
    <div className="creator-intro">
      <section className="billing-section">
        <h2>Become a certified Orvanta creator</h2>
        <p>Package your professional skills into an AI employee, list it on the Agent Market and earn an ongoing share of every hire.</p>
      </section>
      <section className="billing-section">
        <h2>Why become a creator</h2>
        <div className="stat-grid">
          <div className="stat">
            <strong>Ongoing share</strong>
            <span className="muted small">Earn a share of every hire of your employee, month after month.</span>
          </div>
          <div className="stat">
            <strong>Capability as an asset</strong>
            <span className="muted small">Your know-how keeps working for you as a reusable employee.</span>
          </div>
          <div className="stat">
            <strong>List on the market</strong>
            <span className="muted small">Verified creators are featured in the Agent Market.</span>
          </div>
          <div className="stat">
            <strong>Low barrier to start</strong>
            <span className="muted small">The $99 deposit is refundable.</span>
          </div>
        </div>
      </section>
      <section className="billing-section">
        <h2>What it takes to become a creator</h2>
        {eligibility ? (
          <EntryBarPanel eligibility={eligibility} />
        ) : (
          <div className="muted small">
            <p>Meet either of two tracks:</p>
            <p>
              <strong>Time track</strong>: account age at least 90 days and at least 30 entries in the work log.
            </p>
            <p>
              <strong>Task track (fast)</strong>: at least 100 real tasks.
            </p>
            <p>Sign in to see your real-time progress.</p>
          </div>
        )}
      </section>
      <section className="billing-section">
        <h2>How to become a creator</h2>
        <ol className="creator-steps">
          <li>Verify identity</li>
          <li>Pay the deposit</li>
          <li>Await review</li>
          <li>Distill &amp; publish</li>
        </ol>
      </section>
      <div className="choice-row creator-cta">
        {mode === 'guest' ? (
          <>
            <span className="muted">Sign in to check your eligibility and apply</span>
            <button type="button" className="primary" onClick={() => getStore().getState().setLoginOpen(true)}>
              Sign in / Sign up
            </button>
          </>
        ) : (
          <button type="button" className="primary apply" disabled={!canApply} title={canApply ? undefined : eligibilityHover(eligibility!)} onClick={onApply}>
            Apply for certification
          </button>
        )}
      </div>
    </div>
  );
}

function Approved({ status, returned }: { status: Obj; returned: boolean }) {
  return (
    <>
      <section className="billing-section approved">
        <h2>
          Certification approved <span className="badge ok">{status.is_verified === 2 ? 'Recognized L2' : 'Individual L1'}</span>
        </h2>
        <p className="muted small">{returned ? 'Your certification is approved; the deposit has been refunded/deducted.' : 'Deposit held — you can request a refund anytime (back to your platform balance).'}</p>
        <h3>Creator benefits</h3>
        <ul className="rule-points small">
          <li>Higher advisory fee cap (Individual ≤$199/mo, Recognized ≤$499/mo)</li>
          <li>Higher share of advisory fees (Individual 60%, Recognized 70%, unverified 50%)</li>
          <li>Verified badge shown in the market, boosting buyer trust</li>
        </ul>
        <p className="note-box small"> Self-improving employees: low buyer ratings trigger an analysis and improvement patches of your published employee.</p>
      </section>
      <PublishBlock />
      <WorkHistory />
      <EarningsAccount />
    </>
  );
}

export default function CreatorCenterView() {
  const user = useWorkspace((s) => s.user);
  const [status, setStatus] = useState<Obj | null>(null);
  const [eligibility, setEligibility] = useState<Obj | null>(null);
  const [loading, setLoading] = useState(true);
  const [applying, setApplying] = useState(false);
  const seq = useRef(0);
  const load = useCallback(async () => {
    const n = ++seq.current;
    setLoading(true);
    const [s, e] = await Promise.all([fetchCertStatus(), fetchEligibility()]);
    if (n !== seq.current) return;
    setStatus(s);
    setEligibility(e);
    setLoading(false);
  }, []);
  const signedIn = !!user;
  useEffect(() => {
    if (signedIn) void load();
  }, [signedIn, load]);

  if (!signedIn) {
    return (
      <ViewFrame icon="🎨" title={TITLE} subtitle="Turn your professional skills into agents and earn ongoing income">
        <div className="creator-page" data-page="guest">
          <Intro mode="guest" eligibility={null} onApply={() => {}} />
        </div>
      </ViewFrame>
    );
  }

  const page: CreatorPage | null = status ? creatorPage(status) : null;
  const app = (status?.application && typeof status.application === 'object' ? status.application : {}) as Obj;
  const afterApply = () => {
    setApplying(false);
    void load();
  };
  let body: React.ReactNode;
  if (loading && !status) body = <span className="spinner" />;
  else if (!status)
    body = (
      <div className="billing-section">
        <h2>Load failed</h2>
        <p className="muted">Couldn't fetch your certification status. Please try again.</p>
        <button type="button" onClick={() => void load()}>
           Try again
        </button>
      </div>
    );
  else if (applying) body = <ApplyForm onDone={afterApply} onCancel={() => setApplying(false)} />;
  else if (page === 'approved' || page === 'approved_returned') body = <Approved status={status} returned={page === 'approved_returned'} />;
  else if (page === 'awaiting_deposit')
    body = (
      <section className="billing-section">
        <h2>Awaiting deposit payment</h2>
        <p>Your application is submitted. Complete the ${DEPOSIT} deposit to proceed.</p>
        <p className="muted small">After paying via WhatsApp/PayPal, click "I've paid" below to refresh your status.</p>
        <button type="button" className="primary" onClick={() => void load()}>
           I've paid — refresh status
        </button>
      </section>
    );
  else if (page === 'review')
    body = (
      <section className="billing-section">
        <h2>Certification under review</h2>
        <p>Deposit received. We'll complete the review within 1-3 business days — the result will show here.</p>
        <button type="button" onClick={() => void load()}>
           Refresh status
        </button>
      </section>
    );
  else if (page === 'rejected' || page === 'rejected_forfeited') {
    const forfeited = page === 'rejected_forfeited';
    body = (
      <section className="billing-section rejected">
        <h2>{forfeited ? 'Certification rejected (deposit forfeited)' : 'Certification not approved'}</h2>
        {typeof app.review_note === 'string' && app.review_note && <p className="review-note">{app.review_note}</p>}
        <p className="muted small">{forfeited ? 'Deposit forfeited for fraudulent credentials — non-refundable.' : 'Your deposit has been returned to your platform balance. Update your details and apply again.'}</p>
        {!forfeited && (
          <button type="button" className="primary" onClick={() => setApplying(true)}>
            Apply again 
          </button>
        )}
      </section>
    );
  } else body = <Intro mode="apply" eligibility={eligibility} onApply={() => setApplying(true)} />;

  return (
    <ViewFrame
      icon="🎨"
      title={TITLE}
      subtitle="Once verified, publish agents to the Agent Market and earn a share of every hire"
      actions={
        <button type="button" onClick={() => void load()}>
           Refresh
        </button>
      }
    >
      <div className="creator-page" data-page={applying ? 'apply-form' : (page ?? (loading ? 'loading' : 'failed'))}>
        {body}
      </div>
    </ViewFrame>
  );
}
