// The export and import panel's readers of the core's answers and its outcome texts.
// Every answer of the archive commands is validated here; an unusable one becomes a failure the
// panel can show, never an exception.
import {fill} from '../i18n/catalogue';
import {isObject} from '../readers';
import {formatCount} from './inventory';
import type {AttachmentRef, FileRefusal, ImportReport, LineRefusal, PictureFacts} from './jnl';

export const ZIP_FILTER_LABEL = 'Sorvane (*.zip)';

export type Reply<T> = {ok: true; value: T} | {ok: false; error: string; detail: string};

/**
 * A `PortableReply`: not an object is a bridge failure; ok exactly true with a value of
 * the wrong shape is a shape failure; any other ok is a failure with its code and detail.
 */
export function validateReply<T>(answer: unknown, shape: (value: unknown) => T | undefined): Reply<T> {
  if (!isObject(answer)) return {ok: false, error: 'bridge', detail: ''};
  if (answer.ok === true) {
    const value = shape(answer.value);
    return value === undefined ? {ok: false, error: 'shape', detail: ''} : {ok: true, value};
  }
  return {
    ok: false,
    error: typeof answer.error === 'string' ? answer.error : 'unknown',
    detail: typeof answer.detail === 'string' ? answer.detail : '',
  };
}

export interface ExportSummary {
  path: string;
  records: number;
  attachments: number;
  bytes: number;
}

const num = (x: unknown): x is number => typeof x === 'number' && Number.isFinite(x);
const texts = (x: unknown): string[] => (Array.isArray(x) ? x.filter((e): e is string => typeof e === 'string') : []);

export function readExportSummary(v: unknown): ExportSummary | undefined {
  if (!isObject(v) || typeof v.path !== 'string' || !num(v.bytes)) return undefined;
  return {path: v.path, bytes: v.bytes, records: num(v.records) ? v.records : 0,
    attachments: num(v.attachments) ? v.attachments : 0};
}

export interface ArchiveRead {
  lines: string[];
  attachments: string[];
  refused_names: string[];
}

export function readArchive(v: unknown): ArchiveRead | undefined {
  if (!isObject(v) || !Array.isArray(v.lines)) return undefined;
  return {lines: texts(v.lines), attachments: texts(v.attachments), refused_names: texts(v.refused_names)};
}

/** `portable_picture_sizes`: row id → bytes and extension; anything but a list is none. */
export function readSizes(answer: unknown): Map<string, PictureFacts> {
  const out = new Map<string, PictureFacts>();
  if (!Array.isArray(answer)) return out;
  for (const e of answer) {
    if (isObject(e) && typeof e.id === 'string' && num(e.bytes) && typeof e.ext === 'string') {
      out.set(e.id, {bytes: e.bytes, ext: e.ext});
    }
  }
  return out;
}

export interface Digest extends PictureFacts {
  id: string;
  sha16: string;
}

/** `portable_picture_digests`: as the sizes, keeping only elements that also have a text sha16. */
export function readDigests(answer: unknown): Digest[] {
  if (!Array.isArray(answer)) return [];
  const out: Digest[] = [];
  for (const e of answer) {
    if (isObject(e) && typeof e.id === 'string' && num(e.bytes) && typeof e.ext === 'string' && typeof e.sha16 === 'string') {
      out.push({id: e.id, bytes: e.bytes, ext: e.ext, sha16: e.sha16});
    }
  }
  return out;
}

/** A dialog's answer: the path, or null for anything else. */
export const readPath = (answer: unknown): string | null => (typeof answer === 'string' ? answer : null);

/** `portable_restore_pictures`: landed and failed; an answer that is not an object failed every item. */
export function readRestore(answer: unknown, items: AttachmentRef[]): {landed: number; failed: number} {
  if (!isObject(answer)) return {landed: 0, failed: items.length};
  return {landed: num(answer.landed) ? answer.landed : 0, failed: num(answer.failed) ? answer.failed : items.length};
}

type Tr = (key: string) => string;

const ZIP_KEYS: Record<string, string> = {
  io: 'pd_zip_io', not_a_zip: 'pd_zip_not_a_zip', corrupt: 'pd_zip_corrupt', compressed: 'pd_zip_compressed',
  unsafe_name: 'pd_zip_unsafe_name', no_such_entry: 'pd_zip_no_such_entry', bridge: 'pd_zip_bridge',
  shape: 'pd_zip_shape',
};

/** The text of a failed reply: its code's text, then " (detail)" when the detail is not empty. */
export function replyErrorText(tr: Tr, error: string, detail: string): string {
  const key = Object.prototype.hasOwnProperty.call(ZIP_KEYS, error) ? ZIP_KEYS[error] : 'pd_zip_unknown';
  return detail !== '' ? `${tr(key)} (${detail})` : tr(key);
}

export function fileRefusalText(tr: Tr, r: FileRefusal): string {
  switch (r.kind) {
    case 'no_header':
      return tr('pd_err_no_header');
    case 'unsupported_version':
      return `${tr('pd_err_version')}${r.found}`;
    case 'wrong_end':
      return r.end === 'mobile' ? tr('pd_err_wrong_end_mobile') : `${tr('pd_err_wrong_end')}${r.end}`;
    case 'count_mismatch':
      return `${tr('pd_err_count')} (${r.declared} / ${r.found})`;
    default:
      return tr('pd_zip_unknown');
  }
}

export function refusedLineText(tr: Tr, r: {line: number; reason: LineRefusal}): string {
  return `${fill(tr('pd_at_line'), {n: r.line})}: ${tr(`pd_ref_${r.reason}`)}`;
}

/** The report's list items, in the panel's order. */
export function reportItems(tr: Tr, r: ImportReport, landed: number, failed: number): string[] {
  const unit = tr('pd_unit_rows');
  const n = formatCount;
  const items = [`${n(r.added)} ${unit} ${tr('pd_r_added')}`];
  if (r.skipped > 0) items.push(`${n(r.skipped)} ${unit} ${tr('pd_r_skipped')}`);
  if (r.evicted > 0) items.push(`${n(r.evicted)} ${unit} ${tr('pd_r_evicted')}`);
  if (r.picturesNotInFile > 0) items.push(`${n(r.picturesNotInFile)} ${unit} ${tr('pd_r_no_pictures')}`);
  if (r.attachmentMissing > 0) items.push(`${n(r.attachmentMissing)} ${unit}${tr('pd_r_att_missing')}`);
  if (landed > 0) items.push(`${n(landed)} ${tr('pd_r_pictures')}`);
  if (failed > 0) items.push(`${n(failed)} ${tr('pd_r_pictures_failed')}`);
  if (r.preserveFailed) items.push(tr('pd_r_preserve_failed'));
  return items;
}
