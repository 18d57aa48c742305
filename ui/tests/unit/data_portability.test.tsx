// The export and import panel: reply validation and outcome texts, the busy gate, and
// the panel against a stand-in bridge: an export, a re-import of its own lines, a file that is not
// a ZIP, a phone's file, an answer of the wrong shape, and the include-pictures card.
import {afterEach, beforeEach, describe, expect, it, vi} from 'vitest';
import {EN} from '../../src/i18n/en';
import {memoryStorage} from '../../src/storage';
import {DataPortability} from '../../src/timeline/DataPortability';
import {emptyReport} from '../../src/timeline/jnl';
import {fileRefusalText, readArchive, readDigests, readExportSummary, readRestore, readSizes, refusedLineText,
  replyErrorText, reportItems, validateReply} from '../../src/timeline/portability';
import {TimelineStore, type TimelineTransport} from '../../src/timeline/store';
import {installBridge, removeBridge, type FakeBridge} from './fake_bridge';
import {act} from 'preact/test-utils';
import {click, mount, settle, unmountAll} from './mount';

const tr = (key: string) => (EN as Record<string, string>)[key] ?? key;
const T0 = Date.UTC(2026, 5, 1, 12, 0, 0);
const iso = (ms: number) => new Date(ms).toISOString();

describe('reply validation', () => {
  it.each([
    ['undefined', undefined, {ok: false, error: 'bridge', detail: ''}],
    ['a text', 'ok', {ok: false, error: 'bridge', detail: ''}],
    ['ok with a bad value', {ok: true, value: {path: 7, bytes: 1}}, {ok: false, error: 'shape', detail: ''}],
    ['ok without a value', {ok: true}, {ok: false, error: 'shape', detail: ''}],
    ['ok "true"', {ok: 'true', value: {path: 'p', bytes: 1}}, {ok: false, error: 'unknown', detail: ''}],
    ['a failure', {ok: false, value: null, error: 'corrupt', detail: 'central directory'},
      {ok: false, error: 'corrupt', detail: 'central directory'}],
    ['a failure without texts', {ok: false, error: 3, detail: null}, {ok: false, error: 'unknown', detail: ''}],
    ['success', {ok: true, value: {path: '/x.zip', bytes: 10}, error: null},
      {ok: true, value: {path: '/x.zip', bytes: 10, records: 0, attachments: 0}}],
  ])('%s', (_name, answer, want) => expect(validateReply(answer, readExportSummary)).toEqual(want));

  it('reads the archive, sizes, digests and restore answers, leaving out what has another shape', () => {
    expect(readArchive({lines: ['a', 1, 'b'], attachments: 'x'})).toEqual({lines: ['a', 'b'], attachments: [], refused_names: []});
    expect(readArchive({lines: 'a'})).toBeUndefined();
    expect([...readSizes([{id: 'a', bytes: 3, ext: 'png'}, {id: 'b', bytes: '3', ext: 'png'}, null]).keys()]).toEqual(['a']);
    expect(readSizes({id: 'a'}).size).toBe(0);
    expect(readDigests([{id: 'a', bytes: 3, ext: 'png', sha16: 'ab'}, {id: 'b', bytes: 3, ext: 'png'}])).toEqual(
      [{id: 'a', bytes: 3, ext: 'png', sha16: 'ab'}]);
    const items = [{name: 'att/a.png', row_id: 'a'}, {name: 'att/b.png', row_id: 'b'}];
    expect(readRestore(null, items)).toEqual({landed: 0, failed: 2});
    expect(readRestore({landed: 1}, items)).toEqual({landed: 1, failed: 2});
    expect(readRestore({landed: 1, failed: 1}, items)).toEqual({landed: 1, failed: 1});
  });

  it.each([
    ['io', 'permission denied', `${EN.pd_zip_io} (permission denied)`],
    ['not_a_zip', '', EN.pd_zip_not_a_zip],
    ['corrupt', '', EN.pd_zip_corrupt],
    ['compressed', 'att/x.png', `${EN.pd_zip_compressed} (att/x.png)`],
    ['unsafe_name', '../x', `${EN.pd_zip_unsafe_name} (../x)`],
    ['no_such_entry', 'records.jsonl', `${EN.pd_zip_no_such_entry} (records.jsonl)`],
    ['bridge', '', EN.pd_zip_bridge],
    ['shape', '', EN.pd_zip_shape],
    ['too_large', '70000 entries', `${EN.pd_zip_unknown} (70000 entries)`],
    ['constructor', '', EN.pd_zip_unknown],
  ])('failure text of %s', (code, detail, want) => expect(replyErrorText(tr, code, detail)).toBe(want));

  it('file refusal and refused line texts', () => {
    expect(fileRefusalText(tr, {kind: 'no_header'})).toBe(EN.pd_err_no_header);
    expect(fileRefusalText(tr, {kind: 'unsupported_version', found: 2})).toBe(`${EN.pd_err_version}2`);
    expect(fileRefusalText(tr, {kind: 'wrong_end', end: 'mobile'})).toBe(EN.pd_err_wrong_end_mobile);
    expect(fileRefusalText(tr, {kind: 'wrong_end', end: 'web'})).toBe(`${EN.pd_err_wrong_end}web`);
    expect(fileRefusalText(tr, {kind: 'count_mismatch', declared: 3, found: 2})).toBe(`${EN.pd_err_count} (3 / 2)`);
    expect(refusedLineText(tr, {line: 4, reason: 'bad_status'})).toBe(`line 4: ${EN.pd_ref_bad_status}`);
  });

  it('report items: added always, the others only above 0, in order', () => {
    const r = {...emptyReport(), added: 0};
    expect(reportItems(tr, r, 0, 0)).toEqual([`0 ${EN.pd_unit_rows} ${EN.pd_r_added}`]);
    const full = {...emptyReport(), added: 1200, skipped: 2, evicted: 3, picturesNotInFile: 4, attachmentMissing: 5,
      preserveFailed: true};
    expect(reportItems(tr, full, 6, 7)).toEqual([`1,200 ${EN.pd_unit_rows} ${EN.pd_r_added}`,
      `2 ${EN.pd_unit_rows} ${EN.pd_r_skipped}`, `3 ${EN.pd_unit_rows} ${EN.pd_r_evicted}`,
      `4 ${EN.pd_unit_rows} ${EN.pd_r_no_pictures}`, `5 ${EN.pd_unit_rows}${EN.pd_r_att_missing}`, `6 ${EN.pd_r_pictures}`,
      `7 ${EN.pd_r_pictures_failed}`, EN.pd_r_preserve_failed]);
  });
});

