import { useEffect, useState, type KeyboardEvent } from 'react';
import { onSessionsChanged, sessionsCache } from '../conversations/sessionList';
import { CHIEF_PACK_SLUG, EXPERT_PACKS, expertPack } from '../org/catalogue';
import { PROJECT_ICON_KEYS, PROJECT_ICONS, projectIcon } from '../projects/icons';
import { openSavedChat } from '../projects/openChat';
import { chatAge, MAX_PINNED_EXPERTS } from '../projects/projects';
import type { ChatSession } from '../state/sessions';
import { getStore } from '../state/store';
import { useWorkspace } from '../state/useWorkspace';
import type { Project } from '../state/types';
import '../projects/projects.css';
import { ViewFrame } from './ViewFrame';

const st = () => getStore().getState();

function useSessions(): ChatSession[] {
  const [list, setList] = useState(sessionsCache.list);
  useEffect(() => onSessionsChanged(setList), []);
  return list;
}

const chatsLabel = (n: number) => `${n} ${n === 1 ? 'chat' : 'chats'}`;

// Enter submits, Escape cancels.
const keys = (submit: () => void, cancel: () => void) => (e: KeyboardEvent) => {
  if (e.key === 'Enter') {
    e.preventDefault();
    submit();
  } else if (e.key === 'Escape') {
    e.preventDefault();
    e.stopPropagation();
    cancel();
  }
};

function NewProjectForm({ onDone }: { onDone: () => void }) {
  const [name, setName] = useState('');
  const [emoji, setEmoji] = useState('folder');
  const create = () => {
    if (!name.trim()) return;
    const id = st().createProject({ name, emoji });
    st().setActiveProject(id);
    onDone();
  };
  return (
    <div className="proj-new-form">
      <input autoFocus className="search" placeholder="Project name" value={name} onChange={(e) => setName(e.target.value)} onKeyDown={keys(create, onDone)} />
      <div className="proj-icon-choices">
        {PROJECT_ICON_KEYS.map((k) => (
          <button key={k} type="button" title={k} aria-pressed={emoji === k} className={emoji === k ? 'chosen' : ''} onClick={() => setEmoji(k)}>
            {PROJECT_ICONS[k]}
          </button>
        ))}
      </div>
      <div className="proj-form-actions">
        <button type="button" className="primary" title="Create" disabled={!name.trim()} onClick={create}>✓</button>
        <button type="button" title="Cancel" onClick={onDone}>✕</button>
      </div>
    </div>
  );
}

function ProjectRow({ project, count, selected, onDelete }: { project: Project; count: number; selected: boolean; onDelete: () => void }) {
  const [menu, setMenu] = useState(false);
  const [renaming, setRenaming] = useState<string | null>(null);
  const save = () => {
    if (renaming !== null && renaming.trim()) st().updateProject(project.id, { name: renaming });
    setRenaming(null);
  };
  if (renaming !== null) {
    return (
      <div className="proj-row renaming">
        <input autoFocus className="search" aria-label="Project name" value={renaming} onChange={(e) => setRenaming(e.target.value)} onKeyDown={keys(save, () => setRenaming(null))} />
        <button type="button" title="Save" onClick={save}>✓</button>
      </div>
    );
  }
  return (
    <div className={`proj-row${selected ? ' active' : ''}`} data-project={project.id}>
      <button type="button" className="proj-row-main" onClick={() => st().setActiveProject(project.id)}>
        <span className="proj-icon">{projectIcon(project.emoji)}</span>
        <span className="proj-name">{project.name}</span>
        <span className="proj-count">{count}</span>
      </button>
      <button type="button" className="proj-menu-btn" title="Project actions" onClick={() => setMenu(!menu)}>⋯</button>
      {menu && (
        <div className="proj-menu" role="menu">
          <button type="button" role="menuitem" onClick={() => (setMenu(false), setRenaming(project.name))}>✏️ Rename</button>
          <button type="button" role="menuitem" onClick={() => (setMenu(false), onDelete())}>🗑️ Delete</button>
        </div>
      )}
    </div>
  );
}

function ExpertsBar({ project }: { project: Project }) {
  const [menu, setMenu] = useState(false);
  const pinned = project.pinnedExperts;
  const candidates = EXPERT_PACKS.filter((p) => p.slug !== CHIEF_PACK_SLUG && !pinned.includes(p.slug));
  return (
    <div className="proj-experts">
      <span className="proj-experts-label">Experts</span>
      {pinned.map((slug) => {
        const pack = expertPack(slug);
        const name = pack?.name ?? slug;
        return (
          <span key={slug} className="proj-chip" title={pack?.tagline}>
            <span className="proj-chip-icon">✦</span> {name}
            <button type="button" className="proj-chip-x" title={`Unpin ${name}`} aria-label={`Unpin ${name}`} onClick={() => st().unpinProjectExpert(project.id, slug)}>✕</button>
          </span>
        );
      })}
      {pinned.length < MAX_PINNED_EXPERTS && (
        <span className="proj-pin">
          <button type="button" className="small" onClick={() => setMenu(!menu)}>📌 Pin expert</button>
          {menu && (
            <div className="proj-menu proj-pin-menu" role="menu">
              {candidates.map((p) => (
                <button key={p.slug} type="button" role="menuitem" onClick={() => (setMenu(false), st().pinProjectExpert(project.id, p.slug))}>
                  <span className="proj-chip-icon">✦</span> <b>{p.name}</b> <span className="muted small">{p.tagline}</span>
                </button>
              ))}
            </div>
          )}
        </span>
      )}
      <span className="muted small proj-pin-note">{`${pinned.length}/${MAX_PINNED_EXPERTS} — these specialists are preferred when routing this project's chats`}</span>
    </div>
  );
}

