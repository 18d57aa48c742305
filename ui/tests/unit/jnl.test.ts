// The timeline record file format: the order-keeping JSON it is read and written
// with, the export plan, the README and file name, the header and line checks, the merge into the
// store, the foreign fields kept across an import and a later export, and hostile files.
import {describe, expect, it, vi} from 'vitest';
import {EN} from '../../src/i18n/en';
import {fill} from '../../src/i18n/catalogue';
import {memoryStorage, type PageStorage} from '../../src/storage';
import {instantOf} from '../../src/timeline/instant';
import {buildExportPlan, DEFINED_TOP_KEYS, entryLine, exportFileName, isPartialImport, mergeImport, parseEntry,
  parseHeader, PRESERVED_KEY, PreservedFields, readmeText, type ExportInput, type JnlHeader,
  type PictureFacts} from '../../src/timeline/jnl';
import {isJsonObject, MAX_DEPTH, parseOrdered, tryParseOrdered, writeOrdered} from '../../src/timeline/ordered_json';
import {normalizeRow, type StoredRow} from '../../src/timeline/rows';
import {TimelineStore, type TimelineTransport} from '../../src/timeline/store';

const T0 = Date.UTC(2026, 5, 1, 12, 0, 0);
const iso = (ms: number) => new Date(ms).toISOString();
const tr = (key: string) => (EN as Record<string, string>)[key] ?? key;

function transport() {
  const t = {
    dropped: [] as string[][],
    reInjectLocally: vi.fn(async () => undefined),
    reInjectImageLocally: vi.fn(async () => undefined),
    rowImage: vi.fn(async () => undefined),
    dropRowImages: (ids: string[]) => void t.dropped.push(ids),
  };
  return t satisfies TimelineTransport & Record<string, unknown>;
}

function makeStore(storage: PageStorage = memoryStorage(), bounds = {}) {
  const tr_ = transport();
  return {store: new TimelineStore(tr_, storage, () => T0, bounds), storage, transport: tr_};
}

const row = (id: string, extra: Partial<StoredRow> = {}): StoredRow =>
  ({...normalizeRow({id, output_text: `text of ${id}`, created_at: iso(T0), status: 'injected'}, 'lan')!, ...extra});

function planOf(rows: StoredRow[], extra: Partial<ExportInput> = {}) {
  return buildExportPlan({rows, pictures: new Map(), digests: new Map(), includePictures: true, version: '0.3.119',
    device: 'Desk', now: T0, truncatedBefore: null, preserved: new PreservedFields(memoryStorage()),
    readme: (h) => readmeText(tr, h), ...extra});
}

/** A header line for `count` entries, and entry lines with the format's keys (overridable). */
const header = (count: number, extra: Record<string, unknown> = {}) => JSON.stringify({jnl: 1, kind: 'header',
  exported_at: iso(T0), source: {app: 'sorvane', end: 'desktop', version: '0.3.119', device: 'Desk'}, count,
  has_attachments: false, scope: {kind: 'all'}, ...extra});
const entry = (id: string, extra: Record<string, unknown> = {}, ext: Record<string, unknown> = {}) => JSON.stringify({
  jnl: 1, kind: 'entry', id, created_at: iso(T0), entry_type: 'transcript', mode: 'realtime', source_text: null,
  output_text: `imported ${id}`, status: 'injected', duration_ms: null, window_title: null, attachment: null,
  source_ext: {channel: 'lan', ...ext}, ...extra});
const file = (...entries: string[]) => [header(entries.length), ...entries];

function importInto(store: TimelineStore, lines: string[], attachments: string[] = [], storage: PageStorage = memoryStorage()) {
  const preserved = new PreservedFields(storage);
  const report = mergeImport({lines, archiveAttachments: new Set(attachments), target: store, preserved});
  return {report, preserved};
}

