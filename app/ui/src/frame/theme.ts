// The colour theme: "qv-theme-v8" holds "light" or "dark"; anything else means dark. The page's
// inline script applies it before the first paint; the provider keeps it in step afterwards.
import { storage } from '../platform/storage';

export type Theme = 'light' | 'dark';
export const THEME_KEY = 'qv-theme-v8';
export const LEGACY_THEME_KEY = 'qv-theme';

export function readTheme(): Theme {
  const v = storage.get(THEME_KEY);
  return v === 'light' || v === 'dark' ? v : 'dark';
}

export function applyTheme(theme: Theme): void {
  document.documentElement.setAttribute('data-theme', theme);
  storage.set(THEME_KEY, theme);
}
