// The local speech model manager, page side: the strict reader of the local server's model status,
// the HTTP client of its model API, one shared model state per main window with its actions and
// poller, the questions the setup cards ask (recommended pack, pack in use), and the size, rate
// and time-left labels. No framework here: components subscribe to the manager.
import {isObject} from '../readers';
import {baseOf} from './languages';

export const MODEL_STATES = ['absent', 'partial', 'downloading', 'ready', 'failed'] as const;
export type ModelState = (typeof MODEL_STATES)[number];
export const TIERS = ['lite', 'recommended', 'multilingual'] as const;
export const LICENSE_CLASSES = ['osi', 'cc-by', 'funasr-model'] as const;
export const STREAMING = ['offline', 'quasi', 'streaming'] as const;

export interface CatalogEntry {
  model_id: string;
  spoken: string[];
  tier: (typeof TIERS)[number];
  loader: string;
  license_class: (typeof LICENSE_CLASSES)[number];
  license: string;
  attribution: string;
  streaming: (typeof STREAMING)[number];
  bytes_total: number | null;
}

export interface Snapshot {
  state: ModelState;
  model_id: string;
  dir: string;
  bytes_done: number;
  bytes_total: number | null;
  files_done: number;
  files_total: number;
  current_file: string | null;
  source: string | null;
  resumed_from_bytes: number;
  disk_bytes: number;
  rate_bytes_per_sec: number | null;
  error: {code: string; message: string} | null;
}

export interface ModelStatus {
  snapshot: Snapshot;
  catalog: CatalogEntry[];
  models: Snapshot[];
  selected_by_lang: Record<string, string>;
  spoken_langs: string[];
  models_root: {dir: string; default_dir: string; configured: boolean} | null;
  busy_model_id: string | null;
  in_use_model_ids: string[];
}

class Unusable extends Error {}
const fail = (what: string): never => {
  throw new Unusable(what);
};
const oneOf = <T extends string>(list: readonly T[], x: unknown, what: string): T =>
  typeof x === 'string' && (list as readonly string[]).includes(x) ? (x as T) : fail(what);
const textField = (x: unknown, what: string): string => (x === undefined ? '' : typeof x === 'string' ? x : fail(what));
const nullableText = (x: unknown, what: string): string | null =>
  x === undefined || x === null ? null : typeof x === 'string' ? x : fail(what);
const texts = (x: unknown, what: string): string[] =>
  x === undefined ? [] : Array.isArray(x) && x.every((e) => typeof e === 'string') ? (x as string[]) : fail(what);
/** Counts: anything but a finite number ≥ 0 reads as 0. */
const count = (x: unknown): number => (typeof x === 'number' && Number.isFinite(x) && x >= 0 ? x : 0);
const positiveOrNull = (x: unknown): number | null => (typeof x === 'number' && Number.isFinite(x) && x > 0 ? x : null);

function readEntry(e: unknown): CatalogEntry {
  if (!isObject(e)) return fail('catalog entry');
  if (typeof e.model_id !== 'string' || e.model_id === '') return fail('catalog model_id');
  const total = e.bytes_total;
  if (total !== undefined && total !== null && positiveOrNull(total) === null) fail('catalog bytes_total');
  return {
    model_id: e.model_id,
    spoken: texts(e.spoken, 'catalog spoken'),
    tier: oneOf(TIERS, e.tier, 'catalog tier'),
    loader: textField(e.loader, 'catalog loader'),
    license_class: oneOf(LICENSE_CLASSES, e.license_class, 'catalog license_class'),
    license: textField(e.license, 'catalog license'),
    attribution: textField(e.attribution, 'catalog attribution'),
    streaming: oneOf(STREAMING, e.streaming, 'catalog streaming'),
    bytes_total: positiveOrNull(total),
  };
}

function readSnapshot(s: unknown): Snapshot {
  if (!isObject(s)) return fail('snapshot');
  let error: Snapshot['error'] = null;
  if (isObject(s.error)) {
    const code = typeof s.error.code === 'string' ? s.error.code : '';
    const message = typeof s.error.message === 'string' ? s.error.message : '';
    if (code !== '' || message !== '') error = {code, message};
  }
  return {
    state: oneOf(MODEL_STATES, s.state, 'snapshot state'),
    model_id: textField(s.model_id, 'snapshot model_id'),
    dir: textField(s.dir, 'snapshot dir'),
    bytes_done: count(s.bytes_done),
    bytes_total: positiveOrNull(s.bytes_total),
    files_done: count(s.files_done),
    files_total: count(s.files_total),
    current_file: nullableText(s.current_file, 'snapshot current_file'),
    source: nullableText(s.source, 'snapshot source'),
    resumed_from_bytes: count(s.resumed_from_bytes),
    disk_bytes: count(s.disk_bytes),
    rate_bytes_per_sec: positiveOrNull(s.rate_bytes_per_sec),
    error,
  };
}

