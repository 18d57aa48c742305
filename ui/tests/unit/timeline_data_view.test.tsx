// The timeline's data view while it stays open: the statistics and the export panel's count follow
// every change of the rows (arrival, edit, deletion, clearing) in the language shown, the size
// figures carry their "about" with them, the clear card's preview follows too, and the picture
// sizes are asked again only when the rows holding a full picture change.
import {afterEach, beforeEach, expect, it, vi} from 'vitest';
import {CATALOGUES, localeStore} from '../../src/i18n/catalogue';
import type {Locale} from '../../src/i18n/locales';
import {memoryStorage} from '../../src/storage';
import {TimelineDataPanel} from '../../src/timeline/DataPanel';
import {DataPortability} from '../../src/timeline/DataPortability';
import {TimelineStore, type TimelineTransport} from '../../src/timeline/store';
import {installBridge, removeBridge, type FakeBridge} from './fake_bridge';
import {click, mount, settle, unmountAll} from './mount';
import {act} from 'preact/test-utils';

const T0 = Date.UTC(2026, 5, 1, 12, 0, 0);
const transport: TimelineTransport = {
  reInjectLocally: async () => undefined,
  reInjectImageLocally: async () => undefined,
  rowImage: async () => undefined,
  dropRowImages: () => {},
};

let b: FakeBridge;
beforeEach(() => {
  localeStore.set('en');
  b = installBridge();
  b.handlers.append_forensic = () => null;
  b.handlers.pairing_code = () => ({pc_name: 'Desk'});
  b.handlers.portable_picture_sizes = ({ids}) => (ids as string[]).map((id) => ({id, bytes: 2048, ext: 'png'}));
});
afterEach(() => {
  vi.useRealTimers();
  unmountAll();
  removeBridge();
  localeStore.set('en');
});

/** The statistics card as a reader sees it: its cells as "label = value", or its one line when empty. */
function stats(c: HTMLElement): string[] {
  const card = c.querySelector('.tl-stats')!;
  const cells = [...card.querySelectorAll('.tl-stat')].map((e) => `${e.querySelector('span')!.textContent} = ${e.querySelector('strong')!.textContent}`);
  return cells.length > 0 ? cells : [...card.querySelectorAll('p')].map((p) => p.textContent!);
}
const exportCount = (c: HTMLElement) => c.querySelector('.pd-inventory')?.textContent ?? c.querySelector('.pd-export-empty')?.textContent;
const asked = () => b.callsOf('portable_picture_sizes').map((x) => x.args.ids);
const act_ = (f: () => void) => act(() => {
  f();
});

