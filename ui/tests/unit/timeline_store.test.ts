import {describe, expect, it, vi} from 'vitest';
import type {PageStorage} from '../../src/storage';
import {MAX_QUARANTINE_COPIES} from '../../src/timeline/hydrate_guard';
import {instantOf} from '../../src/timeline/instant';
import {CACHE_KEY, IMAGES_KEY, QUEUE_KEY, RETENTION_KEY, TimelineStore, type TimelineTransport} from '../../src/timeline/store';

// A local storage with a quota (in UTF-16 units, like the engines') and injectable failures.
class FakeStorage implements PageStorage {
  m = new Map<string, string>();
  quota = Infinity;
  failSet = (_key: string) => false;
  failGet = (_key: string) => false;
  constructor(init: Record<string, string> = {}) {
    for (const [k, v] of Object.entries(init)) this.m.set(k, v);
  }
  used(except?: string) {
    let n = 0;
    for (const [k, v] of this.m) if (k !== except) n += k.length + v.length;
    return n;
  }
  get(k: string) {
    const r = this.tryGet(k);
    return 'value' in r ? r.value : undefined;
  }
  tryGet(k: string) {
    if (this.failGet(k)) return {error: 'SecurityError: The operation is insecure.'};
    return {value: this.m.get(k)};
  }
  set(k: string, v: string) {
    if (this.failSet(k) || this.used(k) + k.length + v.length > this.quota) return false;
    this.m.set(k, v);
    return true;
  }
  keys() {
    return [...this.m.keys()];
  }
  remove(k: string) {
    this.m.delete(k);
    return true;
  }
}

function transport(answers: Partial<Record<'text' | 'image', unknown>> = {}) {
  const t = {
    dropped: [] as string[][],
    calls: [] as Array<[string, string]>,
    reInjectLocally: vi.fn(async (text: string, id: string) => {
      t.calls.push(['text', `${id}:${text}`]);
      return answers.text;
    }),
    reInjectImageLocally: vi.fn(async (id: string) => {
      t.calls.push(['image', id]);
      return answers.image;
    }),
    rowImage: vi.fn(async () => undefined),
    dropRowImages: (ids: string[]) => void t.dropped.push(ids),
  };
  return t satisfies TimelineTransport & Record<string, unknown>;
}

const T0 = Date.UTC(2026, 5, 1, 12, 0, 0);
const iso = (ms: number) => new Date(ms).toISOString();
const item = (id: string, extra: Record<string, unknown> = {}) =>
  ({id, output_text: `text of ${id}`, created_at: iso(T0), status: 'injected', ...extra});

function makeStore(storage = new FakeStorage(), tr = transport(), clock = () => T0) {
  const store = new TimelineStore(tr, storage, clock);
  return {store, storage, tr};
}

