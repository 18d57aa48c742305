// What this computer's timeline holds, counted for the statistics, the data summary and the
// clear preview: bytes of text and pictures, words, durations and the per-phone groups.
import {isObject, rowDuration, rowWordCount} from '../readers';
import {instantOf} from './instant';
import type {StoredRow} from './rows';

export interface PictureSize {
  id: string;
  bytes: number;
  ext: string;
}

export interface InventoryItem {
  row: StoredRow;
  textBytes: number;
  pictureBytes: number;
  pictureExt?: string;
  durationMs?: number;
  words: number;
}

export interface PhoneGroup {
  kind: 'named' | 'other' | 'early';
  name: string;
  count: number;
  words: number;
  /** For the group other: how many distinct unknown phone ids it holds. */
  phones: number;
}

export interface Inventory {
  items: InventoryItem[];
  count: number;
  images: number;
  transcripts: number;
  withPicture: number;
  textBytes: number;
  pictureBytes: number;
  words: number;
  durationMs: number;
  withDuration: number;
  earliest: string | null;
  latest: string | null;
  groups: PhoneGroup[];
}

/** UTF-8 length of a UTF-16 text: a lone surrogate counts 3, as its replacement character would. */
export function utf8Length(s: string): number {
  let n = 0;
  for (let i = 0; i < s.length; i++) {
    const c = s.charCodeAt(i);
    if (c < 0x80) n += 1;
    else if (c < 0x800) n += 2;
    else if (c >= 0xd800 && c <= 0xdbff && i + 1 < s.length) {
      const d = s.charCodeAt(i + 1);
      if (d >= 0xdc00 && d <= 0xdfff) {
        n += 4;
        i++;
      } else n += 3;
    } else n += 3;
  }
  return n;
}

/** Reads the answer of `portable_picture_sizes`: records of another shape are left out. */
export function readPictureSizes(answer: unknown): Map<string, PictureSize> {
  const out = new Map<string, PictureSize>();
  if (!Array.isArray(answer)) return out;
  for (const e of answer) {
    if (!isObject(e) || typeof e.id !== 'string' || typeof e.bytes !== 'number' || !Number.isFinite(e.bytes) ||
        typeof e.ext !== 'string') continue;
    out.set(e.id, {id: e.id, bytes: e.bytes, ext: e.ext});
  }
  return out;
}

/** The distinct ids of the rows whose full picture the core holds, in the rows' order. */
export function fullPictureIds(rows: StoredRow[]): string[] {
  return [...new Set(rows.filter((r) => r.full_image).map((r) => r.id))];
}

/**
 * One text for a set of picture ids, whatever their order: the picture sizes are asked again only
 * when it changes, not when a text row comes, goes or changes.
 */
export function pictureSetKey(ids: string[]): string {
  return JSON.stringify([...ids].sort());
}

// By instant where both texts have one (offsets differ between sources), else by text.
function earlier(a: string, b: string): boolean {
  const ia = instantOf(a);
  const ib = instantOf(b);
  return ia !== undefined && ib !== undefined ? ia < ib : a < b;
}

export interface KnownPhone {
  name: string;
  deviceUid?: string;
}

/** Pairing id → display name; phones sharing a device uid take the name of the first one seen. */
export function phoneNamesByPairing(phones: Iterable<[string, KnownPhone]>): Map<string, string> {
  const byUid = new Map<string, string>();
  const out = new Map<string, string>();
  for (const [id, p] of phones) {
    let name = p.name;
    if (p.deviceUid !== undefined) {
      const first = byUid.get(p.deviceUid);
      if (first !== undefined) name = first;
      else byUid.set(p.deviceUid, name);
    }
    out.set(id, name);
  }
  return out;
}

export function buildInventory(rows: StoredRow[], sizes: Map<string, PictureSize> = new Map(),
                               phones: Map<string, string> = new Map()): Inventory {
  const inv: Inventory = {items: [], count: 0, images: 0, transcripts: 0, withPicture: 0, textBytes: 0, pictureBytes: 0,
    words: 0, durationMs: 0, withDuration: 0, earliest: null, latest: null, groups: []};
  const named = new Map<string, PhoneGroup>();
  const other: PhoneGroup = {kind: 'other', name: '', count: 0, words: 0, phones: 0};
  const otherIds = new Set<string>();
  const early: PhoneGroup = {kind: 'early', name: '', count: 0, words: 0, phones: 0};
  for (const row of rows) {
    if (row.entry_type === 'control') continue;
    const size = sizes.get(row.id);
    const item: InventoryItem = {
      row,
      textBytes: utf8Length(row.source_text ?? '') + utf8Length(row.output_text),
      pictureBytes: size?.bytes ?? 0,
      words: rowWordCount(row),
    };
    if (size) item.pictureExt = size.ext;
    const d = rowDuration(row);
    if (d !== undefined) item.durationMs = d;
    inv.items.push(item);
    inv.count++;
    if (row.entry_type === 'image') inv.images++;
    else inv.transcripts++;
    if (item.pictureBytes > 0) inv.withPicture++;
    inv.textBytes += item.textBytes;
    inv.pictureBytes += item.pictureBytes;
    inv.words += item.words;
    if (item.durationMs !== undefined) {
      inv.durationMs += item.durationMs;
      inv.withDuration++;
    }
    if (row.created_at !== '') {
      if (inv.earliest === null || earlier(row.created_at, inv.earliest)) inv.earliest = row.created_at;
      if (inv.latest === null || earlier(inv.latest, row.created_at)) inv.latest = row.created_at;
    }
    const phoneName = row.mobile_id !== null ? phones.get(row.mobile_id) : undefined;
    const groupName = phoneName ?? row.device_label ?? undefined;
    let group: PhoneGroup;
    if (groupName !== undefined) {
      group = named.get(groupName) ?? {kind: 'named', name: groupName, count: 0, words: 0, phones: 0};
      named.set(groupName, group);
    } else if (row.mobile_id !== null) {
      group = other;
      otherIds.add(row.mobile_id);
    } else {
      group = early;
    }
    group.count++;
    group.words += item.words;
  }
  other.phones = otherIds.size;
  inv.groups = [...named.values()].sort((a, b) => b.count - a.count || a.name.localeCompare(b.name));
  if (other.count > 0) inv.groups.push(other);
  if (early.count > 0) inv.groups.push(early);
  return inv;
}

// ---- number formats

export const formatCount = (n: number): string => String(Math.trunc(n)).replace(/\B(?=(\d{3})+(?!\d))/g, ',');

export function formatBytes(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  const units = ['KB', 'MB', 'GB'];
  let v = bytes / 1024;
  let u = 0;
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024;
    u++;
  }
  return `${v < 10 ? v.toFixed(1) : String(Math.round(v))} ${units[u]}`;
}