it('an open data view follows every change of the rows in the language shown; picture sizes only when pictures change', async () => {
  const store = new TimelineStore(transport, memoryStorage(), () => T0);
  const c = mount(
    <TimelineDataPanel store={store} phones={new Map()}>
      <DataPortability store={store} storage={memoryStorage()} clock={() => T0} />
    </TimelineDataPanel>,
  );
  await settle();
  expect(stats(c)).toEqual(['This computer holds no records yet.']);
  expect(exportCount(c)).toBe('There is nothing to export yet');

  // A dictation lands while the view is open.
  act_(() => store.onHistoryUpdated({id: 'a', output_text: 'one two three', created_at: new Date(T0 - 1000).toISOString(),
    status: 'injected'}, 'lan'));
  expect(stats(c)).toEqual(['Records = 1', 'Transcripts / Pictures = 1 / 0', 'Words = 3', 'Text size = about 13 B']);
  await vi.waitFor(() => expect(exportCount(c)).toBe('1 row(s) · 13 B'));
  expect(asked()).toEqual([]);

  // A picture with its full file: the sizes are asked once by each of the two figures' owners.
  act_(() => store.onHistoryUpdated({id: 'p', output_text: '', created_at: new Date(T0 - 500).toISOString(), status: 'injected',
    entry_type: 'image', full_image: true, thumb_b64: 'AAAA'}, 'lan'));
  await vi.waitFor(() => expect(exportCount(c)).toBe('2 row(s) · 13 B · 1 / 2.0 KB'));
  expect(stats(c)).toEqual(['Records = 2', 'Transcripts / Pictures = 1 / 1', 'Words = 3', 'Text size = about 13 B',
    'Picture size = about 2.0 KB']);
  expect(asked()).toEqual([['p'], ['p']]);

  // An edit and a deletion of text rows change the figures and ask nothing.
  act_(() => store.edit('a', 'one two three four five', 'lan'));
  expect(stats(c)).toContain('Words = 5');
  await vi.waitFor(() => expect(exportCount(c)).toBe('2 row(s) · 23 B · 1 / 2.0 KB'));
  act_(() => store.onHistoryUpdated({id: 'b', output_text: 'six', created_at: new Date(T0 - 200).toISOString()}, 'cloud'));
  act_(() => store.remove('a', 'lan'));
  expect(stats(c)).toEqual(['Records = 2', 'Transcripts / Pictures = 1 / 1', 'Words = 1', 'Text size = about 3 B',
    'Picture size = about 2.0 KB']);
  await vi.waitFor(() => expect(exportCount(c)).toBe('2 row(s) · 3 B · 1 / 2.0 KB'));
  expect(asked()).toEqual([['p'], ['p']]);

  // The language changes with the view open: every figure's words follow, the qualifier with its figure.
  for (const [tag, text, picture] of [['de', 'etwa 3 B', 'etwa 2.0 KB'], ['ja', '約3 B', '約2.0 KB']] as Array<[Locale, string, string]>) {
    act_(() => localeStore.set(tag));
    const t = CATALOGUES[tag];
    expect(c.querySelector('.tl-stats h3')!.textContent).toBe(t.st_title);
    expect(stats(c)).toEqual([`${t.st_rows} = 2`, `${t.st_transcripts} / ${t.st_images} = 1 / 1`, `${t.st_words} = 1`,
      `${t.st_text_size} = ${text}`, `${t.st_picture_size} = ${picture}`]);
    // The qualifier has no line of its own: below the cells only the note on spoken time.
    expect([...c.querySelectorAll('.tl-stats p')].map((p) => p.textContent)).toEqual([t.st_duration_none]);
    expect(exportCount(c)).toBe(`2 ${t.pd_unit_rows} · 3 B · 1 / 2.0 KB`);
  }

  // Clearing the pictures: no picture is left, so nothing is asked; a new one is asked for.
  act_(() => store.clear('images', 'all'));
  const ja = CATALOGUES.ja;
  expect(stats(c)).toEqual([`${ja.st_rows} = 1`, `${ja.st_transcripts} / ${ja.st_images} = 1 / 0`, `${ja.st_words} = 1`,
    `${ja.st_text_size} = 約3 B`]);
  await vi.waitFor(() => expect(exportCount(c)).toBe(`1 ${ja.pd_unit_rows} · 3 B`));
  expect(asked()).toEqual([['p'], ['p']]);
  act_(() => store.onHistoryUpdated({id: 'q', output_text: '', created_at: new Date(T0 - 100).toISOString(),
    entry_type: 'image', full_image: true}, 'lan'));
  await vi.waitFor(() => expect(exportCount(c)).toBe(`2 ${ja.pd_unit_rows} · 3 B · 1 / 2.0 KB`));
  expect(stats(c)).toContain(`${ja.st_picture_size} = 約2.0 KB`);
  expect(asked()).toEqual([['p'], ['p'], ['q'], ['q']]);

  // Clearing everything empties both, in the language shown.
  act_(() => store.clear('both', 'all'));
  expect(stats(c)).toEqual([ja.st_empty]);
  await vi.waitFor(() => expect(exportCount(c)).toBe(ja.pd_export_empty));
  expect(asked()).toHaveLength(4);

  // The clear card's preview follows too.
  click(c.querySelector('.tl-clear-head'));
  click(c.querySelector('[data-window="all"]'));
  expect(c.querySelector('.tl-clear-preview')!.textContent).toBe('この範囲に消去するものはありません。');
  act_(() => store.onHistoryUpdated({id: 'z', output_text: 'seven', created_at: new Date(T0 - 50).toISOString()}, 'lan'));
  expect(c.querySelector('.tl-clear-preview')!.textContent).toBe('1 件を削除します、5 B を解放');
});

it('rows that change while an export runs are counted once it ends', async () => {
  const store = new TimelineStore(transport, memoryStorage(), () => T0);
  store.onHistoryUpdated({id: 'a', output_text: 'one', created_at: new Date(T0 - 1000).toISOString()}, 'lan');
  let answer = () => {};
  b.handlers.portable_pick_save = () => '/out/x.zip';
  b.handlers.portable_export = (args) => new Promise((r) => {
    answer = () => r({ok: true, value: {path: args.path, records: 1, attachments: 0, bytes: 9}, error: null, detail: null});
  });
  const c = mount(<DataPortability store={store} storage={memoryStorage()} clock={() => T0} />);
  await settle();
  expect(exportCount(c)).toBe('1 row(s) · 3 B');
  // The panel gathers a burst of changes for a moment before counting; the clock is driven here so
  // that the moment passes while the export is still running.
  vi.useFakeTimers();
  const run = (ms: number) => act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
  act_(() => (c.querySelector('.pd-export-btn') as HTMLButtonElement).click());
  await run(0);
  expect(b.callsOf('portable_export')).toHaveLength(1);
  act_(() => store.onHistoryUpdated({id: 'b', output_text: 'two', created_at: new Date(T0 - 500).toISOString()}, 'lan'));
  await run(1000);
  expect(exportCount(c)).toBe('1 row(s) · 3 B');
  answer();
  await run(0);
  expect(c.querySelector('.pd-done')).not.toBeNull();
  expect(exportCount(c)).toBe('2 row(s) · 6 B');
});