describe('merging arriving rows', () => {
  it.each([
    ['injected', 'cached', null, 'injected'],
    ['injected', 'failed', null, 'injected'],
    ['failed', 'injected', null, 'injected'],
    ['failed', 'cached', null, 'cached'],
    ['cached', 'failed', 'INJECT_SUBMISSION_UNCERTAIN', 'cached'],
  ])('held %s, arriving %s (held cause %s) → %s', (held, arriving, cause, want) => {
    const storage = new FakeStorage({[CACHE_KEY]: JSON.stringify([{...item('a', {status: held}), channel: 'lan', cached_cause: cause}])});
    const {store} = makeStore(storage);
    const report = store.onHistoryUpdated(item('a', {status: arriving}), 'lan');
    expect(report?.refusedFields).toEqual([]);
    expect(store.addressed('a', 'lan')?.status).toBe(want);
  });

  it('keeps the held text, mode and times; reports the refused fields; takes absent display fields', () => {
    const {store} = makeStore();
    store.onHistoryUpdated(item('a', {mode: 'translate', device_label: ''}), 'lan');
    expect(store.edit('a', 'my own words', 'lan')).toBe(true);
    const report = store.onHistoryUpdated(
      item('a', {output_text: 'server words', mode: 'organize', device_label: 'Pixel', thumb_b64: 'AAAA', mobile_id: 'm1',
        created_at: iso(T0 + 5)}), 'lan');
    expect(report).toEqual({id: 'a', channel: 'lan', refusedFields: ['output_text', 'edited', 'mode', 'created_at'],
      locallyEdited: true, evictedOnArrival: false});
    const row = store.addressed('a', 'lan')!;
    expect([row.output_text, row.mode, row.created_at, row.edited]).toEqual(['my own words', 'translate', iso(T0), true]);
    expect([row.device_label, row.thumb_b64, row.mobile_id]).toEqual(['Pixel', 'AAAA', 'm1']);
    // Present display fields are not replaced.
    store.onHistoryUpdated(item('a', {device_label: 'Other'}), 'lan');
    expect(store.addressed('a', 'lan')!.device_label).toBe('Pixel');
  });

  it('the same id on both channels is two rows; deleting one leaves the other', () => {
    const {store} = makeStore();
    store.onHistoryUpdated(item('req:1'), 'lan');
    store.onHistoryUpdated(item('req:1', {output_text: 'cloud one'}), 'cloud');
    expect(store.allRows()).toHaveLength(2);
    store.onHistoryDeleted('req:1', 'lan');
    expect(store.hasRow('lan', 'req:1')).toBe(false);
    expect(store.textOf('req:1', 'cloud')).toBe('cloud one');
  });

  it('yields no row without an id or a channel', () => {
    const {store} = makeStore();
    expect(store.onHistoryUpdated({output_text: 'x'}, 'lan')).toBeNull();
    expect(store.onHistoryUpdated(item(''), 'lan')).toBeNull();
    expect(store.onHistoryUpdated(item('a'), 'wifi')).toBeNull();
    expect(store.allRows()).toEqual([]);
  });
});

describe('injection results', () => {
  it('applies ok and failed results, and answers unaddressable and no-such-row', () => {
    const {store} = makeStore();
    store.onHistoryUpdated(item('a', {status: 'cached'}), 'lan');
    expect(store.onInjectResult({row_id: 'a', channel: 'lan', ok: true, focus_evidence: 'editable',
      focus_window: {process_name: '  xterm '}, inject_target: {window_title: 'Term', process_name: 'xterm', injected_at: 'now'}})).toBeNull();
    let row = store.addressed('a', 'lan')!;
    expect([row.status, row.focus_process, row.focus_evidence, row.target]).toEqual(
      ['injected', 'xterm', 'editable', {window_title: 'Term', process_name: 'xterm', injected_at: 'now'}]);
    store.onInjectResult({row_id: 'a', channel: 'lan', ok: false, error: 'INJECT_SUBMISSION_UNCERTAIN'});
    row = store.addressed('a', 'lan')!;
    expect([row.status, row.cached_cause]).toEqual(['cached', 'INJECT_SUBMISSION_UNCERTAIN']);
    store.onInjectResult({row_id: 'a', channel: 'lan', ok: false, error: 'INJECT_FOCUS_LOST'});
    expect(store.addressed('a', 'lan')!.status).toBe('failed');

    expect(store.onInjectResult({channel: 'lan', ok: true})).toBe('unaddressable');
    expect(store.onInjectResult({row_id: '', channel: 'lan'})).toBe('unaddressable');
    expect(store.onInjectResult({row_id: 'a', channel: 'usb'})).toBe('unaddressable');
    expect(store.onInjectResult('nonsense')).toBe('unaddressable');
    store.remove('a', 'lan');
    expect(store.onInjectResult({row_id: 'a', channel: 'lan', ok: true})).toBe('no-such-row');
  });

  it('a picture named before its row exists makes the later row a picture row', () => {
    const {store, storage} = makeStore();
    expect(store.onInjectResult({row_id: 'p1', channel: 'lan', entry_kind: 'image', ok: true})).toBe('no-such-row');
    store.onHistoryUpdated(item('p1', {entry_type: 'transcript'}), 'cloud');
    expect(store.addressed('p1', 'cloud')!.entry_type).toBe('image');
    expect(JSON.parse(storage.m.get(IMAGES_KEY)!)).toEqual(['p1']);
  });

  it('remembers at most 500 picture ids, the oldest leaving first', () => {
    const {store} = makeStore();
    for (let i = 0; i < 502; i++) store.onInjectResult({row_id: `p${i}`, channel: 'x', entry_kind: 'image'});
    const ids = store.pictureIds();
    expect([ids.length, ids[0], ids.at(-1)]).toEqual([500, 'p2', 'p501']);
  });
});