describe('order-keeping JSON', () => {
  it('keeps keys in their written order, number-like keys included, and writes them back the same', () => {
    const text = '{"b":1,"7":[true,null,{"z":"é\\n","a":-0.5e3}],"__proto__":{"x":1},"constructor":"c","a":"\\ud800"}';
    const v = parseOrdered(text);
    expect(isJsonObject(v) && [...v.keys()]).toEqual(['b', '7', '__proto__', 'constructor', 'a']);
    expect(writeOrdered(v)).toBe('{"b":1,"7":[true,null,{"z":"é\\n","a":-500}],"__proto__":{"x":1},"constructor":"c","a":"\\ud800"}');
    // JSON.parse would have moved "7" to the front.
    expect(Object.keys(JSON.parse(text))[0]).toBe('7');
  });

  it('accepts what JSON.parse accepts and refuses what it refuses', () => {
    const texts = ['1', ' "x" ', '[]', '{}', '{"a":1,"a":2}', '-0', '1E+2', '"\\u00e9\\/"', '\t[1 , 2]\r\n', 'null',
      '', ' ', '{', '{"a":1,}', '[1,]', '01', '1.', '.5', '+1', 'NaN', "{'a':1}", '{"a" 1}', '"\u0001"', '"\\x41"',
      '"\\u12"', 'tru', 'true false', '{"a":1}x', '\ufeff{}', '[1]]'];
    for (const t of texts) {
      let want: unknown;
      try {
        want = JSON.parse(t);
      } catch {
        want = 'refused';
      }
      const got = tryParseOrdered(t);
      const plain = want === 'refused' ? want : JSON.parse(JSON.stringify(want));
      expect(got === undefined ? 'refused' : JSON.parse(writeOrdered(got)), t).toEqual(plain);
    }
    // A duplicate key keeps its first place and its last value, as JSON.parse does.
    expect(writeOrdered(parseOrdered('{"a":1,"b":2,"a":3}'))).toBe('{"a":3,"b":2}');
  });

  it('refuses nesting deeper than its limit instead of running out of stack', () => {
    expect(tryParseOrdered('['.repeat(MAX_DEPTH) + ']'.repeat(MAX_DEPTH))).toBeDefined();
    expect(tryParseOrdered('['.repeat(MAX_DEPTH + 1) + ']'.repeat(MAX_DEPTH + 1))).toBeUndefined();
    expect(tryParseOrdered('{"a":'.repeat(100_000))).toBeUndefined();
  });
});

