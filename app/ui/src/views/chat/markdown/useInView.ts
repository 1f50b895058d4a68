import { useEffect, useState, type RefObject } from 'react';

// True from the first time the element comes within `margin` of the scrolling area that holds it
// (`root`, else the window); stays true. Without IntersectionObserver it is true at once.
export function useSeen(ref: RefObject<Element | null>, root: Element | null = null, margin = '400px'): boolean {
  const [seen, setSeen] = useState(() => typeof IntersectionObserver !== 'function');
  useEffect(() => {
    const el = ref.current;
    if (seen || !el) return;
    const io = new IntersectionObserver(
      (entries) => {
        if (entries.some((e) => e.isIntersecting)) {
          setSeen(true);
          io.disconnect();
        }
      },
      { root, rootMargin: `${margin} 0px` },
    );
    io.observe(el);
    return () => io.disconnect();
  }, [seen, ref, root, margin]);
  return seen;
}
