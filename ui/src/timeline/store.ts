// The main window's owner of timeline rows. The core mints rows and forgets them; this store keeps
// them in the page's local storage, merges arriving rows without overwriting what it holds,
// applies injection results, bounds its own size (recording how far back it has trimmed), runs
// local re-injects for the timeline page and the capsule, and never loses a stored payload it
// cannot read (see HydrateGuard). One per main window; everything runs on the page's thread.
import {isObject} from '../readers';
import {exceptionText, type PageStorage} from '../storage';
import {HydrateGuard} from './hydrate_guard';
import {instantOf, laterOf, newestFirst} from './instant';
import {foldAscii, isChannel, matchesQuery, normalizeRow, readTarget, rowCost, rowKey, type Channel,
  type FocusEvidence, type StoredRow} from './rows';

export * from './rows';

export const CACHE_KEY = 'sorvane.history.cache';
export const IMAGES_KEY = 'sorvane.history.images';
export const RETENTION_KEY = 'sorvane.history.retention';
export const QUEUE_KEY = 'sorvane.history.queue';

export const MAX_ROWS = 2000;
export const MAX_COST = 1_500_000;
export const MAX_IMAGE_IDS = 500;
const DAY_MS = 86_400_000;

export type ClearKind = 'text' | 'images' | 'both';
type DropKind = ClearKind | 'none';
export const RETENTION_DAYS = {week: 7, month: 30, quarter: 90, halfYear: 182, year: 365, all: undefined} as const;
export type RetentionWindow = keyof typeof RETENTION_DAYS;

export interface Cutoffs {
  text: string | null;
  images: string | null;
}
export interface Retention {
  kept: number;
  cutoff: string | null;
  cutoffs: Cutoffs;
}
export interface DropResult {
  removed: number;
  picturesDropped: number;
  cutoffs: Cutoffs;
}
export interface MergeReport {
  id: string;
  channel: Channel;
  refusedFields: string[];
  locallyEdited: boolean;
  evictedOnArrival: boolean;
}
export type ReinjectOutcome =
  | {ran: false; reason: 'no-such-row' | 'not-a-transcript' | 'nothing-typed'}
  | {ran: true; status: StoredRow['status']; errorCode?: string};
export interface FailureRecord {
  op: 'inject';
  id: string;
  channel: string;
}
export interface MergeOptions {
  source?: string;
  cached_cause?: unknown;
}

/** The core's commands the store uses. */
export interface TimelineTransport {
  reInjectLocally(text: string, id: string): Promise<unknown>;
  reInjectImageLocally(id: string): Promise<unknown>;
  rowImage(id: string): Promise<unknown>;
  dropRowImages(ids: string[]): void;
}

export interface StoreBounds {
  maxRows: number;
  maxCost: number;
}

const copyRow = (r: StoredRow): StoredRow => ({...r, target: r.target ? {...r.target} : null});
const isPicture = (r: StoredRow) => r.entry_type === 'image';

export class TimelineStore {
  private rows = new Map<string, StoredRow>();
  private imageIds: string[] = [];
  private searchQuery = '';
  private cutoffs: Cutoffs = {text: null, images: null};
  private persistFailed = false;
  private failure: FailureRecord | null = null;
  private listeners = new Set<() => void>();
  private retiredQueueOps = 0;
  private readonly guard: HydrateGuard;
  private readonly bounds: StoreBounds;
  private sortedCache: StoredRow[] | undefined;
  // While `batch` runs: how deep, whether anything changed, the row keys newest first with their
  // summed cost (kept up to date by arrivals, so the bounds need no sort per row), and the picture
  // ids to drop in one command at the end.
  private batchDepth = 0;
  private batchDirty = false;
  private batchOrder: string[] | undefined;
  private batchCost = 0;
  private pendingDrops: string[] | undefined;

  constructor(
    readonly transport: TimelineTransport,
    private readonly storage: PageStorage,
    private readonly clock: () => number = Date.now,
    bounds: Partial<StoreBounds> = {},
  ) {
    this.bounds = {maxRows: bounds.maxRows ?? MAX_ROWS, maxCost: bounds.maxCost ?? MAX_COST};
    this.guard = new HydrateGuard(storage, clock);
    this.hydrate();
    this.persist();
  }

  // ---- start