describe('export plan', () => {
  it('of no rows is the header alone', () => {
    const plan = planOf([]);
    expect(plan.lines).toEqual(['{"jnl":1,"kind":"header","exported_at":"2026-06-01T12:00:00.000Z","source":{"app":"sorvane",' +
      '"end":"desktop","version":"0.3.119","device":"Desk"},"count":0,"has_attachments":false,"scope":{"kind":"all"}}']);
    expect(plan.attachments).toEqual([]);
    expect(plan.header.count).toBe(0);
  });

  it('writes an entry with every key in order, the source_ext fields, and leaves control rows out', () => {
    const rows = [
      row('req:2', {created_at: iso(T0 + 1000), duration_ms: 1500, source_text: 'raw', mode: 'translate', edited: true,
        updated_at: iso(T0 + 2000), mobile_id: 'm1', device_label: 'Pixel', focus_process: 'xterm', focus_evidence: 'editable',
        target: {window_title: 'Term', process_name: 'xterm', injected_at: iso(T0 + 1500)}}),
      row('ctl:1', {entry_type: 'control', control_kind: 'enter'}),
      row('req:1', {status: 'cached', cached_cause: 'INJECT_FOCUS_LOST'}),
    ];
    const plan = planOf(rows, {device: '', truncatedBefore: '2026-05-01T00:00:00.000Z'});
    expect(plan.lines).toHaveLength(3);
    expect(plan.lines[0]).toContain('"device":null},"count":2,"has_attachments":false,"scope":{"kind":"all","truncated_before":"2026-05-01T00:00:00.000Z"}}');
    // Oldest first.
    expect(plan.lines[1]).toBe('{"jnl":1,"kind":"entry","id":"req:1","created_at":"2026-06-01T12:00:00.000Z","entry_type":"transcript",' +
      '"mode":"realtime","source_text":null,"output_text":"text of req:1","status":"cached","duration_ms":null,"window_title":null,' +
      '"attachment":null,"source_ext":{"channel":"lan","updated_at":"2026-06-01T12:00:00.000Z","edited":false,"full_image":false,' +
      '"mobile_id":null,"device_label":null,"thumb_b64":null,"focus_process":null,"focus_evidence":null,' +
      '"cached_cause":"INJECT_FOCUS_LOST","inject_target":null}}');
    expect(plan.lines[2]).toBe('{"jnl":1,"kind":"entry","id":"req:2","created_at":"2026-06-01T12:00:01.000Z","entry_type":"transcript",' +
      '"mode":"translate","source_text":"raw","output_text":"text of req:2","status":"injected","duration_ms":1500,' +
      '"window_title":null,"attachment":null,"source_ext":{"channel":"lan","updated_at":"2026-06-01T12:00:02.000Z","edited":true,' +
      '"full_image":false,"mobile_id":"m1","device_label":"Pixel","thumb_b64":null,"focus_process":"xterm",' +
      '"focus_evidence":"editable","cached_cause":null,"inject_target":{"window_title":"Term","process_name":"xterm",' +
      '"injected_at":"2026-06-01T12:00:01.500Z"}}}');
    expect(plan.inventory.count).toBe(2);
  });

  it('orders by instant, not by text: an offset row written later in text is older in time', () => {
    const rows = [row('a', {created_at: '2026-06-01T12:30:00Z'}), row('b', {created_at: '2026-06-01T19:00:00+08:00'})];
    expect(planOf(rows).lines.slice(1).map((l) => JSON.parse(l).id)).toEqual(['b', 'a']);
  });

  it('names pictures by digest; rows sharing a content share one member; the size is the archive\'s', () => {
    const rows = [
      row('p1', {entry_type: 'image', full_image: true, created_at: iso(T0 + 1), thumb_b64: 'AAAA'}),
      row('p2', {entry_type: 'image', full_image: true, created_at: iso(T0 + 2)}),
      row('p3', {entry_type: 'image', full_image: true, created_at: iso(T0 + 3)}),
      row('p4', {entry_type: 'image', full_image: true, created_at: iso(T0 + 4)}),
    ];
    const pictures = new Map<string, PictureFacts>([['p1', {bytes: 100, ext: 'png'}], ['p2', {bytes: 100, ext: 'png'}],
      ['p3', {bytes: 7, ext: 'jpg'}], ['p4', {bytes: 0, ext: 'png'}]]);
    const digests = new Map([['p1', 'aaaaaaaaaaaaaaaa'], ['p2', 'aaaaaaaaaaaaaaaa'], ['p3', '0123456789abcdef']]);
    const plan = planOf(rows, {pictures, digests});
    expect(plan.attachments).toEqual([{row_id: 'p1', name: 'att/aaaaaaaaaaaaaaaa.png'},
      {row_id: 'p2', name: 'att/aaaaaaaaaaaaaaaa.png'}, {row_id: 'p3', name: 'att/0123456789abcdef.jpg'}]);
    expect(plan.header.has_attachments).toBe(true);
    expect(JSON.parse(plan.lines[4]).attachment).toBeNull(); // p4: an empty picture file travels not
    const records = plan.lines.reduce((n, l) => n + new TextEncoder().encode(l).length + 1, 0);
    const readme = new TextEncoder().encode(plan.readme).length;
    const member = (name: string, size: number) => 30 + 46 + 2 * name.length + size;
    expect(plan.bytes).toBe(22 + member('records.jsonl', records) + member('README.txt', readme) +
      member('att/aaaaaaaaaaaaaaaa.png', 100) + member('att/0123456789abcdef.jpg', 7));

    // Without digests every picture of one extension carries the placeholder name.
    expect(planOf(rows, {pictures}).attachments.map((a) => a.name)).toEqual(
      ['att/0000000000000000.png', 'att/0000000000000000.png', 'att/0000000000000000.jpg']);

    // Pictures left out: no attachment, the preview still travels in source_ext.
    const bare = planOf(rows, {pictures, digests, includePictures: false});
    expect(bare.attachments).toEqual([]);
    expect(bare.header.has_attachments).toBe(false);
    expect(JSON.parse(bare.lines[1]).source_ext.thumb_b64).toBe('AAAA');
    expect(bare.bytes).toBeLessThan(plan.bytes);
  });

  it('README lines and the suggested file name', () => {
    const h: JnlHeader = {jnl: 1, exported_at: '2026-06-01T12:00:00.000Z', source: {app: 'sorvane', end: 'desktop',
      version: '0.3.119', device: 'Desk'}, count: 3, has_attachments: false, scope: null};
    expect(readmeText(tr, h)).toBe([EN.pd_readme_title, '', EN.pd_readme_plain, '', EN.pd_readme_howto, '',
      `${EN.pd_readme_exported}2026-06-01T12:00:00.000Z`, `${EN.pd_readme_count}3 ${EN.pd_unit_rows}`,
      `${EN.pd_readme_device}Desk`, '', EN.pd_readme_files].join('\r\n'));
    expect(readmeText(tr, {...h, source: {...h.source, device: null}})).not.toContain(EN.pd_readme_device);
    expect(exportFileName(new Date(2024, 0, 2, 3, 4, 5).getTime())).toBe('sorvane-export-desktop-20240102-030405.zip');
  });
});

