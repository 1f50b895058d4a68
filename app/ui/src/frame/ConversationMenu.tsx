// The item menu of a conversation in the rail (also on right-click), and its inline rename.
import { useEffect, useRef, useState } from 'react';
import { isShell } from '../platform/bridge';
import { confirmDialog } from '../platform/window';
import { getStore } from '../state/store';
import { toast } from '../state/toast';

export async function ask(title: string, message: string): Promise<boolean> {
  if (isShell()) {
    try {
      return await confirmDialog(title, message, 'warning');
    } catch {
      // the page's own box below
    }
  }
  return window.confirm(`${title}\n\n${message}`);
}

async function copyId(id: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(id);
    toast.success('Copied conversation ID');
  } catch {
    toast.error('Copy failed');
  }
}

export interface MenuTarget {
  kind: 'task' | 'session';
  id: string;
  pinned: boolean;
  streaming: boolean;
}

export function ConversationMenu({ target, archiveView, onRename, onClose }: { target: MenuTarget; archiveView: boolean; onRename(): void; onClose(): void }) {
  const st = getStore().getState;
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const away = (e: MouseEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) onClose();
    };
    document.addEventListener('mousedown', away);
    return () => document.removeEventListener('mousedown', away);
  }, [onClose]);
  const run = (f: () => unknown) => () => {
    onClose();
    void Promise.resolve(f()).catch((e) => toast.error(e instanceof Error ? e.message : String(e)));
  };
  if (target.kind === 'task') {
    return (
      <div className="menu conv-menu" role="menu" ref={box}>
        <button
          role="menuitem"
          onClick={run(async () => {
            const ok = await ask(
              'Archive this task?',
              target.streaming ? 'This task is running; archiving will interrupt it.' : 'The task will be removed from the list. History stays in Archive and can be restored.',
            );
            if (ok) st().closeTask(target.id);
          })}
        >
          Archive
        </button>
      </div>
    );
  }
  const id = target.id;
  return (
    <div className="menu conv-menu" role="menu" ref={box}>
      <button role="menuitem" onClick={run(() => copyId(id))}>Copy ID</button>
      {!archiveView && (
        <button role="menuitem" onClick={run(() => st().togglePinSession(id))}>
          {target.pinned ? 'Unpin' : 'Pin'}
        </button>
      )}
      <button role="menuitem" onClick={run(onRename)}>Rename</button>
      {archiveView ? (
        <button role="menuitem" onClick={run(() => st().toggleArchiveSession(id))}>Restore</button>
      ) : (
        <button role="menuitem" onClick={run(() => st().toggleArchiveSession(id))}>Archive</button>
      )}
      <button role="menuitem" onClick={run(() => st().forkSession(id))}>Fork conversation</button>
      <button
        role="menuitem"
        className="danger"
        onClick={run(async () => {
          if (archiveView) {
            if (await ask('Permanently delete this conversation?', 'This cannot be undone. Local records and images will be removed.')) await st().hardDeleteSession(id);
          } else if (await ask('Delete this conversation?', 'The conversation moves to Archive and can be restored later.')) {
            await st().removeSession(id);
          }
        })}
      >
        Delete
      </button>
    </div>
  );
}

// The title field of a session being renamed: Enter saves, Escape cancels.
export function RenameField({ id, title, onDone }: { id: string; title: string; onDone(): void }) {
  const [value, setValue] = useState(title);
  return (
    <input
      className="conv-rename"
      autoFocus
      value={value}
      aria-label="Rename conversation"
      onChange={(e) => setValue(e.target.value)}
      onBlur={onDone}
      onKeyDown={(e) => {
        if (e.key === 'Enter') {
          e.preventDefault();
          void getStore().getState().renameSession(id, value).finally(onDone);
        } else if (e.key === 'Escape') {
          e.preventDefault();
          e.stopPropagation();
          onDone();
        }
      }}
    />
  );
}
