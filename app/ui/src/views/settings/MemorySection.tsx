// Memory: the vendor's list of remembered facts, and the three memory note files of the work
// directory.
import { useCallback, useEffect, useState } from 'react';
import { toast } from '../../state/toast';
import { useWorkspace } from '../../state/useWorkspace';
import { ask, Panel } from './parts';
import { memoryDocs, memoryList, type MemoryItem } from './seams';

export const MEMORY_FILES = [
  { file: 'USER.md', label: 'User profile', description: 'The AI’s stable view of you (name, industry, preferences). Follows you across devices.' },
  { file: 'MEMORY.md', label: 'Work notes', description: 'Tricks, conventions and lessons the AI learned in this project. Scoped per directory.' },
  { file: 'LESSONS.md', label: 'Lessons log', description: 'Lessons the AI wrote down after you corrected it. Should persist across projects.' },
];

// "m/d" of a date text that parses, else null.
export function monthDay(text: string | undefined): string | null {
  if (!text) return null;
  const d = new Date(text);
  return Number.isNaN(d.getTime()) ? null : `${d.getMonth() + 1}/${d.getDate()}`;
}

export function cutForQuestion(text: string): string {
  const chars = [...text];
  return chars.length > 30 ? `${chars.slice(0, 30).join('')}…` : text;
}

function MemoryList() {
  const user = useWorkspace((s) => s.user);
  const [items, setItems] = useState<MemoryItem[]>([]);
  const [loading, setLoading] = useState(true);
  const load = useCallback(async () => {
    setLoading(true);
    setItems(await memoryList.load());
    setLoading(false);
  }, []);
  useEffect(() => {
    void load();
  }, [load]);

  const remove = async (m: MemoryItem) => {
    if (!(await ask(`Delete this memory?\n\n"${cutForQuestion(m.memory)}"\n\nThe AI will no longer remember it.`))) return;
    const r = await memoryList.remove(m.id);
    if (r.ok) {
      setItems((list) => list.filter((x) => x.id !== m.id));
      toast.success('Deleted');
    } else toast.error(r.error ?? 'Delete failed');
  };
  const clear = async () => {
    const q = `Clear all ${items.length} memories?\n\nThis cannot be undone. The AI will forget everything it knows about you,and start fresh (knowledge base materials are not affected).\n\nOnly your memories are cleared, not other accounts'.`;
    if (!(await ask(q))) return;
    const r = await memoryList.clear();
    if (r.ok) {
      setItems([]);
      toast.success('All memories cleared');
    } else toast.error(r.error ?? 'Clear failed');
  };

  return (
    <Panel title="Memory" className="memory-list">
      <p>
        The AI automatically remembers things about you (industry, preferences, clients) to serve you better. This is <strong>your private data</strong> — view or
        delete it anytime.{!user && <span className="muted"> (Memories sync across devices when signed in)</span>}
      </p>
      <div className="memory-toolbar">
        <button disabled={loading} onClick={() => void load()}>
          Refresh
        </button>
        {items.length > 0 && <button onClick={() => void clear()}>Clear all</button>}
        <span className="muted small">{`${items.length} memories`}</span>
      </div>
      {loading ? (
        <p className="muted">Loading…</p>
      ) : items.length === 0 ? (
        <div className="empty-note">
          <p>The AI hasn’t remembered anything about you yet.</p>
          <p className="muted small">Chat with the AI about your work — it remembers key details to help you better.</p>
        </div>
      ) : (
        <ul className="memory-items">
          {items.map((m) => (
            <li key={m.id} data-memory={m.id}>
              <span className="memory-text">{m.memory}</span>
              {monthDay(m.created_at) && <span className="muted small">{monthDay(m.created_at)}</span>}
              <button className="icon-btn" title="Delete this memory" onClick={() => void remove(m)}>
                🗑
              </button>
            </li>
          ))}
        </ul>
      )}
      <p className="muted small">
        Memories are facts about you the AI learned from chat; the knowledge base holds documents you upload. The two are independent.
      </p>
    </Panel>
  );
}

function MemoryNotes() {
  const workDir = useWorkspace((s) => s.workDir);
  const [file, setFile] = useState('USER.md');
  const [text, setText] = useState('');
  const [reading, setReading] = useState(false);
  const [readFailed, setReadFailed] = useState(false);
  const [saving, setSaving] = useState(false);

  useEffect(() => {
    if (!workDir) return;
    let live = true;
    setReading(true);
    setReadFailed(false);
    setText('');
    memoryDocs.read(workDir, file).then(
      (r) => {
        if (!live) return;
        setText(r.text ?? '');
        setReadFailed(r.text === null && r.exists);
        setReading(false);
      },
      () => {
        if (!live) return;
        setReadFailed(true);
        setReading(false);
      },
    );
    return () => {
      live = false;
    };
  }, [workDir, file]);

  if (!workDir) {
    return (
      <Panel title="AI Memory Notes">
        <p className="muted">Choose a work directory first — the AI writes memory files there</p>
      </Panel>
    );
  }
  const current = MEMORY_FILES.find((f) => f.file === file)!;
  const save = async () => {
    setSaving(true);
    try {
      const ok = await memoryDocs.write(workDir, file, text);
      if (ok) toast.success('Saved (synced to your account)');
      else toast.error('Save failed');
    } catch (e) {
      toast.error(e instanceof Error ? e.message : String(e));
    } finally {
      setSaving(false);
    }
  };
  return (
    <Panel title="AI Memory Notes" className="memory-notes">
      <p>
        The AI keeps three files to remember your preferences and its corrections. You can view or edit them here; changes sync to your account and follow you across
        devices.
      </p>
      <div className="tabs">
        {MEMORY_FILES.map((f) => (
          <button key={f.file} className={f.file === file ? 'tab active' : 'tab'} aria-pressed={f.file === file} onClick={() => setFile(f.file)}>
            {f.label}
          </button>
        ))}
      </div>
      <p className="muted small">{current.description}</p>
      {reading ? (
        <p className="muted">{' Loading…'}</p>
      ) : (
        <>
          {readFailed && (
            <p className="error-line" role="alert">
              {`Couldn't read ${file} — saving is off to protect it`}
            </p>
          )}
          <textarea
            aria-label={current.label}
            rows={10}
            value={text}
            placeholder="(The AI hasn’t written anything here yet. Correct it once, or tell it to remember something, and it will appear here. You can also write rules manually.)"
            onChange={(e) => setText(e.target.value)}
          />
          <div className="memory-notes-foot">
            <span className="muted small">{text.length ? `${text.length} chars` : 'Empty'}</span>
            <button className="primary" disabled={saving || readFailed} onClick={() => void save()}>
              Save &amp; sync
            </button>
          </div>
        </>
      )}
    </Panel>
  );
}

export function MemorySection() {
  return (
    <>
      <MemoryList />
      <MemoryNotes />
    </>
  );
}
