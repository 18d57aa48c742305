// The settings queue: every local change is stored at once, then sent per key after a 200 ms
// debounce, stamped with a clock corrected for the server's skew; keys the server did not accept
// stay dirty and are sent again with every other key when the lan channel comes back.
import type {PageStorage} from '../storage';
import {isObject} from '../readers';

export const QUEUE_STORAGE_KEY = 'sorvane.settings.queue';
export const DEBOUNCE_MS = 200;
export const REFUSED_KEYS: readonly string[] = [
  'scenario.card', 'stt.polish', 'stt.refine', 'scenario.inference', 'stt.dictionary',
];

export type Sender = (key: string, value: unknown, stamp: string) => Promise<boolean>;

export class SkewClock {
  aheadMs = 0;
  constructor(private readonly now: () => number = Date.now) {}
  observe(stamp: unknown): void {
    if (typeof stamp !== 'string') return;
    const at = Date.parse(stamp);
    if (Number.isNaN(at)) return;
    this.aheadMs = Math.max(this.aheadMs, at - this.now());
  }
  stamp(): string {
    return new Date(this.now() + this.aheadMs).toISOString();
  }
}

export class SettingsQueue {
  latest: Record<string, unknown> = {};
  dirty: string[] = [];
  stamps: Record<string, string> = {};
  readonly inFlight = new Set<string>();
  private timers = new Map<string, ReturnType<typeof setTimeout>>();
  private listeners = new Set<(pending: boolean) => void>();
  readonly clock: SkewClock;

  constructor(private readonly storage: PageStorage, private readonly send: Sender, now: () => number = Date.now) {
    this.clock = new SkewClock(now);
    this.load();
  }

  private load(): void {
    const text = this.storage.get(QUEUE_STORAGE_KEY);
    if (text === undefined) return;
    let data: unknown;
    try {
      data = JSON.parse(text);
    } catch {
      return;
    }
    if (!isObject(data)) return;
    let dropped = false;
    if (isObject(data.latest)) {
      for (const [k, v] of Object.entries(data.latest)) {
        if (REFUSED_KEYS.includes(k)) dropped = true;
        else this.latest[k] = v;
      }
    }
    if (Array.isArray(data.dirty)) {
      for (const k of data.dirty) {
        if (typeof k !== 'string') continue;
        if (REFUSED_KEYS.includes(k)) dropped = true;
        else if (!this.dirty.includes(k)) this.dirty.push(k);
      }
    }
    if (isObject(data.stamps)) {
      for (const [k, v] of Object.entries(data.stamps)) {
        if (REFUSED_KEYS.includes(k)) dropped = true;
        else if (typeof v === 'string') this.stamps[k] = v;
      }
    }
    if (dropped) this.persist();
  }

  private persist(): void {
    this.storage.set(QUEUE_STORAGE_KEY, JSON.stringify({latest: this.latest, dirty: this.dirty, stamps: this.stamps}));
  }

  private notify(): void {
    const p = this.pending;
    for (const l of [...this.listeners]) l(p);
  }

  private mark(key: string, accepted: boolean): void {
    if (accepted) this.dirty = this.dirty.filter((k) => k !== key);
    else if (!this.dirty.includes(key)) this.dirty.push(key);
  }

  updateSetting(key: string, value: unknown): void {
    if (REFUSED_KEYS.includes(key)) {
      console.warn(`[settings] refusing to queue '${key}': phone-owned/retired key; the server refuses it from a PC and no desktop screen writes it`);
      return;
    }
    this.latest[key] = value;
    this.stamps[key] = this.clock.stamp();
    this.persist();
    const old = this.timers.get(key);
    if (old !== undefined) clearTimeout(old);
    this.timers.set(key, setTimeout(() => {
      this.timers.delete(key);
      void this.flushKey(key);
    }, DEBOUNCE_MS));
  }

  setSttRoutings(routes: unknown): void {
    this.updateSetting('stt.routings', routes);
  }
  setLlmConfig(config: unknown): void {
    this.updateSetting('llm.config', config);
  }

  async flushKey(key: string): Promise<void> {
    this.inFlight.add(key);
    let accepted = false;
    try {
      accepted = (await this.send(key, this.latest[key], this.stamps[key] ?? this.clock.stamp())) === true;
    } catch {
      accepted = false;
    }
    this.inFlight.delete(key);
    this.mark(key, accepted);
    this.persist();
    this.notify();
  }

  async flushPending(): Promise<void> {
    for (const key of Object.keys(this.latest)) {
      if (REFUSED_KEYS.includes(key)) {
        delete this.latest[key];
        delete this.stamps[key];
        this.dirty = this.dirty.filter((k) => k !== key);
        continue;
      }
      this.inFlight.add(key);
      let accepted = false;
      try {
        accepted = (await this.send(key, this.latest[key], this.stamps[key] ?? this.clock.stamp())) === true;
      } catch {
        accepted = false;
      }
      this.inFlight.delete(key);
      this.mark(key, accepted);
    }
    this.persist();
    this.notify();
  }

  observeStamp(stamp: unknown): void {
    this.clock.observe(stamp);
  }
  get pending(): boolean {
    return this.dirty.length > 0;
  }
  isKeyPending(key: string): boolean {
    return this.dirty.includes(key) || this.timers.has(key) || this.inFlight.has(key);
  }
  onPending(listener: (pending: boolean) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }
  get stampCorrectionMs(): number {
    return this.clock.aheadMs;
  }
}
