// The "Copied" state of a copy button: true for 1.5 s after a successful copy.
import { useCallback, useEffect, useRef, useState } from 'react';

export function useCopied(onRefused: (e: unknown) => void): [boolean, (text: string) => void] {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);
  const copy = useCallback(
    (text: string) => {
      const write = navigator.clipboard?.writeText(text) ?? Promise.reject(new Error('no clipboard'));
      write.then(
        () => {
          setCopied(true);
          if (timer.current) clearTimeout(timer.current);
          timer.current = setTimeout(() => setCopied(false), 1500);
        },
        onRefused,
      );
    },
    [onRefused],
  );
  return [copied, copy];
}