describe('re-inject', () => {
  it.each([
    ['no such row', 'zz', undefined, {ran: false, reason: 'no-such-row'}],
    ['a control row', 'c', undefined, {ran: false, reason: 'not-a-transcript'}],
    ['no answer', 't', undefined, {ran: false, reason: 'nothing-typed'}],
    ['an answer that is not an object', 't', 'ok', {ran: false, reason: 'nothing-typed'}],
    ['typed', 't', {ok: true, mode: 'sendinput'}, {ran: true, status: 'injected'}],
    ['refused', 't', {ok: false, error: 'INJECT_FOCUS_LOST'}, {ran: true, status: 'failed', errorCode: 'INJECT_FOCUS_LOST'}],
  ])('%s', async (_name, id, answer, want) => {
    const {store, tr} = makeStore(undefined, transport({text: answer}));
    store.onHistoryUpdated(item('t', {status: 'failed'}), 'lan');
    store.onHistoryUpdated(item('c', {entry_type: 'control', control_kind: 'enter'}), 'lan');
    expect(await store.reInject(id, 'lan')).toEqual(want);
    expect(store.lastFailure() !== null).toBe(!want.ran);
    if (id === 't') expect(tr.calls).toEqual([['text', 't:text of t']]);
  });

  it('re-injects a picture row as a picture; a row gone meanwhile answers failed', async () => {
    let release!: (v: unknown) => void;
    const tr = transport();
    tr.reInjectImageLocally.mockImplementation(() => new Promise((r) => (release = r)));
    const {store} = makeStore(undefined, tr);
    store.onHistoryUpdated(item('p', {entry_type: 'image'}), 'cloud');
    const pending = store.reInject('p', 'cloud');
    store.onHistoryDeleted('p', 'cloud');
    release({ok: true});
    expect(await pending).toEqual({ran: true, status: 'failed'});
    expect(tr.reInjectImageLocally).toHaveBeenCalledWith('p');
  });
});

describe('bounds', () => {
  const rows = (n: number, extra: (i: number) => Record<string, unknown> = () => ({})) =>
    Array.from({length: n}, (_, i) => ({...item(`r${String(i).padStart(5, '0')}`, {created_at: iso(T0 + i * 1000)}), channel: 'lan', ...extra(i)}));

  it('at 2,000 rows a newer row evicts the oldest; an older one is dropped on arrival and moves both cutoffs', () => {
    const {store, tr} = makeStore(new FakeStorage({[CACHE_KEY]: JSON.stringify(rows(2000, (i) => ({full_image: i === 0})))}));
    expect(store.retention().kept).toBe(2000);
    store.onHistoryUpdated(item('new', {created_at: iso(T0 + 10_000_000)}), 'lan');
    expect(store.hasRow('lan', 'r00000')).toBe(false);
    expect(tr.dropped).toEqual([['r00000']]);
    expect(store.retention().cutoffs).toEqual({text: iso(T0), images: iso(T0)});
    const report = store.onHistoryUpdated(item('old', {created_at: iso(T0 - 5000)}), 'lan');
    expect(report?.evictedOnArrival).toBe(true);
    expect(store.retention()).toEqual({kept: 2000, cutoff: iso(T0), cutoffs: {text: iso(T0), images: iso(T0)}});
  });

  it('orders by instant: a row written with an offset is not mistaken for the newest', () => {
    // 19:00+08:00 is 11:00Z, an hour older than every other row, though its text sorts last.
    const {store} = makeStore(new FakeStorage({[CACHE_KEY]: JSON.stringify(rows(2000))}));
    const report = store.onHistoryUpdated(item('offset', {created_at: '2026-06-01T19:00:00+08:00'}), 'lan');
    expect(report?.evictedOnArrival).toBe(true);
    expect(store.hasRow('lan', 'r00000')).toBe(true);
    expect(store.entries()[0].id).toBe('r01999');
  });

  it('the newest row survives whatever it costs; an older one survives only when it fits', () => {
    const big = 'x'.repeat(1_600_000);
    const {store} = makeStore();
    store.onHistoryUpdated(item('small-old', {created_at: iso(T0 - 2000)}), 'lan');
    store.onHistoryUpdated(item('mid', {created_at: iso(T0 - 1000), output_text: 'y'.repeat(1_000_000)}), 'lan');
    store.onHistoryUpdated(item('big', {created_at: iso(T0), output_text: big}), 'lan');
    expect(store.allRows().map((r) => r.id).sort()).toEqual(['big']);
    // A dropped big row does not stop the walk.
    const second = makeStore().store;
    second.onHistoryUpdated(item('new', {created_at: iso(T0), output_text: 'z'.repeat(1_000_000)}), 'lan');
    second.onHistoryUpdated(item('huge-mid', {created_at: iso(T0 - 1000), output_text: 'y'.repeat(600_000)}), 'lan');
    second.onHistoryUpdated(item('small-old', {created_at: iso(T0 - 2000)}), 'lan');
    expect(second.allRows().map((r) => r.id).sort()).toEqual(['new', 'small-old']);
  });
});

