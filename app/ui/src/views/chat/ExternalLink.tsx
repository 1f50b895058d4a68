// A link that leaves the interface. The shell opens an outside address in the system browser only
// for a clicked anchor that asks for a new window, so links are such anchors, never window.open.
// Only web and mail addresses become links; anything else is shown as text.
import type { ReactNode } from 'react';

export function safeHref(href: string | undefined | null): string | null {
  if (!href) return null;
  try {
    const u = new URL(href);
    return u.protocol === 'http:' || u.protocol === 'https:' || u.protocol === 'mailto:' ? u.href : null;
  } catch {
    return null;
  }
}

export function ExternalLink({ href, children, className, title }: { href: string | undefined | null; children: ReactNode; className?: string; title?: string }) {
  const url = safeHref(href);
  if (!url) return <span className={className}>{children}</span>;
  return (
    <a href={url} target="_blank" rel="noopener noreferrer" className={className} title={title}>
      {children}
    </a>
  );
}
