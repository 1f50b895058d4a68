// An agent's detail dialog: price, what it does, real work samples, quick prompts, the optimisation
// record, and hire / trial / use for free.
import { useEffect, useRef, useState, type ReactNode } from 'react';
import {
  fetchDistillStats, fetchHireableBalance, fetchMarketDetail, fetchTrialStatus, loadDistillPatches,
  type DistillPatch, type DistillStats, type HireableBalance, type MarketAgent, type TrialStatus,
} from '../../api/market';
import { toast } from '../../state/toast';
import { hireAgent, takeAgent, trialAgent, TRIALS_USED_UP } from '../../market/actions';
import {
  categoryLabel, count, distillSamples, formatUsDate, isOfficial, money, priceText, ratingText, shownDescription, shownName,
  textList,
} from '../../market/format';
import { getStore } from '../../state/store';
import { Modal } from '../chat/seams';
import { Tags } from './Tags';

const TIER_RATES = ' Deep $0.10 / Deeper $0.30 per 100k tokens';
const DISCLAIMER =
  "This agent's output is for reference only and is not professional legal, medical, or investment advice. Consult a licensed professional for major decisions.";
const PATCHES_SHOWN = 10;

interface ProofRecord {
  stats: DistillStats | null;
  patches: DistillPatch[] | null;
}

function OptimisationRecord({ record }: { record: ProofRecord }) {
  const [expanded, setExpanded] = useState(false);
  const { stats, patches } = record;
  if (!stats && !patches) return null;
  const runs = stats?.exec_count ?? 0;
  const patchCount = patches?.length || stats?.patch_count || 0;
  if (runs === 0 && patchCount === 0) return null;
  const list = patches ?? [];
  const last = formatUsDate(stats?.last_exec_at ?? null);
  return (
    <section className="mk-section mk-proof">
      <h3>Distillation proof</h3>
      <p className="muted small">Continuously optimized from real runs</p>
      <div className="mk-proof-figures small">
        {runs > 0 && <span>{runs} real runs</span>}
        {stats && stats.rated_count > 0 && <span>avg {ratingText(stats.avg_rating)}</span>}
        {patchCount > 0 && <span>{patchCount} distillation patches</span>}
        {last && <span>Last run {last}</span>}
      </div>
      {list.length > 0 && (
        <>
          <button type="button" className="link small" onClick={() => setExpanded(!expanded)}>
            {expanded ? 'Collapse' : `View ${list.length} optimization records`}
          </button>
          {expanded && (
            <ul className="mk-patches">
              {list.slice(0, PATCHES_SHOWN).map((p) => (
                <li key={p.id}>
                  <div className="small">
                    <b>{p.patch_type}</b> <span className="muted">{formatUsDate(p.created_at)}</span>
                  </div>
                  <div className="mk-patch-content small">{p.content}</div>
                </li>
              ))}
            </ul>
          )}
        </>
      )}
    </section>
  );
}

function copyPrompt(text: string) {
  const write = navigator.clipboard?.writeText(text) ?? Promise.reject(new Error('no clipboard'));
  write.then(
    () => toast.success('Copied — paste it into a chat'),
    () => toast.error('Copy failed — select it manually'),
  );
}

