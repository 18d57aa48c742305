import {afterEach, describe, expect, it} from 'vitest';
import {EN} from '../../src/i18n/en';
import {localeStore} from '../../src/i18n/catalogue';
import {LocalModelCard, initialCardLanguage} from '../../src/settings/ModelCard';
import {ModelClient, ModelManager, type FetchFn} from '../../src/settings/models';
import {byText, change, click, mount, settle, unmountAll} from './mount';
import {act} from 'preact/test-utils';

const MB = 1048576;
const entry = (id: string, spoken: string[], over: Record<string, unknown> = {}) => ({model_id: id, spoken, tier: 'recommended',
  loader: 'offline', license_class: 'osi', license: 'MIT', attribution: '<i>Someone</i>', streaming: 'offline', bytes_total: 100 * MB, ...over});
const snap = (id: string, state: string, over: Record<string, unknown> = {}) => ({state, model_id: id, dir: '', bytes_done: 0,
  bytes_total: 100 * MB, files_done: 0, files_total: 0, current_file: null, source: null, resumed_from_bytes: 0, disk_bytes: 0,
  rate_bytes_per_sec: null, error: null, ...over});

function manager(answer: (path: string, body: Record<string, unknown>) => unknown) {
  const seen: Array<{path: string; body: Record<string, unknown>}> = [];
  const fetchFn: FetchFn = async (url, init) => {
    const path = url.replace('http://127.0.0.1:9', '');
    const body = init.body ? JSON.parse(String(init.body)) : {};
    seen.push({path, body});
    return new Response(JSON.stringify(answer(path, body)));
  };
  return {m: new ModelManager(new ModelClient(async () => 'http://127.0.0.1:9', fetchFn)), seen};
}

const base = {
  ...snap('cjk', 'ready', {disk_bytes: 90 * MB}),
  catalog: [entry('cjk', ['zh', 'ja'], {tier: 'multilingual'}), entry('zh-big', ['zh']), entry('stream-zh', ['zh'], {streaming: 'streaming'}),
    entry('quasi-zh', ['zh'], {tier: 'lite', loader: 'streaming-transducer', streaming: 'quasi'})],
  models: [snap('cjk', 'ready', {disk_bytes: 90 * MB}), snap('zh-big', 'ready', {disk_bytes: 100 * MB}),
    snap('stream-zh', 'absent'), snap('quasi-zh', 'absent')],
  selected_by_lang: {zh: 'cjk', ja: 'cjk'}, spoken_langs: ['zh', 'ja', 'en'], busy_model_id: null, in_use_model_ids: ['cjk'],
  models_root: {dir: '/data/models', default_dir: '/data/models', configured: false},
};

afterEach(() => {
  unmountAll();
  localeStore.set('en');
});