// ---- the panel

const transport: TimelineTransport = {
  reInjectLocally: async () => undefined,
  reInjectImageLocally: async () => undefined,
  rowImage: async () => undefined,
  dropRowImages: () => {},
};

function storeWith(n: number, pictures = 0) {
  const store = new TimelineStore(transport, memoryStorage(), () => T0);
  for (let i = 0; i < n; i++) {
    store.onHistoryUpdated({id: `r${i}`, output_text: `words ${i}`, created_at: iso(T0 + i * 1000), status: 'injected'}, 'lan');
  }
  for (let i = 0; i < pictures; i++) {
    store.onHistoryUpdated({id: `p${i}`, output_text: `picture ${i}`, created_at: iso(T0 + 100_000 + i), entry_type: 'image',
      full_image: true, thumb_b64: 'AAAA', status: 'injected'}, 'lan');
  }
  return store;
}

/** A bridge whose archive commands keep what was exported and read it back. */
function coreStandIn(b: FakeBridge, pics: Record<string, {bytes: number; ext: string; sha16: string}> = {}) {
  const state = {saved: undefined as undefined | {path: string; lines: string[]; attachments: unknown[]}, savePath: '/out/x.zip' as string | null,
    openPath: '/out/x.zip' as string | null, exportAnswer: undefined as unknown, readAnswer: undefined as unknown,
    restored: [] as unknown[]};
  b.handlers.pairing_code = () => ({pc_name: 'Desk'});
  b.handlers.append_forensic = () => null;
  b.handlers.portable_picture_sizes = ({ids}) =>
    (ids as string[]).filter((id) => pics[id]).map((id) => ({id, bytes: pics[id].bytes, ext: pics[id].ext}));
  b.handlers.portable_picture_digests = ({ids}) =>
    (ids as string[]).filter((id) => pics[id]).map((id) => ({id, sha16: pics[id].sha16, ext: pics[id].ext, bytes: pics[id].bytes}));
  b.handlers.portable_pick_save = () => state.savePath;
  b.handlers.portable_pick_open = () => state.openPath;
  b.handlers.portable_export = (args) => {
    if (state.exportAnswer !== undefined) return state.exportAnswer;
    state.saved = {path: args.path as string, lines: args.lines as string[], attachments: args.attachments as unknown[]};
    return {ok: true, value: {path: args.path, records: (args.lines as string[]).length - 1, attachments: 0, bytes: 1234},
      error: null, detail: null};
  };
  b.handlers.portable_read_archive = () => state.readAnswer ?? {ok: true, value: {lines: state.saved?.lines ?? [],
    attachments: (state.saved?.attachments as Array<{name: string}> ?? []).map((a) => a.name), refused_names: []}, error: null,
    detail: null};
  b.handlers.portable_restore_pictures = ({items}) => {
    state.restored.push(...(items as unknown[]));
    return {landed: (items as unknown[]).length, failed: 0};
  };
  return state;
}

