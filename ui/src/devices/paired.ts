// The paired phones as the devices page shows them: one answer of `list_paired_mobiles` merged with
// the remembered copy of each channel's last list (so an unreachable channel still shows its
// phones, presence unknown), grouped by handset and sorted; and the pairing-success detector that
// compares the list before and after the pairing dialog opened.
import type {PairedAnswer, PairedRow} from '../readers';
import {isObject, readPairedRows} from '../readers';
import type {PageStorage} from '../storage';

export const REMEMBERED_KEY = 'paired.lastKnown.v1';
export type Channel = 'lan' | 'cloud';
export type Presence = 'online' | 'offline' | 'unknown';

export interface ListedRow extends PairedRow {
  presence: Presence;
  asOf?: string;
}

export interface PhoneGroup {
  key: string;
  name: string;
  online: boolean;
  presence: Presence;
  multi: boolean;
  rows: ListedRow[];
}

export interface PairedView {
  groups: PhoneGroup[];
  rows: ListedRow[];
  unlisted: Channel[];
}

type Remembered = Partial<Record<Channel, {rows: PairedRow[]; fetchedAt: string}>>;

export function readRemembered(storage: PageStorage): Remembered {
  const out: Remembered = {};
  let parsed: unknown;
  try {
    parsed = JSON.parse(storage.get(REMEMBERED_KEY) ?? '');
  } catch {
    return out;
  }
  if (!isObject(parsed)) return out;
  for (const ch of ['lan', 'cloud'] as const) {
    const e = parsed[ch];
    if (!isObject(e) || typeof e.fetchedAt !== 'string' || e.fetchedAt === '') continue;
    const rows = readPairedRows(e.rows);
    if (rows) out[ch] = {rows, fetchedAt: e.fetchedAt};
  }
  return out;
}

/** Merges one answer with the remembered copy; answers the view and the copy to save. */
export function mergePaired(answer: PairedAnswer, remembered: Remembered, nowIso: string): {view: PairedView; remembered: Remembered} {
  const next: Remembered = {...remembered};
  const rows: ListedRow[] = [];
  const unlisted: Channel[] = [];
  for (const ch of ['lan', 'cloud'] as const) {
    if (answer.unreachable.includes(ch)) {
      const copy = remembered[ch];
      if (copy && copy.rows.length > 0) {
        for (const r of copy.rows) rows.push({...r, channel: ch, online: false, presence: 'unknown', asOf: copy.fetchedAt});
      } else {
        unlisted.push(ch);
      }
      continue;
    }
    const mine = answer.rows.filter((r) => r.channel === ch);
    next[ch] = {rows: mine, fetchedAt: nowIso};
    for (const r of mine) rows.push({...r, presence: r.online ? 'online' : 'offline'});
  }
  return {view: {groups: groupRows(rows), rows, unlisted}, remembered: next};
}

const when = (r: PairedRow) => Date.parse(r.last_seen_at ?? r.paired_at);

function compareRows(a: ListedRow, b: ListedRow): number {
  if (a.online !== b.online) return a.online ? -1 : 1;
  const ta = when(a), tb = when(b);
  if (!Number.isNaN(ta) && !Number.isNaN(tb) && ta !== tb) return tb - ta;
  return a.mobile_name.localeCompare(b.mobile_name);
}

export function groupRows(rows: readonly ListedRow[]): PhoneGroup[] {
  const sorted = [...rows].sort(compareRows);
  const groups: PhoneGroup[] = [];
  const byUid = new Map<string, PhoneGroup>();
  for (const r of sorted) {
    let g = r.device_uid !== undefined ? byUid.get(r.device_uid) : undefined;
    if (!g) {
      g = {key: r.device_uid !== undefined ? `uid:${r.device_uid}` : `${r.channel}:${r.pairing_id}`, name: r.mobile_name,
        online: false, presence: 'offline', multi: false, rows: []};
      groups.push(g);
      if (r.device_uid !== undefined) byUid.set(r.device_uid, g);
    }
    g.rows.push(r);
  }
  for (const g of groups) {
    g.online = g.rows.some((r) => r.online);
    g.presence = g.online ? 'online' : g.rows.some((r) => r.presence === 'unknown') ? 'unknown' : 'offline';
    g.multi = g.rows.length > 1;
  }
  return groups;
}

export const rowKey = (r: {channel: string; pairing_id: string}) => `${r.channel}:${r.pairing_id}`;

// ---- the pairing-success detector

interface Snapshot {
  keys: Set<string>;
  uids?: Set<string>;
  count: number;
}

function snapshot(rows: readonly PairedRow[]): Snapshot {
  const uids = rows.every((r) => r.device_uid !== undefined) ? new Set(rows.map((r) => r.device_uid!)) : undefined;
  return {keys: new Set(rows.map(rowKey)), uids, count: rows.length};
}

export type Criterion = 'uid' | 'count' | 'presence-event';

export class PairingSuccessDetector {
  success = false;
  flashKey: string | undefined;
  private armed = false;
  private baseline: Snapshot | undefined;
  private epoch = 0;
  private timers: Array<ReturnType<typeof setTimeout>> = [];
  private listeners = new Set<() => void>();

  constructor(private close: () => void, private log: (text: string) => void) {}

  subscribe(l: () => void): () => void {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  }
  private changed(): void {
    for (const l of [...this.listeners]) l();
  }

  arm(rows: readonly PairedRow[], epochSum: number): void {
    this.armed = true;
    this.epoch = epochSum;
    this.baseline = rows.length > 0 ? snapshot(rows) : undefined;
  }

  disarm(): void {
    this.armed = false;
    this.baseline = undefined;
  }

  dispose(): void {
    this.disarm();
    for (const t of this.timers) clearTimeout(t);
    this.timers = [];
  }

  observe(rows: readonly PairedRow[], epochSum: number): void {
    if (!this.armed || this.success) return;
    if (!this.baseline) {
      if (rows.length > 0) this.baseline = snapshot(rows);
      if (!(epochSum > this.epoch)) return;
    }
    const now = snapshot(rows);
    const base = this.baseline;
    let criterion: Criterion | undefined;
    let keys: string[] = [];
    if (base) {
      if (base.uids && now.uids) {
        const fresh = [...now.uids].filter((u) => !base.uids!.has(u));
        if (fresh.length > 0) {
          criterion = 'uid';
          keys = rows.filter((r) => r.device_uid !== undefined && fresh.includes(r.device_uid)).map(rowKey);
        }
      } else if (now.count > base.count) {
        criterion = 'count';
        keys = [...now.keys].filter((k) => !base.keys.has(k));
      }
    }
    if (criterion === undefined && epochSum > this.epoch) {
      criterion = 'presence-event';
      const online = rows.filter((r) => r.online);
      keys = online.length === 1 ? [rowKey(online[0])] : [];
    }
    if (criterion === undefined) return;
    this.disarm();
    this.log(`pairing success: criterion=${criterion} new=${keys.length > 0 ? keys.join(',') : '(none)'} — closing the QR modal in 1000ms`);
    this.success = true;
    this.changed();
    this.timers.push(setTimeout(() => {
      this.success = false;
      this.close();
      if (keys.length > 0) {
        this.flashKey = keys[0];
        this.timers.push(setTimeout(() => {
          this.flashKey = undefined;
          this.changed();
        }, 1600));
      }
      this.changed();
    }, 1000));
  }
}
