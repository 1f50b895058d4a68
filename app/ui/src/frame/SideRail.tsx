import { useEffect, useMemo, useState } from 'react';
import { searchMessages } from '../api/agent';
import { getAuthToken } from '../api/auth';
import { planName } from '../billing/plans';
import { CHIEF_PACK_SLUG, EXPERT_PACKS } from '../org/catalogue';
import { ConversationMenu, RenameField, type MenuTarget } from './ConversationMenu';
import { getStore } from '../state/store';
import { useWorkspace, useWorkspaceShallow } from '../state/useWorkspace';
import {
  ageText, conversationEntries, groupByProject, groupByTime, matchesSearch, VISIBLE_WITHOUT_SEARCH, type ConversationEntry,
} from '../conversations/entries';
import { useSessionList } from '../conversations/sessionList';
import { RAIL_ITEMS, SETTINGS_GROUPS } from './views';

interface SearchHit {
  session_id?: string;
  sessionId?: string;
  snippet?: string;
}

function ConversationList({ query }: { query: string }) {
  const sessions = useSessionList();
  const tasks = useWorkspace((s) => s.tasks);
  const agents = useWorkspace((s) => s.agents);
  const projects = useWorkspace((s) => s.projects);
  const [byTime, setByTime] = useState(false);
  const [expanded, setExpanded] = useState(false);
  const [remoteHits, setRemoteHits] = useState<ConversationEntry[]>([]);
  const agentName = (id: string) => agents.find((a) => a.id === id)?.name ?? id;
  const agentIcon = (id: string) => agents.find((a) => a.id === id)?.icon ?? '🤖';

  const all = useMemo(() => conversationEntries(tasks, sessions), [tasks, sessions]);
  const searching = query.trim().length > 0;

  useEffect(() => {
    setRemoteHits([]);
    if (!searching) return;
    const timer = setTimeout(async () => {
      const hits = await searchMessages<SearchHit>(query.trim(), 50);
      const listed = new Set(all.map((e) => e.id));
      const extra: ConversationEntry[] = [];
      for (const h of hits) {
        const hitId = h.sessionId ?? h.session_id;
        if (!hitId) continue;
        // A hit opens the local record it belongs to (by id or back-end session id); hits
        // without one (scheduled runs) belong to the Scheduled view.
        const s = sessions.find((x) => x.id === hitId || x.ocSessionId === hitId);
        if (!s || listed.has(s.id)) continue;
        listed.add(s.id);
        extra.push({
          kind: 'session', id: s.id, title: s.title || (h.snippet ?? '').slice(0, 22), agentId: s.agentId ?? 'general',
          updatedAt: s.updatedAt ?? 0, pinned: !!s.pinned, archived: !!s.archived, projectId: s.projectId ?? null,
          streaming: false, lastResult: null, searchText: '',
        });
      }
      extra.sort((a, b) => Number(a.archived) - Number(b.archived));
      setRemoteHits(extra);
    }, 300);
    return () => clearTimeout(timer);
  }, [query, searching, all, sessions]);

  const shown = searching ? [...all.filter((e) => matchesSearch(e, query, agentName)), ...remoteHits] : all;
  if (shown.length === 0) {
    return searching ? (
      <div className="empty">No matching conversations</div>
    ) : (
      <div className="empty">
        No conversations yet
        <span className="muted">Start a new chat</span>
      </div>
    );
  }
  const visible = searching || expanded ? shown : shown.slice(0, VISIBLE_WITHOUT_SEARCH);
  const groups = byTime ? groupByTime(visible, Date.now()) : groupByProject(visible, projects);
  const now = Date.now();
  const open = (e: ConversationEntry) => {
    const st = getStore().getState();
    if (e.kind === 'session') {
      void st.openSession(e.id);
      return;
    } else {
      // Opening a chat makes its project the active one (none for an Inbox chat); a chat not
      // saved yet joins the active project at its first save, so it changes nothing.
      const sessionId = st.tasks.find((t) => t.id === e.id)?.sessionId;
      const saved = sessionId ? sessions.find((x) => x.id === sessionId) : undefined;
      st.patch({ activeTaskId: e.id, view: 'workspace', ...(saved ? { activeProjectId: saved.projectId ?? null } : {}) });
    }
    document.title = `Orvanta · ${agentName(e.agentId)}`;
  };
  return (
    <div className="conversations">
      <button className="link small" onClick={() => setByTime(!byTime)}>
        {byTime ? 'Group by project' : 'Group by time'}
      </button>
      {groups.map((g) => (
        <div key={g.key} className="conv-group">
          <div
            className={`conv-group-head${g.projectId ? ' clickable' : ''}`}
            onClick={() => g.projectId && getStore().getState().patch({ view: 'projects', activeProjectId: g.projectId })}
          >
            {g.icon && <span>{g.icon}</span>}
            {g.label}
            {!byTime && <span className="count">{g.entries.length}</span>}
          </div>
          {g.entries.map((e) => (
            <ConversationRow key={`${e.kind}:${e.id}`} entry={e} now={now} icon={agentIcon(e.agentId)} archiveView={false} onOpen={() => open(e)} />
          ))}
        </div>
      ))}
      {!searching && shown.length > VISIBLE_WITHOUT_SEARCH && (
        <button className="link small" onClick={() => setExpanded(!expanded)}>
          {expanded ? 'Collapse' : `Show more (${shown.length - VISIBLE_WITHOUT_SEARCH})`}
        </button>
      )}
    </div>
  );
}

