// The capsule's small state machines and payload readers: which form the card shows and how tall
// the window is, when the capsule is shown, the watchdog that clears a speech stream that went
// quiet, the engine's reconnect window, the level meter, the recent rows, and the character count
// of a typed text.
import {isObject, nonEmptyText} from '../readers';

export const WINDOW_WIDTH = 560;
export const FORM_HEIGHTS = {
  idle: 56,
  idle_with_history: 120,
  speaking: 200,
  just_injected: 56,
  inject_failed: 56,
} as const;
export const DRAWER_HEIGHT = 290;
export const OUTER_MARGIN = 20;
export const JUST_INJECTED_MS = 800;
export const INJECT_FAILED_MS = 1500;
export const TICK_MS = 150;
export const RESURFACE_MS = 2000;
export const WATCHDOG_MS = 6000;
export const MAX_RECENT = 5;
export const COPY_MARK_MS = 1200;
export const REINJECT_MARK_MS = 2400;

export type FormState = keyof typeof FORM_HEIGHTS;

export class CapsuleForm {
  speaking = false;
  justInjectedUntil = 0;
  injectFailedUntil = 0;
  private history = 0;
  drawerOpen = false;

  get historyCount(): number {
    return this.history;
  }
  set historyCount(n: number) {
    this.history = Math.max(0, n);
  }

  state(now: number): FormState {
    if (this.speaking) return 'speaking';
    if (now < this.injectFailedUntil) return 'inject_failed';
    if (now < this.justInjectedUntil) return 'just_injected';
    return this.history > 0 ? 'idle_with_history' : 'idle';
  }
  windowHeight(now: number): number {
    return (this.drawerOpen ? DRAWER_HEIGHT : FORM_HEIGHTS[this.state(now)]) + OUTER_MARGIN;
  }
  clickThrough(now: number): boolean {
    return !this.drawerOpen && this.state(now) === 'just_injected';
  }
  onSpeakingStart(): void {
    this.speaking = true;
  }
  onSpeakingEnd(): void {
    this.speaking = false;
  }
  onInjected(now: number): void {
    this.speaking = false;
    this.injectFailedUntil = 0;
    this.justInjectedUntil = now + JUST_INJECTED_MS;
  }
  onInjectFailed(now: number): void {
    this.speaking = false;
    this.justInjectedUntil = 0;
    this.injectFailedUntil = now + INJECT_FAILED_MS;
  }
}

export class CapsuleVisibility {
  mode: 'persistent' | 'talk_triggered' = 'persistent';
  visible = false;
  room: string | undefined = undefined;
  phonePresent = false;
  speaking = false;
  paused = false;

  onConnection(present: boolean, room: string | undefined, presenceChanged: boolean): void {
    if (room !== this.room) {
      this.room = room;
      this.mode = 'persistent';
    }
    const arrival = present && (!this.phonePresent || presenceChanged);
    this.phonePresent = present;
    if (!present) {
      this.visible = false;
      this.speaking = false;
      this.paused = false;
      return;
    }
    if (arrival) {
      this.mode = 'persistent';
      this.paused = false;
      this.visible = true;
    } else if (this.mode === 'persistent' && !this.paused) {
      this.visible = true;
    }
  }
  onAudioStart(): void {
    this.speaking = true;
    this.paused = false;
    this.visible = true;
  }
  onSettled(): void {
    this.speaking = false;
    if (this.mode === 'talk_triggered') this.visible = false;
  }
  onDismiss(): boolean {
    if (this.speaking) return false;
    this.mode = 'talk_triggered';
    this.visible = false;
    return true;
  }
  onPhonePaused(): void {
    this.paused = true;
    this.visible = false;
  }
  onPhoneResumed(): void {
    this.paused = false;
    this.visible = this.phonePresent && (this.mode === 'persistent' || this.speaking);
  }
  onTraySummon(): void {
    this.mode = 'persistent';
    this.visible = this.phonePresent;
  }
}

export class LatchWatchdog {
  readonly timeoutMs = WATCHDOG_MS;
  armed = false;
  lastSignal = 0;
  start(now: number): void {
    this.armed = true;
    this.lastSignal = now;
  }
  signal(now: number): void {
    if (this.armed) this.lastSignal = now;
  }
  stop(): void {
    this.armed = false;
  }
  check(now: number): boolean {
    if (this.armed && now - this.lastSignal >= this.timeoutMs) {
      this.armed = false;
      return true;
    }
    return false;
  }
}

export interface EngineRetry {
  n?: number;
  max?: number;
  expiresAt: number;
}

const isInt = (v: unknown): v is number => typeof v === 'number' && Number.isInteger(v);

/** Three reconnect attempts: back-off 1, 2 and 4 s plus a 5 s spawn time-out each. */
export const DEFAULT_RETRY_WINDOW_MS = 22000;

export function readEngineRetry(p: Record<string, unknown>, now: number): EngineRetry {
  const n = isInt(p.retry_count) && p.retry_count >= 1 ? p.retry_count : undefined;
  const max = isInt(p.retry_max) && p.retry_max >= 1 && (n === undefined || p.retry_max >= n) ? p.retry_max : undefined;
  const inMs = isInt(p.retry_in_ms) && p.retry_in_ms >= 0 ? p.retry_in_ms : undefined;
  const attempt = isInt(p.attempt_timeout_ms) && p.attempt_timeout_ms >= 1 ? p.attempt_timeout_ms : undefined;
  const window = inMs !== undefined && attempt !== undefined ? inMs + attempt : DEFAULT_RETRY_WINDOW_MS;
  const out: EngineRetry = {expiresAt: now + window};
  if (n !== undefined) out.n = n;
  if (max !== undefined) out.max = max;
  return out;
}