  private hydrate(): void {
    const cache = this.guard.read(CACHE_KEY);
    if (cache) {
      try {
        if (!Array.isArray(cache.value)) {
          this.guard.condemn(CACHE_KEY, cache.raw, 'top level is not an array');
        } else {
          for (const el of cache.value) {
            const row = normalizeRow(el, isObject(el) ? el.channel : undefined);
            if (row) this.rows.set(rowKey(row.channel, row.id), row);
          }
          if (cache.value.length > 0 && this.rows.size === 0) {
            this.guard.condemn(CACHE_KEY, cache.raw, `none of ${cache.value.length} row(s) was usable`);
          }
        }
      } catch (e) {
        this.rows.clear();
        this.guard.condemn(CACHE_KEY, cache.raw, exceptionText(e));
      }
    }

    const queue = this.guard.read(QUEUE_KEY);
    if (queue === undefined && this.guard.withheld.has(QUEUE_KEY)) {
      this.retiredQueueOps = -1;
    } else {
      try {
        const got = this.storage.tryGet ? this.storage.tryGet(QUEUE_KEY) : {value: this.storage.get(QUEUE_KEY)};
        if ('error' in got) throw new Error(got.error);
        const raw = got.value;
        let count = 0;
        if (raw !== undefined && raw !== '[]') {
          try {
            const parsed: unknown = JSON.parse(raw);
            count = Array.isArray(parsed) ? parsed.length : 0;
          } catch {
            count = -1;
          }
        }
        this.retiredQueueOps = count;
        if (count !== 0) this.guard.write(QUEUE_KEY, '[]');
      } catch {
        this.retiredQueueOps = -1;
        this.guard.withheld.add(QUEUE_KEY);
      }
    }

    const images = this.guard.read(IMAGES_KEY);
    if (images) {
      if (Array.isArray(images.value)) {
        const ids = new Set<string>();
        for (const id of images.value) if (typeof id === 'string') ids.add(id);
        this.imageIds = [...ids].slice(-MAX_IMAGE_IDS);
      } else {
        this.guard.condemn(IMAGES_KEY, images.raw, 'top level is not an array');
      }
    }

    const retention = this.guard.read(RETENTION_KEY);
    if (retention) {
      try {
        const v = retention.value;
        const side = (x: unknown) => (typeof x === 'string' && x !== '' ? x : null);
        if (isObject(v)) {
          if (!('text' in v) && !('images' in v) && side(v.cutoff) !== null) {
            this.cutoffs = {text: side(v.cutoff), images: side(v.cutoff)};
          } else {
            this.cutoffs = {text: side(v.text), images: side(v.images)};
          }
        }
      } catch (e) {
        this.guard.condemn(RETENTION_KEY, retention.raw, exceptionText(e));
      }
    }
  }

  // ---- reading

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  /** Every row, newest first (shared; callers must not change it). */
  private sorted(): StoredRow[] {
    if (!this.sortedCache) this.sortedCache = [...this.rows.values()].sort(newestFirst);
    return this.sortedCache;
  }

  /** The rows matching the search, newest first. */
  entries(): StoredRow[] {
    const q = foldAscii(this.searchQuery);
    const all = this.sorted();
    return q === '' ? [...all] : all.filter((r) => matchesQuery(r, q));
  }

  allRows(): StoredRow[] {
    return [...this.rows.values()].map(copyRow);
  }
  hasRow(channel: string, id: string): boolean {
    return this.rows.has(rowKey(channel, id));
  }
  query(): string {
    return this.searchQuery;
  }
  retention(): Retention {
    const {text, images} = this.cutoffs;
    let cutoff: string | null = null;
    if (text !== null && images !== null) cutoff = laterOf(text, images) === text ? images : text;
    return {kept: this.rows.size, cutoff, cutoffs: {...this.cutoffs}};
  }
  storageFailed(): boolean {
    return this.persistFailed;
  }
  lastFailure(): FailureRecord | null {
    return this.failure;
  }
  clearFailure(): void {
    if (this.failure === null) return;
    this.failure = null;
    this.notify();
  }
  windedDownQueueOps(): number {
    return this.retiredQueueOps;
  }
  hydrateFaults(): string[] {
    return [...this.guard.faults];
  }
  textOf(id: string, channel: string): string | null {
    return this.rows.get(rowKey(channel, id))?.output_text ?? null;
  }
  addressed(id: string, channel: string): StoredRow | null {
    const row = this.rows.get(rowKey(channel, id));
    return row ? copyRow(row) : null;
  }
  /** The remembered picture ids, oldest first. */
  pictureIds(): string[] {
    return [...this.imageIds];
  }

  // ---- search

