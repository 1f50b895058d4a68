// "AI Memory": 3 s after the conversation appears, one thing the vendor's memory holds about a
// signed-in user, shown for 6 s; dismissed, it stays away for the rest of the view's life.
import { useEffect, useState } from 'react';
import { authHeaders, getAuthToken } from '../../../api/auth';
import { httpFetch } from '../../../api/http';
import { vendorRoot } from '../../../platform/vendor';
import { useWorkspace } from '../../../state/useWorkspace';

export const MEMORY_TIP_DELAY_MS = 3000;
export const MEMORY_TIP_SHOW_MS = 6000;

// The first entry of memories (or results), as text: a string, or an object's memory, content or
// text field.
export function firstMemory(reply: unknown): string | null {
  if (!reply || typeof reply !== 'object') return null;
  const r = reply as { memories?: unknown; results?: unknown };
  const list = Array.isArray(r.memories) ? r.memories : Array.isArray(r.results) ? r.results : null;
  const first: unknown = list?.[0];
  if (typeof first === 'string') return first.trim() || null;
  if (first && typeof first === 'object') {
    const o = first as Record<string, unknown>;
    for (const k of ['memory', 'content', 'text']) if (typeof o[k] === 'string' && (o[k] as string).trim()) return (o[k] as string).trim();
  }
  return null;
}

export async function fetchMemoryTip(userId: string): Promise<string | null> {
  const r = await httpFetch(`${vendorRoot()}/engine/memory/mine`, {
    method: 'POST',
    headers: authHeaders({ 'Content-Type': 'application/json' }),
    body: JSON.stringify({ user_id: userId, query: '' }),
  });
  if (!r.ok) return null;
  return firstMemory(await r.json());
}

export function MemoryTip() {
  const userId = useWorkspace((s) => s.user?.id ?? '');
  const [text, setText] = useState<string | null>(null);
  const [dismissed, setDismissed] = useState(false);
  useEffect(() => {
    if (!userId || !getAuthToken()) return;
    let live = true;
    let hide: ReturnType<typeof setTimeout> | undefined;
    const start = setTimeout(() => {
      fetchMemoryTip(userId).then(
        (t) => {
          if (!live || !t) return;
          setText(t);
          hide = setTimeout(() => live && setText(null), MEMORY_TIP_SHOW_MS);
        },
        () => {},
      );
    }, MEMORY_TIP_DELAY_MS);
    return () => {
      live = false;
      clearTimeout(start);
      if (hide) clearTimeout(hide);
    };
  }, [userId]);
  if (!text || dismissed) return null;
  return (
    <div className="memory-tip" role="status">
      <span className="memory-tip-title">AI Memory</span>
      <span className="memory-tip-text">I remember: {text}</span>
      <button type="button" className="link small" title="Dismiss this memory" onClick={() => setDismissed(true)}>
        ×
      </button>
    </div>
  );
}
