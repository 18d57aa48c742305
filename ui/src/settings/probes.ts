// Connection probes: the settings page asks the local server to test the speech routes and the
// language-model configuration, and shows one result row per route (or one for the language
// model). Every failure becomes a row; nothing is thrown to the page. What a probe answered is
// kept as facts and worded each time the panel draws it, so the rows read in the language shown.
import {isObject} from '../readers';
import {t, localeStore, type LocaleStore} from '../i18n/catalogue';
import {ERROR_CODE_TEXTS} from './error_codes';
import type {EndpointSource, FetchFn} from './models';
import type {LlmConfig, Route} from './synced';

export const STT_PROBE_PATH = '/api/probe/stt';
export const LLM_PROBE_PATH = '/api/probe/llm';

/** The protocol error codes with the texts the phone and the server show (the whole table: a
 * probe may pass on any code the server has). */
export const PROBE_CODE_TEXTS = ERROR_CODE_TEXTS;

/** A code's text: Chinese when the UI language is zh-CN, English otherwise; none for other codes. */
export function codeText(code: string, store: LocaleStore = localeStore): string | undefined {
  if (!Object.prototype.hasOwnProperty.call(PROBE_CODE_TEXTS, code)) return undefined;
  const row = PROBE_CODE_TEXTS[code]!;
  return store.locale === 'zh-CN' ? row.zh_CN : row.en;
}

export type ProbeResult =
  | {ok: true; latency_ms: number; sample_output: string; model_echoed: string | null; probe_kind: string; byok: boolean}
  | {ok: false; code: string; message: string; latency_ms: number; probe_kind?: string;
     /** A failure the page makes itself: the catalogue key of its message, which stands in for `message`. */
     messageKey?: string};

const numberOr0 = (x: unknown) => (typeof x === 'number' && Number.isFinite(x) ? x : 0);

/** The server's answer as a result, or undefined when it is neither a success nor a failure. */
export function readProbeResult(x: unknown): ProbeResult | undefined {
  if (!isObject(x)) return undefined;
  if (x.ok === true) {
    return {
      ok: true,
      latency_ms: numberOr0(x.latency_ms),
      sample_output: typeof x.sample_output === 'string' ? x.sample_output : '',
      model_echoed: typeof x.model_echoed === 'string' ? x.model_echoed : null,
      probe_kind: typeof x.probe_kind === 'string' ? x.probe_kind : 'completion',
      byok: x.byok === true,
    };
  }
  if (x.ok === false) {
    const r: ProbeResult = {
      ok: false,
      code: typeof x.code === 'string' ? x.code : '',
      message: typeof x.message === 'string' ? x.message : '',
      latency_ms: numberOr0(x.latency_ms),
    };
    if (typeof x.probe_kind === 'string') r.probe_kind = x.probe_kind;
    return r;
  }
  return undefined;
}

export interface ProbeRow {
  label: string;
  ok: boolean;
  latency: string;
  sample: string;
  sampleIsNote: boolean;
  model: string;
  byok: string;
  headline: string;
  detail: string;
}

const NOTE_BY_KIND: Record<string, string> = {
  handshake: 'probe_note_handshake',
  'local-model': 'probe_note_local',
  transcribe: 'probe_note_silent',
};

/** A row's label as kept: a catalogue key, worded when shown, or a route's own name. */
export type ProbeLabel = {key: string} | {text: string};

/** One probe's outcome as kept by the runner. */
export interface ProbeOutcome {
  label: ProbeLabel;
  result: ProbeResult;
}

/** The result as the panel shows it, in the store's language. */
export function rowFor(label: string, r: ProbeResult, store: LocaleStore = localeStore): ProbeRow {
  const latency = `${Math.max(0, Math.round(r.latency_ms))} ms`;
  if (r.ok) {
    const empty = r.sample_output === '';
    return {
      label, ok: true, latency,
      sample: empty ? t(NOTE_BY_KIND[r.probe_kind] ?? 'probe_note_empty', undefined, store) : r.sample_output,
      sampleIsNote: empty,
      model: r.model_echoed ? r.model_echoed : t('probe_none', undefined, store),
      byok: t(r.byok ? 'probe_byok' : 'probe_managed', undefined, store),
      headline: t('probe_ok', undefined, store),
      detail: '',
    };
  }
  const message = r.messageKey !== undefined ? t(r.messageKey, undefined, store) : r.message;
  return {
    label, ok: false, latency,
    sample: t('probe_none', undefined, store),
    sampleIsNote: true,
    model: t('probe_none', undefined, store),
    byok: '',
    headline: codeText(r.code, store) ?? (r.code !== '' ? r.code : t('probe_note_empty', undefined, store)),
    detail: r.code !== '' ? `${r.code}: ${message}` : message,
  };
}

