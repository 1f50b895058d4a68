// The work-folder switcher's texts: a directory's short form and the listed entries.
export function shortWorkDir(dir: string | null): string {
  if (!dir) return 'Not selected';
  const parts = dir.replace(/\\/g, '/').split('/').filter((p) => p.length > 0);
  const short = parts.slice(-2).join('/');
  return short || dir;
}

// The current directory first, then the recent ones; with a query only paths containing it.
export function workDirEntries(current: string | null, recent: string[], query: string): string[] {
  const all = [...(current ? [current] : []), ...recent.filter((d) => d !== current)];
  const q = query.trim().toLowerCase();
  return q ? all.filter((d) => d.toLowerCase().includes(q)) : all;
}