describe('reading a file', () => {
  it.each([
    ['not JSON', 'nope', {kind: 'no_header'}],
    ['an array', '[1]', {kind: 'no_header'}],
    ['an entry first', entry('a'), {kind: 'no_header'}],
    ['jnl as text', header(0, {jnl: '1'}), {kind: 'no_header'}],
    ['version 2', header(0, {jnl: 2}), {kind: 'unsupported_version', found: 2}],
    ['a phone\'s file', header(0, {source: {end: 'mobile'}}), {kind: 'wrong_end', end: 'mobile'}],
    ['no source', header(0, {source: 7}), {kind: 'wrong_end', end: ''}],
  ])('header: %s is refused', (_name, line, refusal) => {
    const {store} = makeStore();
    store.onHistoryUpdated({id: 'held', output_text: 'mine', created_at: iso(T0)}, 'lan');
    const {report} = importInto(store, [line, entry('a')]);
    expect(report.fileRefusal).toEqual(refusal);
    expect(store.allRows().map((r) => r.id)).toEqual(['held']);
  });

  it('no lines, and a count that does not match, are refused with the store untouched', () => {
    const {store} = makeStore();
    expect(importInto(store, []).report.fileRefusal).toEqual({kind: 'no_header'});
    const {report} = importInto(store, [header(3), entry('a'), entry('b')]);
    expect(report.fileRefusal).toEqual({kind: 'count_mismatch', declared: 3, found: 2});
    expect(store.allRows()).toEqual([]);
    const parsed = parseHeader(header(2, {count: 'two', has_attachments: 1, scope: undefined, source: {end: 'desktop', device: ''}}));
    expect('header' in parsed && parsed.header).toMatchObject({count: -1, has_attachments: false, source: {app: '', device: null}});
  });

  // Each line passes every check before the one it names (so the table shows their order too).
  it.each([
    ['not_json', 'nope'],
    ['not_json', '[1,2]'],
    ['not_json', '"entry"'],
    ['not_json', 'null'],
    ['unsupported_version', entry('a', {jnl: 2, kind: 'other', id: ''})],
    ['unsupported_version', entry('a', {jnl: '1'})],
    ['unsupported_version', entry('a', {jnl: undefined})],
    ['unknown_kind', entry('a', {kind: 'header', id: ''})],
    ['no_id', entry('', {created_at: 'nonsense'})],
    ['no_id', entry('a', {id: 42})],
    ['bad_created_at', entry('a', {created_at: 'May 1, 2026', mode: 'x'})],
    ['bad_created_at', entry('a', {created_at: 1780000000000})],
    ['bad_mode', entry('a', {mode: 'Realtime', status: 'x'})],
    ['bad_status', entry('a', {status: 'sent', entry_type: 'x'})],
    ['bad_entry_type', entry('a', {entry_type: 'control'}, {channel: 'usb'})],
    ['no_channel', entry('a', {}, {channel: 'usb'})],
    ['no_channel', entry('a', {source_ext: 'lan'})],
    ['no_channel', entry('a', {source_ext: undefined})],
  ])('line refusal %s (case %#)', (reason, line) => {
    expect(parseEntry(line)).toEqual({refusal: reason});
  });

  // Dates through the shared ISO reader; the engines' own parsers are never asked.
  it.each([
    ['2026-06-01T12:00:00Z', true],
    ['2026-06-01T12:00:00.123456Z', true],
    ['2026-06-01T20:00:00.000+08:00', true],
    ['2026-06-01T20:00+0800', true],
    ['2026-06-01T12:00:00,5z', true],
    ['2026-06-01 12:00', true],
    ['2026-06-01', true],
    ['2026-06-01T24:00:00Z', true],
    [' 2026-06-01T12:00:00Z ', true],
    ['2026-02-29T00:00:00Z', false],
    ['2028-02-29T00:00:00Z', true],
    ['2026-13-01T00:00:00Z', false],
    ['2026-06-01T24:00:01Z', false],
    ['2026-06-01T12:60:00Z', false],
    ['2026-06-01T12:00:00+24:00', false],
    ['2026-6-1', false],
    ['June 1, 2026', false],
    ['Mon, 01 Jun 2026 12:00:00 GMT', false],
    ['1780315200000', false],
    ['', false],
  ])('created_at %j accepted: %s', (text, ok) => {
    const parsed = parseEntry(entry('a', {created_at: text}));
    expect('refusal' in parsed ? parsed.refusal : 'ok').toBe(ok ? 'ok' : 'bad_created_at');
    expect(instantOf(text) !== undefined).toBe(ok);
  });

  it('reads a passing line into the row, the channel, the attachment and the record to keep', () => {
    const line = entry('a', {source_text: 42, output_text: null, duration_ms: 1.5, attachment: '', zz: 1},
      {channel: 'cloud', edited: 'yes', updated_at: 5, thumb_b64: '', full_image: 1, mobile_id: 'm', device_label: ''});
    const p = parseEntry(line);
    expect('item' in p && p.item).toEqual({id: 'a', mode: 'realtime', status: 'injected', edited: false, source_text: null,
      output_text: '', created_at: iso(T0), updated_at: iso(T0), entry_type: 'transcript', mobile_id: 'm'});
    expect('item' in p && [p.channel, p.attachment, [...p.record.top.keys()], [...p.record.ext.keys()]]).toEqual(['cloud', null,
      ['zz'], ['channel', 'edited', 'updated_at', 'thumb_b64', 'full_image', 'mobile_id', 'device_label']]);
    for (const d of [-1, 1.5, '7', null]) {
      const q = parseEntry(entry('a', {duration_ms: d}));
      expect('item' in q && 'duration_ms' in q.item).toBe(false);
    }
    const q = parseEntry(entry('a', {duration_ms: 0}));
    expect('item' in q && q.item.duration_ms).toBe(0);
  });
});