function ConversationRow({ entry: e, now, icon, archiveView, onOpen }: { entry: ConversationEntry; now: number; icon: string; archiveView: boolean; onOpen(): void }) {
  const [menu, setMenu] = useState(false);
  const [renaming, setRenaming] = useState(false);
  const target: MenuTarget = { kind: e.kind, id: e.id, pinned: e.pinned, streaming: e.streaming };
  return (
    <div className="conv-row" data-id={e.id}>
      {renaming ? (
        <RenameField id={e.id} title={e.title} onDone={() => setRenaming(false)} />
      ) : (
        <button
          className="conv"
          onClick={onOpen}
          title={e.title}
          onDoubleClick={() => e.kind === 'session' && setRenaming(true)}
          onContextMenu={(ev) => {
            ev.preventDefault();
            setMenu(true);
          }}
        >
          <span className="conv-icon">
            {icon}
            {e.streaming ? <span className="spinner mini" /> : e.lastResult === 'error' ? <span className="mark error" /> : null}
          </span>
          <span className="conv-title">{e.title}</span>
          {e.archived && <span className="tag">archived</span>}
          {e.pinned && <span className="pin">📌</span>}
          <span className="conv-age">{ageText(e.updatedAt, now)}</span>
        </button>
      )}
      <button className="conv-more" title="More" aria-label="Conversation menu" onClick={() => setMenu(!menu)}>
        ⋯
      </button>
      {menu && <ConversationMenu target={target} archiveView={archiveView} onRename={() => setRenaming(true)} onClose={() => setMenu(false)} />}
    </div>
  );
}