export function MarketDetail({ agent: opened, onClose }: { agent: MarketAgent; onClose(): void }) {
  const [agent, setAgent] = useState<MarketAgent>(opened);
  const [trial, setTrial] = useState<TrialStatus | null>(null);
  const [balance, setBalance] = useState<HireableBalance | null>(null);
  const [record, setRecord] = useState<ProofRecord>({ stats: null, patches: null });
  const [busy, setBusy] = useState(false);
  // Replies for a dialog that was closed or replaced are dropped.
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    const id = opened.agent_id;
    void fetchMarketDetail(id).then((d) => {
      if (alive.current && d && d.agent_id === id) setAgent((cur) => (cur.agent_id === id ? { ...cur, ...d } : cur));
    });
    void fetchTrialStatus(id).then((t) => alive.current && setTrial(t));
    void fetchHireableBalance().then((b) => alive.current && setBalance(b));
    void Promise.all([fetchDistillStats(id), loadDistillPatches(id)]).then(([stats, patches]) => alive.current && setRecord({ stats, patches }));
    return () => {
      alive.current = false;
    };
  }, [opened.agent_id]);

  const official = isOfficial(agent);
  const price = priceText(agent);
  const name = shownName(agent);
  const display = typeof agent.display_name === 'string' ? agent.display_name : '';
  const creator = typeof agent.creator_title === 'string' ? agent.creator_title : '';
  const tags = textList(agent.tags);
  const samples = distillSamples(agent.distill_samples);
  const prompts = textList(agent.quick_prompts);
  const limit = count(agent.daily_usage_limit);

  const store = () => getStore().getState();
  const run = async (action: () => Promise<boolean>) => {
    if (busy) return;
    setBusy(true);
    let close = false;
    try {
      close = await action();
    } finally {
      if (alive.current) setBusy(false);
    }
    if (close) onClose();
  };
  const hire = () => run(() => hireAgent(store(), toast, agent));
  const tryIt = () => run(() => trialAgent(store(), toast, agent));
  const take = () => run(() => takeAgent(store(), agent));

  let footer: ReactNode;
  if (official) {
    footer = (
      <>
        <button type="button" className="primary" disabled={busy} onClick={take}>Use for free</button>
        <p className="muted small">Official agent — free to hire (balance charged by depth)</p>
      </>
    );
  } else if (trial?.hired) {
    footer = (
      <>
        <button type="button" className="primary" disabled={busy} onClick={take}>Hire agent (hired)</button>
        <p className="muted small">Hired — unlimited calls</p>
      </>
    );
  } else {
    const hireButton = (
      <button type="button" className="primary mk-hire" disabled={busy} onClick={hire}>
        {busy ? 'Processing...' : `Hire now ${price.text}/mo`}
      </button>
    );
    footer = !trial ? (
      <>
        {hireButton}
        <p className="muted small">Hiring costs the advisory fee/mo; calls are billed at Deep $0.10 / Deeper $0.30 per 100k tokens</p>
      </>
    ) : (
      <>
        <div className="mk-footer-buttons">
          {hireButton}
          {trial.remaining > 0 ? (
            <button type="button" className="mk-trial" disabled={busy} onClick={tryIt}> Free trial ({trial.remaining} left)</button>
          ) : (
            <span className="mk-trials-used small">{TRIALS_USED_UP}</span>
          )}
        </div>
        <p className="muted small">Hiring pays the advisory fee/mo; each call is billed separately at 0.1×/0.2×/0.5× of the balance</p>
      </>
    );
  }

  return (
    <Modal label={`${name} details`} onClose={onClose}>
      <div className="mk-detail" data-agent={agent.agent_id}>
        <header className="mk-detail-head">
          <h2>
            {name || categoryLabel(agent.category)}
            {official && <span className="mk-badge official"> Official pick</span>}
          </h2>
          <p className="muted small">
            {display && `${display} · `}
            {categoryLabel(agent.category)}
            {creator && ` · ${creator}`}
          </p>
          <button type="button" className="mk-close" title="Close" aria-label="Close" onClick={onClose}>✕</button>
        </header>

        <section className="mk-section mk-price-panel">
          {official ? (
            <>
              <div className="small muted"> Official pick</div>
              <div className="mk-price-big">Free</div>
              <p className="small muted">Official agents are free to hire; balance is charged by depth:{TIER_RATES}.</p>
            </>
          ) : (
            <>
              <div className="small muted"> Advisory fee</div>
              <div className="mk-price-big">
                {price.text}
                <span className="muted">/mo</span>
              </div>
              <p className="small muted">Hiring gives you full access to this agent. Each call is also charged by model tier:{TIER_RATES}.</p>
              {balance && (
                <p className="small mk-balance">
                  Hireable balance ${money(balance.hireable_fen)}
                  {balance.balance_fen > 0 && ` (plus $${money(balance.balance_fen)} bonus credit — usable but not hireable)`}
                </p>
              )}
            </>
          )}
        </section>

        {agent.is_media_heavy === true && limit > 0 && (
          <p className="mk-media small"> This agent involves image/video generation — limited to {limit} uses per day</p>
        )}

        <section className="mk-section">
          <h3>What it does</h3>
          <p className="mk-detail-desc">{shownDescription(agent)}</p>
          <Tags tags={tags} />
        </section>

        {samples.length > 0 && (
          <section className="mk-section">
            <h3>
              Real work samples <span className="muted small">{samples.length}</span>
            </h3>
            <ul className="mk-samples-list">
              {samples.map((s, i) => (
                <li key={i}>
                  <span className="mk-tag">{s.type}</span> <b>{s.title}</b>
                  <div className="muted small">{s.summary}</div>
                </li>
              ))}
            </ul>
          </section>
        )}

        {prompts.length > 0 && (
          <section className="mk-section">
            <h3>Try asking</h3>
            <div className="mk-prompts">
              {prompts.map((p, i) => (
                <button key={`${i}-${p}`} type="button" className="mk-prompt small" onClick={() => copyPrompt(p)}>
                  {p}
                </button>
              ))}
            </div>
          </section>
        )}

        <div className="mk-detail-meta small">
          <span>★ {ratingText(agent.avg_rating)}</span>
          <span>{count(agent.hire_count)} hired</span>
        </div>
        <p className="muted small mk-disclaimer">{DISCLAIMER}</p>

        <OptimisationRecord record={record} />

        <footer className="mk-detail-footer">{footer}</footer>
      </div>
    </Modal>
  );
}
