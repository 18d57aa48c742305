// The timeline record file format, JNL v1: the lines of an export archive's
// `records.jsonl` and its README, which pictures travel under which member names, the archive's
// size, the file's suggested name; and, on import, the checks of an archive's lines and their merge
// into the timeline store. Fields an imported file carries that this format does not define are
// remembered per row (`PreservedFields`) and written again by later exports.
//
// Foreign keys never become properties of a script object: imported lines are read with the
// order-keeping reader of ordered_json.ts into `Map`s, remembered as `Map`s, and written back by
// its writer, so "__proto__", "constructor" or "7" are keys like any other, in the place they
// stood. Only the fields this format defines are read out into the row handed to the store.
import type {PageStorage} from '../storage';
import {instantOf, newestFirst} from './instant';
import {buildInventory, utf8Length, type Inventory, type PictureSize} from './inventory';
import {isJsonObject, textAt, tryParseOrdered, writeOrdered, type JsonObject,
  type JsonValue} from './ordered_json';
import {isChannel, rowKey, type Channel, type StoredRow} from './rows';
import type {TimelineStore} from './store';

export const JNL_VERSION = 1;
export const PRESERVED_KEY = 'sorvane.portable.preserved';
export const NO_DIGEST = '0000000000000000';

/** The keys the format defines at the top level of an entry line. */
export const DEFINED_TOP_KEYS: ReadonlySet<string> = new Set(['jnl', 'kind', 'id', 'created_at', 'entry_type', 'mode',
  'source_text', 'output_text', 'status', 'duration_ms', 'window_title', 'attachment', 'source_ext']);

// ---- preserved fields

export interface PreservedRecord {
  top: JsonObject;
  ext: JsonObject;
}

const emptyRecord = (r: PreservedRecord) => r.top.size === 0 && r.ext.size === 0;

/** The `source_ext` keys an export writes, in the order it appends them. */
export const EXT_ORDER: readonly string[] = ['channel', 'updated_at', 'edited', 'full_image', 'mobile_id', 'device_label',
  'thumb_b64', 'focus_process', 'focus_evidence', 'cached_cause', 'inject_target'];
/** Of those, the ones every export overwrites with the row's value: a kept value is never read. */
const REWRITTEN: ReadonlySet<string> = new Set(['channel', 'updated_at', 'edited', 'full_image', 'mobile_id', 'device_label',
  'thumb_b64', 'cached_cause']);

/**
 * What of an imported row's record has to be kept for a later export to write the same line:
 * the values the export rewrites only hold their key's place (a preview picture would otherwise
 * be stored twice), and a record whose `source_ext` is the format's own keys in the format's own
 * order, holding nothing the export reads, is nothing at all.
 */
export function keptPart(r: PreservedRecord): PreservedRecord | null {
  const ext: JsonObject = new Map();
  for (const [k, v] of r.ext) ext.set(k, REWRITTEN.has(k) ? null : v);
  let own = r.top.size > 0;
  let last = -1;
  for (const [k, v] of ext) {
    if (own) break;
    const at = EXT_ORDER.indexOf(k);
    // A key of another writer is kept whatever it holds, null included.
    if (at < 0 || at < last || (!REWRITTEN.has(k) && v !== null)) own = true;
    last = at;
  }
  return own ? {top: r.top, ext} : null;
}

/** The foreign fields of imported rows, by row key, kept in the page's local storage. */
export class PreservedFields {
  private records = new Map<string, PreservedRecord>();

  constructor(private readonly storage: PageStorage) {
    const raw = storage.get(PRESERVED_KEY);
    if (raw === undefined) return;
    const all = tryParseOrdered(raw);
    if (!isJsonObject(all)) return;
    for (const [key, v] of all) {
      if (!isJsonObject(v)) continue;
      const top = v.get('top');
      const ext = v.get('ext');
      const record = {top: isJsonObject(top) ? top : new Map(), ext: isJsonObject(ext) ? ext : new Map()};
      if (!emptyRecord(record)) this.records.set(key, record);
    }
  }

  get(key: string): PreservedRecord | null {
    return this.records.get(key) ?? null;
  }

