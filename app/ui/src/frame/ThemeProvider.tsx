import { createContext, useCallback, useContext, useEffect, useState, type ReactNode } from 'react';
import { storage } from '../platform/storage';
import { applyTheme, LEGACY_THEME_KEY, readTheme, type Theme } from './theme';
import { toast } from '../state/toast';

const ThemeContext = createContext<{ theme: Theme; toggle(): void }>({ theme: 'dark', toggle: () => {} });

export function ThemeProvider({ children }: { children: ReactNode }) {
  const [theme, setTheme] = useState<Theme>(() => {
    storage.remove(LEGACY_THEME_KEY);
    return readTheme();
  });
  useEffect(() => applyTheme(theme), [theme]);
  const toggle = useCallback(() => {
    setTheme((t) => {
      const next = t === 'dark' ? 'light' : 'dark';
      toast.info(next === 'dark' ? 'Dark mode on' : 'Light mode on');
      return next;
    });
  }, []);
  return <ThemeContext.Provider value={{ theme, toggle }}>{children}</ThemeContext.Provider>;
}

export const useTheme = () => useContext(ThemeContext);
