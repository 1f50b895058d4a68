// Guarded local storage: an unavailable storage reads as missing and drops writes.
function area(): Storage | null {
  try {
    return typeof localStorage !== 'undefined' ? localStorage : null;
  } catch {
    return null;
  }
}

export const storage = {
  get(key: string): string | null {
    try {
      return area()?.getItem(key) ?? null;
    } catch {
      return null;
    }
  },
  set(key: string, value: string): void {
    try {
      area()?.setItem(key, value);
    } catch {
      // storage full or unavailable: the write is dropped
    }
  },
  remove(key: string): void {
    try {
      area()?.removeItem(key);
    } catch {
      // unavailable
    }
  },
  clear(): void {
    try {
      area()?.clear();
    } catch {
      // unavailable
    }
  },
};
