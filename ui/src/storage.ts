// The page's local-storage wrapper: never throws; a storage that throws reads as empty and as not
// written. One per page, handed to every module that stores something.
export interface PageStorage {
  get(key: string): string | undefined;
  set(key: string, value: string): boolean;
  /** Every key, or undefined when the keys cannot be listed. */
  keys(): string[] | undefined;
}

export function pageStorage(source: () => Storage | null | undefined = () => globalThis.localStorage): PageStorage {
  return {
    get(key) {
      try {
        const v = source()?.getItem(key);
        return typeof v === 'string' ? v : undefined;
      } catch {
        return undefined;
      }
    },
    set(key, value) {
      try {
        const s = source();
        if (!s) return false;
        s.setItem(key, value);
        return true;
      } catch {
        return false;
      }
    },
    keys() {
      try {
        const s = source();
        if (!s) return undefined;
        const out: string[] = [];
        for (let i = 0; i < s.length; i++) {
          const k = s.key(i);
          if (k !== null) out.push(k);
        }
        return out;
      } catch {
        return undefined;
      }
    },
  };
}

/** A storage of plain memory, for pages and tests that have no local storage. */
export function memoryStorage(init: Record<string, string> = {}): PageStorage {
  const m = new Map(Object.entries(init));
  return {
    get: (k) => m.get(k),
    set: (k, v) => (m.set(k, v), true),
    keys: () => [...m.keys()],
  };
}
