// The Settings page's small parts: rows, switches, panels.
import type { ReactNode } from 'react';
import { confirmDialog } from '../../platform/window';
import { isShell } from '../../platform/bridge';

export function Row({ label, note, children }: { label: string; note?: ReactNode; children?: ReactNode }) {
  return (
    <div className="settings-row">
      <div className="settings-row-text">
        <div className="settings-row-label">{label}</div>
        {note && <div className="settings-row-note">{note}</div>}
      </div>
      <div className="settings-row-control">{children}</div>
    </div>
  );
}

export function Switch({ on, onChange, label, disabled }: { on: boolean; onChange(next: boolean): void; label: string; disabled?: boolean }) {
  return (
    <button type="button" role="switch" aria-checked={on} aria-label={label} disabled={disabled} className={on ? 'switch on' : 'switch'} onClick={() => onChange(!on)}>
      <span className="knob" />
    </button>
  );
}

export function Panel({ title, children, className }: { title?: string; children?: ReactNode; className?: string }) {
  return (
    <section className={`settings-panel${className ? ` ${className}` : ''}`}>
      {title && <h2>{title}</h2>}
      {children}
    </section>
  );
}

// A yes/no question: the shell's dialog, the page's own box outside it.
export async function ask(message: string): Promise<boolean> {
  if (isShell()) {
    try {
      return await confirmDialog('Orvanta', message, 'warning');
    } catch {
      // the dialog is unavailable: the page's own box
    }
  }
  return window.confirm(message);
}
