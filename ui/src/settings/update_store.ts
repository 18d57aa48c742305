// The main window's view of self-update: the last state the core reported, the busy command, the
// headline and the one action that fits, and the page-side automatic check (once at start when
// due, then every 24 hours).
import {isObject} from '../readers';

export interface UpdateFailure {
  tag: string;
  detail: string;
  blocking: boolean;
}
export interface UpdatePending {
  outcome: string;
  to: string;
  detail: string;
}
export interface UpdateState {
  current_version: string;
  form: string;
  auto_check: boolean;
  last_success_check: string | null;
  checking: boolean;
  plan: string | null;
  latest: string | null;
  notes_url: string | null;
  manual_reason: string | null;
  failure: UpdateFailure | null;
  download: {active: boolean; received: number; total: number};
  verified_filename: string | null;
  verified_sha256: string | null;
  verified_size: number | null;
  can_swap_in_place: boolean | null;
  pending: UpdatePending | null;
}

export const defaultUpdateState = (): UpdateState => ({
  current_version: '', form: 'dev', auto_check: true, last_success_check: null, checking: false, plan: null,
  latest: null, notes_url: null, manual_reason: null, failure: null, download: {active: false, received: 0, total: 0},
  verified_filename: null, verified_sha256: null, verified_size: null, can_swap_in_place: null, pending: null,
});

const text = (x: unknown): string | null => (typeof x === 'string' ? x : null);
const nonNegative = (x: unknown): number => (typeof x === 'number' && Number.isFinite(x) && x >= 0 ? x : 0);

/** A whole state (it has `current_version`), read field by field; anything else is undefined. */
export function readUpdateState(x: unknown): UpdateState | undefined {
  if (!isObject(x) || typeof x.current_version !== 'string') return undefined;
  const d = defaultUpdateState();
  const f = x.failure;
  const p = x.pending;
  const dl = isObject(x.download) ? x.download : {};
  return {
    current_version: x.current_version,
    form: typeof x.form === 'string' ? x.form : d.form,
    auto_check: typeof x.auto_check === 'boolean' ? x.auto_check : d.auto_check,
    last_success_check: text(x.last_success_check),
    checking: x.checking === true,
    plan: text(x.plan),
    latest: text(x.latest),
    notes_url: text(x.notes_url),
    manual_reason: text(x.manual_reason),
    failure: isObject(f) && typeof f.tag === 'string'
      ? {tag: f.tag, detail: typeof f.detail === 'string' ? f.detail : '', blocking: f.blocking === true} : null,
    download: {active: dl.active === true, received: nonNegative(dl.received), total: nonNegative(dl.total)},
    verified_filename: text(x.verified_filename),
    verified_sha256: text(x.verified_sha256),
    verified_size: typeof x.verified_size === 'number' && Number.isFinite(x.verified_size) && x.verified_size >= 0
      ? x.verified_size : null,
    can_swap_in_place: typeof x.can_swap_in_place === 'boolean' ? x.can_swap_in_place : null,
    pending: isObject(p) ? {outcome: typeof p.outcome === 'string' ? p.outcome : '',
      to: typeof p.to === 'string' ? p.to : '', detail: typeof p.detail === 'string' ? p.detail : ''} : null,
  };
}

export type Headline =
  | {kind: 'hidden' | 'unknown' | 'up_to_date' | 'available'}
  | {kind: 'manual_only'; reasonKey: string};

export function headlineOf(s: UpdateState): Headline {
  if (s.form === 'dev' || s.plan === 'not_checked') return {kind: 'hidden'};
  if (s.failure) return {kind: 'unknown'};
  if (s.plan === 'up_to_date') return {kind: 'up_to_date'};
  if (s.plan === 'available' && s.latest) return {kind: 'available'};
  if (s.plan === 'manual_only' && s.latest) {
    const reasons: Record<string, string> = {
      unknown_form: 'upd_form_unknown', unsupported_platform: 'upd_form_unsupported', no_fetchable_kind: 'upd_no_fetchable',
    };
    return {kind: 'manual_only', reasonKey: reasons[s.manual_reason ?? ''] ?? 'upd_form_unknown'};
  }
  return {kind: 'unknown'};
}

export type UpdateAction = 'none' | 'download' | 'install_msi' | 'install_portable' | 'open_page';

export function actionOf(s: UpdateState, h: Headline = headlineOf(s)): UpdateAction {
  if (h.kind === 'manual_only') return 'open_page';
  if (h.kind !== 'available') return 'none';
  if (s.download.active) return 'none';
  if (s.verified_sha256) {
    if (s.form === 'msi') return 'install_msi';
    if (s.form === 'portable') return s.can_swap_in_place === false ? 'open_page' : 'install_portable';
    return 'open_page';
  }
  return 'download';
}

export function downloadPercent(s: UpdateState): number | undefined {
  if (!s.download.active || !(s.download.total > 0)) return undefined;
  return Math.min(100, Math.max(0, Math.floor((s.download.received / s.download.total) * 100)));
}