  /** Keeps what the record holds of its own (`keptPart`); a record with nothing of it is not kept. */
  remember(key: string, record: PreservedRecord): void {
    const kept = keptPart(record);
    if (kept === null || emptyRecord(kept)) this.records.delete(key);
    else this.records.set(key, kept);
  }

  /** Keeps only the records of `keys`, then saves; answers whether the save landed. */
  prune(keys: ReadonlySet<string>): boolean {
    for (const key of [...this.records.keys()]) if (!keys.has(key)) this.records.delete(key);
    return this.save();
  }

  save(): boolean {
    try {
      const all: JsonObject = new Map();
      for (const [key, r] of this.records) all.set(key, new Map<string, JsonValue>([['top', r.top], ['ext', r.ext]]));
      return this.storage.set(PRESERVED_KEY, writeOrdered(all));
    } catch {
      return false;
    }
  }

  get size(): number {
    return this.records.size;
  }
}

// ---- export

export interface JnlSource {
  app: string;
  end: string;
  version: string;
  device: string | null;
}

export interface JnlHeader {
  jnl: number;
  exported_at: string;
  source: JnlSource;
  count: number;
  has_attachments: boolean;
  scope: JsonValue;
}

export interface AttachmentRef {
  row_id: string;
  name: string;
}

export interface ExportPlan {
  lines: string[];
  attachments: AttachmentRef[];
  bytes: number;
  inventory: Inventory;
  header: JnlHeader;
  readme: string;
}

export interface PictureFacts {
  bytes: number;
  ext: string;
}

export interface ExportInput {
  rows: StoredRow[];
  pictures: ReadonlyMap<string, PictureFacts>;
  digests: ReadonlyMap<string, string>;
  includePictures: boolean;
  version: string;
  device: string | null;
  now: number;
  truncatedBefore: string | null;
  preserved: PreservedFields;
  readme: (header: JnlHeader) => string;
}

/** The export time as ISO 8601 UTC with milliseconds. */
export const isoMillis = (ms: number): string => new Date(ms).toISOString();

const pad2 = (n: number) => String(n).padStart(2, '0');

/** "sorvane-export-desktop-YYYYMMDD-HHMMSS.zip", in local time. */
export function exportFileName(time: number): string {
  const d = new Date(time);
  return `sorvane-export-desktop-${String(d.getFullYear()).padStart(4, '0')}${pad2(d.getMonth() + 1)}${pad2(d.getDate())}` +
    `-${pad2(d.getHours())}${pad2(d.getMinutes())}${pad2(d.getSeconds())}.zip`;
}

/** The README, from the catalogue's texts of the UI language. */
export function readmeText(texts: (key: string) => string, header: JnlHeader): string {
  const lines = [
    texts('pd_readme_title'), '',
    texts('pd_readme_plain'), '',
    texts('pd_readme_howto'), '',
    texts('pd_readme_exported') + header.exported_at,
    `${texts('pd_readme_count')}${header.count} ${texts('pd_unit_rows')}`,
  ];
  if (header.source.device !== null) lines.push(texts('pd_readme_device') + header.source.device);
  lines.push('', texts('pd_readme_files'));
  return lines.join('\r\n');
}

function targetValue(row: StoredRow): JsonObject | null {
  if (row.target === null) return null;
  const t: JsonObject = new Map<string, JsonValue>([['window_title', row.target.window_title],
    ['process_name', row.target.process_name]]);
  if (row.target.injected_at !== undefined) t.set('injected_at', row.target.injected_at);
  return t;
}