describe('merging an import', () => {
  it('adds, skips, restores, counts missing pictures, and reports the lines it refused', () => {
    const {store} = makeStore();
    store.onHistoryUpdated({id: 'held', output_text: 'mine', created_at: iso(T0), status: 'failed'}, 'lan');
    const lines = file(
      entry('held', {output_text: 'theirs', status: 'injected'}),
      entry('held', {}, {channel: 'cloud'}),
      entry('t1', {status: 'cached'}, {cached_cause: 'INJECT_FOCUS_LOST'}),
      entry('p1', {entry_type: 'image', attachment: 'att/aaaaaaaaaaaaaaaa.png'}, {full_image: true}),
      entry('p2', {entry_type: 'image', attachment: 'att/bbbbbbbbbbbbbbbb.png'}, {full_image: true}),
      entry('p3', {entry_type: 'image'}),
      'garbage',
      entry('t1'),
    );
    const {report} = importInto(store, lines, ['att/aaaaaaaaaaaaaaaa.png']);
    expect(report).toMatchObject({fileRefusal: null, added: 5, skipped: 2, evicted: 0, attachmentMissing: 1,
      picturesNotInFile: 1, refused: [{line: 8, reason: 'not_json'}], restore: [{name: 'att/aaaaaaaaaaaaaaaa.png', row_id: 'p1'}],
      preserveFailed: false});
    expect(isPartialImport(report)).toBe(true);
    // The held row is not touched.
    expect(store.addressed('held', 'lan')).toMatchObject({output_text: 'mine', status: 'failed'});
    expect(store.addressed('held', 'cloud')).toMatchObject({output_text: 'imported held'});
    // The import's cause reaches the new row.
    expect(store.addressed('t1', 'lan')).toMatchObject({status: 'cached', cached_cause: 'INJECT_FOCUS_LOST'});
    expect(store.addressed('p1', 'lan')).toMatchObject({entry_type: 'image', full_image: true});
  });

  it('a file with pictures says so: a picture row without an attachment is then not counted', () => {
    const {store} = makeStore();
    const lines = [header(1, {has_attachments: true}), entry('p', {entry_type: 'image'})];
    const {report} = importInto(store, lines);
    expect([report.added, report.picturesNotInFile, isPartialImport(report)]).toEqual([1, 0, false]);
  });

  it('importing the same file twice adds nothing the second time', () => {
    const {store} = makeStore();
    const lines = file(entry('a'), entry('b'), entry('c', {}, {channel: 'cloud'}));
    expect(importInto(store, lines).report).toMatchObject({added: 3, skipped: 0});
    const second = importInto(store, lines).report;
    expect(second).toMatchObject({added: 0, skipped: 3, refused: []});
    expect(isPartialImport(second)).toBe(false);
  });

  it('rows the bounds drop on arrival are counted as evicted, not added, and restore nothing', () => {
    const {store, transport: t} = makeStore(memoryStorage(), {maxRows: 3});
    for (const id of ['n1', 'n2', 'n3']) store.onHistoryUpdated({id, output_text: id, created_at: iso(T0 + 10_000)}, 'lan');
    const lines = file(entry('old1', {entry_type: 'image', attachment: 'att/x.png'}, {full_image: true}), entry('old2'),
      entry('new', {created_at: iso(T0 + 20_000)}));
    const {report} = importInto(store, lines, ['att/x.png']);
    expect(report).toMatchObject({added: 1, evicted: 2, restore: []});
    expect(store.allRows().map((r) => r.id).sort()).toEqual(['n2', 'n3', 'new']);
    expect(store.retention().cutoffs.text).toBe(iso(T0 + 10_000));
    // The dropped picture rows' ids go to the core in one command.
    expect(t.dropped).toEqual([['old1']]);
  });

  it('a failed save of the kept fields is reported; the rows stay merged', () => {
    const {store} = makeStore();
    const storage: PageStorage = {...memoryStorage(), set: (k, v) => k !== PRESERVED_KEY && v !== undefined};
    const {report} = importInto(store, file(entry('a', {foreign: 1})), [], storage);
    expect([report.added, report.preserveFailed, isPartialImport(report)]).toEqual([1, true, true]);
  });
});