/** The status answer read strictly: any violation makes the whole answer unusable (undefined). */
export function readModelStatus(value: unknown): ModelStatus | undefined {
  if (!isObject(value)) return undefined;
  try {
    const list = <T>(x: unknown, read: (e: unknown) => T, what: string): T[] =>
      x === undefined ? [] : Array.isArray(x) ? x.map(read) : fail(what);
    const selected: Record<string, string> = {};
    if (value.selected_by_lang !== undefined) {
      if (!isObject(value.selected_by_lang)) fail('selected_by_lang');
      for (const [k, v] of Object.entries(value.selected_by_lang as Record<string, unknown>)) {
        selected[k] = typeof v === 'string' ? v : fail('selected_by_lang value');
      }
    }
    let root: ModelStatus['models_root'] = null;
    if (value.models_root !== undefined && value.models_root !== null) {
      const r = value.models_root;
      if (!isObject(r) || typeof r.dir !== 'string' || r.dir === '') return fail('models_root');
      root = {dir: r.dir, default_dir: textField(r.default_dir, 'models_root default_dir'), configured: r.configured === true};
    }
    const busy = value.busy_model_id;
    if (busy !== undefined && busy !== null && typeof busy !== 'string') fail('busy_model_id');
    return {
      snapshot: readSnapshot(value),
      catalog: list(value.catalog, readEntry, 'catalog'),
      models: list(value.models, readSnapshot, 'models'),
      selected_by_lang: selected,
      spoken_langs: texts(value.spoken_langs, 'spoken_langs'),
      models_root: root,
      busy_model_id: typeof busy === 'string' && busy !== '' ? busy : null,
      in_use_model_ids: texts(value.in_use_model_ids, 'in_use_model_ids'),
    };
  } catch (e) {
    if (e instanceof Unusable) return undefined;
    throw e;
  }
}

// ---- the model API client

export type ClientOutcome =
  | {kind: 'ok'; status: ModelStatus; clearedLangs: string[]}
  | {kind: 'no_endpoint' | 'no_answer' | 'bad_answer' | 'refused'; reason: string};

export const NO_ENDPOINT_REASON = 'no local service endpoint';
export const MODEL_TIMEOUT_MS = 4000;

export type FetchFn = (url: string, init: RequestInit) => Promise<Response>;
export type EndpointSource = () => Promise<string | undefined>;

const messageOf = (e: unknown): string =>
  e instanceof Error ? e.message : typeof e === 'string' ? e : isObject(e) && typeof e.message === 'string' ? e.message : String(e);

export class ModelClient {
  constructor(private readonly endpoint: EndpointSource, private readonly fetchFn: FetchFn = (u, i) => fetch(u, i),
              private readonly timeoutMs = MODEL_TIMEOUT_MS) {}

  status(verify = false, modelId?: string): Promise<ClientOutcome> {
    let path = '/api/stt/model/status';
    if (verify) path += '?verify=1' + (modelId !== undefined ? `&model_id=${encodeURIComponent(modelId)}` : '');
    return this.request('GET', path);
  }
  download(modelId: string, lang?: string) {
    return this.request('POST', '/api/stt/model/download', lang === undefined ? {model_id: modelId} : {model_id: modelId, lang});
  }
  cancel(modelId: string) {
    return this.request('POST', '/api/stt/model/cancel', {model_id: modelId});
  }
  setRoot(dir: string) {
    return this.request('POST', '/api/stt/model/root', {dir});
  }
  resetRoot() {
    return this.request('POST', '/api/stt/model/root', {reset: true});
  }
  remove(modelId: string) {
    return this.request('POST', '/api/stt/model/delete', {model_id: modelId});
  }