export function probeRow(o: ProbeOutcome, store: LocaleStore = localeStore): ProbeRow {
  return rowFor('key' in o.label ? t(o.label.key, undefined, store) : o.label.text, o.result, store);
}

const messageOf = (e: unknown): string =>
  e instanceof Error ? e.message : typeof e === 'string' ? e : isObject(e) && typeof e.message === 'string' ? e.message : String(e);

/** One probe request through the local server; a failure of any kind comes back as a failed result. */
export async function probeRequest(path: string, body: unknown, endpoint: EndpointSource,
                                   fetchFn: FetchFn = (u, i) => fetch(u, i)): Promise<ProbeResult> {
  const code = path === LLM_PROBE_PATH ? 'LLM_PROBE_FAIL' : 'STT_PROBE_FAIL';
  const failure = (message: string): ProbeResult => ({ok: false, code, message, latency_ms: 0});
  let base: string | undefined;
  try {
    base = await endpoint();
  } catch {
    base = undefined;
  }
  if (!base) return {ok: false, code, message: '', messageKey: 'probe_no_server', latency_ms: 0};
  try {
    const res = await fetchFn(base.replace(/\/+$/, '') + path, {
      method: 'POST', headers: {'content-type': 'application/json'}, body: JSON.stringify(body),
    });
    const json: unknown = JSON.parse(await res.text());
    return readProbeResult(json) ?? failure(`unexpected probe response (http ${res.status})`);
  } catch (e) {
    return failure(messageOf(e));
  }
}

export interface ProbeDeps {
  endpoint: EndpointSource;
  fetchFn?: FetchFn;
}

/** One request per route, in order; with no routes one failed row without any request. */
export async function runSttProbe(routings: readonly Route[], deps: ProbeDeps): Promise<ProbeOutcome[]> {
  if (routings.length === 0) {
    return [{label: {key: 'stt_title'},
      result: {ok: false, code: 'STT_CONFIG_MISSING', message: '', messageKey: 'probe_no_routing', latency_ms: 0}}];
  }
  const rows: ProbeOutcome[] = [];
  for (const route of routings) {
    const result = await probeRequest(STT_PROBE_PATH, {routings, language: route.language}, deps.endpoint, deps.fetchFn);
    rows.push({label: {text: `${route.language} · ${route.engine_id}`}, result});
  }
  return rows;
}

export async function runLlmProbe(llm: LlmConfig, deps: ProbeDeps): Promise<ProbeOutcome[]> {
  const body = {protocol: llm.protocol, endpoint: llm.endpoint, api_key: llm.api_key, model: llm.model};
  return [{label: {key: 'llm_title'}, result: await probeRequest(LLM_PROBE_PATH, body, deps.endpoint, deps.fetchFn)}];
}

export interface ProbeRunnerState<Row = ProbeOutcome> {
  running: boolean;
  rows: Row[];
  expanded: number;
}

/** One section's probe: a run at a time, a fold per row, cleared on every edit. */
export class ProbeRunner<Row = ProbeOutcome> {
  state: ProbeRunnerState<Row> = {running: false, rows: [], expanded: -1};
  private listeners = new Set<(s: ProbeRunnerState<Row>) => void>();

  subscribe(l: (s: ProbeRunnerState<Row>) => void): () => void {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  }
  private set(patch: Partial<ProbeRunnerState<Row>>): void {
    this.state = {...this.state, ...patch};
    for (const l of [...this.listeners]) l(this.state);
  }

  async run(probe: () => Promise<Row[]>): Promise<void> {
    if (this.state.running) return;
    this.set({running: true, rows: [], expanded: -1});
    try {
      this.set({rows: await probe()});
    } catch {
      // The probes answer failures as rows; an exception leaves the rows empty.
    } finally {
      this.set({running: false});
    }
  }
  toggle(index: number): void {
    this.set({expanded: this.state.expanded === index ? -1 : index});
  }
  reset(): void {
    if (this.state.rows.length === 0 && this.state.expanded === -1) return;
    this.set({rows: [], expanded: -1});
  }
}
