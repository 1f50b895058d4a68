import { useEffect, useRef, useState, type MouseEvent as ReactMouseEvent } from 'react';
import { invoke, isShell } from '../platform/bridge';
import { errorMessage } from '../platform/log';
import { windowOps } from '../platform/window';
import { expertPack } from '../org/catalogue';
import { getStore } from '../state/store';
import { useWorkspace } from '../state/useWorkspace';
import { useTheme } from './ThemeProvider';
import { toast } from '../state/toast';
import { AGENT_STATUS_LOOK } from './views';
import logo from './logo.svg';
import { UpdateBadge } from '../update/UpdateBadge';

function windowOp(name: string, op: () => Promise<unknown>) {
  op().catch((e) => console.error('[Titlebar] 窗口操作失败:', name, e));
}

async function copyText(text: string): Promise<void> {
  await navigator.clipboard.writeText(text);
}

export function Titlebar({ sessionTitle, titleFromFirstInput, sessionId }: { sessionTitle: string | null; titleFromFirstInput: boolean; sessionId: string | null }) {
  const { theme, toggle } = useTheme();
  const agents = useWorkspace((s) => s.agents);
  const expertSlug = useWorkspace((s) => s.expertSlug);
  const activeAgentId = useWorkspace((s) => s.activeAgentId);
  const status = useWorkspace((s) => s.agentStatus[s.activeAgentId] ?? 'idle');
  const [maximized, setMaximized] = useState(false);
  const [opening, setOpening] = useState(false);
  const [menuOpen, setMenuOpen] = useState(false);
  const [confirmQuit, setConfirmQuit] = useState(false);
  const menuRef = useRef<HTMLDivElement>(null);

  // A focused expert pack names the chief's focus; otherwise the active employee.
  const pack = expertSlug ? expertPack(expertSlug) : null;
  const focused = pack ? { name: pack.name } : (agents.find((a) => a.id === activeAgentId) ?? agents[0]);
  const look = AGENT_STATUS_LOOK[status];

  useEffect(() => {
    if (!isShell()) return;
    const read = () => windowOps.isMaximized().then((m) => setMaximized(!!m), () => {});
    read();
    window.addEventListener('resize', read);
    return () => window.removeEventListener('resize', read);
  }, []);

  useEffect(() => {
    if (!menuOpen) return;
    const close = (e: MouseEvent) => {
      if (!menuRef.current?.contains(e.target as Node)) setMenuOpen(false);
    };
    document.addEventListener('mousedown', close);
    return () => document.removeEventListener('mousedown', close);
  }, [menuOpen]);

  const openWorkdir = async () => {
    setOpening(true);
    try {
      await invoke('open_workdir');
    } catch (e) {
      toast.error(`Failed to open working directory: ${errorMessage(e)}`);
    } finally {
      setOpening(false);
    }
  };

  // A primary press on the bar itself (not on a control) moves the window; a double click
  // maximizes or restores it.
  const onDragAreaDown = (e: ReactMouseEvent) => {
    if (e.button !== 0 || !isShell()) return;
    if ((e.target as HTMLElement).closest('button, input, a, [role="menu"], .modal')) return;
    if (e.detail === 2) windowOp('toggle_maximize', windowOps.toggleMaximize);
    else if (e.detail === 1) windowOp('start_move', windowOps.startMove);
  };

  return (
    <header className="titlebar" data-drag-region onMouseDown={onDragAreaDown}>
      <div className="tb-left">
        <img className="tb-logo" src={logo} alt="" />
        <span className="tb-name">Orvanta</span>
        <span className="tb-divider" />
        <span className="tb-focus" title={`Currently focusing ${focused?.name ?? ''} — switch experts from the sidebar`}>
          {focused?.name}
          <span className={`status-dot status-${status}`} style={{ background: look.colour }} aria-label={look.label} />
        </span>
      </div>
      <div className="tb-centre">
        {sessionTitle ? (
          <span
            className="tb-title"
            title={titleFromFirstInput ? `${sessionTitle} — AI will summarize this conversation into a title after the first round` : sessionTitle}
          >
            {titleFromFirstInput && <span className="sparkle">✦</span>}
            {sessionTitle}
          </span>
        ) : (
          <span className="tb-title muted">New conversation</span>
        )}
      </div>
      <div className="tb-right">
        <UpdateBadge />
        <button className="tb-btn" title="Open working directory" onClick={openWorkdir} disabled={opening}>
          {opening ? <span className="spinner" /> : '📂'}
        </button>
        <div className="tb-menu" ref={menuRef}>
          <button className="tb-btn" title="More actions" onClick={() => setMenuOpen(!menuOpen)}>
            ⋯
          </button>
          {menuOpen && (
            <div className="menu" role="menu">
              <button
                role="menuitem"
                disabled={!sessionId}
                onClick={() => {
                  setMenuOpen(false);
                  if (sessionId) copyText(sessionId).then(() => toast.success('Copied conversation ID'), () => toast.error('Copy failed'));
                }}
              >
                Copy session ID
              </button>
              <button
                role="menuitem"
                onClick={async () => {
                  setMenuOpen(false);
                  try {
                    await copyText(await invoke<string>('get_default_workdir'));
                    toast.success('Copied working directory path');
                  } catch (e) {
                    toast.error(`Failed to copy path: ${errorMessage(e)}`);
                  }
                }}
              >
                Copy working directory path
              </button>
              <button role="menuitem" onClick={() => (setMenuOpen(false), openWorkdir())}>
                Open working directory
              </button>
              <button
                role="menuitem"
                onClick={() => {
                  setMenuOpen(false);
                  invoke('open_logs_dir').catch((e) => toast.error(`Failed to open logs directory: ${errorMessage(e)}`));
                }}
              >
                Open logs directory
              </button>
              <hr />
              <button role="menuitem" onClick={() => (setMenuOpen(false), getStore().getState().setView('settings'))}>
                Settings
              </button>
            </div>
          )}
        </div>
        <button className="tb-btn" title="Quit Orvanta (stops all background tasks)" onClick={() => setConfirmQuit(true)}>
          ⏻
        </button>
        <button className="tb-btn" title={theme === 'dark' ? 'Switch to light' : 'Switch to dark'} onClick={toggle}>
          {theme === 'dark' ? '☀' : '☾'}
        </button>
        <span className="tb-divider" />
        <button className="win-btn" title="Minimize" onClick={() => windowOp('minimize', windowOps.minimize)}>
          —
        </button>
        <button className="win-btn" title="Maximize / restore" onClick={() => windowOp('toggle_maximize', windowOps.toggleMaximize)}>
          {maximized ? '❐' : '☐'}
        </button>
        <button className="win-btn close" title="Minimize to tray (background tasks keep running)" onClick={() => windowOp('close', windowOps.close)}>
          ✕
        </button>
      </div>
      {confirmQuit && (
        <div className="modal-backdrop" onMouseDown={() => setConfirmQuit(false)}>
          <div className="modal" role="dialog" aria-label="Quit Orvanta?" onMouseDown={(e) => e.stopPropagation()}>
            <h2>Quit Orvanta?</h2>
            <p>All background tasks (scheduled tasks, AI generation, etc.) will stop. Are you sure you want to quit?</p>
            <div className="modal-actions">
              <button onClick={() => setConfirmQuit(false)}>Cancel</button>
              <button className="danger" onClick={() => invoke('quit_application').catch((e) => toast.error(errorMessage(e)))}>
                Quit
              </button>
            </div>
          </div>
        </div>
      )}
    </header>
  );
}