function EditableName({ project }: { project: Project }) {
  const [draft, setDraft] = useState<string | null>(null);
  const save = () => {
    if (draft !== null && draft.trim()) st().updateProject(project.id, { name: draft });
    setDraft(null);
  };
  if (draft === null) {
    return (
      <h2 className="proj-title" title="Click to rename" onClick={() => setDraft(project.name)}>
        {project.name}
      </h2>
    );
  }
  return <input autoFocus className="search proj-title-input" aria-label="Project name" value={draft} onChange={(e) => setDraft(e.target.value)} onBlur={save} onKeyDown={keys(save, () => setDraft(null))} />;
}

function DeleteDialog({ onCancel, onConfirm }: { onCancel: () => void; onConfirm: () => void }) {
  return (
    <div className="modal-backdrop" onMouseDown={onCancel}>
      <div className="modal" role="dialog" aria-label="Delete this project?" onMouseDown={(e) => e.stopPropagation()}>
        <h2>Delete this project?</h2>
        <p className="muted">Chats in this project move back to Inbox. Project files on disk are not touched.</p>
        <div className="modal-actions">
          <button type="button" onClick={onCancel}>Cancel</button>
          <button type="button" className="danger" onClick={onConfirm}>Delete</button>
        </div>
      </div>
    </div>
  );
}

export default function ProjectsView() {
  const projects = useWorkspace((s) => s.projects);
  const activeProjectId = useWorkspace((s) => s.activeProjectId);
  const sessions = useSessions();
  const [creating, setCreating] = useState(false);
  const [deleting, setDeleting] = useState<string | null>(null);

  const live = sessions.filter((s) => !s.archived);
  const selected = projects.find((p) => p.id === activeProjectId) ?? null;
  const inProject = (id: string | null) => live.filter((s) => (s.projectId ?? null) === id);
  const chats = inProject(selected?.id ?? null).sort((a, b) => (b.updatedAt ?? 0) - (a.updatedAt ?? 0));
  const now = Date.now();

  return (
    <ViewFrame icon="📁" title="Projects" subtitle="Organize chats, memory and deliverables by project">
      <div className="proj-layout">
        <aside className="proj-side">
          <button type="button" className={`proj-row-main proj-inbox${selected ? '' : ' active'}`} onClick={() => st().setActiveProject(null)}>
            <span className="proj-icon">📥</span>
            <span className="proj-name">Inbox</span>
            <span className="proj-count">{inProject(null).length}</span>
          </button>
          <div className="proj-side-label">Projects</div>
          {projects.map((p) => (
            <ProjectRow key={p.id} project={p} count={inProject(p.id).length} selected={p.id === selected?.id} onDelete={() => setDeleting(p.id)} />
          ))}
          {creating ? (
            <NewProjectForm onDone={() => setCreating(false)} />
          ) : (
            <button type="button" className="link proj-new" onClick={() => setCreating(true)}>➕ New project</button>
          )}
        </aside>
        <section className="proj-main">
          <header className="proj-head">
            <span className="proj-head-icon">{selected ? projectIcon(selected.emoji) : '📥'}</span>
            {selected ? <EditableName key={selected.id} project={selected} /> : <h2 className="proj-title">Inbox</h2>}
            <span className="muted small proj-chat-count">{chatsLabel(chats.length)}</span>
          </header>
          {selected && <ExpertsBar project={selected} />}
          {chats.length === 0 ? (
            <div className="proj-empty">
              <p>{selected ? 'No chats in this project yet' : 'No ungrouped chats'}</p>
              <p className="muted small">
                {selected ? 'Start a chat and it will stay here, or move one from Inbox.' : 'New chats land here until you move them into a project.'}
              </p>
            </div>
          ) : (
            <ul className="proj-chats">
              {chats.map((c) => (
                <li key={c.id} className="proj-chat" data-chat={c.id}>
                  <button type="button" className="proj-chat-open" onClick={() => openSavedChat(getStore(), c)}>
                    <span className="proj-chat-title">{c.title || 'Untitled'}</span>
                    <span className="muted small proj-chat-age">{chatAge(c.updatedAt, now)}</span>
                  </button>
                  {selected && (
                    <button type="button" className="small proj-move-out" onClick={() => void st().setSessionProject(c.id, null)}>
                      Move to Inbox
                    </button>
                  )}
                </li>
              ))}
            </ul>
          )}
        </section>
      </div>
      {deleting && (
        <DeleteDialog
          onCancel={() => setDeleting(null)}
          onConfirm={() => {
            const id = deleting;
            setDeleting(null);
            void st().deleteProject(id);
          }}
        />
      )}
    </ViewFrame>
  );
}
