// The diagnostics page as data: the local service status and focus diagnostic readers, the last
// fault the page keeps, the channel rows, the local service label, the one-shot probe run over the
// local server with its row dots, and the focus probe's countdown. No framework import.
import {t, localeStore, type LocaleStore} from '../i18n/catalogue';
import {finiteOr, isObject} from '../readers';
import {sidecarLabelKey} from '../devices/status';
import {probeRequest, probeRow, LLM_PROBE_PATH, STT_PROBE_PATH, type ProbeDeps, type ProbeOutcome,
  type ProbeResult, type ProbeRow} from '../settings/probes';
import type {LlmConfig, Route} from '../settings/synced';

// ---- local service status

export interface SidecarStatus {
  phase: string;
  endpoint?: string;
  detail?: string;
}

/** A `SidecarStatus` when the value has a text phase, else none. */
export function readSidecarStatus(value: unknown): SidecarStatus | undefined {
  if (!isObject(value) || typeof value.phase !== 'string') return undefined;
  const s: SidecarStatus = {phase: value.phase};
  if (typeof value.endpoint === 'string') s.endpoint = value.endpoint;
  if (typeof value.detail === 'string' && value.detail !== '') s.detail = value.detail;
  return s;
}

/** Phases the devices page names carry its labels; any other phase is shown as it is; none is "—". */
const NAMED_PHASES = new Set(['resolving', 'spawning', 'awaiting_handshake', 'awaiting_health', 'probing', 'clearing',
  'healthy', 'adopted_external', 'failed', 'suspended']);

export function sidecarPhaseText(status: SidecarStatus | undefined, store: LocaleStore = localeStore): string {
  if (!status) return '—';
  return sidecarPhaseNamed(status) ? t(sidecarLabelKey(status.phase), undefined, store) : status.phase;
}

/** Whether the phase has a label of its own; each of those names the local service itself. */
export const sidecarPhaseNamed = (status: SidecarStatus | undefined): boolean =>
  status !== undefined && NAMED_PHASES.has(status.phase);

// ---- last fault

/** Remembers the verdict's fault each time it changes to another one; it is never cleared. The
 * page notes the fault's catalogue key and words it when shown. */
export class FaultMemory {
  private previous: string | undefined;
  fault: string | undefined;

  note(detail: string | undefined): string | undefined {
    if (detail !== this.previous && detail !== undefined && detail !== '') this.fault = detail;
    this.previous = detail;
    return this.fault;
  }
}

// ---- channel rows

export interface ChannelRow {
  channel: 'lan' | 'cloud';
  known: boolean;
  up: boolean;
}

export function channelRows(channels: {lan?: {connected?: unknown}; cloud?: {connected?: unknown}}): ChannelRow[] {
  return (['lan', 'cloud'] as const).map((channel) => {
    const frame = channels[channel];
    return {channel, known: frame !== undefined, up: frame !== undefined && frame.connected === true};
  });
}

export function channelRowLook(row: ChannelRow): {dot: 'green' | 'orange'; key: string} {
  if (!row.known) return {dot: 'orange', key: 'diag_ch_unknown'};
  return row.up ? {dot: 'green', key: 'diag_ch_up'} : {dot: 'orange', key: 'diag_ch_down'};
}

// ---- probe run

export const STT_MISSING = 'STT_CONFIG_MISSING';
export const LLM_MISSING = 'LLM_CONFIG_MISSING';

function missingRow(labelKey: string, headlineKey: string, code: string, store: LocaleStore): ProbeRow {
  const none = t('probe_none', undefined, store);
  return {
    label: t(labelKey, undefined, store), ok: false, latency: '0 ms', sample: none, sampleIsNote: true, model: none,
    byok: '', headline: t(headlineKey, undefined, store), detail: code,
  };
}

/** A row of the page's run as kept: a probe's outcome, or nothing configured (no request made). */
export type DiagProbe = ProbeOutcome | {missing: 'stt' | 'llm'};

/** The row as the page shows it, in the store's language. */
export function diagProbeRow(p: DiagProbe, store: LocaleStore = localeStore): ProbeRow {
  if (!('missing' in p)) return probeRow(p, store);
  return p.missing === 'stt' ? missingRow('stt_title', 'probe_no_routing', STT_MISSING, store)
    : missingRow('llm_title', 'probe_no_llm', LLM_MISSING, store);
}

/**
 * The page's one-shot run: one speech row made from the first failed route (else the first route),
 * then one language-model row. Nothing configured gives its row without a request.
 */
export async function runDiagProbes(routings: readonly Route[], llm: LlmConfig, deps: ProbeDeps): Promise<DiagProbe[]> {
  let speech: DiagProbe;
  if (routings.length === 0) {
    speech = {missing: 'stt'};
  } else {
    const results: ProbeResult[] = [];
    for (const route of routings) {
      results.push(await probeRequest(STT_PROBE_PATH, {routings, language: route.language}, deps.endpoint, deps.fetchFn));
    }
    speech = {label: {key: 'stt_title'}, result: results.find((r) => !r.ok) ?? results[0]!};
  }
  let model: DiagProbe;
  if (llm.endpoint.trim() !== '') {
    const body = {protocol: llm.protocol, endpoint: llm.endpoint, api_key: llm.api_key, model: llm.model};
    model = {label: {key: 'llm_title'}, result: await probeRequest(LLM_PROBE_PATH, body, deps.endpoint, deps.fetchFn)};
  } else {
    model = {missing: 'llm'};
  }
  return [speech, model];
}

