// Instants of the timeline's ISO 8601 texts. Rows come from the core, from older releases and from
// imported files, so the same instant may be written "2024-05-01T10:00:00Z" or
// "2024-05-01T18:00:00.000+08:00": rows are ordered and aged by the instant, never by the text.
// Only ISO 8601 forms are read (the engines' own date parsers accept other forms, and each
// differently); anything else has no instant and counts as undated.

// YYYY-MM-DD, optionally T or a blank, hh:mm, optionally :ss and a fraction, optionally Z or ±hh[:]mm.
const ISO = /^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:[.,](\d+))?)?(Z|z|[+-]\d{2}(?::?\d{2})?)?)?$/;

const cache = new Map<string, number | undefined>();
const CACHE_LIMIT = 20_000;

function parse(text: string): number | undefined {
  const m = ISO.exec(text.trim());
  if (!m) return undefined;
  const [year, month, day] = [Number(m[1]), Number(m[2]), Number(m[3])];
  const hour = m[4] === undefined ? 0 : Number(m[4]);
  const minute = m[5] === undefined ? 0 : Number(m[5]);
  const second = m[6] === undefined ? 0 : Number(m[6]);
  const millis = m[7] === undefined ? 0 : Number(m[7].slice(0, 3).padEnd(3, '0'));
  if (month < 1 || month > 12 || day < 1 || hour > 24 || minute > 59 || second > 60) return undefined;
  if (hour === 24 && (minute !== 0 || second !== 0 || millis !== 0)) return undefined;
  const daysInMonth = new Date(Date.UTC(year, month, 0)).getUTCDate();
  if (day > daysInMonth) return undefined;
  let offsetMinutes = 0;
  const zone = m[8];
  if (zone !== undefined && zone !== 'Z' && zone !== 'z') {
    const sign = zone[0] === '-' ? -1 : 1;
    const digits = zone.slice(1).replace(':', '');
    const oh = Number(digits.slice(0, 2));
    const om = digits.length > 2 ? Number(digits.slice(2, 4)) : 0;
    if (oh > 23 || om > 59) return undefined;
    offsetMinutes = sign * (oh * 60 + om);
  }
  // A text without a zone is read as UTC, so that the order never depends on this computer's zone.
  const utc = Date.UTC(year, month - 1, day, hour, minute, Math.min(second, 59), millis);
  const at = utc - offsetMinutes * 60_000;
  return Number.isFinite(at) ? at : undefined;
}

/** Milliseconds since the epoch of an ISO 8601 text, or undefined when it has none. */
export function instantOf(text: unknown): number | undefined {
  if (typeof text !== 'string' || text === '') return undefined;
  if (cache.has(text)) return cache.get(text);
  const at = parse(text);
  if (cache.size >= CACHE_LIMIT) cache.clear();
  cache.set(text, at);
  return at;
}

/** Newest first: by instant, undated after every dated one, equal instants by id descending. */
export function newestFirst<T extends {created_at: string; id: string}>(a: T, b: T): number {
  const ia = instantOf(a.created_at);
  const ib = instantOf(b.created_at);
  if (ia !== ib) {
    if (ia === undefined) return 1;
    if (ib === undefined) return -1;
    return ib - ia;
  }
  return a.id < b.id ? 1 : a.id > b.id ? -1 : 0;
}

/** The later of two ISO texts by instant; a text without an instant never wins over one with. */
export function laterOf(a: string | null, b: string | null): string | null {
  const ia = instantOf(a);
  const ib = instantOf(b);
  if (ib === undefined) return a;
  if (ia === undefined) return b;
  return ib > ia ? b : a;
}
