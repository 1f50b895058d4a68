// Syntax highlighting on demand: the highlighter, its two themes and each grammar load only when
// a code block or a diff first needs them. Grammars run on the JavaScript regular-expression engine
// (the page's policy allows no WebAssembly compilation).
import type { HighlighterCore } from '@shikijs/core';

// The grammars the interface highlights, each its own chunk.
const GRAMMARS: Record<string, () => Promise<unknown>> = {
  json: () => import('@shikijs/langs/json'),
  javascript: () => import('@shikijs/langs/javascript'),
  jsx: () => import('@shikijs/langs/jsx'),
  typescript: () => import('@shikijs/langs/typescript'),
  tsx: () => import('@shikijs/langs/tsx'),
  python: () => import('@shikijs/langs/python'),
  sql: () => import('@shikijs/langs/sql'),
  html: () => import('@shikijs/langs/html'),
  css: () => import('@shikijs/langs/css'),
  bash: () => import('@shikijs/langs/bash'),
  markdown: () => import('@shikijs/langs/markdown'),
  yaml: () => import('@shikijs/langs/yaml'),
  go: () => import('@shikijs/langs/go'),
  rust: () => import('@shikijs/langs/rust'),
};

const ALIASES: Record<string, string> = {
  js: 'javascript', ts: 'typescript', py: 'python', sh: 'bash', shell: 'bash', yml: 'yaml',
  md: 'markdown', 'c++': 'cpp', rs: 'rust',
};

// The grammar name for a code block's language tag (null when it stays plain).
export function grammarFor(tag: string): string | null {
  const t = tag.trim().toLowerCase();
  const name = ALIASES[t] ?? t;
  return name in GRAMMARS ? name : null;
}

const EXTENSIONS: Record<string, string> = {
  json: 'json', js: 'javascript', mjs: 'javascript', cjs: 'javascript', jsx: 'jsx', ts: 'typescript', tsx: 'tsx',
  py: 'python', sql: 'sql', html: 'html', htm: 'html', css: 'css', sh: 'bash', bash: 'bash', zsh: 'bash',
  md: 'markdown', markdown: 'markdown', yml: 'yaml', yaml: 'yaml', go: 'go', rs: 'rust',
};

// The grammar for a file path's extension (diff cards), or null.
export function grammarForPath(path: string): string | null {
  const m = /\.([A-Za-z0-9]+)$/.exec(path);
  return m ? EXTENSIONS[m[1].toLowerCase()] ?? null : null;
}

let highlighter: Promise<HighlighterCore> | null = null;
const loaded = new Map<string, Promise<void>>();

function core(): Promise<HighlighterCore> {
  highlighter ??= (async () => {
    const [{ createHighlighterCore }, { createJavaScriptRegexEngine }] = await Promise.all([
      import('@shikijs/core'),
      import('@shikijs/engine-javascript'),
    ]);
    return createHighlighterCore({
      themes: [import('@shikijs/themes/github-light'), import('@shikijs/themes/github-dark')],
      langs: [],
      engine: createJavaScriptRegexEngine(),
    });
  })();
  highlighter.catch(() => {
    highlighter = null;
  });
  return highlighter;
}

async function withGrammar(name: string): Promise<HighlighterCore> {
  const h = await core();
  let p = loaded.get(name);
  if (!p) {
    p = GRAMMARS[name]().then((m) => h.loadLanguage((m as { default: Parameters<HighlighterCore['loadLanguage']>[0] }).default));
    loaded.set(name, p);
    p.catch(() => loaded.delete(name));
  }
  await p;
  return h;
}

// One highlighted span: its text and the colours for the light and the dark theme.
export interface Token {
  text: string;
  light?: string;
  dark?: string;
  fontStyle?: number;
}

// The token lines of code in a known grammar (null for an unknown one).
export async function highlightLines(code: string, grammar: string): Promise<Token[][] | null> {
  if (!(grammar in GRAMMARS)) return null;
  const h = await withGrammar(grammar);
  const lines = h.codeToTokensWithThemes(code, { lang: grammar, themes: { light: 'github-light', dark: 'github-dark' } });
  return lines.map((line) =>
    line.map((t) => ({
      text: t.content,
      light: t.variants.light?.color,
      dark: t.variants.dark?.color,
      fontStyle: t.variants.light?.fontStyle,
    })),
  );
}