  private async request(method: 'GET' | 'POST', path: string, body?: unknown): Promise<ClientOutcome> {
    let base: string | undefined;
    try {
      base = await this.endpoint();
    } catch {
      base = undefined;
    }
    if (!base) return {kind: 'no_endpoint', reason: NO_ENDPOINT_REASON};
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), this.timeoutMs);
    let httpStatus: number;
    let text: string;
    try {
      const init: RequestInit = {method, signal: controller.signal};
      if (body !== undefined) {
        init.headers = {'content-type': 'application/json'};
        init.body = JSON.stringify(body);
      }
      const res = await this.fetchFn(base.replace(/\/+$/, '') + path, init);
      httpStatus = res.status;
      text = await res.text();
    } catch (e) {
      return {kind: 'no_answer', reason: messageOf(e)};
    } finally {
      clearTimeout(timer);
    }
    let json: unknown;
    try {
      json = JSON.parse(text);
    } catch (e) {
      return {kind: 'bad_answer', reason: messageOf(e)};
    }
    if (isObject(json) && typeof json.error === 'string') {
      const message = typeof json.message === 'string' && json.message !== '' ? `: ${json.message}` : '';
      return {kind: 'refused', reason: json.error + message};
    }
    const status = readModelStatus(json);
    if (!status) return {kind: 'bad_answer', reason: `unexpected model response (http ${httpStatus})`};
    const cleared = isObject(json) && Array.isArray(json.cleared_langs)
      ? json.cleared_langs.filter((c): c is string => typeof c === 'string') : [];
    return {kind: 'ok', status, clearedLangs: cleared};
  }
}

// ---- derived questions

const TIER_RANK: Record<string, number> = {recommended: 0, multilingual: 1, lite: 2};

export const isUsablePack = (e: CatalogEntry) => e.loader !== 'streaming-transducer' && e.streaming !== 'streaming';

/** The catalogue entries that speak the code's base language: streaming ones last, else by tier. */
export function packsFor(status: ModelStatus | null, lang: string): CatalogEntry[] {
  if (!status) return [];
  const base = baseOf(lang);
  const rank = (e: CatalogEntry) => (e.streaming === 'streaming' ? 10 : 0) + (TIER_RANK[e.tier] ?? 3);
  return status.catalog
    .filter((e) => e.spoken.some((s) => s.trim().toLowerCase() === base))
    .map((e, i) => ({e, i}))
    .sort((a, b) => rank(a.e) - rank(b.e) || a.i - b.i)
    .map(({e}) => e);
}

export const recommendedPack = (status: ModelStatus | null, lang: string) => packsFor(status, lang).find(isUsablePack);

export function snapshotOf(status: ModelStatus | null, modelId: string): Snapshot | undefined {
  if (!status) return undefined;
  return status.models.find((m) => m.model_id === modelId) ??
    (status.snapshot.model_id === modelId ? status.snapshot : undefined);
}

/** The ready usable pack that serves the language ("", "*" and "auto": any selected pack first). */
export function packInUse(status: ModelStatus | null, lang: string): CatalogEntry | undefined {
  if (!status) return undefined;
  const byId = (id: string) => status.catalog.find((e) => e.model_id === id);
  let candidates: CatalogEntry[];
  if (lang === '' || lang === '*' || lang === 'auto') {
    const selected: CatalogEntry[] = [];
    for (const id of Object.values(status.selected_by_lang)) {
      const e = byId(id);
      if (e && !selected.includes(e)) selected.push(e);
    }
    candidates = [...selected, ...status.catalog.filter((e) => !selected.includes(e))];
  } else {
    const packs = packsFor(status, lang).filter(isUsablePack);
    const chosen = status.selected_by_lang[baseOf(lang)];
    const first = packs.find((e) => e.model_id === chosen);
    candidates = first ? [first, ...packs.filter((e) => e !== first)] : packs;
  }
  return candidates.find((e) => isUsablePack(e) && snapshotOf(status, e.model_id)?.state === 'ready');
}

export const modelInUse = (status: ModelStatus | null, id: string) => !status || status.in_use_model_ids.includes(id);
export const someModelReady = (status: ModelStatus | null) =>
  !!status && (status.models.some((m) => m.state === 'ready') || status.snapshot.state === 'ready');
export const busySnapshot = (status: ModelStatus | null) =>
  status && status.busy_model_id !== null ? snapshotOf(status, status.busy_model_id) : undefined;

// ---- sizes, rates, time left

const MB = 1048576;
export const mbAmount = (bytes: number) => `${(bytes / MB).toFixed(1)} MB`;
export const mbWhole = (bytes: number) => `${Math.round(bytes / MB)} MB`;
export function rateLabel(bytesPerSec: number): string {
  if (bytesPerSec >= MB) return `${(bytesPerSec / MB).toFixed(1)} MB/s`;
  if (bytesPerSec >= 1024) return `${Math.round(bytesPerSec / 1024)} KB/s`;
  return `${Math.round(bytesPerSec)} B/s`;
}
export function percentOf(done: number, total: number | null): number | undefined {
  if (total === null || !(total > 0)) return undefined;
  const p = Math.floor((done / total) * 100);
  return Number.isFinite(p) ? Math.min(100, Math.max(0, p)) : undefined;
}