const text = (c: HTMLElement, sel: string) => c.querySelector(sel)?.textContent ?? null;
const logLines = (b: FakeBridge) => b.callsOf('append_forensic').map((c) => String(c.args.line));

describe('the panel', () => {
  let b: FakeBridge;
  beforeEach(() => {
    b = installBridge();
  });
  afterEach(() => {
    unmountAll();
    removeBridge();
  });

  it('a timeline without rows offers no export', async () => {
    coreStandIn(b);
    const c = mount(<DataPortability store={storeWith(0)} storage={memoryStorage()} clock={() => T0} />);
    await settle();
    expect(text(c, '.pd-export-empty')).toBe(EN.pd_export_empty);
    expect(c.querySelector('.pd-export-btn')).toBeNull();
    expect(c.querySelector('.pd-import-btn')).not.toBeNull();
  });

  it('exports, then importing its own file adds nothing and skips every row', async () => {
    const state = coreStandIn(b);
    const store = storeWith(3);
    const c = mount(<DataPortability store={store} storage={memoryStorage()} clock={() => T0} />);
    await settle();
    expect(text(c, '.pd-inventory')).toBe(`3 ${EN.pd_unit_rows} · 21 B`);
    click(c.querySelector('.pd-export-btn'));
    await settle();
    expect(b.callsOf('portable_pick_save')[0].args).toEqual({title: EN.pd_export_title, filter: 'Sorvane (*.zip)',
      suggested: expect.stringMatching(/^sorvane-export-desktop-\d{8}-\d{6}\.zip$/)});
    expect(state.saved?.lines).toHaveLength(4);
    expect(JSON.parse(state.saved!.lines[0]).source.device).toBe('Desk');
    expect(text(c, '.pd-done')).toBe(`${EN.pd_export_done}/out/x.zip`);
    expect(logLines(b)).toContain('fe.portable#1 export ok: 3 records, 0 pictures, 1234 bytes');

    click(c.querySelector('.pd-import-btn'));
    await settle();
    expect(text(c, '.pd-outcome')).toBe(EN.pd_import_done);
    expect([...c.querySelectorAll('.pd-counts li')].map((li) => li.textContent)).toEqual(
      [`0 ${EN.pd_unit_rows} ${EN.pd_r_added}`, `3 ${EN.pd_unit_rows} ${EN.pd_r_skipped}`]);
    expect(logLines(b).at(-1)).toMatch(/ import: \+0 =3 refused=0 evicted=0$/);
    expect(b.callsOf('portable_restore_pictures')).toHaveLength(0);
    // The export's outcome stays; only the import's texts were cleared.
    expect(text(c, '.pd-done')).toBe(`${EN.pd_export_done}/out/x.zip`);
  });

  it('imports into a fresh profile: rows, their pictures restored, the refused lines listed', async () => {
    const source = coreStandIn(b, {p0: {bytes: 40, ext: 'png', sha16: 'aaaaaaaaaaaaaaaa'}});
    const c1 = mount(<DataPortability store={storeWith(2, 1)} storage={memoryStorage()} clock={() => T0} />);
    await settle();
    click(c1.querySelector('.pd-export-btn'));
    await settle();
    expect(source.saved!.attachments).toEqual([{row_id: 'p0', name: 'att/aaaaaaaaaaaaaaaa.png'}]);
    unmountAll();

    const lines = [...source.saved!.lines];
    lines[0] = lines[0].replace('"count":3', '"count":5');
    lines.push('{"jnl":1', lines[1].replace('"mode":"realtime"', '"mode":"dictation"'));
    source.readAnswer = {ok: true, value: {lines, attachments: ['att/aaaaaaaaaaaaaaaa.png'], refused_names: ['../evil.png']}};
    const fresh = storeWith(0);
    const c2 = mount(<DataPortability store={fresh} storage={memoryStorage()} clock={() => T0} />);
    await settle();
    click(c2.querySelector('.pd-import-btn'));
    await settle();
    expect(fresh.allRows().map((r) => r.id).sort()).toEqual(['p0', 'r0', 'r1']);
    expect(source.restored).toEqual([{name: 'att/aaaaaaaaaaaaaaaa.png', row_id: 'p0'}]);
    expect(text(c2, '.pd-outcome')).toBe(EN.pd_import_partial);
    expect([...c2.querySelectorAll('.pd-counts li')].map((li) => li.textContent)).toEqual(
      [`3 ${EN.pd_unit_rows} ${EN.pd_r_added}`, `1 ${EN.pd_r_pictures}`]);
    expect(text(c2, '.pd-refused p')).toBe(`2 ${EN.pd_unit_rows} ${EN.pd_r_refused}`);
    expect([...c2.querySelectorAll('.pd-refused li')].map((li) => li.textContent)).toEqual(
      [`line 5: ${EN.pd_ref_not_json}`, `line 6: ${EN.pd_ref_bad_mode}`]);
    expect(text(c2, '.pd-refused-names')).toBe(`${EN.pd_r_refused_names}../evil.png`);
    // Refreshed after the import: the new rows are offered for export.
    expect(text(c2, '.pd-inventory')).toContain(`3 ${EN.pd_unit_rows}`);
  });

  it.each([
    ['not a ZIP', {ok: false, value: null, error: 'not_a_zip', detail: ''}, `${EN.pd_import_failed.trimEnd()} ${EN.pd_zip_not_a_zip}`],
    ['no answer', undefined, `${EN.pd_import_failed.trimEnd()} ${EN.pd_zip_bridge}`],
    ['a phone\'s file', {ok: true, value: {lines: ['{"jnl":1,"kind":"header","source":{"end":"mobile"},"count":0}']}},
      `${EN.pd_import_failed.trimEnd()} ${EN.pd_err_wrong_end_mobile}`],
  ])('an archive that is %s: one error line, no row added', async (_name, answer, want) => {
    const state = coreStandIn(b);
    b.handlers.portable_read_archive = () => answer;
    void state;
    const store = storeWith(1);
    const c = mount(<DataPortability store={store} storage={memoryStorage()} clock={() => T0} />);
    await settle();
    click(c.querySelector('.pd-import-btn'));
    await settle();
    expect(text(c, '.pd-error')).toBe(want);
    expect(store.allRows()).toHaveLength(1);
    expect(c.querySelector('.pd-report')).toBeNull();
  });

  it('an export answer of an unexpected shape shows the shape failure', async () => {
    const state = coreStandIn(b);
    state.exportAnswer = {ok: true, value: {path: '/out/x.zip'}};
    const c = mount(<DataPortability store={storeWith(1)} storage={memoryStorage()} clock={() => T0} />);
    await settle();
    click(c.querySelector('.pd-export-btn'));
    await settle();
    expect(text(c, '.pd-error')).toBe(`${EN.pd_export_failed.trimEnd()} ${EN.pd_zip_shape}`);
    expect(c.querySelector('.pd-done')).toBeNull();
  });

  it('a cancelled dialog ends silently; a second click while exporting does nothing', async () => {
    const state = coreStandIn(b);
    state.savePath = null;
    const c = mount(<DataPortability store={storeWith(2)} storage={memoryStorage()} clock={() => T0} />);
    await settle();
    click(c.querySelector('.pd-export-btn'));
    await settle();
    expect(b.callsOf('portable_export')).toHaveLength(0);
    expect(c.querySelector('.pd-error')).toBeNull();
    expect(c.querySelector('.pd-done')).toBeNull();

    state.savePath = '/out/y.zip';
    let finish: (v: unknown) => void = () => {};
    b.handlers.portable_export = () => new Promise((r) => (finish = r));
    click(c.querySelector('.pd-export-btn'));
    await settle();
    expect(text(c, '.pd-export-btn')).toBe(EN.pd_exporting);
    expect((c.querySelector('.pd-export-btn') as HTMLButtonElement).disabled).toBe(true);
    expect((c.querySelector('.pd-import-btn') as HTMLButtonElement).disabled).toBe(true);
    // Even a click the disabled state does not stop (dispatched straight at the button) is ignored.
    click(c.querySelector('.pd-export-btn'));
    click(c.querySelector('.pd-import-btn'));
    await settle();
    expect(b.callsOf('portable_pick_save')).toHaveLength(2);
    expect(b.callsOf('portable_pick_open')).toHaveLength(0);
    finish({ok: true, value: {path: '/out/y.zip', bytes: 5}});
    await settle();
    expect(text(c, '.pd-export-btn')).toBe(EN.pd_export_btn);
    expect(text(c, '.pd-done')).toBe(`${EN.pd_export_done}/out/y.zip`);
  });

  it('a second click while a dialog is still open asks no second dialog', async () => {
    coreStandIn(b);
    let answer: (v: unknown) => void = () => {};
    b.handlers.portable_pick_open = () => new Promise((r) => (answer = r));
    const c = mount(<DataPortability store={storeWith(1)} storage={memoryStorage()} clock={() => T0} />);
    await settle();
    click(c.querySelector('.pd-import-btn'));
    click(c.querySelector('.pd-import-btn'));
    click(c.querySelector('.pd-export-btn'));
    await settle();
    expect(b.callsOf('portable_pick_open')).toHaveLength(1);
    expect(b.callsOf('portable_pick_save')).toHaveLength(0);
    answer(null);
    await settle();
    expect(c.querySelector('.pd-error')).toBeNull();
  });

  it('the include-pictures card: the estimate with and without pictures; unticked, no digests are asked', async () => {
    const state = coreStandIn(b, {p0: {bytes: 5000, ext: 'png', sha16: 'aaaaaaaaaaaaaaaa'}});
    const c = mount(<DataPortability store={storeWith(1, 1)} storage={memoryStorage()} clock={() => T0} />);
    await settle();
    expect(text(c, '.pd-inventory')).toBe(`2 ${EN.pd_unit_rows} · 16 B · 1 / 4.9 KB`);
    const withPictures = text(c, '.pd-estimate');
    const card = c.querySelector('.pd-include')!;
    expect(card.getAttribute('aria-checked')).toBe('true');
    click(card.querySelector('.pd-include-text strong'));
    expect(card.getAttribute('aria-checked')).toBe('false');
    const without = text(c, '.pd-estimate');
    expect(without).not.toBe(withPictures);
    expect(Number(without!.replace(/\D+/g, '').slice(0, 4))).toBeLessThan(5000);
    click(c.querySelector('.pd-export-btn'));
    await settle();
    expect(b.callsOf('portable_picture_digests')).toHaveLength(0);
    expect(state.saved!.attachments).toEqual([]);
  });
});