  search(text: string): void {
    const q = text.trim();
    if (q === this.searchQuery) return;
    this.searchQuery = q;
    this.notify();
  }
  clearSearch(): void {
    if (this.searchQuery === '') return;
    this.searchQuery = '';
    this.notify();
  }

  // ---- local changes

  edit(id: string, text: string, channel: string): boolean {
    const key = rowKey(channel, id);
    const row = this.rows.get(key);
    if (!row) return false;
    this.rows.set(key, {...row, output_text: text, edited: true, updated_at: new Date(this.clock()).toISOString()});
    this.changed();
    return true;
  }

  remove(id: string, channel: string): boolean {
    const row = this.rows.get(rowKey(channel, id));
    if (!row) return false;
    this.drop([row], 'none');
    this.changed();
    return true;
  }

  private clearSelection(kind: ClearKind, window: RetentionWindow): StoredRow[] {
    const days = RETENTION_DAYS[window];
    const before = days === undefined ? undefined : this.clock() - days * DAY_MS;
    return [...this.rows.values()].filter((r) => {
      if (kind === 'text' && isPicture(r)) return false;
      if (kind === 'images' && !isPicture(r)) return false;
      if (before === undefined) return true;
      const at = instantOf(r.created_at);
      return at !== undefined && at < before;
    });
  }

  previewClear(kind: ClearKind, window: RetentionWindow): StoredRow[] {
    return this.clearSelection(kind, window).map(copyRow);
  }

  clear(kind: ClearKind, window: RetentionWindow): DropResult {
    const result = this.drop(this.clearSelection(kind, window), kind);
    if (result.removed > 0) this.changed();
    return result;
  }

  // ---- arrivals

  onHistoryUpdated(item: unknown, channel: unknown, options: MergeOptions = {}): MergeReport | null {
    const incoming = normalizeRow(item, channel);
    if (!incoming) return null;
    const key = rowKey(incoming.channel, incoming.id);
    const held = this.rows.get(key);
    const pick = (name: 'control_kind' | 'control_outcome' | 'thumb_b64' | 'mobile_id' | 'device_label') =>
      incoming[name] ?? held?.[name] ?? null;
    const built: StoredRow = {
      ...incoming,
      entry_type: incoming.entry_type === 'control'
        ? 'control'
        : incoming.entry_type === 'image' || this.imageIds.includes(incoming.id) ? 'image' : 'transcript',
      control_kind: pick('control_kind'),
      control_outcome: pick('control_outcome'),
      thumb_b64: pick('thumb_b64'),
      mobile_id: pick('mobile_id'),
      device_label: pick('device_label'),
      full_image: incoming.full_image || held?.full_image === true,
      duration_ms: incoming.duration_ms ?? held?.duration_ms ?? null,
      target: held?.target ?? null,
      focus_process: held?.focus_process ?? null,
      focus_evidence: held?.focus_evidence ?? null,
      cached_cause: held ? held.cached_cause
        : typeof options.cached_cause === 'string' && options.cached_cause !== '' ? options.cached_cause : null,
    };
    let stored = built;
    const refused: string[] = [];
    if (held) {
      stored = {...held};
      if (held.status !== 'injected' && held.cached_cause !== 'INJECT_SUBMISSION_UNCERTAIN') stored.status = built.status;
      if (held.thumb_b64 === null) stored.thumb_b64 = built.thumb_b64;
      if (held.device_label === null) stored.device_label = built.device_label;
      if (held.mobile_id === null) stored.mobile_id = built.mobile_id;
      if (built.full_image) stored.full_image = true;
      if (built.entry_type === 'image') stored.entry_type = 'image';
      for (const f of ['output_text', 'source_text', 'edited', 'mode', 'created_at'] as const) {
        if (built[f] !== held[f]) refused.push(f);
      }
    }
    this.rows.set(key, stored);
    if (this.batchDepth > 0) this.arrivedInBatch(key, held, stored);
    else this.changed();
    return {
      id: incoming.id,
      channel: incoming.channel,
      refusedFields: refused,
      locallyEdited: held?.edited === true,
      evictedOnArrival: !this.rows.has(key),
    };
  }

  onHistoryDeleted(id: unknown, channel: unknown): void {
    if (typeof id === 'string' && isChannel(channel)) {
      const row = this.rows.get(rowKey(channel, id));
      if (row) this.drop([row], 'none');
    }
    this.changed();
  }

