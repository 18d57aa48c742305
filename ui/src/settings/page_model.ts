// The settings page's decisions that need no rendering: the save indicator, the relay latency
// reader, the autostart reasons, which section the scroll position makes active, and the setup
// cards' conditions.
import {isObject} from '../readers';
import {baseOf, BASE_LANGUAGES} from './languages';
import {busySnapshot, packInUse, recommendedPack, someModelReady, type ModelManagerState} from './models';
import type {SyncedState} from './synced';

export const SECTIONS = [
  {id: 'account', label: 'set_nav_account'},
  {id: 'stt', label: 'set_nav_stt'},
  {id: 'llm', label: 'set_nav_llm'},
  {id: 'prefs', label: 'set_nav_prefs'},
  {id: 'about', label: 'set_nav_about'},
  {id: 'privacy', label: 'disc_nav'},
  {id: 'inject', label: 'set_nav_inject'},
] as const;
export type SectionId = (typeof SECTIONS)[number]['id'];

export const APP_VERSION = '0.3.119';
/** The service's web site: the setup guide and the legal pages. */
export const WEB_ORIGIN = 'https://sorvane.com';
export const CAPSULE_POS_KEY = 'sorvane.capsule.pos';
export const STT_CARD_DISMISSED_KEY = 'sorvane.ui.stt.setupCard.dismissed';
export const LLM_CARD_DISMISSED_KEY = 'sorvane.ui.llm.setupCard.dismissed';

export type SaveIndicator = 'saved' | 'pending_transient' | 'pending_no_service';

export function saveIndicator(pending: boolean, phase: string | undefined | null): SaveIndicator {
  if (!pending) return 'saved';
  return phase === 'healthy' || phase === 'adopted_external' ? 'pending_transient' : 'pending_no_service';
}

export interface LatencyPath {
  kind: string;
  connect_ms?: number;
  rtt_ms?: number;
}
export interface LatencyNode {
  short?: string;
  selected: boolean;
  paths: LatencyPath[];
}

const msOrNone = (x: unknown) => (typeof x === 'number' && Number.isFinite(x) && x >= 0 ? x : undefined);

/** The `relay_latency_check` answer, read leniently; nodes without paths are dropped. */
export function readLatencyRows(answer: unknown): LatencyNode[] {
  const list = Array.isArray(answer) ? answer : isObject(answer) && Array.isArray(answer.nodes) ? answer.nodes : [];
  const out: LatencyNode[] = [];
  for (const n of list) {
    if (!isObject(n) || !Array.isArray(n.paths)) continue;
    const paths: LatencyPath[] = [];
    for (const p of n.paths) {
      if (!isObject(p)) continue;
      const path: LatencyPath = {kind: typeof p.kind === 'string' && p.kind !== '' ? p.kind : 'published'};
      const c = msOrNone(p.connect_ms);
      const r = msOrNone(p.rtt_ms);
      if (c !== undefined) path.connect_ms = c;
      if (r !== undefined) path.rtt_ms = r;
      paths.push(path);
    }
    if (paths.length === 0) continue;
    const node: LatencyNode = {selected: n.selected === true, paths};
    const short = typeof n.short === 'string' ? n.short.trim() : '';
    if (short !== '') node.short = short;
    out.push(node);
  }
  return out;
}

/** The reason shown after an autostart failure: the two shape reasons have their own text. */
export function autostartReasonKey(reason: string): string | undefined {
  return reason === 'autostart_state_unrecognised_shape' || reason === 'autostart_set_unrecognised_shape'
    ? 'set_prefs_autostart_unrecognised_shape' : undefined;
}

/**
 * The section the scroll position makes active: the last one at the bottom, else the last whose
 * top lies at or above `line` (tops and line relative to the container's top). The page passes the
 * section bar's bottom edge plus 8 pixels, so the active section is the one showing under the bar.
 */
export function activeSectionAt(tops: readonly number[], scrollTop: number, clientHeight: number,
                                scrollHeight: number, line = 32): number {
  if (tops.length === 0) return 0;
  if (scrollTop + clientHeight >= scrollHeight - 2) return tops.length - 1;
  let active = 0;
  tops.forEach((top, i) => {
    if (top <= line) active = i;
  });
  return active;
}

// ---- setup cards

/** The speaking language: the web view's own language's base when the model speaks it, else "en". */
export function speakingLanguage(systemLanguage: string | undefined, models: ModelManagerState): string {
  const base = baseOf(systemLanguage ?? '');
  const spoken = models.status?.spoken_langs.length ? models.status.spoken_langs.map(baseOf) : BASE_LANGUAGES;
  return base !== '' && spoken.includes(base) ? base : 'en';
}

export function sttCardShows(models: ModelManagerState, dismissed: boolean, lang: string): boolean {
  const status = models.status;
  if (!status || dismissed) return false;
  if (status.busy_model_id !== null || busySnapshot(status) !== undefined) return false;
  return recommendedPack(status, lang) !== undefined && packInUse(status, lang) === undefined;
}

export const usesBuiltinEngine = (synced: SyncedState) => synced.routings.some((r) => r.engine_id === 'sherpa-local');

export function modelNoticeShows(models: ModelManagerState, synced: SyncedState, suppressed: boolean): boolean {
  if (suppressed || models.noticeDismissed || !usesBuiltinEngine(synced)) return false;
  const status = models.status;
  if (!status) return false;
  const ready = someModelReady(status) || status.snapshot.state === 'ready';
  return !ready;
}

export const llmCardShows = (synced: SyncedState, dismissed: boolean) => !synced.llmCapabilityUsable && !dismissed;

/** The setup guide's address: "/guide/model", prefixed by the locale in lower case but for English. */
export function guideUrl(locale: string, origin = WEB_ORIGIN): string {
  return `${origin}${locale === 'en' ? '' : '/' + locale.toLowerCase()}/guide/model`;
}
