// Ctrl+K: one box over chats, projects, produced files and the long-term memory.
import { useEffect, useMemo, useRef, useState } from 'react';
import { projectIcon } from '../../projects/icons';
import { getStore } from '../../state/store';
import { useWorkspace } from '../../state/useWorkspace';
import { onSessionsChanged, sessionsCache } from '../../conversations/sessionList';
import { safeHref } from '../chat/ExternalLink';
import type { Fact as MemoryFact } from '../../memory/facts';
import { hitAge, searchChats, searchFiles, searchProjects, SECTION_LIMITS } from '../../conversations/search';
import './search.css';

type Tab = 'all' | 'chats' | 'projects' | 'files' | 'memory';
const TABS: [Tab, string][] = [
  ['all', 'All'],
  ['chats', 'Chats'],
  ['projects', 'Projects'],
  ['files', 'Files'],
  ['memory', 'Memory'],
];
export const MEMORY_DELAY_MS = 200;

// The shell opens outside addresses only for a clicked anchor that asks for a new window.
function openLink(href: string): void {
  const url = safeHref(href);
  if (!url) return;
  const a = document.createElement('a');
  a.href = url;
  a.target = '_blank';
  a.rel = 'noopener noreferrer';
  a.click();
}

function useSessionsList() {
  const [list, setList] = useState(sessionsCache.list);
  useEffect(() => {
    setList(sessionsCache.list);
    return onSessionsChanged(setList);
  }, []);
  return list;
}

export function SearchDialog() {
  const open = useWorkspace((s) => s.searchOpen);
  if (!open) return null;
  return <SearchBox />;
}

function SearchBox() {
  const [query, setQuery] = useState('');
  const [tab, setTab] = useState<Tab>('all');
  const [memory, setMemory] = useState<MemoryFact[]>([]);
  const field = useRef<HTMLInputElement>(null);
  const sessions = useSessionsList();
  const projects = useWorkspace((s) => s.projects);
  const q = query.trim();

  useEffect(() => {
    const t = setTimeout(() => field.current?.focus(), 30);
    return () => clearTimeout(t);
  }, []);

  useEffect(() => {
    if (!q) {
      setMemory([]);
      return;
    }
    let live = true;
    const t = setTimeout(() => {
      import('../../memory/facts')
        .then((m) => m.longTermMemory.retrieve(q, 8))
        .then((facts) => live && setMemory(Array.isArray(facts) ? facts : []), () => live && setMemory([]));
    }, MEMORY_DELAY_MS);
    return () => {
      live = false;
      clearTimeout(t);
    };
  }, [q]);

  const chats = useMemo(() => (q ? searchChats(sessions, q) : []), [sessions, q]);
  const projectHits = useMemo(() => (q ? searchProjects(projects, q) : []), [projects, q]);
  const files = useMemo(() => (q ? searchFiles(sessions, q) : []), [sessions, q]);

  const st = getStore().getState;
  const close = () => st().setSearchOpen(false);
  const openChat = (id: string) => {
    close();
    void st().openSession(id);
  };
  const limit = (section: keyof typeof SECTION_LIMITS) => SECTION_LIMITS[section][tab === 'all' ? 0 : 1];
  const shows = (section: Tab) => tab === 'all' || tab === section;
  const nothing = q && !chats.length && !projectHits.length && !files.length && !memory.length;
  const now = Date.now();

  return (
    <div className="search-backdrop" onMouseDown={(e) => e.target === e.currentTarget && close()}>
      <div className="search-dialog" role="dialog" aria-label="Search">
        <div className="search-field">
          <span aria-hidden>🔍</span>
          <input
            ref={field}
            value={query}
            placeholder="Search chats, projects and memory…"
            onChange={(e) => setQuery(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Escape') {
                e.preventDefault();
                e.stopPropagation();
                close();
              } else if (e.key === 'Enter' && chats.length) {
                e.preventDefault();
                openChat(chats[0].session.id);
              }
            }}
          />
          {query && (
            <button type="button" className="link small" onClick={() => setQuery('')}>
              Clear
            </button>
          )}
          <kbd>Esc</kbd>
        </div>
        {q && (
          <div className="search-tabs" role="tablist">
            {TABS.map(([id, label]) => (
              <button key={id} type="button" role="tab" aria-selected={tab === id} className={tab === id ? 'on' : ''} onClick={() => setTab(id)}>
                {label}
              </button>
            ))}
          </div>
        )}
        <div className="search-results">
          {!q && (
            <div className="search-idle">
              <strong>Search everything</strong>
              <span className="muted">Chats, projects and your memory — across all sessions</span>
            </div>
          )}
          {nothing && (
            <div className="search-idle">
              <strong>No results for "{q}"</strong>
              <span className="muted">Try different keywords</span>
            </div>
          )}
          {q && shows('chats') && chats.length > 0 && (
            <section>
              <h4>Chats</h4>
              {chats.slice(0, limit('chats')).map((h) => (
                <button key={h.session.id} type="button" className="search-row" data-kind="chat" onClick={() => openChat(h.session.id)}>
                  <span className="row-title">{h.session.title || 'Untitled'}</span>
                  {h.snippet && <span className="row-snippet">{h.snippet}</span>}
                  <span className="row-age">{hitAge(h.session.updatedAt, now)}</span>
                </button>
              ))}
            </section>
          )}
          {q && shows('projects') && projectHits.length > 0 && (
            <section>
              <h4>Projects</h4>
              {projectHits.slice(0, limit('projects')).map((h) => (
                <button
                  key={h.project.id}
                  type="button"
                  className="search-row"
                  data-kind="project"
                  onClick={() => {
                    close();
                    st().setActiveProject(h.project.id);
                    st().setView('projects');
                  }}
                >
                  <span>{projectIcon(h.project.emoji)}</span>
                  <span className="row-title">{h.project.name}</span>
                  <span className="row-snippet">{h.project.description}</span>
                </button>
              ))}
            </section>
          )}
          {q && shows('files') && files.length > 0 && (
            <section>
              <h4>Files</h4>
              {files.slice(0, limit('files')).map((f) => (
                <button
                  key={f.id}
                  type="button"
                  className="search-row"
                  data-kind="file"
                  onClick={() => {
                    close();
                    if (f.kind === 'link') openLink(f.href);
                    else void st().openSession(f.sessionId);
                  }}
                >
                  <span>{f.kind === 'link' ? '🔗' : '📄'}</span>
                  <span className="row-title">{f.title}</span>
                  <span className="row-snippet">{f.filePath || f.href}</span>
                  <span className="row-age">{f.kind}</span>
                </button>
              ))}
            </section>
          )}
          {q && shows('memory') && memory.length > 0 && (
            <section>
              <h4>Memory</h4>
              {memory.slice(0, limit('memory')).map((m) => (
                <div key={m.id} className="search-row static" data-kind="memory">
                  <span className="row-title">{m.content}</span>
                  <span className="row-snippet">{m.source}</span>
                  <span className="row-age">{m.category}</span>
                </div>
              ))}
            </section>
          )}
        </div>
        <div className="search-foot">
          <span>↵ open</span>
          <span>
            <kbd>Ctrl</kbd>+<kbd>K</kbd> toggle
          </span>
          <span className="grow" />
          <span>Orvanta</span>
        </div>
      </div>
    </div>
  );
}