describe('foreign fields', () => {
  const foreignLine = () =>
    '{"7":"seven","__proto__":{"polluted":true},"constructor":{"prototype":{"polluted":true}},"jnl":1,"kind":"entry",' +
    '"id":"f1","created_at":"2026-06-01T20:00:00.000+08:00","entry_type":"transcript","mode":"realtime","source_text":null,' +
    '"output_text":"foreign","status":"injected","duration_ms":null,"window_title":"Old","attachment":null,' +
    '"source_ext":{"origin":"phone","__proto__":{"polluted":true},"channel":"lan","9":"nine","focus_process":"gedit",' +
    '"inject_target":{"window_title":"Notes","process_name":"gedit"}},"tail":[1,{"b":2,"a":1}]}';

  it('survive an import and a later export in their places; __proto__ and constructor stay keys', () => {
    const storage = memoryStorage();
    const {store} = makeStore(storage);
    const {report} = importInto(store, file(foreignLine()), [], storage);
    expect(report.added).toBe(1);

    // Nothing got a new prototype on the way.
    expect(({} as Record<string, unknown>).polluted).toBeUndefined();
    expect(Object.getPrototypeOf(store.addressed('f1', 'lan'))).toBe(Object.prototype);
    expect((store.addressed('f1', 'lan') as unknown as Record<string, unknown>).polluted).toBeUndefined();

    // Stored as written, and read back the same by a new visit.
    const kept = new PreservedFields(storage).get('lan:f1')!;
    expect([...kept.top.keys()]).toEqual(['7', '__proto__', 'constructor', 'tail']);
    expect([...kept.ext.keys()]).toEqual(['origin', '__proto__', 'channel', '9', 'focus_process', 'inject_target']);

    const plan = planOf(store.allRows(), {preserved: new PreservedFields(storage)});
    const out = plan.lines[1];
    expect(out.startsWith('{"7":"seven","__proto__":{"polluted":true},"constructor":{"prototype":{"polluted":true}},' +
      '"tail":[1,{"b":2,"a":1}],"jnl":1,"kind":"entry","id":"f1","created_at":"2026-06-01T20:00:00.000+08:00"')).toBe(true);
    expect(out).toContain('"window_title":null');
    // The row has no focus process or target of its own: the kept ones travel again, in place.
    expect(out).toContain('"source_ext":{"origin":"phone","__proto__":{"polluted":true},"channel":"lan","9":"nine",' +
      '"focus_process":"gedit","inject_target":{"window_title":"Notes","process_name":"gedit"},' +
      '"updated_at":"2026-06-01T20:00:00.000+08:00","edited":false,"full_image":false,"mobile_id":null,"device_label":null,' +
      '"thumb_b64":null,"focus_evidence":null,"cached_cause":null}}');

    // And a second import of that export into a fresh profile keeps them again.
    const fresh = memoryStorage();
    const other = makeStore(fresh).store;
    expect(importInto(other, plan.lines, [], fresh).report.added).toBe(1);
    expect(planOf(other.allRows(), {preserved: new PreservedFields(fresh)}).lines[1]).toBe(out);
  });

  it('a foreign source_ext key holding null before the format\'s own keys travels again', () => {
    const storage = memoryStorage();
    const {store} = makeStore(storage);
    const line = JSON.stringify({jnl: 1, kind: 'entry', id: 'n1', created_at: '2026-06-01T20:00:00.000+08:00', entry_type: 'transcript',
      mode: 'realtime', source_text: null, output_text: 'words', status: 'injected', duration_ms: null, window_title: null,
      attachment: null, source_ext: {phone_note: null, channel: 'lan'}});
    expect(importInto(store, file(line), [], storage).report.added).toBe(1);
    const out = planOf(store.allRows(), {preserved: new PreservedFields(storage)}).lines[1];
    expect(out).toContain('"source_ext":{"phone_note":null,"channel":"lan",');
  });

  it('values the row holds win over kept ones; a kept record naming a defined key cannot forge it', () => {
    const storage = memoryStorage({[PRESERVED_KEY]: '{"lan:a":{"top":{"id":"forged","x":1},"ext":{"focus_process":"old"}},' +
      '"lan:b":{"top":{},"ext":{}},"lan:c":7}'});
    const preserved = new PreservedFields(storage);
    expect([preserved.size, preserved.get('lan:b'), preserved.get('lan:c')]).toEqual([1, null, null]);
    const line = entryLine(row('a', {focus_process: 'new'}), null, preserved.get('lan:a'));
    expect(line.startsWith('{"x":1,"jnl":1,"kind":"entry","id":"a",')).toBe(true);
    expect(JSON.parse(line).source_ext.focus_process).toBe('new');
    expect([...DEFINED_TOP_KEYS]).toHaveLength(13);
  });

  it('an unreadable kept-fields key leaves the set empty, silently', () => {
    for (const raw of ['nope', '[]', '"x"', '{"lan:a":{"top":[1],"ext":null}}']) {
      expect(new PreservedFields(memoryStorage({[PRESERVED_KEY]: raw})).size).toBe(0);
    }
  });

  it('the kept fields are pruned to the rows the store holds', () => {
    const storage = memoryStorage();
    const {store} = makeStore(storage);
    importInto(store, file(entry('a', {x: 1}), entry('b', {y: 2})), [], storage);
    store.remove('a', 'lan');
    importInto(store, file(entry('c')), [], storage);
    // Values the export always writes afresh are kept as place holders only; a row with nothing
    // of its own to keep is not stored at all.
    expect(JSON.parse(storage.get(PRESERVED_KEY)!)).toEqual({'lan:b': {top: {y: 2}, ext: {channel: null}}});
  });
});