  onInjectResult(payload: unknown): null | 'unaddressable' | 'no-such-row' {
    if (!isObject(payload)) return 'unaddressable';
    const id = payload.row_id;
    if (typeof id !== 'string' || id === '') return 'unaddressable';
    if (payload.entry_kind === 'image') this.rememberPicture(id);
    if (!isChannel(payload.channel)) return 'unaddressable';
    const key = rowKey(payload.channel, id);
    const held = this.rows.get(key);
    if (!held) return 'no-such-row';
    const row: StoredRow = {...held};
    if (payload.entry_kind === 'image') row.entry_type = 'image';
    const focus = payload.focus_window;
    if (isObject(focus) && typeof focus.process_name === 'string' && focus.process_name.trim() !== '') {
      row.focus_process = focus.process_name.trim();
    }
    if ('focus_evidence' in payload) {
      const ev = payload.focus_evidence;
      row.focus_evidence = ev === 'editable' || ev === 'not_editable' || ev === 'unknown' ? (ev as FocusEvidence) : null;
    }
    if (payload.ok === true) {
      row.status = 'injected';
      row.cached_cause = null;
      row.target = readTarget(payload.inject_target);
    } else {
      const error = typeof payload.error === 'string' && payload.error !== '' ? payload.error : null;
      row.status = error === 'INJECT_SUBMISSION_UNCERTAIN' || payload.mode === 'cached' ? 'cached' : 'failed';
      row.cached_cause = error;
    }
    this.rows.set(key, row);
    this.changed();
    return null;
  }

  private rememberPicture(id: string): void {
    for (const ch of ['lan', 'cloud'] as const) {
      const key = rowKey(ch, id);
      const row = this.rows.get(key);
      if (row && row.entry_type !== 'image') {
        this.rows.set(key, {...row, entry_type: 'image'});
        this.sortedCache = undefined;
      }
    }
    if (!this.imageIds.includes(id)) {
      this.imageIds.push(id);
      while (this.imageIds.length > MAX_IMAGE_IDS) this.imageIds.shift();
    }
  }

  // ---- re-inject

  async reInject(id: string, channel: string): Promise<ReinjectOutcome> {
    const row = this.rows.get(rowKey(channel, id));
    if (!row) return this.refuse(id, channel, 'no-such-row');
    if (row.entry_type === 'control') return this.refuse(id, channel, 'not-a-transcript');
    let answer: unknown;
    try {
      answer = row.entry_type === 'image'
        ? await this.transport.reInjectImageLocally(id)
        : await this.transport.reInjectLocally(row.output_text, id);
    } catch {
      answer = undefined;
    }
    if (!isObject(answer)) return this.refuse(id, channel, 'nothing-typed');
    this.onInjectResult({...answer, channel, row_id: id});
    const after = this.rows.get(rowKey(channel, id));
    if (!after) return {ran: true, status: 'failed'};
    return after.cached_cause !== null
      ? {ran: true, status: after.status, errorCode: after.cached_cause}
      : {ran: true, status: after.status};
  }

  private refuse(id: string, channel: string, reason: 'no-such-row' | 'not-a-transcript' | 'nothing-typed'): ReinjectOutcome {
    this.failure = {op: 'inject', id, channel};
    this.notify();
    return {ran: false, reason};
  }

  // ---- bounds, drops, persistence

  private drop(list: StoredRow[], kind: DropKind): DropResult {
    const removed: StoredRow[] = [];
    for (const r of list) {
      const key = rowKey(r.channel, r.id);
      const held = this.rows.get(key);
      if (held && this.rows.delete(key)) removed.push(held);
    }
    if (removed.length === 0) return {removed: 0, picturesDropped: 0, cutoffs: {...this.cutoffs}};
    this.sortedCache = undefined;
    const gone = new Set(removed.map((r) => r.id));
    this.imageIds = this.imageIds.filter((id) => !gone.has(id));
    const pictures = [...new Set(removed.filter((r) => r.full_image).map((r) => r.id))];
    if (pictures.length > 0) {
      if (this.pendingDrops) this.pendingDrops.push(...pictures);
      else this.transport.dropRowImages(pictures);
    }
    const newest = (rows: StoredRow[]) => rows.reduce<string | null>((acc, r) => laterOf(acc, r.created_at || null), null);
    if (kind === 'both') {
      const n = newest(removed);
      this.cutoffs = {text: laterOf(this.cutoffs.text, n), images: laterOf(this.cutoffs.images, n)};
    } else if (kind === 'text') {
      this.cutoffs = {...this.cutoffs, text: laterOf(this.cutoffs.text, newest(removed.filter((r) => !isPicture(r))))};
    } else if (kind === 'images') {
      this.cutoffs = {...this.cutoffs, images: laterOf(this.cutoffs.images, newest(removed.filter(isPicture)))};
    }
    return {removed: removed.length, picturesDropped: pictures.length, cutoffs: {...this.cutoffs}};
  }