describe('clearing', () => {
  const day = 86_400_000;
  const seed = () => JSON.stringify([
    {...item('t-old', {created_at: iso(T0 - 40 * day)}), channel: 'lan'},
    {...item('t-new', {created_at: iso(T0 - 2 * day)}), channel: 'lan'},
    {...item('c-undated', {created_at: '', entry_type: 'control'}), channel: 'lan'},
    {...item('p-old', {created_at: iso(T0 - 35 * day), entry_type: 'image', full_image: true}), channel: 'cloud'},
    {...item('p-new', {created_at: iso(T0 - day), entry_type: 'image'}), channel: 'cloud'},
  ]);

  it('images older than a month: only old picture rows go, only the images cutoff moves', () => {
    const {store, tr} = makeStore(new FakeStorage({[CACHE_KEY]: seed()}));
    expect(store.previewClear('images', 'month').map((r) => r.id)).toEqual(['p-old']);
    const result = store.clear('images', 'month');
    expect(result).toEqual({removed: 1, picturesDropped: 1, cutoffs: {text: null, images: iso(T0 - 35 * day)}});
    expect(tr.dropped).toEqual([['p-old']]);
    expect(store.retention().cutoff).toBeNull();
  });

  it('text with everything: transcript and control rows go, undated included; pictures stay', () => {
    const {store} = makeStore(new FakeStorage({[CACHE_KEY]: seed()}));
    const result = store.clear('text', 'all');
    expect(result.removed).toBe(3);
    expect(store.allRows().map((r) => r.id).sort()).toEqual(['p-new', 'p-old']);
    expect(result.cutoffs).toEqual({text: iso(T0 - 2 * day), images: null});
  });

  it('nothing to clear neither persists nor notifies', () => {
    const {store} = makeStore(new FakeStorage({[CACHE_KEY]: seed()}));
    const heard = vi.fn();
    store.subscribe(heard);
    expect(store.clear('both', 'year').removed).toBe(0);
    expect(heard).not.toHaveBeenCalled();
  });
});

describe('search', () => {
  it.each([
    ['', ['b', 'a', 'src']],
    ['  HELLO ', ['a']],
    ['wörld', ['b']],
    ['WÖRLD', []],
    ['ORIGINAL', ['src']],
    ['nothing', []],
  ])('%j → %j', (q, want) => {
    const {store} = makeStore();
    store.onHistoryUpdated(item('src', {output_text: 'result', source_text: 'the Original', created_at: iso(T0 - 2)}), 'lan');
    store.onHistoryUpdated(item('a', {output_text: 'Hello there', created_at: iso(T0 - 1)}), 'lan');
    store.onHistoryUpdated(item('b', {output_text: 'wörld', created_at: iso(T0)}), 'cloud');
    store.search(q);
    expect(store.entries().map((r) => r.id)).toEqual(want);
  });
});