function ArchiveList() {
  const sessions = useSessionList();
  const agents = useWorkspace((s) => s.agents);
  const [query, setQuery] = useState('');
  const archived = sessions.filter((s) => s.archived).sort((a, b) => b.updatedAt - a.updatedAt);
  const q = query.trim().toLowerCase();
  const shown = q ? archived.filter((s) => (s.title ?? '').toLowerCase().includes(q) || (s.messages ?? []).some((m) => (m.content ?? '').toLowerCase().includes(q))) : archived;
  const now = Date.now();
  return (
    <div className="conversations archive">
      <div className="conv-group-head">Archived</div>
      <input className="search" placeholder="Search archived" value={query} onChange={(e) => setQuery(e.target.value)} />
      {archived.length === 0 ? (
        <div className="empty">
          No archived conversations
          <span className="muted">Archived chats stay here until restored or deleted</span>
        </div>
      ) : shown.length === 0 ? (
        <div className="empty">No archived conversations match</div>
      ) : (
        shown.map((s) => (
          <ConversationRow
            key={s.id}
            entry={{
              kind: 'session', id: s.id, title: s.title || 'New chat', agentId: s.agentId, updatedAt: s.updatedAt, pinned: !!s.pinned, archived: true,
              projectId: s.projectId ?? null, streaming: false, lastResult: null, searchText: '',
            }}
            now={now}
            icon={agents.find((a) => a.id === s.agentId)?.icon ?? '🤖'}
            archiveView
            onOpen={() => void getStore().getState().openSession(s.id)}
          />
        ))
      )}
    </div>
  );
}

function BottomBar({ collapsed }: { collapsed: boolean }) {
  const user = useWorkspace((s) => s.user);
  const paired = useWorkspace((s) => s.devicePaired);
  // The token is no store field: the sign-in dialog closing is when it may have changed.
  useWorkspace((s) => s.loginOpen);
  const st = getStore().getState;
  const [menu, setMenu] = useState(false);
  return (
    <div className="rail-bottom">
      {!collapsed &&
        // Signed in is the stored token; the account summary may still be missing (its request
        // failed), and then the button says so instead of offering a second sign-in.
        (user || getAuthToken() ? (
          <div className="account">
            {user ? (
              <button className="account-btn" onClick={() => setMenu(!menu)}>
                <span className="avatar">{(user.name || user.email || '?').slice(0, 1).toUpperCase()}</span>
                <span className="balance">${((user.subscription_balance + user.token_balance) / 100).toFixed(2)}</span>
                <span className="plan">{planName(user.plan || 'free')}</span>
              </button>
            ) : (
              <button className="account-btn" onClick={() => setMenu(!menu)}>
                <span className="avatar">·</span>
                <span className="signed-in-note">Signed in</span>
              </button>
            )}
            {menu && (
              <div className="menu up" role="menu">
                <div className="menu-head">{user?.name || 'Account'}</div>
                <button onClick={() => (setMenu(false), st().setView('billing'))}>Billing &amp; credits</button>
                <button onClick={() => (setMenu(false), st().setSettingsSection('account'), st().setView('settings'))}>Account</button>
                <button onClick={() => (setMenu(false), st().setSettingsSection('appearance'), st().setView('settings'))}>Appearance</button>
                <button onClick={() => (setMenu(false), st().doLogout())}>Sign out</button>
              </div>
            )}
          </div>
        ) : (
          <button className="primary sign-in" onClick={() => st().setLoginOpen(true)}>
            Sign in
          </button>
        ))}
      <button className={`icon-btn${paired ? ' paired' : ''}`} title={paired ? 'Phone paired' : 'Phone pairing'} onClick={() => st().setPairingOpen(true)}>
        📱{paired && <span className="dot" />}
      </button>
      <button className="icon-btn" title="Settings" onClick={() => st().setView('settings')}>
        ⚙
      </button>
    </div>
  );
}

