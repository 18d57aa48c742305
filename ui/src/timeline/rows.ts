// The timeline row as the main window keeps it, and the one reader that turns anything (a stored
// element, an event's item, an imported line) into such a row. Every field is read on its own
// with a default, so rows of older releases and damaged rows keep the fields they can.
import {isObject} from '../readers';

export type Channel = 'lan' | 'cloud';
export type Mode = 'realtime' | 'translate' | 'organize';
export type RowStatus = 'injected' | 'cached' | 'failed' | 'noted';
export type EntryType = 'transcript' | 'image' | 'control';
export type FocusEvidence = 'editable' | 'not_editable' | 'unknown';

export interface RowTarget {
  window_title: string;
  process_name: string;
  injected_at?: string;
}

export interface StoredRow {
  id: string;
  channel: Channel;
  mode: Mode;
  status: RowStatus;
  edited: boolean;
  source_text: string | null;
  output_text: string;
  created_at: string;
  updated_at: string;
  entry_type: EntryType;
  control_kind: string | null;
  control_outcome: string | null;
  thumb_b64: string | null;
  full_image: boolean;
  target: RowTarget | null;
  cached_cause: string | null;
  focus_process: string | null;
  focus_evidence: FocusEvidence | null;
  mobile_id: string | null;
  device_label: string | null;
  duration_ms: number | null;
}

export const isChannel = (x: unknown): x is Channel => x === 'lan' || x === 'cloud';
const oneOf = <T extends string>(x: unknown, allowed: readonly T[]): T | undefined =>
  typeof x === 'string' && (allowed as readonly string[]).includes(x) ? (x as T) : undefined;
const filled = (x: unknown): string | null => (typeof x === 'string' && x !== '' ? x : null);
const text = (x: unknown): string => (typeof x === 'string' ? x : '');

export const rowKey = (channel: string, id: string): string => `${channel}:${id}`;

/** The target record: null when it is not an object or names neither a window nor a process. */
export function readTarget(x: unknown): RowTarget | null {
  if (!isObject(x)) return null;
  const target: RowTarget = {window_title: text(x.window_title), process_name: text(x.process_name)};
  if (target.window_title === '' && target.process_name === '') return null;
  if (typeof x.injected_at === 'string') target.injected_at = x.injected_at;
  return target;
}

/** A row from any source; undefined without a non-empty id or a valid channel. */
export function normalizeRow(item: unknown, channel: unknown): StoredRow | undefined {
  if (!isObject(item) || typeof item.id !== 'string' || item.id === '' || !isChannel(channel)) return undefined;
  const created = text(item.created_at);
  const duration = item.duration_ms;
  return {
    id: item.id,
    channel,
    mode: oneOf(item.mode, ['realtime', 'translate', 'organize'] as const) ?? 'realtime',
    status: oneOf(item.status, ['injected', 'cached', 'failed', 'noted'] as const) ?? 'cached',
    edited: item.edited === true,
    source_text: typeof item.source_text === 'string' ? item.source_text : null,
    output_text: text(item.output_text),
    created_at: created,
    updated_at: typeof item.updated_at === 'string' ? item.updated_at : created,
    entry_type: oneOf(item.entry_type, ['transcript', 'image', 'control'] as const) ?? 'transcript',
    control_kind: filled(item.control_kind),
    control_outcome: filled(item.control_outcome),
    thumb_b64: filled(item.thumb_b64),
    full_image: item.full_image === true,
    target: readTarget(item.target),
    cached_cause: filled(item.cached_cause),
    focus_process: filled(item.focus_process),
    focus_evidence: oneOf(item.focus_evidence, ['editable', 'not_editable', 'unknown'] as const) ?? null,
    mobile_id: filled(item.mobile_id),
    device_label: filled(item.device_label),
    duration_ms: typeof duration === 'number' && Number.isInteger(duration) && duration >= 0 ? duration : null,
  };
}

/** UTF-16 units a row costs against the store's total. */
export const rowCost = (row: StoredRow): number =>
  280 + row.output_text.length + (row.source_text?.length ?? 0) + (row.thumb_b64?.length ?? 0);

/** ASCII A–Z folded to a–z; nothing else is folded. */
export const foldAscii = (s: string): string => s.replace(/[A-Z]+/g, (m) => m.toLowerCase());

export function matchesQuery(row: StoredRow, foldedQuery: string): boolean {
  if (foldedQuery === '') return true;
  if (foldAscii(row.output_text).includes(foldedQuery)) return true;
  return row.source_text !== null && foldAscii(row.source_text).includes(foldedQuery);
}