describe('start from storage', () => {
  it('reloads rows, picture ids and cutoffs written by an earlier store', () => {
    const storage = new FakeStorage();
    const first = makeStore(storage).store;
    first.onHistoryUpdated(item('a', {created_at: '2026-06-01T20:00:00+08:00'}), 'lan');
    first.onInjectResult({row_id: 'a', channel: 'lan', ok: true, entry_kind: 'image'});
    first.onHistoryUpdated(item('b', {created_at: iso(T0 - 86_400_000 * 400)}), 'cloud');
    first.clear('both', 'year');
    const again = makeStore(storage).store;
    expect(again.allRows()).toEqual(first.allRows());
    expect(again.pictureIds()).toEqual(['a']);
    expect(again.retention().cutoffs).toEqual({text: iso(T0 - 86_400_000 * 400), images: iso(T0 - 86_400_000 * 400)});
    expect(again.hydrateFaults()).toEqual([]);
  });

  it('reads the older retention form and counts the retired queue', () => {
    const storage = new FakeStorage({[RETENTION_KEY]: '{"cutoff":"2025-01-01T00:00:00Z"}', [QUEUE_KEY]: '[{},{},{}]'});
    const {store} = makeStore(storage);
    expect(store.retention().cutoffs).toEqual({text: '2025-01-01T00:00:00Z', images: '2025-01-01T00:00:00Z'});
    expect(store.windedDownQueueOps()).toBe(3);
    expect(storage.m.get(QUEUE_KEY)).toBe('[]');
    const broken = new FakeStorage({[QUEUE_KEY]: '[{'});
    const s2 = makeStore(broken, transport(), () => T0).store;
    expect(s2.windedDownQueueOps()).toBe(-1);
    expect(broken.m.get(QUEUE_KEY)).toBe('[]');
  });

  it('bad stored rows are skipped or quarantined; the usable ones load', () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const huge = 'h'.repeat(10 * 1024 * 1024);
    const cache = '[' + [
      '{"id":"ok","channel":"lan","output_text":"fine","created_at":"2026-06-01T10:00:00Z"}',
      '{"id":"old-shape","channel":"lan","text":"v1","status":"pending","mode":"dictation","entry_type":"text","created_at":1700000000}',
      '{"id":"proto","channel":"lan","__proto__":{"polluted":true},"target":{"__proto__":{"x":1},"window_title":"W"}}',
      '{"id":"odd-date","channel":"cloud","created_at":"next Tuesday"}',
      '{"id":"feb30","channel":"cloud","created_at":"2026-02-30T00:00:00Z"}',
      `{"id":"huge","channel":"lan","output_text":"${huge}","created_at":"2026-06-01T09:00:00Z"}`,
      '{"channel":"lan","output_text":"no id"}', '{"id":"no-channel"}', 'null', '7', '"text"', '[]',
    ].join(',') + ']';
    const {store} = makeStore(new FakeStorage({[CACHE_KEY]: cache}));
    const ids = store.entries().map((r) => r.id);
    // The huge row is older than "ok" and costs more than the whole bound: trimmed at start.
    expect(ids).toEqual(['ok', 'proto', 'old-shape', 'odd-date', 'feb30']);
    const old = store.addressed('old-shape', 'lan')!;
    expect([old.status, old.mode, old.entry_type, old.output_text, old.created_at]).toEqual(['cached', 'realtime', 'transcript', '', '']);
    expect(({} as Record<string, unknown>).polluted).toBeUndefined();
    expect(store.addressed('proto', 'lan')!.target).toEqual({window_title: 'W', process_name: ''});
    expect(instantOf('next Tuesday')).toBeUndefined();
    expect(instantOf('2026-02-30T00:00:00Z')).toBeUndefined();
    expect(store.hydrateFaults()).toEqual([]);
  });

  it.each([
    ['an object', '{"rows":[]}', 'top level is not an array'],
    ['not JSON', '[{"id":', undefined],
    ['no usable row', '[1,2,{"id":"x"}]', 'none of 3 row(s) was usable'],
  ])('a cache holding %s is quarantined and the store boots empty', (_name, raw, reason) => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const storage = new FakeStorage({[CACHE_KEY]: raw});
    const {store} = makeStore(storage);
    const copy = `${CACHE_KEY}.corrupt-${T0}`;
    expect(storage.m.get(copy)).toBe(raw);
    expect(store.allRows()).toEqual([]);
    expect(storage.m.get(CACHE_KEY)).toBe('[]');
    const [fault] = store.hydrateFaults();
    expect(fault).toContain(`hydrate: corrupt payload under "${CACHE_KEY}" (`);
    expect(fault).toContain(`— original bytes quarantined to "${copy}"; booting this key empty`);
    if (reason) expect(fault).toContain(`(${reason})`);
    // A second quarantine in the same millisecond takes the next name.
    storage.m.set(CACHE_KEY, raw);
    makeStore(storage);
    expect(storage.m.get(`${copy}.2`)).toBe(raw);
  });

  it('keeps only the newest quarantine copies, and makes room for a new one in a full storage', () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const storage = new FakeStorage();
    for (let i = 1; i <= 5; i++) {
      storage.m.set(IMAGES_KEY, `{"bad ${i}":1}`);
      makeStore(storage, transport(), () => T0 + i);
    }
    const copies = [...storage.m.keys()].filter((k) => k.startsWith(`${IMAGES_KEY}.corrupt-`)).sort();
    expect(copies).toEqual([3, 4, 5].map((i) => `${IMAGES_KEY}.corrupt-${T0 + i}`));
    expect(copies.length).toBe(MAX_QUARANTINE_COPIES);
    // A storage with no room left for another copy: the oldest copies go, the newest bytes stay.
    storage.quota = storage.used();
    storage.m.set(IMAGES_KEY, '{"bad 6":1}');
    const {store} = makeStore(storage, transport(), () => T0 + 6);
    expect(storage.m.get(`${IMAGES_KEY}.corrupt-${T0 + 6}`)).toBe('{"bad 6":1}');
    expect(storage.m.has(`${IMAGES_KEY}.corrupt-${T0 + 3}`)).toBe(false);
    expect(store.hydrateFaults()[0]).toContain('original bytes quarantined');
  });

  it('a key that cannot be read is withheld, then copied aside before the first write lands', () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const rowsText = JSON.stringify([{...item('kept'), channel: 'lan'}]);
    const storage = new FakeStorage({[CACHE_KEY]: rowsText});
    let unreadable = true;
    storage.failGet = (k) => unreadable && k === CACHE_KEY;
    const {store} = makeStore(storage);
    expect(store.hydrateFaults()).toEqual([
      `hydrate: reading "${CACHE_KEY}" failed (SecurityError: The operation is insecure.) — writes to this key are withheld so whatever it holds survives`,
    ]);
    expect(storage.m.get(CACHE_KEY)).toBe(rowsText);
    expect(store.storageFailed()).toBe(true);
    store.onHistoryUpdated(item('fresh'), 'lan');
    expect(storage.m.get(CACHE_KEY)).toBe(rowsText);
    unreadable = false;
    store.onHistoryUpdated(item('fresh2'), 'lan');
    expect(storage.m.get(`${CACHE_KEY}.corrupt-${T0}`)).toBe(rowsText);
    expect(store.hydrateFaults()[1]).toBe(
      `hydrate: the withheld payload under "${CACHE_KEY}" is now quarantined to "${CACHE_KEY}.corrupt-${T0}" — writes resume`);
    expect(JSON.parse(storage.m.get(CACHE_KEY)!).map((r: {id: string}) => r.id)).toEqual(['fresh', 'fresh2']);
    expect(store.storageFailed()).toBe(false);
  });

  it('a corrupt payload whose copy cannot land is withheld and left in place', () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const storage = new FakeStorage({[CACHE_KEY]: 'garbage'});
    storage.failSet = (k) => k.includes('.corrupt-');
    const {store} = makeStore(storage);
    expect(store.hydrateFaults()[0]).toContain('and the quarantine copy did NOT land — writes to this key are withheld');
    store.onHistoryUpdated(item('a'), 'lan');
    expect(storage.m.get(CACHE_KEY)).toBe('garbage');
    expect(store.storageFailed()).toBe(true);
  });
});

describe('storage failing part-way', () => {
  it('keeps the rows in memory while a write fails, and clears the failure when all three land', () => {
    const storage = new FakeStorage();
    const {store} = makeStore(storage);
    const heard = vi.fn();
    store.subscribe(heard);
    store.onHistoryUpdated(item('a'), 'lan');
    storage.failSet = (k) => k === RETENTION_KEY;
    store.onHistoryUpdated(item('b', {created_at: iso(T0 + 1)}), 'lan');
    expect(store.storageFailed()).toBe(true);
    expect(store.entries().map((r) => r.id)).toEqual(['b', 'a']);
    expect(JSON.parse(storage.m.get(CACHE_KEY)!)).toHaveLength(2);
    storage.failSet = () => false;
    store.edit('a', 'again', 'lan');
    expect(store.storageFailed()).toBe(false);
    expect(heard).toHaveBeenCalledTimes(3);
  });
});