export type LastUpdate = {kind: 'done'; to: string} | {kind: 'failed'; to: string; rolledBack: boolean};
export function lastUpdateOf(s: UpdateState): LastUpdate | undefined {
  if (!s.pending) return undefined;
  if (s.pending.outcome === 'completed') return {kind: 'done', to: s.pending.to};
  return {kind: 'failed', to: s.pending.to, rolledBack: s.pending.detail.startsWith('rolled_back')};
}

export const FAILURE_TAGS: readonly string[] = [
  'unreachable', 'no_manifest_on_server', 'service_unavailable', 'unexpected_status', 'manifest_unusable',
  'no_build_for_platform', 'own_version_unreadable', 'artifact_gone', 'download_failed', 'cannot_write', 'cannot_hash',
  'size_mismatch', 'hash_mismatch', 'archive_unreadable', 'archive_layout_unexpected', 'archive_unsafe_entry',
  'location_not_updatable', 'extract_failed', 'archive_compression_unsupported', 'staged_tree_incomplete',
  'mover_not_launched', 'installer_not_launched',
];

/** The catalogue key of a failure tag, or undefined for a tag shown as itself. */
export const failureKey = (tag: string): string | undefined => (FAILURE_TAGS.includes(tag) ? `upd_fail_${tag}` : undefined);

export const checkDue = (s: UpdateState, busy: BusyKind): boolean =>
  s.auto_check && s.form !== 'dev' && busy !== 'checking' && !s.checking && !s.download.active && !s.verified_sha256;

export type SnapshotState = 'pending' | 'answered' | 'unanswered';
export type BusyKind = '' | 'checking' | 'downloading' | 'installing' | 'saving';

export const UPDATE_COMMAND_BUSY: Record<string, BusyKind> = {
  update_state: '', update_check: 'checking', update_download: 'downloading', update_apply: 'installing',
  update_dismiss_pending: 'saving', update_set_auto_check: 'saving',
};

export interface UpdateView {
  s: UpdateState;
  snapshot: SnapshotState;
  busy: BusyKind;
}

export interface UpdateBridge {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, cb: (payload: unknown) => void): () => void;
}

export const DAY_MS = 86_400_000;

export class UpdateStore {
  view: UpdateView = {s: defaultUpdateState(), snapshot: 'pending', busy: ''};
  private listeners = new Set<(v: UpdateView) => void>();

  constructor(private readonly bridge: UpdateBridge, private readonly base: string) {}

  subscribe(l: (v: UpdateView) => void): () => void {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  }
  private set(patch: Partial<UpdateView>): void {
    this.view = {...this.view, ...patch};
    for (const l of [...this.listeners]) l(this.view);
  }

  /** The core's event: a whole state replaces ours; a progress record moves an active download. */
  onEvent(payload: unknown): void {
    const whole = readUpdateState(payload);
    if (whole) {
      this.set({s: whole, snapshot: 'answered'});
      return;
    }
    if (!isObject(payload) || !isObject(payload.progress)) return;
    const {received, total} = payload.progress;
    if (typeof received !== 'number' || typeof total !== 'number' || !this.view.s.download.active) return;
    this.set({s: {...this.view.s, download: {active: true, received: nonNegative(received), total: nonNegative(total)}}});
  }

  async run(command: string, args: Record<string, unknown> = {}): Promise<void> {
    this.set({busy: UPDATE_COMMAND_BUSY[command] ?? ''});
    let answer: unknown;
    try {
      answer = await this.bridge.invoke(command, args);
    } catch {
      answer = undefined;
    }
    const s = readUpdateState(answer);
    if (s) this.set({s, snapshot: 'answered'});
    else if (command === 'update_state' && this.view.snapshot === 'pending') this.set({snapshot: 'unanswered'});
    this.set({busy: ''});
  }

  check = () => this.run('update_check', {base: this.base});
  download = () => this.run('update_download');
  apply = () => this.run('update_apply');
  dismiss = () => this.run('update_dismiss_pending');
  setAutoCheck = (enabled: boolean) => this.run('update_set_auto_check', {enabled});

  private async checkWhenDue(): Promise<void> {
    if (checkDue(this.view.s, this.view.busy)) await this.check();
  }

  /** Listens, reads the state, checks when due and again every `intervalMs`; answers the stop. */
  start(intervalMs = DAY_MS): () => void {
    const stop = this.bridge.listen('update:state', (p) => this.onEvent(p));
    let stopped = false;
    let timer: ReturnType<typeof setInterval> | undefined;
    void (async () => {
      await this.run('update_state');
      if (stopped) return;
      await this.checkWhenDue();
      if (stopped) return;
      timer = setInterval(() => void this.checkWhenDue(), intervalMs);
    })();
    return () => {
      stopped = true;
      stop();
      if (timer !== undefined) clearInterval(timer);
    };
  }
}
