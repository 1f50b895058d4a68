// A draggable divider left of a side panel: dragging left widens the panel, within its bounds;
// arrow keys move it 16 px at a time.
import { useRef } from 'react';

export interface PanelBounds {
  initial: number;
  min: number;
  max: number;
}

export const CONTEXT_PANEL: PanelBounds = { initial: 256, min: 220, max: 400 };
export const BROWSER_PANEL: PanelBounds = { initial: 560, min: 420, max: 800 };
const KEY_STEP = 16;

// The panel's width after the pointer moved from startX to x, within its bounds and within room
// (what the panel may take so that the conversation column keeps half of the screen).
export function draggedWidth(start: number, startX: number, x: number, b: PanelBounds, room = Infinity): number {
  const max = Math.max(b.min, Math.min(b.max, Math.floor(room)));
  return Math.round(Math.min(max, Math.max(b.min, start + (startX - x))));
}

export function Divider({ width, bounds, onWidth, label, room }: { width: number; bounds: PanelBounds; onWidth(w: number): void; label: string; room(): number }) {
  const drag = useRef<{ startX: number; start: number } | null>(null);
  return (
    <div
      className="panel-divider"
      role="separator"
      aria-orientation="vertical"
      aria-label={label}
      aria-valuemin={bounds.min}
      aria-valuemax={bounds.max}
      aria-valuenow={width}
      tabIndex={0}
      onPointerDown={(e) => {
        drag.current = { startX: e.clientX, start: width };
        e.currentTarget.setPointerCapture(e.pointerId);
        e.preventDefault();
      }}
      onPointerMove={(e) => {
        const d = drag.current;
        if (d) onWidth(draggedWidth(d.start, d.startX, e.clientX, bounds, room()));
      }}
      onPointerUp={() => (drag.current = null)}
      onPointerCancel={() => (drag.current = null)}
      onKeyDown={(e) => {
        if (e.key === 'ArrowLeft') onWidth(draggedWidth(width, 0, -KEY_STEP, bounds, room()));
        else if (e.key === 'ArrowRight') onWidth(draggedWidth(width, 0, KEY_STEP, bounds, room()));
      }}
    />
  );
}