/** One entry line: the preserved foreign keys first, then the format's keys in their order. */
export function entryLine(row: StoredRow, attachment: string | null, preserved: PreservedRecord | null): string {
  const line: JsonObject = new Map();
  if (preserved) {
    for (const [k, v] of preserved.top) if (!DEFINED_TOP_KEYS.has(k)) line.set(k, v);
  }
  const ext: JsonObject = new Map(preserved ? preserved.ext : []);
  ext.set('channel', row.channel);
  ext.set('updated_at', row.updated_at);
  ext.set('edited', row.edited);
  ext.set('full_image', row.full_image);
  ext.set('mobile_id', row.mobile_id);
  ext.set('device_label', row.device_label);
  ext.set('thumb_b64', row.thumb_b64);
  const rowOrKept = (key: string, value: JsonValue) => {
    if (value !== null) ext.set(key, value);
    else if (!ext.has(key)) ext.set(key, null);
  };
  rowOrKept('focus_process', row.focus_process);
  rowOrKept('focus_evidence', row.focus_evidence);
  ext.set('cached_cause', row.cached_cause);
  rowOrKept('inject_target', targetValue(row));

  line.set('jnl', JNL_VERSION);
  line.set('kind', 'entry');
  line.set('id', row.id);
  line.set('created_at', row.created_at);
  line.set('entry_type', row.entry_type);
  line.set('mode', row.mode);
  line.set('source_text', row.source_text);
  line.set('output_text', row.output_text);
  line.set('status', row.status);
  line.set('duration_ms', row.duration_ms);
  line.set('window_title', null);
  line.set('attachment', attachment);
  line.set('source_ext', ext);
  return writeOrdered(line);
}

export function headerLine(h: JnlHeader): string {
  const source: JsonObject = new Map<string, JsonValue>([['app', h.source.app], ['end', h.source.end],
    ['version', h.source.version], ['device', h.source.device]]);
  const line: JsonObject = new Map<string, JsonValue>([['jnl', h.jnl], ['kind', 'header'],
    ['exported_at', h.exported_at], ['source', source], ['count', h.count], ['has_attachments', h.has_attachments],
    ['scope', h.scope]]);
  return writeOrdered(line);
}

/** ZIP bytes of one stored member: local header, central entry, the name twice. */
const memberBytes = (name: string, size: number) => 30 + 46 + 2 * utf8Length(name) + size;

// Oldest first by instant (the store's order, reversed): texts of one instant written in other
// zones or precisions compare wrongly as text. Undated rows come first; equal instants by id.
const oldestFirst = (a: {row: StoredRow}, b: {row: StoredRow}) => newestFirst(b.row, a.row);

export function buildExportPlan(input: ExportInput): ExportPlan {
  const sizes = new Map<string, PictureSize>();
  for (const [id, p] of input.pictures) sizes.set(id, {id, bytes: p.bytes, ext: p.ext});
  const inventory = buildInventory(input.rows, sizes);
  const items = [...inventory.items].sort(oldestFirst);

  const attachments: AttachmentRef[] = [];
  const entries: string[] = [];
  for (const item of items) {
    let name: string | null = null;
    if (input.includePictures && item.pictureExt !== undefined && item.pictureBytes > 0) {
      name = `att/${input.digests.get(item.row.id) ?? NO_DIGEST}.${item.pictureExt}`;
      attachments.push({row_id: item.row.id, name});
    }
    entries.push(entryLine(item.row, name, input.preserved.get(rowKey(item.row.channel, item.row.id))));
  }

  const scope: JsonObject = new Map<string, JsonValue>([['kind', 'all']]);
  if (input.truncatedBefore !== null) scope.set('truncated_before', input.truncatedBefore);
  const header: JnlHeader = {
    jnl: JNL_VERSION,
    exported_at: isoMillis(input.now),
    source: {app: 'sorvane', end: 'desktop', version: input.version,
      device: input.device !== null && input.device !== '' ? input.device : null},
    count: entries.length,
    has_attachments: attachments.length > 0,
    scope,
  };
  const lines = [headerLine(header), ...entries];
  const readme = input.readme(header);

  let bytes = 22;
  bytes += memberBytes('records.jsonl', lines.reduce((n, l) => n + utf8Length(l) + 1, 0));
  bytes += memberBytes('README.txt', utf8Length(readme));
  const seen = new Set<string>();
  for (const a of attachments) {
    if (seen.has(a.name)) continue;
    seen.add(a.name);
    bytes += memberBytes(a.name, input.pictures.get(a.row_id)?.bytes ?? 0);
  }
  return {lines, attachments, bytes, inventory, header, readme};
}

// ---- import

