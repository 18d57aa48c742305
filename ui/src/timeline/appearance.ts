// How a timeline row's status reads: its glyph, label and colour, the status tag's text and
// tooltip. Pure functions over a row and the active catalogue, so the page and its tests share them.
import {reasonText, t} from '../i18n/catalogue';
import {relativeTimeLabel} from '../readers';
import type {StoredRow} from './rows';

export type StatusColour = 'green' | 'yellow' | 'red' | 'neutral';
export interface StatusAppearance {
  glyph: string;
  labelKey: string;
  colour: StatusColour;
}

const UNCERTAIN = 'INJECT_SUBMISSION_UNCERTAIN';
// Causes of a buffered row whose reason the tag spells out.
const TOLD_CAUSES = new Set([UNCERTAIN, 'INJECT_WAYLAND_UNSUPPORTED', 'INJECT_DISPLAY_UNAVAILABLE']);

type Text = (key: string, values?: Record<string, string | number>) => string;

export function statusCause(row: StoredRow): string | null {
  if (row.entry_type === 'control' && row.control_outcome === 'submission_uncertain') return UNCERTAIN;
  return row.cached_cause;
}

export function statusAppearance(row: StoredRow): StatusAppearance {
  const cached: StatusAppearance = {glyph: '⏳', labelKey: 'st_cached', colour: 'yellow'};
  switch (row.status) {
    case 'cached':
      return statusCause(row) === UNCERTAIN ? {glyph: '?', labelKey: 'st_uncertain', colour: 'yellow'} : cached;
    case 'injected':
      return row.focus_evidence === 'editable'
        ? {glyph: '✓', labelKey: 'st_injected', colour: 'green'}
        : {glyph: '✓', labelKey: 'st_delivered', colour: 'green'};
    case 'failed':
      return {glyph: '✗', labelKey: 'st_failed', colour: 'red'};
    case 'noted':
      return {glyph: '📥', labelKey: 'st_noted', colour: 'neutral'};
    default:
      return cached;
  }
}

/** The window the text went to: its title, else its process, else the focused process. */
export function targetName(row: StoredRow): string | undefined {
  if (row.target?.window_title) return row.target.window_title;
  if (row.target?.process_name) return row.target.process_name;
  return row.focus_process ?? undefined;
}

export function statusTagText(row: StoredRow, text: Text = t, reason: (code: string) => string | undefined = reasonText): string {
  const look = statusAppearance(row);
  let out = `${look.glyph} ${text(look.labelKey)}`;
  const cause = row.cached_cause;
  if (cause !== null && (row.status === 'failed' || (row.status === 'cached' && TOLD_CAUSES.has(cause)))) {
    const r = reason(cause) ?? '';
    if (r !== '') out += ` · ${r}`;
  }
  const name = targetName(row);
  if (name !== undefined) out += ` ${text('to')} ${name}`;
  if (row.status === 'injected') out += text(row.focus_evidence === 'editable' ? 'ev_confirmed' : 'ev_unconfirmed');
  return out;
}

export function statusTooltip(row: StoredRow, now: number, locale: string, text: Text = t,
                              reason: (code: string) => string | undefined = reasonText): string | undefined {
  const windowName = row.target?.window_title || row.target?.process_name || '';
  if (row.status === 'injected' && windowName !== '' && row.target?.injected_at) {
    return text('injected_into', {title: windowName, when: relativeTimeLabel(row.target.injected_at, now, locale)});
  }
  if (row.status === 'cached' && row.cached_cause !== null) return reason(row.cached_cause);
  return undefined;
}

/** Whether a row can be copied, and which tooltip its copy button carries. */
export function copyability(row: StoredRow): {copyable: boolean; tipKey: string} {
  if (row.entry_type === 'control') return {copyable: false, tipKey: 'op_copy'};
  if (row.entry_type === 'image') {
    return {copyable: row.full_image || row.thumb_b64 !== null, tipKey: row.full_image ? 'op_copy_image' : 'op_copy_image_preview'};
  }
  return {copyable: row.output_text !== '', tipKey: 'op_copy'};
}

export const CONTROL_KEYS: Record<string, string> = {
  enter: 'ck_enter', backspace: 'ck_backspace', undo: 'ck_undo', clear: 'ck_clear', tab: 'ck_tab', space: 'ck_space',
};
export const CONTROL_OUTCOMES: Record<string, string> = {
  no_target: 'co_no_target', foreground_refused: 'co_foreground_refused', os_refused: 'co_os_refused',
  send_failed: 'co_send_failed', not_primary: 'co_not_primary',
};

export function controlOutcomeText(outcome: string | null, text: Text = t,
                                   reason: (code: string) => string | undefined = reasonText): string | undefined {
  if (outcome === null) return undefined;
  if (outcome === 'submission_uncertain') return reason(UNCERTAIN);
  const key = CONTROL_OUTCOMES[outcome];
  return key === undefined ? undefined : text(key);
}

export type Filter = 'all' | 'realtime' | 'translate' | 'organize' | 'image';

export function passesFilter(row: StoredRow, filter: Filter): boolean {
  if (filter === 'all') return true;
  if (filter === 'image') return row.entry_type === 'image';
  return row.entry_type === 'transcript' && row.mode === filter;
}