/** The level of an stt-level payload in 0..1: percentages above 1 are scaled down. */
export function readLevel(p: unknown): number {
  let v = 0;
  if (isObject(p)) {
    for (const k of ['level', 'rms', 'value']) {
      if (k in p && p[k] !== undefined) {
        v = typeof p[k] === 'number' ? (p[k] as number) : 0;
        break;
      }
    }
  }
  if (!Number.isFinite(v)) v = 0;
  if (v > 1) v /= 100;
  return Math.min(1, Math.max(0, v));
}

export const LEVEL_FACTORS = [0.4, 0.7, 1, 0.6, 0.9, 0.5, 1, 0.85, 0.6, 1, 0.7, 0.9, 0.5, 0.8, 0.6, 0.45] as const;

export const levelBarHeights = (level: number): number[] =>
  LEVEL_FACTORS.map((f) => Math.max(3, Math.min(26, 4 + level * 26 * f)));

// The characters a reader sees: 👍🏽, 👨‍👩‍👧 and é written as e + U+0301 are one each, though they
// take two, five and two code points. An engine without Intl.Segmenter counts code points.
export function characterCount(text: string): number {
  if (typeof Intl.Segmenter !== 'function') return Array.from(text).length;
  return Array.from(new Intl.Segmenter(undefined, {granularity: 'grapheme'}).segment(text)).length;
}

export type RowStatus = 'injected' | 'cached' | 'failed' | 'noted';

export interface RecentRow {
  id: string;
  channel: 'lan' | 'cloud';
  mode?: 'realtime' | 'translate' | 'organize';
  text: string;
  source?: string;
  mobileId?: string;
  deviceLabel?: string;
  time?: string;
  created?: number;
  entryType: 'image' | 'transcript';
  thumb?: string;
  fullImage: boolean;
  cachedCause?: string;
  status?: RowStatus;
}

const pad2 = (n: number) => String(n).padStart(2, '0');

export function readRecentRow(item: unknown, channel: 'lan' | 'cloud'): RecentRow | undefined {
  if (!isObject(item)) return undefined;
  const id = typeof item.id === 'string' ? item.id : '';
  if (id === '' || item.entry_type === 'control') return undefined;
  const row: RecentRow = {
    id,
    channel,
    text: typeof item.output_text === 'string' ? item.output_text : '',
    entryType: item.entry_type === 'image' ? 'image' : 'transcript',
    fullImage: item.full_image === true,
  };
  if (item.mode === 'realtime' || item.mode === 'translate' || item.mode === 'organize') row.mode = item.mode;
  const source = nonEmptyText(item.source_text);
  if (source !== undefined) row.source = source;
  const mobileId = nonEmptyText(item.mobile_id);
  if (mobileId !== undefined) row.mobileId = mobileId;
  const deviceLabel = nonEmptyText(item.device_label);
  if (deviceLabel !== undefined) row.deviceLabel = deviceLabel;
  if (typeof item.created_at === 'string') {
    const t = Date.parse(item.created_at);
    if (Number.isFinite(t)) {
      row.created = t;
      const d = new Date(t);
      row.time = `${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
    }
  }
  const thumb = nonEmptyText(item.thumb_b64);
  if (thumb !== undefined) row.thumb = thumb;
  if (item.control_outcome === 'submission_uncertain') row.cachedCause = 'INJECT_SUBMISSION_UNCERTAIN';
  if (item.status === 'injected' || item.status === 'cached' || item.status === 'failed' || item.status === 'noted') {
    row.status = item.status;
  }
  return row;
}

/** Merges a row into the recent list: replaced in place, else first; at most five. */
export function mergeRecent(list: RecentRow[], row: RecentRow): RecentRow[] {
  const at = list.findIndex((r) => r.id === row.id);
  if (at >= 0) {
    const old = list[at];
    const next = {...row};
    if (old.cachedCause === 'INJECT_SUBMISSION_UNCERTAIN') {
      next.status = 'cached';
      next.cachedCause = old.cachedCause;
    }
    const out = list.slice();
    out[at] = next;
    return out;
  }
  return [row, ...list].slice(0, MAX_RECENT);
}

/** The shown target of a focus-changed payload: our own windows and the desktop give nothing. */
export function focusTarget(p: unknown): string {
  if (!isObject(p)) return '';
  const title = typeof p.window_title === 'string' ? p.window_title : typeof p.windowTitle === 'string' ? p.windowTitle : '';
  const proc = typeof p.process_name === 'string' ? p.process_name : typeof p.processName === 'string' ? p.processName : '';
  const lower = proc.toLowerCase();
  if (lower === 'sorvane-desktop' || lower === 'sorvane') return '';
  if (title === 'Program Manager') return '';
  return title !== '' ? title : proc;
}

/** The re-inject request's nonce: row id, time and six random base-36 characters. */
export function reinjectNonce(id: string, now: number): string {
  let rand = '';
  for (let i = 0; i < 6; i++) rand += Math.floor(Math.random() * 36).toString(36);
  return `${id}:${now}:${rand}`;
}
