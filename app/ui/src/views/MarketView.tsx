// The agent market: the vendor's catalogue of ready-made employees, searchable by text and
// category; a card opens the agent's detail with hire and trial.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { fetchMarketList, type MarketAgent } from '../api/market';
import {
  ALL_CHIP, categoryEmoji, categoryLabel, count, isOfficial, MARKET_CHIPS, matchesListing, priceText, ratingText,
  shownDescription, shownName, textList,
} from '../market/format';
import { MarketDetail } from './market/MarketDetail';
import { Tags } from './market/Tags';
import './market/market.css';

export const LOAD_FAILED = "Couldn't load the market. Check your connection and try again.";
export const MARKET_EMPTY = 'The market is empty right now';
const PLACEHOLDERS = 9;

function AgentCard({ agent, onOpen }: { agent: MarketAgent; onOpen(): void }) {
  const official = isOfficial(agent);
  const price = priceText(agent);
  const tags = textList(agent.tags).slice(0, 3);
  const limit = count(agent.daily_usage_limit);
  const samples = count(agent.samples_count);
  return (
    <button type="button" className="mk-card" data-agent={agent.agent_id} onClick={onOpen}>
      <div className="mk-card-head">
        <span className="mk-cat-icon" aria-hidden>{categoryEmoji(agent.category)}</span>
        <div className="mk-card-titles">
          <div className="mk-card-name">
            {shownName(agent)}
            {official && <span className="mk-badge official"> Official</span>}
          </div>
          {typeof agent.display_name === 'string' && agent.display_name && <div className="mk-card-display muted small">{agent.display_name}</div>}
        </div>
      </div>
      <div className="mk-card-desc">{shownDescription(agent)}</div>
      <Tags tags={tags} />
      {agent.is_media_heavy === true && limit > 0 && <div className="mk-media small"> Media · {limit}/day</div>}
      <div className="mk-card-foot small">
        <span className="mk-price">
          {official ? 'Free' : price.text}
          {!official && price.monthly && <span className="muted">/mo</span>}
        </span>
        <span className="mk-cat muted">{categoryLabel(agent.category)}</span>
        {samples > 0 && <span className="mk-samples muted">{samples} real samples</span>}
        <span className="mk-rating">★ {ratingText(agent.avg_rating)}</span>
      </div>
    </button>
  );
}

export default function MarketView() {
  const [items, setItems] = useState<MarketAgent[]>([]);
  const [loading, setLoading] = useState(true);
  const [message, setMessage] = useState<string | null>(null);
  const [failed, setFailed] = useState(false);
  const [chip, setChip] = useState(ALL_CHIP);
  const [search, setSearch] = useState('');
  const [open, setOpen] = useState<MarketAgent | null>(null);
  // Only the newest catalogue request may fill the view.
  const generation = useRef(0);

  const load = useCallback(async () => {
    const mine = ++generation.current;
    setLoading(true);
    setMessage(null);
    setFailed(false);
    try {
      const list = await fetchMarketList({ limit: 200 });
      if (mine !== generation.current) return;
      setItems(list.items);
      if (list.total === 0 && list.items.length === 0) setMessage(MARKET_EMPTY);
    } catch (e) {
      if (mine !== generation.current) return;
      setFailed(true);
      setMessage(e instanceof Error ? e.message : String(e));
    } finally {
      if (mine === generation.current) setLoading(false);
    }
  }, []);

  useEffect(() => {
    void load();
    return () => {
      generation.current++;
    };
  }, [load]);

  const shown = useMemo(() => items.filter((a) => matchesListing(a, chip, search)), [items, chip, search]);

  return (
    <section className="view-frame market-view">
      <header className="view-header">
        <span className="view-icon">🛍️</span>
        <div className="view-titles">
          <h1>Agent Market</h1>
          <p>{items.length} agents · Official free · UGC from $9.9/mo</p>
        </div>
      </header>
      <div className="view-body">
        <div className="view-content mk-content">
          <div className="mk-search">
            <input
              className="search"
              placeholder="Search agents / skills / industries..."
              aria-label="Search agents"
              value={search}
              onChange={(e) => setSearch(e.target.value)}
            />
            {search && (
              <button type="button" className="mk-clear" title="Clear search" aria-label="Clear search" onClick={() => setSearch('')}>
                ✕
              </button>
            )}
          </div>
          <div className="mk-chips" role="tablist">
            {MARKET_CHIPS.map((c) => (
              <button key={c.key} type="button" role="tab" aria-selected={chip === c.key} className={`mk-chip${chip === c.key ? ' active' : ''}`} onClick={() => setChip(c.key)}>
                {c.label}
              </button>
            ))}
          </div>
          {loading ? (
            <div className="mk-grid" aria-busy="true">
              {Array.from({ length: PLACEHOLDERS }, (_, i) => (
                <div key={i} className="mk-card mk-placeholder" />
              ))}
            </div>
          ) : message !== null ? (
            <div className={`mk-panel${failed ? ' error' : ''}`} role={failed ? 'alert' : 'status'}>
              {failed ? (
                <>
                  <p>{LOAD_FAILED}</p>
                  {message !== LOAD_FAILED && <p className="muted small">{message}</p>}
                </>
              ) : (
                <p>{message}</p>
              )}
              <button type="button" onClick={() => void load()}>
                Try again
              </button>
            </div>
          ) : shown.length === 0 ? (
            <div className="mk-panel">
              <p>No matching agents found</p>
            </div>
          ) : (
            <div className="mk-grid">
              {shown.map((a) => (
                <AgentCard key={a.agent_id} agent={a} onOpen={() => setOpen(a)} />
              ))}
            </div>
          )}
        </div>
      </div>
      {open && <MarketDetail key={open.agent_id} agent={open} onClose={() => setOpen(null)} />}
    </section>
  );
}