describe('hostile files', () => {
  const heldRows = (store: TimelineStore) => JSON.stringify(store.allRows());

  function storeWithHistory() {
    const made = makeStore();
    for (let i = 0; i < 20; i++) {
      made.store.onHistoryUpdated({id: `mine-${i}`, output_text: `my words ${i}`, created_at: iso(T0 + i * 1000),
        status: 'injected', edited: i === 3}, 'lan');
    }
    made.store.edit('mine-4', 'edited by me', 'lan');
    return made;
  }

  it('rows of every wrong shape are refused one by one with their line; the held timeline is unchanged', () => {
    const {store} = storeWithHistory();
    const before = heldRows(store);
    const wrong = ['', '   ', '{', '[]', '[{"jnl":1}]', '1', 'true', 'null', '"x"', '{}', '{"jnl":1}', '{"jnl":1,"kind":"entry"}',
      entry('a', {jnl: null}), entry('a', {jnl: 1.0000001}), entry('a', {kind: null}), entry('a', {id: ['a']}),
      entry('a', {id: {}}), entry('a', {created_at: null}), entry('a', {created_at: {}}), entry('a', {mode: 1}),
      entry('a', {status: ['injected']}), entry('a', {entry_type: null}), entry('a', {source_ext: []}),
      entry('a', {source_ext: null}), entry('a', {}, {channel: ['lan']}), entry('a', {}, {channel: 'LAN'}),
      // A held row under the same key, in other words: skipped, not changed.
      entry('mine-4', {output_text: 'overwritten?', status: 'failed'}),
      entry('mine-5', {created_at: iso(T0 - 1), mode: 'organize', source_text: 'x'}, {edited: true}),
      // Duplicates inside the file: the first is added, the others skipped.
      entry('dup'), entry('dup', {output_text: 'second dup'}), entry('dup', {}, {channel: 'cloud'})];
    const {report} = importInto(store, file(...wrong));
    expect(report.refused.map((r) => r.line)).toEqual(Array.from({length: 26}, (_, i) => i + 2));
    expect(report.refused.map((r) => r.reason)).toEqual([
      'not_json', 'not_json', 'not_json', 'not_json', 'not_json', 'not_json', 'not_json', 'not_json', 'not_json',
      'unsupported_version', 'unknown_kind', 'no_id',
      'unsupported_version', 'unsupported_version', 'unknown_kind', 'no_id', 'no_id', 'bad_created_at', 'bad_created_at',
      'bad_mode', 'bad_status', 'bad_entry_type', 'no_channel', 'no_channel', 'no_channel', 'no_channel']);
    expect([report.added, report.skipped]).toEqual([2, 3]);
    expect(store.textOf('dup', 'lan')).toBe('imported dup');
    expect(store.textOf('dup', 'cloud')).toBe('imported dup');
    const after = JSON.parse(heldRows(store)) as StoredRow[];
    expect(JSON.stringify(after.filter((r) => r.id.startsWith('mine-')))).toBe(before);
  });

  it('invalid UTF-8 arrives as U+FFFD: a broken line is refused, broken text inside a string is imported as is', () => {
    const {store} = storeWithHistory();
    const before = heldRows(store);
    const lines = file('\ufffd\ufffd{"jnl":1}', entry('u', {output_text: 'caf\ufffd \ufffd\ufffd'}), entry('v\ufffd'),
      '{"jnl":1,"kind":"entry","id":"w","output_text":"\ufffd', '\ufffd');
    const {report} = importInto(store, lines);
    expect(report.refused).toEqual([{line: 2, reason: 'not_json'}, {line: 5, reason: 'not_json'}, {line: 6, reason: 'not_json'}]);
    expect(store.textOf('u', 'lan')).toBe('caf\ufffd \ufffd\ufffd');
    expect(store.hasRow('lan', 'v\ufffd')).toBe(true);
    expect(JSON.stringify((JSON.parse(heldRows(store)) as StoredRow[]).filter((r) => r.id.startsWith('mine-')))).toBe(before);
  });

  it('a file of 100,000 rows: merged within the bounds in one write, the newer held rows all kept, the rest reported', () => {
    const storage = memoryStorage();
    const writes = vi.spyOn(storage, 'set');
    const {store} = makeStore(storage);
    for (let i = 0; i < 20; i++) store.onHistoryUpdated({id: `mine-${i}`, output_text: `my words ${i}`,
      created_at: iso(T0 + i * 1000), status: 'injected'}, 'lan');
    const before = heldRows(store);
    writes.mockClear();
    let notified = 0;
    store.subscribe(() => notified++);
    const lines = [header(100_000)];
    for (let i = 0; i < 100_000; i++) {
      // Older than every held row; every 1,000th row is refused, every 500th repeats an id.
      const id = i % 500 === 499 ? 'old-0' : `old-${i}`;
      lines.push(i % 1000 === 999 ? entry(id, {mode: 'dictation'}) : entry(id, {created_at: iso(T0 - 1_000_000 - i * 1000)}));
    }
    const started = performance.now();
    const {report} = importInto(store, lines);
    const took = performance.now() - started;
    expect(report.refused).toHaveLength(100);
    expect(report.refused[0]).toEqual({line: 1001, reason: 'bad_mode'});
    expect(report.skipped).toBe(100);
    expect(report.added + report.evicted).toBe(100_000 - 200);
    expect(report.added).toBe(2000 - 20);
    expect(store.allRows()).toHaveLength(2000);
    expect(JSON.stringify(store.allRows().filter((r) => r.id.startsWith('mine-')))).toBe(before);
    // One write of the store's three keys and of the kept fields, one notification.
    expect(writes.mock.calls.filter(([k]) => k === 'sorvane.history.cache')).toHaveLength(1);
    expect(notified).toBe(1);
    console.info(`[figures] 100,000-row import merged in ${Math.round(took)} ms`);
  }, 120_000);

  it('rows newer than the held ones push the oldest held rows out by the store\'s bound, as arrivals would', () => {
    const {store} = makeStore(memoryStorage(), {maxRows: 10});
    for (let i = 0; i < 10; i++) store.onHistoryUpdated({id: `mine-${i}`, output_text: 'x', created_at: iso(T0 + i)}, 'lan');
    const lines = file(...Array.from({length: 5}, (_, i) => entry(`new-${i}`, {created_at: iso(T0 + 100 + i)})));
    const {report} = importInto(store, lines);
    expect([report.added, report.evicted]).toEqual([5, 0]);
    expect(store.allRows().filter((r) => r.id.startsWith('mine-')).map((r) => r.id)).toEqual(
      ['mine-5', 'mine-6', 'mine-7', 'mine-8', 'mine-9']);
    expect(store.retention().cutoff).toBe(iso(T0 + 4));
  });
});

