// The HTML design preview's document: the file's markup, in dark mode with data-theme="dark" on
// its html tag (a fragment becomes a whole document first).
const HTML_TAG = /<html\b([^>]*)>/i;
const THEME_ATTR = /\sdata-theme\s*=\s*(?:"[^"]*"|'[^']*'|[^\s>]+)/i;

export function themedHtml(text: string, dark: boolean): string {
  if (!dark) return text;
  const m = HTML_TAG.exec(text);
  if (!m) return `<!DOCTYPE html><html data-theme="dark"><head></head><body>${text}</body></html>`;
  const attrs = THEME_ATTR.test(m[1]) ? m[1].replace(THEME_ATTR, ' data-theme="dark"') : `${m[1]} data-theme="dark"`;
  return text.slice(0, m.index) + `<html${attrs}>` + text.slice(m.index + m[0].length);
}

// The address "Open in system browser" hands to the shell: "file:///" and the path with forward
// slashes, leading slashes removed, for a path that starts with a drive letter or "/".
export function systemBrowserUrl(path: string): string | null {
  const p = path.replace(/\\/g, '/');
  if (!/^(?:[A-Za-z]:\/|\/)/.test(p)) return null;
  return `file:///${p.replace(/^\/+/, '')}`;
}