it('the panel sits in the timeline page\'s data view', async () => {
  vi.resetModules();
  const b = installBridge();
  coreStandIn(b);
  const {provideTimeline} = await import('../../src/timeline/context');
  const {TimelinePage} = await import('../../src/timeline/TimelinePage');
  provideTimeline({store: storeWith(2), phones: () => new Map(), onPhones: () => () => {}});
  const c = mount(<TimelinePage />);
  await settle();
  const data = [...c.querySelectorAll('button')].find((x) => x.textContent === EN.tl_data_title);
  click(data);
  await settle();
  expect(c.querySelector('.tl-data .pd-panel .pd-export-btn')).not.toBeNull();
  unmountAll();
  removeBridge();
});

it('a language switch with the data view open rewords its summary and its failure line at once', async () => {
  vi.resetModules();
  const b = installBridge();
  const state = coreStandIn(b);
  state.exportAnswer = {ok: false, value: null, error: 'io', detail: 'permission denied'};
  const {CATALOGUES, localeStore} = await import('../../src/i18n/catalogue');
  const {provideTimeline} = await import('../../src/timeline/context');
  const {TimelinePage} = await import('../../src/timeline/TimelinePage');
  localeStore.set('en');
  provideTimeline({store: storeWith(2), phones: () => new Map(), onPhones: () => () => {}});
  const c = mount(<TimelinePage />);
  await settle();
  click([...c.querySelectorAll('button')].find((x) => x.textContent === EN.tl_data_title));
  await settle();
  click(c.querySelector('.pd-export-btn'));
  await settle();
  const english = text(c, '.tl-summary')!;
  expect(english).toContain(` ${EN.st_unit_rows} · `);
  expect(text(c, '.pd-error span')).toBe(`${EN.pd_zip_io} (permission denied)`);

  const DE = CATALOGUES.de;
  for (const k of ['st_unit_rows', 'st_unit_words', 'st_range_to', 'pd_zip_io'] as const) expect(DE[k]).not.toBe(EN[k]);
  act(() => localeStore.set('de'));
  await settle();
  // Nothing but the language changed: no row, no click.
  expect(text(c, '.tl-summary')).toBe(english.replace(EN.st_unit_rows, DE.st_unit_rows)
    .replace(EN.st_unit_words, DE.st_unit_words).replace(EN.st_range_to, DE.st_range_to));
  expect(text(c, '.pd-error span')).toBe(`${DE.pd_zip_io} (permission denied)`);
  expect(text(c, '.tl-stats h3')).toBe(DE.st_title);
  act(() => localeStore.set('en'));
  unmountAll();
  removeBridge();
});