describe('the local model card', () => {
  it.each([['zh-TW', 'zh-TW'], ['zh-CN', 'zh'], ['de', 'de'], ['pt', 'en']])('UI %s starts on %s', (ui, want) =>
    expect(initialCardLanguage(ui)).toBe(want));

  it('a ready pack that is not selected offers "Use for this language"; the pack in use cannot be deleted', async () => {
    const {m, seen} = manager(() => base);
    await m.refresh();
    localeStore.set('zh-CN');
    const c = mount(<LocalModelCard models={m} />);
    localeStore.set('en');
    await settle();
    expect((c.querySelector('#sv-model-lang') as HTMLSelectElement).value).toBe('zh');
    const big = c.querySelector('[data-model-id="zh-big"]')!;
    const cjk = c.querySelector('[data-model-id="cjk"]')!;
    expect(cjk.textContent).toContain(EN.model_in_use);
    expect((cjk.querySelector('.model-delete') as HTMLButtonElement).disabled).toBe(true);
    expect(cjk.textContent).toContain(EN.model_delete_in_use);
    expect(cjk.querySelector('.model-attr')!.textContent).toBe('<i>Someone</i>');
    expect(cjk.querySelector('.model-attr i')).toBeNull();
    // The streaming pack has no state chip and no action.
    expect(c.querySelector('[data-model-id="stream-zh"] .model-download')).toBeNull();
    // A quasi-streaming pack with the transducer loader is not streaming: it can be downloaded.
    expect(c.querySelector('[data-model-id="quasi-zh"] .model-download')?.textContent).toBe('Download the model (about 100 MB, one time)');
    click(byText(big, EN.model_use));
    await settle();
    expect(seen.at(-1)).toEqual({path: '/api/stt/model/download', body: {model_id: 'zh-big', lang: 'zh'}});
  });

  it('the in-use strip reads as one phrase, with and without a pack, as the language switches en → de → ja', async () => {
    const {m} = manager(() => base);
    await m.refresh();
    const c = mount(<LocalModelCard models={m} />);
    await settle();
    const strip = () => c.querySelector('.model-in-use')!.textContent;
    for (const [tag, none, used] of [
      ['en', 'Model pack in use for this language: none', 'Model pack in use for this language: Downloaded cjk'],
      ['de', 'Modellpaket für diese Sprache: keines', 'Modellpaket für diese Sprache: Heruntergeladen cjk'],
      ['ja', 'この言語で使用中のモデルパック: なし', 'この言語で使用中のモデルパック: ダウンロード済み cjk'],
    ] as const) {
      act(() => localeStore.set(tag));
      change(c.querySelector('#sv-model-lang'), 'en');
      expect(strip()).toBe(none);
      change(c.querySelector('#sv-model-lang'), 'ja');
      expect(strip()).toBe(used);
    }
  });

  it('deleting the pack zh and ja both used lists both languages', async () => {
    const {m} = manager((path) => (path === '/api/stt/model/delete'
      ? {...base, selected_by_lang: {}, in_use_model_ids: [], models: [snap('cjk', 'absent'), snap('zh-big', 'ready', {disk_bytes: 1})],
        cleared_langs: ['zh', 'ja']}
      : {...base, in_use_model_ids: []}));
    await m.refresh();
    const c = mount(<LocalModelCard models={m} />);
    change(c.querySelector('#sv-model-lang'), 'ja');
    await settle();
    click(c.querySelector('[data-model-id="cjk"] .model-delete'));
    await settle();
    const note = c.querySelector('.model-cleared')!.textContent!;
    expect(note).toMatch(/中文.*日本語/);
    expect(note.startsWith('That pack was also selected for ')).toBe(true);
  });

  it('a download in progress: bar, amounts, rate, files, source; other packs wait; a refusal shows in the details', async () => {
    const downloading = {...base, busy_model_id: 'zh-big', models: [snap('cjk', 'ready', {disk_bytes: MB}), snap('zh-big', 'downloading', {
      bytes_done: 25 * MB, rate_bytes_per_sec: 2 * MB, files_done: 1, files_total: 3, current_file: 'encoder.onnx',
      source: 'https://mirror.example.org/x', resumed_from_bytes: 5 * MB}), snap('stream-zh', 'absent')]};
    const {m} = manager((path) => (path.startsWith('/api/stt/model/cancel') ? {error: 'not_busy', message: '<b>no</b>'} : downloading));
    await m.refresh();
    const c = mount(<LocalModelCard models={m} />);
    change(c.querySelector('#sv-model-lang'), 'zh');
    await settle();
    const big = c.querySelector('[data-model-id="zh-big"]')!;
    expect(big.querySelector('.model-percent')!.textContent).toBe('25%');
    expect((big.querySelector('.bar-fill') as HTMLElement).style.width).toBe('25%');
    expect(big.textContent).toContain('25.0 MB / 100.0 MB');
    expect(big.textContent).toContain('2.0 MB/s');
    expect(big.textContent).toContain('File 2 of 3 encoder.onnx');
    expect(big.textContent).toContain('mirror.example.org');
    expect(big.textContent).toContain('resumed — 5.0 MB was already on disk');
    expect((c.querySelector('[data-model-id="cjk"] .model-delete') as HTMLButtonElement).title).toBe(EN.model_busy_other);
    click(big.querySelector('.model-cancel'));
    await settle();
    expect(c.querySelector('.model-action-failed')).toBeTruthy();
    expect(c.querySelector('.model-action-error')!.textContent).toBe('not_busy: <b>no</b>');
  });

  it('says why there is no status', async () => {
    const {m} = manager(() => ({hello: 1}));
    const c = mount(<LocalModelCard models={m} />);
    expect(c.querySelector('.model-note')!.getAttribute('data-note')).toBe('model_connecting_note');
    await m.refresh();
    await settle();
    expect(c.querySelector('.model-note')!.getAttribute('data-note')).toBe('model_answered_badly');
  });
});