export type FileRefusal =
  | {kind: 'no_header'}
  | {kind: 'unsupported_version'; found: number}
  | {kind: 'wrong_end'; end: string}
  | {kind: 'count_mismatch'; declared: number; found: number};

export const LINE_REFUSALS = ['not_json', 'unsupported_version', 'unknown_kind', 'no_id', 'bad_created_at', 'bad_mode',
  'bad_status', 'bad_entry_type', 'no_channel'] as const;
export type LineRefusal = (typeof LINE_REFUSALS)[number];

export interface ImportReport {
  fileRefusal: FileRefusal | null;
  added: number;
  skipped: number;
  evicted: number;
  attachmentMissing: number;
  picturesNotInFile: number;
  refused: Array<{line: number; reason: LineRefusal}>;
  restore: AttachmentRef[];
  header: JnlHeader | null;
  preserveFailed: boolean;
}

export const emptyReport = (): ImportReport => ({fileRefusal: null, added: 0, skipped: 0, evicted: 0,
  attachmentMissing: 0, picturesNotInFile: 0, refused: [], restore: [], header: null, preserveFailed: false});

/** The header line, or the file's refusal. */
export function parseHeader(text: string): {header: JnlHeader} | {refusal: FileRefusal} {
  const v = tryParseOrdered(text);
  if (!isJsonObject(v) || v.get('kind') !== 'header' || typeof v.get('jnl') !== 'number') return {refusal: {kind: 'no_header'}};
  const jnl = v.get('jnl') as number;
  if (jnl !== JNL_VERSION) return {refusal: {kind: 'unsupported_version', found: jnl}};
  const src = v.get('source');
  const source = isJsonObject(src) ? src : new Map<string, JsonValue>();
  const end = textAt(source, 'end') ?? '';
  if (end !== 'desktop') return {refusal: {kind: 'wrong_end', end}};
  const device = textAt(source, 'device');
  const count = v.get('count');
  const scope = v.get('scope');
  return {header: {
    jnl,
    exported_at: textAt(v, 'exported_at') ?? '',
    source: {app: textAt(source, 'app') ?? '', end, version: textAt(source, 'version') ?? '',
      device: device !== undefined && device !== '' ? device : null},
    count: typeof count === 'number' ? count : -1,
    has_attachments: v.get('has_attachments') === true,
    scope: scope !== undefined ? scope : new Map<string, JsonValue>([['kind', 'all']]),
  }};
}

export interface ParsedEntry {
  /** The row for the store: only the format's own fields, in a plain object built here. */
  item: Record<string, unknown>;
  channel: Channel;
  attachment: string | null;
  record: PreservedRecord;
}

const MODES = ['realtime', 'translate', 'organize'];
const STATUSES = ['injected', 'cached', 'failed', 'noted'];
const ENTRY_TYPES = ['transcript', 'image'];
const filled = (v: JsonValue | undefined): v is string => typeof v === 'string' && v !== '';

