// Invite & Earn: the referral code, a share text the vendor's model can rewrite, the counts and
// the reward rules.
import { useCallback, useEffect, useRef, useState } from 'react';
import { fetchReferralSummary, generateReferralCopy, type ReferralSummary } from '../api/referral';
import { toast } from '../state/toast';
import { ViewFrame } from './ViewFrame';
import './billing/billing.css';

const TITLE = 'Invite & Earn';
const shareTextOf = (code: string, bonus: number) => `Orvanta AI makes work faster! Use my invite code ${code} to register — both get $${bonus} in credits.`;

async function copyText(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    toast.error('Copy failed, please select and copy manually');
    return false;
  }
}

export default function InviteView() {
  const [summary, setSummary] = useState<ReferralSummary | null>(null);
  const [state, setState] = useState<'loading' | 'ready' | 'failed'>('loading');
  const [share, setShare] = useState('');
  const [generating, setGenerating] = useState(false);
  const [codeCopied, setCodeCopied] = useState(false);
  const [textCopied, setTextCopied] = useState(false);
  const seq = useRef(0);
  const timers = useRef<ReturnType<typeof setTimeout>[]>([]);
  useEffect(() => () => timers.current.forEach(clearTimeout), []);
  const flash = (set: (v: boolean) => void) => {
    set(true);
    timers.current.push(setTimeout(() => set(false), 1500));
  };

  const load = useCallback(async () => {
    const n = ++seq.current;
    setState('loading');
    try {
      const s = await fetchReferralSummary();
      if (n !== seq.current) return;
      setSummary(s);
      setState(s ? 'ready' : 'failed');
      if (s?.code) setShare(shareTextOf(s.code, Math.round(s.bonus_per_ref / 100)));
    } catch {
      if (n !== seq.current) return;
      setSummary(null);
      setState('failed');
      toast.error('Failed to load invite info, please retry');
    }
  }, []);
  useEffect(() => {
    void load();
  }, [load]);

  if (state !== 'ready' || !summary) {
    return (
      <ViewFrame icon="🎁" title={TITLE} subtitle="Invite friends to join and both get rewards">
        <div className="invite-page">
          {state === 'loading' ? (
            <span className="spinner" />
          ) : (
            <div className="history-failed">
              <p>Failed to load invite info</p>
              <button type="button" onClick={() => void load()}>
                 Retry
              </button>
            </div>
          )}
        </div>
      </ViewFrame>
    );
  }

  const bonus = Math.round(summary.bonus_per_ref / 100);
  const generate = async () => {
    setGenerating(true);
    const text = await generateReferralCopy();
    setGenerating(false);
    if (text) {
      setShare(text);
      toast.success('New share text generated');
    } else toast.error('Generation failed, using default text');
  };
  return (
    <ViewFrame icon="🎁" title={TITLE} subtitle={`A friend's first payment rewards both with $${bonus}`}>
      <div className="invite-page">
        <section className="billing-section">
          <h2> My invite code</h2>
          <div className="invite-code">{summary.code}</div>
          <div>
            <button type="button" className="primary" onClick={() => void copyText(summary.code).then((ok) => ok && (flash(setCodeCopied), toast.success('Invite code copied')))}>
              {codeCopied ? 'Copied' : 'Copy invite code'}
            </button>
          </div>
          <p className="muted small">Friends enter this code when registering, or open your share link</p>
        </section>

        <section className="billing-section">
          <h2> Share text</h2>
          <div>
            <button type="button" disabled={generating} onClick={() => void generate()}>
              {generating && <span className="spinner" />} AI generate new text
            </button>
          </div>
          <textarea className="share-text" rows={3} value={share} onChange={(e) => setShare(e.target.value)} aria-label="Share text" />
          <div>
            <button type="button" disabled={!share} onClick={() => void copyText(share).then((ok) => ok && (flash(setTextCopied), toast.success('Share text copied')))}>
              {textCopied ? 'Copied to clipboard' : 'Copy all'}
            </button>
          </div>
        </section>

        <section className="stat-grid invite-figures">
          <div className="stat">
            <span className="muted small">Invited</span>
            <strong>{summary.referrals}</strong>
          </div>
          <div className="stat em">
            <span className="muted small">Rewarded</span>
            <strong>{summary.rewarded}</strong>
          </div>
          <div className="stat">
            <span className="muted small">Pending</span>
            <strong>{summary.pending}</strong>
          </div>
          <div className="stat em">
            <span className="muted small">Total earned</span>
            <strong>${Math.round(summary.earned / 100)}</strong>
          </div>
        </section>

        <section className="note-box invite-rules">
          <p>
            <strong>Reward rules: </strong>When a friend registers with your code and makes their first real payment, both of you get <strong>${bonus}</strong> in credits.
          </p>
          <p>
            <strong>Milestone rewards: </strong>5 friends extra +$20, 20 friends extra +$50 (paid into bonus balance).
          </p>
          <p>
            <strong>Note: </strong>Rewards are granted when a friend makes their first payment; registering alone doesn't count. Each person can only be invited once.
          </p>
        </section>
        {summary.pending > 0 && (
          <p className="note-box invite-pending">
            You have {summary.pending} friends who registered but haven't paid yet — remind them to top up and both of you get the reward.
          </p>
        )}
      </div>
    </ViewFrame>
  );
}