/** The median of the last three rates when all are positive and the largest is at most twice the smallest. */
export function rateEstimate(samples: readonly number[]): number | undefined {
  if (samples.length < 3) return undefined;
  const last = samples.slice(-3);
  if (!last.every((r) => Number.isFinite(r) && r > 0)) return undefined;
  const sorted = [...last].sort((a, b) => a - b);
  if (sorted[2]! > 2 * sorted[0]!) return undefined;
  return sorted[1];
}

export type TimeLeft = {kind: 'no-total'} | {kind: 'estimating'} | {kind: 'seconds'; seconds: number};

export function timeLeft(done: number, total: number | null, samples: readonly number[]): TimeLeft {
  if (total === null || !(total > 0)) return {kind: 'no-total'};
  const rate = rateEstimate(samples);
  if (rate === undefined) return {kind: 'estimating'};
  return {kind: 'seconds', seconds: Math.max(0, total - done) / rate};
}

export type EtaText = {key: string} | {minutes: number};
export function etaText(left: TimeLeft): EtaText {
  if (left.kind === 'no-total') return {key: 'model_eta_no_total'};
  if (left.kind === 'estimating') return {key: 'model_eta_estimating'};
  if (left.seconds < 60) return {key: 'model_eta_lt_min'};
  const minutes = Math.max(1, Math.round(left.seconds / 60));
  return minutes > 90 ? {key: 'model_eta_over_hour'} : {minutes};
}

export function sourceLabel(source: string): string {
  if (source === 'hf' || source === 'huggingface') return 'Hugging Face';
  if (source === 'github-tarball') return 'GitHub release';
  if (/^https?:\/\//i.test(source)) {
    try {
      return new URL(source).hostname;
    } catch {
      return source;
    }
  }
  return source;
}

// ---- the shared model state

export type Reach = 'unknown' | 'ok' | 'unreachable' | 'answered_unusable';
export type BusyKind = '' | 'recheck' | 'download' | 'cancel' | 'root' | 'delete';

export interface ModelManagerState {
  status: ModelStatus | null;
  snapshot: Snapshot | null;
  reach: Reach;
  reachReason: string | null;
  busy: BusyKind;
  busyActionModelId: string | null;
  actionError: string | null;
  rateSamples: number[];
  clearedLangs: string[];
  noticeDismissed: boolean;
  sidecarPhase: string | null;
}

export const initialModelState = (): ModelManagerState => ({
  status: null, snapshot: null, reach: 'unknown', reachReason: null, busy: '', busyActionModelId: null,
  actionError: null, rateSamples: [], clearedLangs: [], noticeDismissed: false, sidecarPhase: null,
});

export interface PollerHooks {
  /** Subscribes to the local service's phase events; answers the stop. */
  listenPhase(cb: (payload: unknown) => void): () => void;
  /** The local service's current status (the `sidecar_state` answer). */
  readPhase(): Promise<unknown>;
  visible(): boolean;
  onWake(cb: () => void): () => void;
}

export const FAST_POLL_MS = 1000;
export const SLOW_POLL_MS = 10000;

export class ModelManager {
  state: ModelManagerState = initialModelState();
  private listeners = new Set<(s: ModelManagerState) => void>();
  private jumpListeners = new Set<(lang: string) => void>();
  private lastBusyId: string | null = null;
  private kicker: (() => void) | undefined;

  constructor(readonly client: ModelClient, private readonly hooks?: PollerHooks) {}

  subscribe(l: (s: ModelManagerState) => void): () => void {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  }
  private set(patch: Partial<ModelManagerState>): void {
    this.state = {...this.state, ...patch};
    for (const l of [...this.listeners]) l(this.state);
  }

  private store(status: ModelStatus, extra: Partial<ModelManagerState> = {}): void {
    let samples = this.state.rateSamples;
    const busy = status.busy_model_id;
    const snap = busy !== null ? snapshotOf(status, busy) : undefined;
    if (busy !== null && snap?.state === 'downloading') {
      if (busy !== this.lastBusyId) samples = [];
      const rate = snap.rate_bytes_per_sec;
      if (rate !== null && rate > 0) samples = [...samples, rate].slice(-3);
      this.lastBusyId = busy;
    } else {
      samples = [];
      this.lastBusyId = null;
    }
    this.set({status, snapshot: status.snapshot, reach: 'ok', reachReason: null, rateSamples: samples, ...extra});
  }