/** One entry line: the row it yields, or the first check it fails. */
export function parseEntry(text: string): ParsedEntry | {refusal: LineRefusal} {
  const v = tryParseOrdered(text);
  if (!isJsonObject(v)) return {refusal: 'not_json'};
  if (v.get('jnl') !== JNL_VERSION) return {refusal: 'unsupported_version'};
  if (v.get('kind') !== 'entry') return {refusal: 'unknown_kind'};
  const id = v.get('id');
  if (!filled(id)) return {refusal: 'no_id'};
  const created = v.get('created_at');
  if (typeof created !== 'string' || instantOf(created) === undefined) return {refusal: 'bad_created_at'};
  const mode = v.get('mode');
  if (typeof mode !== 'string' || !MODES.includes(mode)) return {refusal: 'bad_mode'};
  const status = v.get('status');
  if (typeof status !== 'string' || !STATUSES.includes(status)) return {refusal: 'bad_status'};
  const entryType = v.get('entry_type');
  if (typeof entryType !== 'string' || !ENTRY_TYPES.includes(entryType)) return {refusal: 'bad_entry_type'};
  const rawExt = v.get('source_ext');
  const ext: JsonObject = isJsonObject(rawExt) ? rawExt : new Map();
  const channel = ext.get('channel');
  if (!isChannel(channel)) return {refusal: 'no_channel'};

  const sourceText = v.get('source_text');
  const outputText = v.get('output_text');
  const item: Record<string, unknown> = {
    id,
    mode,
    status,
    edited: ext.get('edited') === true,
    source_text: typeof sourceText === 'string' ? sourceText : null,
    output_text: typeof outputText === 'string' ? outputText : '',
    created_at: created,
    updated_at: textAt(ext, 'updated_at') ?? created,
    entry_type: entryType,
  };
  const thumb = ext.get('thumb_b64');
  if (filled(thumb)) item.thumb_b64 = thumb;
  if (ext.get('full_image') === true) item.full_image = true;
  const mobile = ext.get('mobile_id');
  if (filled(mobile)) item.mobile_id = mobile;
  const label = ext.get('device_label');
  if (filled(label)) item.device_label = label;
  const duration = v.get('duration_ms');
  if (typeof duration === 'number' && Number.isInteger(duration) && duration >= 0) item.duration_ms = duration;

  const attachment = v.get('attachment');
  const top: JsonObject = new Map();
  for (const [k, x] of v) if (!DEFINED_TOP_KEYS.has(k)) top.set(k, x);
  return {item, channel, attachment: filled(attachment) ? attachment : null, record: {top, ext}};
}

export interface ImportInput {
  lines: readonly string[];
  archiveAttachments: ReadonlySet<string>;
  target: TimelineStore;
  preserved: PreservedFields;
}

/** Checks the lines and merges their rows into the store; the store and `preserved` change. */
export function mergeImport({lines, archiveAttachments, target, preserved}: ImportInput): ImportReport {
  const report = emptyReport();
  if (lines.length === 0) {
    report.fileRefusal = {kind: 'no_header'};
    return report;
  }
  const head = parseHeader(lines[0]);
  if ('refusal' in head) {
    report.fileRefusal = head.refusal;
    return report;
  }
  const header = head.header;
  report.header = header;
  const entryCount = lines.length - 1;
  if (header.count !== entryCount) {
    report.fileRefusal = {kind: 'count_mismatch', declared: header.count, found: entryCount};
    return report;
  }

  target.batch(() => {
    for (let i = 1; i < lines.length; i++) {
      const line = i + 1;
      const parsed = parseEntry(lines[i]);
      if ('refusal' in parsed) {
        report.refused.push({line, reason: parsed.refusal});
        continue;
      }
      const id = parsed.item.id as string;
      if (target.hasRow(parsed.channel, id)) {
        report.skipped++;
        continue;
      }
      const merged = target.onHistoryUpdated(parsed.item, parsed.channel,
        {source: 'jnl', cached_cause: parsed.record.ext.get('cached_cause')});
      if (merged === null) {
        report.refused.push({line, reason: 'no_id'});
        continue;
      }
      if (merged.evictedOnArrival) {
        report.evicted++;
        continue;
      }
      report.added++;
      preserved.remember(rowKey(parsed.channel, id), parsed.record);
      if (parsed.attachment !== null) {
        if (archiveAttachments.has(parsed.attachment)) report.restore.push({name: parsed.attachment, row_id: id});
        else report.attachmentMissing++;
      } else if (parsed.item.entry_type === 'image' && !header.has_attachments) {
        report.picturesNotInFile++;
      }
    }
  });

  const rows = target.allRows();
  const held = new Set(rows.map((r) => rowKey(r.channel, r.id)));
  // A row that a later row of the same file pushed out of the store again has no picture to
  // restore: its file would only be left behind in the pictures folder.
  const heldIds = new Set(rows.map((r) => r.id));
  report.restore = report.restore.filter((r) => heldIds.has(r.row_id));
  report.preserveFailed = !preserved.prune(held);
  return report;
}

export function isPartialImport(r: ImportReport): boolean {
  return r.refused.length > 0 || r.evicted > 0 || r.attachmentMissing > 0 || r.picturesNotInFile > 0 || r.preserveFailed;
}
