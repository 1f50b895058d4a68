import type { ReactNode } from 'react';

// The standard frame of the views other than the chat: a 56 px header and a scrolling body.
export function ViewFrame({ icon, title, subtitle, actions, children }: { icon?: ReactNode; title: string; subtitle?: string; actions?: ReactNode; children?: ReactNode }) {
  return (
    <section className="view-frame">
      <header className="view-header">
        {icon && <span className="view-icon">{icon}</span>}
        <div className="view-titles">
          <h1>{title}</h1>
          {subtitle && <p>{subtitle}</p>}
        </div>
        {actions && <div className="view-actions">{actions}</div>}
      </header>
      <div className="view-body">
        <div className="view-content">{children}</div>
      </div>
    </section>
  );
}

// The body of an area whose screens are not part of this build yet.
export function NotYetHere({ what }: { what: string }) {
  return (
    <div className="not-yet">
      <p>{what} is not available in this build yet.</p>
    </div>
  );
}