export type ProbeDot = 'green' | 'orange' | 'red';

/** Green on success, orange when nothing is configured, red otherwise; the value is loud when red. */
export function probeRowLook(row: ProbeRow): {dot: ProbeDot; value: string; loud: boolean} {
  if (row.ok) return {dot: 'green', value: `${row.headline} · ${row.latency}`, loud: false};
  const dot: ProbeDot = row.detail === STT_MISSING || row.detail === LLM_MISSING ? 'orange' : 'red';
  return {dot, value: row.headline, loud: dot === 'red'};
}

// ---- focus diagnostic

export type FocusVerdict = 'Input' | 'NotInput' | 'Unknown';

export interface FocusDiagnostic {
  verdict: FocusVerdict;
  would_refuse: string | null;
  foreground_hwnd: number;
  foreground_title: string;
  foreground_process: string;
  focus_hwnd: number;
  caret_hwnd: number;
  gui_info_ok: boolean;
  focus_is_foreground: boolean;
}

const handle = (x: unknown) => {
  const n = finiteOr(x, 0);
  return Number.isInteger(n) && n >= 0 ? n : 0;
};
const text = (x: unknown) => (typeof x === 'string' ? x : '');

/** The answer of `focus_diagnostic`, field by field; none when it is not an object. */
export function readFocusDiagnostic(value: unknown): FocusDiagnostic | undefined {
  if (!isObject(value)) return undefined;
  const verdict: FocusVerdict = value.verdict === 'Input' || value.verdict === 'NotInput' ? value.verdict : 'Unknown';
  return {
    verdict,
    would_refuse: typeof value.would_refuse === 'string' && value.would_refuse !== '' ? value.would_refuse : null,
    foreground_hwnd: handle(value.foreground_hwnd),
    foreground_title: text(value.foreground_title),
    foreground_process: text(value.foreground_process),
    focus_hwnd: handle(value.focus_hwnd),
    caret_hwnd: handle(value.caret_hwnd),
    gui_info_ok: value.gui_info_ok === true,
    focus_is_foreground: value.focus_is_foreground === true,
  };
}

export const hex = (n: number) => `0x${n.toString(16)}`;

export function focusVerdictDot(d: FocusDiagnostic): ProbeDot {
  if (d.would_refuse !== null || d.verdict === 'NotInput') return 'red';
  return d.verdict === 'Input' ? 'green' : 'orange';
}

// ---- focus probe

export const FOCUS_COUNTDOWN_S = 5;

export type FocusProbeState =
  | {phase: 'idle'}
  | {phase: 'counting'; left: number}
  | {phase: 'reading'}
  | {phase: 'done'; result: FocusDiagnostic}
  | {phase: 'failed'; reason: string};

export interface FocusProbeDeps {
  /** `focus_diagnostic` through the bridge: the answer, or the failure's reason. */
  read: () => Promise<{ok: true; data: unknown} | {ok: false; reason: string}>;
  every?: (fn: () => void, ms: number) => unknown;
  cancel?: (timer: unknown) => void;
  seconds?: number;
}

/**
 * The focus probe: a countdown in which the user brings the window to test to the front, then one
 * `focus_diagnostic`. A start while one is going is ignored; `dispose` stops the countdown.
 */
export class FocusProbe {
  state: FocusProbeState = {phase: 'idle'};
  private timer: unknown;
  private disposed = false;
  private listeners = new Set<(s: FocusProbeState) => void>();

  constructor(private readonly deps: FocusProbeDeps) {}

  subscribe(l: (s: FocusProbeState) => void): () => void {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  }
  private set(s: FocusProbeState): void {
    if (this.disposed) return;
    this.state = s;
    for (const l of [...this.listeners]) l(s);
  }

  start(): void {
    if (this.disposed || this.state.phase === 'counting' || this.state.phase === 'reading') return;
    const every = this.deps.every ?? ((fn, ms) => setInterval(fn, ms));
    this.set({phase: 'counting', left: this.deps.seconds ?? FOCUS_COUNTDOWN_S});
    this.timer = every(() => {
      if (this.state.phase !== 'counting') return;
      const left = this.state.left - 1;
      if (left > 0) {
        this.set({phase: 'counting', left});
        return;
      }
      this.stopTimer();
      void this.read();
    }, 1000);
  }

  private async read(): Promise<void> {
    this.set({phase: 'reading'});
    let answer: Awaited<ReturnType<FocusProbeDeps['read']>>;
    try {
      answer = await this.deps.read();
    } catch (e) {
      answer = {ok: false, reason: String(e)};
    }
    if (!answer.ok) {
      this.set({phase: 'failed', reason: answer.reason});
      return;
    }
    const result = readFocusDiagnostic(answer.data);
    this.set(result ? {phase: 'done', result} : {phase: 'failed', reason: 'unrecognised answer'});
  }

  private stopTimer(): void {
    if (this.timer !== undefined) (this.deps.cancel ?? ((x) => clearInterval(x as ReturnType<typeof setInterval>)))(this.timer);
    this.timer = undefined;
  }

  dispose(): void {
    this.stopTimer();
    this.disposed = true;
    this.listeners.clear();
  }
}
