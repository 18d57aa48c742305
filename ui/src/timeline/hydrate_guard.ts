// Reads and writes of the timeline's storage keys that never lose bytes: a payload that cannot be
// parsed is copied aside ("quarantined") before the key is written again, and a key whose bytes
// could not be read or copied aside is not written at all ("withheld") until they are. The copies
// are bounded per key (the newest kept), so repeated damage cannot fill the storage for good.
import type {PageStorage} from '../storage';

/** Copies of one key's damaged payloads kept at most (the newest). */
export const MAX_QUARANTINE_COPIES = 3;
/** Names tried per key and millisecond: the plain name, then ".2" to ".8". */
export const QUARANTINE_NAMES_PER_MS = 8;

export type GuardRead = {raw: string; value: unknown} | undefined;

export class HydrateGuard {
  readonly withheld = new Set<string>();
  readonly faults: string[] = [];

  constructor(private readonly storage: PageStorage, private readonly clock: () => number) {}

  private readRaw(key: string): {value: string | undefined} | {error: string} {
    if (this.storage.tryGet) return this.storage.tryGet(key);
    return {value: this.storage.get(key)};
  }

  private raise(line: string): void {
    this.faults.push(line);
    console.error(`[sorvane] ${line}`);
  }

  /** The raw text and its parsed value; nothing when absent, unreadable (withheld) or unparseable (condemned). */
  read(key: string): GuardRead {
    const got = this.readRaw(key);
    if ('error' in got) {
      this.withheld.add(key);
      this.raise(`hydrate: reading "${key}" failed (${got.error}) — writes to this key are withheld so whatever it holds survives`);
      return undefined;
    }
    if (got.value === undefined) return undefined;
    try {
      return {raw: got.value, value: JSON.parse(got.value)};
    } catch (e) {
      this.condemn(key, got.value, e instanceof Error ? e.message : String(e));
      return undefined;
    }
  }

  condemn(key: string, raw: string, reason: string): void {
    const copy = this.stash(key, raw);
    if (copy !== undefined) {
      this.raise(`hydrate: corrupt payload under "${key}" (${reason}) — original bytes quarantined to "${copy}"; booting this key empty`);
    } else {
      this.withheld.add(key);
      this.raise(`hydrate: corrupt payload under "${key}" (${reason}) and the quarantine copy did NOT land — writes to this key are withheld so the original bytes survive`);
    }
  }

  /** Copies a raw text aside; answers the copy's name, or nothing when no copy landed. */
  stash(key: string, raw: string): string | undefined {
    const base = `${key}.corrupt-${this.clock()}`;
    let name: string | undefined;
    for (let n = 1; n <= QUARANTINE_NAMES_PER_MS && name === undefined; n++) {
      const candidate = n === 1 ? base : `${base}.${n}`;
      const there = this.readRaw(candidate);
      if ('value' in there && there.value === undefined) name = candidate;
    }
    if (name === undefined) return undefined;
    let landed = this.storage.set(name, raw);
    // A full storage: older copies of the same key make room for the newest one.
    const older = this.copiesOf(key).filter((c) => c !== name);
    while (!landed && older.length > 0 && this.storage.remove) {
      if (!this.storage.remove(older.shift()!)) break;
      landed = this.storage.set(name, raw);
    }
    if (!landed) return undefined;
    this.prune(key);
    return name;
  }

  /** The quarantine copies of a key, oldest first. */
  copiesOf(key: string): string[] {
    const prefix = `${key}.corrupt-`;
    const found: Array<{name: string; ms: number; n: number}> = [];
    for (const name of this.storage.keys() ?? []) {
      if (!name.startsWith(prefix)) continue;
      const m = /^(\d+)(?:\.(\d))?$/.exec(name.slice(prefix.length));
      if (!m) continue;
      found.push({name, ms: Number(m[1]), n: m[2] === undefined ? 1 : Number(m[2])});
    }
    found.sort((a, b) => a.ms - b.ms || a.n - b.n);
    return found.map((f) => f.name);
  }

  private prune(key: string): void {
    if (!this.storage.remove) return;
    const copies = this.copiesOf(key);
    for (const name of copies.slice(0, Math.max(0, copies.length - MAX_QUARANTINE_COPIES))) this.storage.remove(name);
  }

  /** Writes a key; a withheld key first has its present bytes copied aside. Answers whether it landed. */
  write(key: string, value: string): boolean {
    if (this.withheld.has(key)) {
      const got = this.readRaw(key);
      if ('error' in got) return false;
      if (got.value !== undefined) {
        const copy = this.stash(key, got.value);
        if (copy === undefined) return false;
        this.raise(`hydrate: the withheld payload under "${key}" is now quarantined to "${copy}" — writes resume`);
      }
      this.withheld.delete(key);
    }
    return this.storage.set(key, value);
  }
}

