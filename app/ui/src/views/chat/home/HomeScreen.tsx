// The screen of an empty chat task: greeting, sessions to continue, suggestions and capabilities.
import { useEffect, useMemo, useState } from 'react';
import { onSessionsChanged, sessionsCache } from '../../../conversations/sessionList';
import { storage } from '../../../platform/storage';
import { getStore } from '../../../state/store';
import type { ChatSession } from '../../../state/sessions';
import type { Agent } from '../../../state/types';
import { useWorkspace } from '../../../state/useWorkspace';
import { appendPrompt, continueAge, greeting, homeSuggestions, homeTiles, STARTER_PROMPT, subtitle, type Tile } from './home';

const EXPAND_KEY = 'qv-home-expand';
const CHIEF = 'general';

function fill(text: string) {
  const st = getStore().getState();
  st.patch({ input: appendPrompt(st.input, text) });
}

function runTile(t: Tile) {
  const st = getStore().getState();
  if (t.action.kind === 'fill') st.patch({ input: t.action.text });
  else if (t.action.kind === 'video') st.patch({ videoFlowOpen: !st.videoFlowOpen });
  else st.patch({ browserPanelOpen: !st.browserPanelOpen });
}

function Panels({ agent, isChief, which }: { agent: Agent | undefined; isChief: boolean; which: 'suggest' | 'caps' | 'both' }) {
  const today = new Date();
  const suggestions = useMemo(() => homeSuggestions(today, isChief ? null : agent?.suggestions ?? []), [isChief, agent, today.toDateString()]);
  const tiles = useMemo(() => homeTiles(isChief ? null : agent?.capabilities ?? []), [isChief, agent]);
  return (
    <>
      {which !== 'caps' && (
        <div className="home-suggestions">
          {suggestions.map((s) => (
            <button type="button" key={s.title} className="suggestion" onClick={() => fill(s.prompt)} title={s.prompt}>
              {s.title}
            </button>
          ))}
        </div>
      )}
      {which !== 'suggest' && (
        <div className="home-tiles">
          {tiles.map((t) => (
            <button type="button" key={t.label} className="tile" onClick={() => runTile(t)}>
              <strong>{t.label}</strong>
              <span className="muted small">{t.description}</span>
            </button>
          ))}
        </div>
      )}
    </>
  );
}

function openSaved(s: ChatSession) {
  const st = getStore().getState() as unknown as { openSession?: (id: string) => unknown; patch(p: object): void };
  if (typeof st.openSession === 'function') void st.openSession(s.id);
  else st.patch({ view: 'workspace' });
}

export function HomeScreen({ agentId }: { agentId: string }) {
  const agent = useWorkspace((s) => s.agents.find((a) => a.id === agentId));
  const agents = useWorkspace((s) => s.agents);
  const nickname = useWorkspace((s) => s.userNickname);
  const [sessions, setSessions] = useState<ChatSession[]>(sessionsCache.list);
  useEffect(() => onSessionsChanged(setSessions), []);
  const [expand, setExpand] = useState<string | null>(() => storage.get(EXPAND_KEY));
  const toggle = (k: 'suggest' | 'caps') => {
    const next = expand === k ? null : k;
    setExpand(next);
    if (next) storage.set(EXPAND_KEY, next);
    else storage.remove(EXPAND_KEY);
  };
  const isChief = agentId === CHIEF;
  const now = new Date();
  const titled = sessions.filter((s) => s.title && (isChief || s.agentId === agentId));
  const recent = titled.filter((s) => !s.archived).sort((a, b) => b.updatedAt - a.updatedAt).slice(0, 4);
  const title = greeting(now, nickname);
  const sub = subtitle(now, isChief ? null : agent?.name ?? null);
  if (titled.length) {
    return (
      <div className="home returning">
        <h1>{title}</h1>
        <p className="muted">{sub}</p>
        <div className="home-section">CONTINUE</div>
        <div className="continue-list">
          {recent.map((s) => (
            <button type="button" key={s.id} className="continue" onClick={() => openSaved(s)}>
              <span className="continue-title">{s.title}</span>
              {isChief && <span className="muted small">{agents.find((a) => a.id === s.agentId)?.name ?? ''}</span>}
              <span className="muted small">{continueAge(s.updatedAt, now.getTime())}</span>
            </button>
          ))}
        </div>
        <div className="home-toggles">
          <button type="button" className={expand === 'suggest' ? 'on' : ''} onClick={() => toggle('suggest')}>
            {isChief ? 'Recommended' : `${agent?.name ?? ''} picks`}
          </button>
          <button type="button" className={expand === 'caps' ? 'on' : ''} onClick={() => toggle('caps')}>
            What I can do
          </button>
        </div>
        {expand === 'suggest' || expand === 'caps' ? <Panels agent={agent} isChief={isChief} which={expand} /> : null}
      </div>
    );
  }
  return (
    <div className="home first">
      <div className="home-avatar">{agent?.icon}</div>
      <h1>{title}</h1>
      <p className="muted">{sub}</p>
      {isChief && (
        <button type="button" className="starter" onClick={() => getStore().getState().patch({ input: STARTER_PROMPT })}>
          <strong>New here? Get your first deliverable in 60 seconds</strong>
          <span className="muted small">Click to pre-fill: a market research report delivered as a real Word file</span>
        </button>
      )}
      <Panels agent={agent} isChief={isChief} which="both" />
    </div>
  );
}