  private applyRefresh(o: ClientOutcome): void {
    if (o.kind === 'ok') this.store(o.status);
    else if (o.kind === 'no_endpoint') {
      if (this.state.status) this.set({reach: 'unreachable', reachReason: o.reason});
    } else if (o.kind === 'no_answer') this.set({reach: 'unreachable', reachReason: o.reason});
    else this.set({reach: 'answered_unusable', reachReason: o.reason});
  }

  async refresh(): Promise<void> {
    this.applyRefresh(await this.client.status());
  }

  async recheck(modelId?: string): Promise<void> {
    this.set({busy: 'recheck', actionError: null});
    try {
      this.applyRefresh(await this.client.status(true, modelId));
    } finally {
      this.set({busy: ''});
    }
  }

  private async action(kind: Exclude<BusyKind, '' | 'recheck'>, modelId: string | null,
                       call: () => Promise<ClientOutcome>): Promise<boolean> {
    this.set({busy: kind, busyActionModelId: modelId, actionError: null, clearedLangs: []});
    let ok = false;
    try {
      const o = await call();
      if (o.kind === 'ok') {
        this.store(o.status, kind === 'delete' ? {clearedLangs: o.clearedLangs} : {});
        ok = true;
        this.kick();
      } else {
        this.set({actionError: o.reason});
      }
    } finally {
      this.set({busy: '', busyActionModelId: null});
    }
    return ok;
  }

  download(modelId: string, lang?: string) {
    return this.action('download', modelId, () => this.client.download(modelId, lang));
  }
  cancel(modelId: string) {
    return this.action('cancel', modelId, () => this.client.cancel(modelId));
  }
  setRoot(dir: string) {
    return this.action('root', null, () => this.client.setRoot(dir));
  }
  resetRoot() {
    return this.action('root', null, () => this.client.resetRoot());
  }
  remove(modelId: string) {
    return this.action('delete', modelId, () => this.client.remove(modelId));
  }
  dismissNotice(): void {
    this.set({noticeDismissed: true});
  }

  /** Asks the card to show a language. */
  jump(lang: string): void {
    for (const l of [...this.jumpListeners]) l(lang);
  }
  onJump(l: (lang: string) => void): () => void {
    this.jumpListeners.add(l);
    return () => this.jumpListeners.delete(l);
  }

  kick(): void {
    this.kicker?.();
  }

  /** The local service's phase (event payload or `sidecar_state` answer). */
  notePhase(payload: unknown): void {
    if (!isObject(payload) || typeof payload.phase !== 'string') return;
    const phase = payload.phase;
    const patch: Partial<ModelManagerState> = {sidecarPhase: phase};
    if (phase === 'failed' && typeof payload.detail === 'string' && payload.detail !== '') patch.reachReason = payload.detail;
    this.set(patch);
    if (phase === 'healthy' || phase === 'adopted_external') this.kick();
  }

  /** Keeps the state current: every second while a model is busy, else every ten; answers the stop. */
  startPoller(fastMs = FAST_POLL_MS, slowMs = SLOW_POLL_MS): () => void {
    let stopped = false;
    let running = false;
    let again = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const schedule = () => {
      if (stopped) return;
      if (timer !== undefined) clearTimeout(timer);
      timer = setTimeout(() => void tick(), this.state.status?.busy_model_id ? fastMs : slowMs);
    };
    const tick = async (): Promise<void> => {
      if (stopped) return;
      if (running) {
        again = true;
        return;
      }
      running = true;
      if (timer !== undefined) clearTimeout(timer);
      try {
        await this.refresh();
      } finally {
        running = false;
      }
      if (again) {
        again = false;
        return tick();
      }
      schedule();
    };
    const kick = () => void tick();
    this.kicker = kick;
    const stops: Array<() => void> = [];
    if (this.hooks) {
      const hooks = this.hooks;
      stops.push(hooks.listenPhase((p) => this.notePhase(p)));
      stops.push(hooks.onWake(() => {
        if (hooks.visible()) kick();
      }));
      void hooks.readPhase().then((p) => {
        if (!stopped) this.notePhase(p);
      }, () => undefined);
    }
    void tick();
    return () => {
      stopped = true;
      if (timer !== undefined) clearTimeout(timer);
      if (this.kicker === kick) this.kicker = undefined;
      stops.forEach((s) => s());
    };
  }
}