describe('the store\'s batch', () => {
  // The same arrivals one by one and in one batch leave the same store and the same answers.
  it.each([[{maxRows: 40, maxCost: 1_000_000}], [{maxRows: 1000, maxCost: 40 * 300}], [{maxRows: 25, maxCost: 30 * 300}]])(
    'answers as single arrivals do (%j)', (bounds) => {
      let seed = 7;
      const rand = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
      const arrivals = Array.from({length: 400}, (_, i) => ({
        item: {id: `r${Math.floor(rand() * 300)}`, output_text: 'w'.repeat(Math.floor(rand() * 200)),
          created_at: rand() < 0.05 ? '' : iso(T0 + Math.floor(rand() * 1e6)), full_image: rand() < 0.2,
          thumb_b64: rand() < 0.1 ? 'T'.repeat(50) : undefined, status: 'injected'},
        channel: rand() < 0.5 ? 'lan' : 'cloud', n: i}));
      const one = makeStore(memoryStorage(), bounds);
      const many = makeStore(memoryStorage(), bounds);
      const singly = arrivals.map((a) => one.store.onHistoryUpdated(a.item, a.channel));
      const batched = many.store.batch(() => arrivals.map((a) => many.store.onHistoryUpdated(a.item, a.channel)));
      expect(batched).toEqual(singly);
      expect(singly.some((r) => r?.evictedOnArrival)).toBe(true);
      expect(many.store.allRows()).toEqual(one.store.allRows());
      expect(many.store.retention()).toEqual(one.store.retention());
      expect(new Set(many.transport.dropped.flat())).toEqual(new Set(one.transport.dropped.flat()));
      expect(many.storage.get('sorvane.history.cache')).toBe(one.storage.get('sorvane.history.cache'));
    });
});

// Keep the catalogue's templates honest for the texts this module fills.
it('the line number template has its placeholder', () => expect(fill(EN.pd_at_line, {n: 3})).toBe('line 3'));
