// The page's local-storage wrapper: never throws; a storage that throws reads as empty and as not
// written. One per page, handed to every module that stores something.
export interface PageStorage {
  get(key: string): string | undefined;
  set(key: string, value: string): boolean;
  /** Every key, or undefined when the keys cannot be listed. */
  keys(): string[] | undefined;
  /** The stored text, undefined when absent, or the failure's text when the read threw. */
  tryGet?(key: string): {value: string | undefined} | {error: string};
  /** Removes a key; false when the storage refused. */
  remove?(key: string): boolean;
}

/** An exception as "name: message". */
export function exceptionText(e: unknown): string {
  if (e instanceof Error) return `${e.name}: ${e.message}`;
  if (typeof e === 'object' && e !== null && 'message' in e) return `Error: ${String((e as {message: unknown}).message)}`;
  return `Error: ${String(e)}`;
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
    tryGet(key) {
      try {
        const s = source();
        if (!s) return {error: 'Error: no local storage'};
        const v = s.getItem(key);
        return {value: typeof v === 'string' ? v : undefined};
      } catch (e) {
        return {error: exceptionText(e)};
      }
    },
    remove(key) {
      try {
        const s = source();
        if (!s) return false;
        s.removeItem(key);
        return true;
      } catch {
        return false;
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
    tryGet: (k) => ({value: m.get(k)}),
    remove: (k) => (m.delete(k), true),
  };
}
