// The work-folder switcher: the current and recent work directories, search, removal, and the
// native folder dialog.
import { useEffect, useRef, useState } from 'react';
import { toast } from '../../state/toast';
import { isShell } from '../../platform/bridge';
import { openDialog } from '../../platform/dialog';
import { logError } from '../../platform/log';
import { shortWorkDir, workDirEntries } from '../../settings/workDirs';
import { getStore } from '../../state/store';
import { useWorkspace } from '../../state/useWorkspace';

export function WorkspaceSwitcher() {
  const workDir = useWorkspace((s) => s.workDir);
  const recent = useWorkspace((s) => s.recentWorkDirs);
  const [open, setOpen] = useState(false);
  const [query, setQuery] = useState('');
  const search = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (open) search.current?.focus();
  }, [open]);
  const st = getStore().getState;
  const entries = workDirEntries(workDir, recent, query);

  const choose = (dir: string) => {
    st().setWorkDir(dir);
    setOpen(false);
    setQuery('');
  };
  const pickFolder = () => {
    setOpen(false);
    setTimeout(async () => {
      if (!isShell()) {
        toast.error('The folder picker is only available in the desktop app — please use the installed Orvanta app');
        return;
      }
      try {
        const dir = await openDialog({ directory: true, multiple: false, title: 'Choose a work folder' });
        if (typeof dir === 'string' && dir) st().setWorkDir(dir);
      } catch (e) {
        logError('WorkspaceSwitcher', e, 'folder dialog');
        toast.error('Failed to open the folder picker — please retry later');
      }
    }, 60);
  };

  return (
    <div className="workdir-switcher">
      <button className="workdir-button" title={workDir ?? undefined} onClick={() => setOpen(!open)}>
        {shortWorkDir(workDir)}
      </button>
      {open && (
        <div className="workdir-popover" role="dialog" aria-label="Workspaces">
          <input ref={search} placeholder="Search workspaces" value={query} onChange={(e) => setQuery(e.target.value)} />
          <ul>
            {entries.length === 0 && <li className="muted">{query.trim() ? 'No matching workspaces' : 'No workspaces yet'}</li>}
            {entries.map((dir) => (
              <li key={dir} className={dir === workDir ? 'current' : undefined}>
                <button className="workdir-entry" onClick={() => choose(dir)}>
                  <span>{shortWorkDir(dir)}</span>
                  <span className="muted small">{dir}</span>
                </button>
                {dir === workDir ? (
                  <span className="check" aria-label="Current">✓</span>
                ) : (
                  <button className="icon-btn" title="Remove from list" onClick={() => st().removeWorkDir(dir)}>
                    ×
                  </button>
                )}
              </li>
            ))}
          </ul>
          <button className="workdir-more" onClick={pickFolder}>
            Choose another folder
          </button>
        </div>
      )}
    </div>
  );
}