  private applyBounds(): void {
    let count = 0;
    let cost = 0;
    const dropped: StoredRow[] = [];
    for (const row of this.sorted()) {
      const c = rowCost(row);
      if (count === 0 || (count < this.bounds.maxRows && cost + c <= this.bounds.maxCost)) {
        count++;
        cost += c;
      } else {
        dropped.push(row);
      }
    }
    if (dropped.length > 0) this.drop(dropped, 'both');
  }

  private persist(): void {
    this.applyBounds();
    const a = this.guard.write(CACHE_KEY, JSON.stringify([...this.rows.values()]));
    const b = this.guard.write(IMAGES_KEY, JSON.stringify(this.imageIds));
    const c = this.guard.write(RETENTION_KEY, JSON.stringify(this.cutoffs));
    this.persistFailed = !(a && b && c);
  }

  private notify(): void {
    for (const l of [...this.listeners]) {
      try {
        l();
      } catch (e) {
        console.error('[sorvane] timeline listener failed', e);
      }
    }
  }

  private changed(): void {
    this.sortedCache = undefined;
    if (this.batchDepth > 0) {
      // Anything but an arrival inside a batch: bounds the slow way, and order afresh next time.
      this.batchOrder = undefined;
      this.applyBounds();
      this.batchDirty = true;
      return;
    }
    this.persist();
    this.notify();
  }

  // ---- batches

  /**
   * Runs `fn` with every change it makes held back from storage and listeners: the bounds are
   * applied after each change as usual (so `evictedOnArrival` answers as it would one by one), but
   * the store is written, the listeners told and the dropped pictures' ids sent once, at the end.
   * An import of many rows would otherwise write the whole store once per row.
   */
  batch<T>(fn: () => T): T {
    if (this.batchDepth++ === 0) {
      this.batchDirty = false;
      this.batchOrder = undefined;
      this.pendingDrops = [];
    }
    try {
      return fn();
    } finally {
      if (--this.batchDepth === 0) {
        this.batchOrder = undefined;
        const drops = this.pendingDrops ?? [];
        this.pendingDrops = undefined;
        if (this.batchDirty) {
          this.batchDirty = false;
          this.changed();
        }
        if (drops.length > 0) this.transport.dropRowImages([...new Set(drops)]);
      }
    }
  }

  private arrivedInBatch(key: string, held: StoredRow | undefined, stored: StoredRow): void {
    this.batchDirty = true;
    this.sortedCache = undefined;
    if (!this.batchOrder) {
      this.batchOrder = this.sorted().map((r) => rowKey(r.channel, r.id));
      this.batchCost = 0;
      for (const r of this.rows.values()) this.batchCost += rowCost(r);
    } else if (held) {
      this.batchCost += rowCost(stored) - rowCost(held);
    } else {
      const order = this.batchOrder;
      let lo = 0;
      let hi = order.length;
      while (lo < hi) {
        const mid = (lo + hi) >>> 1;
        if (newestFirst(stored, this.rows.get(order[mid])!) < 0) hi = mid;
        else lo = mid + 1;
      }
      order.splice(lo, 0, key);
      this.batchCost += rowCost(stored);
    }
    this.boundsInBatch();
  }

  /** The bounds walk of `applyBounds` over the batch's order. */
  private boundsInBatch(): void {
    const order = this.batchOrder!;
    const {maxRows, maxCost} = this.bounds;
    if (order.length <= maxRows && this.batchCost <= maxCost) return;
    let gone: string[];
    if (this.batchCost <= maxCost) {
      // Every row fits the cost, so the walk keeps the newest `maxRows` and nothing else.
      gone = order.splice(maxRows);
    } else {
      gone = [];
      const kept: string[] = [];
      let count = 0;
      let cost = 0;
      for (const k of order) {
        const c = rowCost(this.rows.get(k)!);
        if (count === 0 || (count < maxRows && cost + c <= maxCost)) {
          count++;
          cost += c;
          kept.push(k);
        } else {
          gone.push(k);
        }
      }
      this.batchOrder = kept;
    }
    if (gone.length === 0) return;
    const rows = gone.map((k) => this.rows.get(k)!);
    for (const r of rows) this.batchCost -= rowCost(r);
    this.drop(rows, 'both');
  }
}