export function SideRail() {
  const { collapsed, view, section, activeAgentId, expertSlug } = useWorkspaceShallow((s) => ({
    collapsed: s.railCollapsed,
    view: s.view,
    section: s.settingsSection,
    activeAgentId: s.activeAgentId,
    expertSlug: s.expertSlug,
  }));
  const [query, setQuery] = useState('');
  const [archiveView, setArchiveView] = useState(false);
  const st = getStore().getState;

  if (collapsed) {
    return (
      <nav className="rail collapsed" aria-label="Side rail">
        <button className="icon-btn" title="Expand sidebar (Ctrl+B)" onClick={() => st().setRailCollapsed(false)}>
          »
        </button>
        <button className="icon-btn" title="New chat" onClick={() => (st().newTask('general'), st().setView('workspace'))}>
          ＋
        </button>
        <button className="icon-btn" title="Search (Ctrl+K)" onClick={() => st().setSearchOpen(true)}>
          🔍
        </button>
        {RAIL_ITEMS.map((i) => (
          <button key={i.view} className={`icon-btn${view === i.view ? ' active' : ''}`} title={i.label} onClick={() => st().setView(i.view)}>
            {i.icon}
          </button>
        ))}
        <div className="grow" />
        <BottomBar collapsed />
      </nav>
    );
  }

  return (
    <nav className="rail" aria-label="Side rail">
      <div className="rail-top">
        <button className="icon-btn" title="Collapse sidebar (Ctrl+B)" onClick={() => st().setRailCollapsed(true)}>
          «
        </button>
      </div>
      {view === 'settings' ? (
        <div className="rail-scroll">
          <button className="rail-item" onClick={() => st().setView('workspace')}>
            ← Back to chats
          </button>
          {SETTINGS_GROUPS.map((g) => (
            <div key={g.heading} className="rail-group">
              <div className="rail-heading">{g.heading}</div>
              {g.sections.map((s) => (
                <button key={s.id} className={`rail-item${section === s.id ? ' active' : ''}`} onClick={() => st().setSettingsSection(s.id)}>
                  {s.label}
                </button>
              ))}
            </div>
          ))}
        </div>
      ) : (
        <div className="rail-scroll">
          <div className="expert-picker">
            {/* The Chief Assistant and the expert packs: focusing an expert steers the chief's
                routing; the list is the fixed catalogue, whatever the roster holds. */}
            <div className="expert-list">
              {EXPERT_PACKS.map((p) => {
                const chief = p.slug === CHIEF_PACK_SLUG;
                const on = chief ? !expertSlug : expertSlug === p.slug;
                return (
                  <button
                    key={p.slug}
                    className={`expert${on ? ' active' : ''}`}
                    data-expert={p.slug}
                    aria-label={p.name}
                    title={p.description}
                    onClick={() => {
                      st().patch({ expertSlug: chief ? null : p.slug });
                      if (activeAgentId !== 'general') st().setActiveAgent('general');
                      document.title = `Orvanta · ${p.name}`;
                    }}
                  >
                    <span>{chief ? '🧭' : '•'}</span>
                    <span className="expert-name">{p.name}</span>
                    <span className="muted small">{chief ? 'auto-routes everything' : p.tagline}</span>
                  </button>
                );
              })}
            </div>
            <button className="link small" onClick={() => st().setSearchOpen(true)}>
              Search everything (Ctrl+K)
            </button>
            <span className="rail-staff-links small">
              <button className="link small" onClick={() => st().setView('roster')}>My Employees</button>
              {' · '}
              <button className="link small" onClick={() => st().setView('org')}>Org chart</button>
              {' · '}
              <button className="link small" onClick={() => st().setView('dept')}>Department Ops</button>
            </span>
          </div>
          <button className="primary new-chat" onClick={() => (st().newTask('general'), st().setView('workspace'))}>
            ＋ New chat
          </button>
          <input className="search" placeholder="Search conversations" value={query} onChange={(e) => setQuery(e.target.value)} />
          {RAIL_ITEMS.map((i) => (
            <button key={i.view} className={`rail-item${view === i.view ? ' active' : ''}`} onClick={() => st().setView(i.view)}>
              <span>{i.icon}</span> {i.label}
            </button>
          ))}
          <button className={`link small${archiveView ? ' on' : ''}`} onClick={() => setArchiveView(!archiveView)}>
            {archiveView ? '← Conversations' : '🗄 Archived'}
          </button>
          {archiveView ? <ArchiveList /> : <ConversationList query={query} />}
        </div>
      )}
      <BottomBar collapsed={false} />
    </nav>
  );
}
