import {afterEach, beforeEach, describe, expect, it, vi} from 'vitest';
import {DEBOUNCE_MS, QUEUE_STORAGE_KEY, SettingsQueue} from '../../src/settings/queue';
import {LLM_STORAGE_KEY, ROUTES_STORAGE_KEY, SyncedSettings, loadSyncedState, normaliseRoutes} from '../../src/settings/synced';
import {memoryStorage} from '../../src/storage';

type Sent = {key: string; value: unknown; stamp: string};

function harness(init: Record<string, string> = {}, answer: (s: Sent) => unknown = () => true) {
  const storage = memoryStorage(init);
  const sent: Sent[] = [];
  const queue = new SettingsQueue(storage, async (key, value, stamp) => {
    const s = {key, value, stamp};
    sent.push(s);
    return answer(s) as boolean;
  });
  return {storage, sent, queue};
}
const stored = (storage: ReturnType<typeof memoryStorage>) => JSON.parse(storage.get(QUEUE_STORAGE_KEY)!);

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date('2026-03-01T10:00:00.000Z'));
});
afterEach(() => vi.useRealTimers());

describe('settings queue', () => {
  it('three edits of one key within the debounce send one update with the last value and stamp', async () => {
    const {queue, sent, storage} = harness();
    queue.updateSetting('llm.config', {model: 'a'});
    vi.advanceTimersByTime(50);
    queue.updateSetting('llm.config', {model: 'b'});
    vi.advanceTimersByTime(50);
    queue.updateSetting('llm.config', {model: 'c'});
    expect(queue.isKeyPending('llm.config')).toBe(true);
    expect(stored(storage).latest['llm.config']).toEqual({model: 'c'});
    await vi.advanceTimersByTimeAsync(DEBOUNCE_MS);
    expect(sent).toEqual([{key: 'llm.config', value: {model: 'c'}, stamp: '2026-03-01T10:00:00.100Z'}]);
    expect(queue.pending).toBe(false);
    expect(queue.isKeyPending('llm.config')).toBe(false);
  });

  it('a refused or failed send keeps the key dirty; the next flush sends every key and clears it', async () => {
    let ok = false;
    const {queue, sent, storage} = harness({}, () => {
      if (!ok) throw new Error('no lan session');
      return true;
    });
    const pendings: boolean[] = [];
    queue.onPending((p) => pendings.push(p));
    queue.updateSetting('stt.routings', [{language: 'en'}]);
    queue.updateSetting('llm.config', {model: 'x'});
    await vi.advanceTimersByTimeAsync(DEBOUNCE_MS);
    expect(stored(storage).dirty.sort()).toEqual(['llm.config', 'stt.routings']);
    expect(queue.pending).toBe(true);
    ok = true;
    await queue.flushPending();
    expect(sent.slice(-2).map((s) => s.key)).toEqual(['stt.routings', 'llm.config']);
    expect(stored(storage).dirty).toEqual([]);
    expect(pendings.at(-1)).toBe(false);
    // accepted keys still live in latest: the next connection sends them again
    await queue.flushPending();
    expect(sent.length).toBe(6);
  });

  it('refused keys are never queued, and a stored queue holding one is cleaned and rewritten at start', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const init = {[QUEUE_STORAGE_KEY]: JSON.stringify({
      latest: {'stt.polish': true, 'llm.config': {model: 'm'}}, dirty: ['stt.polish', 'llm.config', 7],
      stamps: {'stt.polish': 's', 'llm.config': '2026-01-01T00:00:00.000Z'}})};
    const {queue, storage} = harness(init);
    expect(stored(storage)).toEqual({latest: {'llm.config': {model: 'm'}}, dirty: ['llm.config'],
      stamps: {'llm.config': '2026-01-01T00:00:00.000Z'}});
    queue.updateSetting('scenario.card', 1);
    expect(warn).toHaveBeenCalledWith("[settings] refusing to queue 'scenario.card': phone-owned/retired key; the server refuses it from a PC and no desktop screen writes it");
    expect(queue.isKeyPending('scenario.card')).toBe(false);
    warn.mockRestore();
  });

  it('an unreadable stored queue starts empty', () => {
    for (const text of ['{nope', 'null', '[]', '"x"']) {
      const {queue} = harness({[QUEUE_STORAGE_KEY]: text});
      expect(queue.latest).toEqual({});
      expect(queue.pending).toBe(false);
    }
  });

  it('a server stamp 5 s ahead moves every later stamp 5 s ahead, also after the server falls back', async () => {
    const {queue, sent} = harness();
    queue.observeStamp('2026-03-01T10:00:05.000Z');
    queue.observeStamp('2026-03-01T09:00:00.000Z');
    queue.observeStamp('garbage');
    expect(queue.stampCorrectionMs).toBe(5000);
    queue.updateSetting('llm.config', {});
    await vi.advanceTimersByTimeAsync(DEBOUNCE_MS);
    expect(sent[0].stamp).toBe('2026-03-01T10:00:05.000Z');
  });
});

describe('synced settings', () => {
  it('starts from defaults when nothing usable is stored', () => {
    const s = loadSyncedState(memoryStorage({[ROUTES_STORAGE_KEY]: '{bad', [LLM_STORAGE_KEY]: '[1]'}));
    expect(s.routings).toEqual([{language: 'zh', engine_id: 'sherpa-local'}]);
    expect(s.llm).toEqual({preset_id: '', protocol: 'openai-compatible', endpoint: '', api_key: '', model: ''});
    expect(s.llmCapabilityUsable).toBe(true);
    expect(s.llmModelRejected).toBe(false);
  });

  it('normalises stored routes and orders "*" last', () => {
    expect(normaliseRoutes([{language: '*', engine_id: 'a'}, 5, {endpoint: 3, model: 'm'}, {language: 'en', engine_id: 'b', api_key: 'k'}]))
      .toEqual([{language: 'zh-CN', engine_id: 'funasr', model: 'm'}, {language: 'en', engine_id: 'b', api_key: 'k'}, {language: '*', engine_id: 'a'}]);
  });

  it('editing the endpoint by hand turns the preset into custom; only four members are queued', async () => {
    const {queue, sent, storage} = harness();
    const synced = new SyncedSettings(storage, queue);
    synced.chooseLlmPreset('lan-vllm-qwen35');
    expect(synced.state.llm).toMatchObject({preset_id: 'lan-vllm-qwen35', api_key: 'EMPTY', model: 'Qwen3.5-4B'});
    synced.setLlmField('endpoint', 'http://10.0.0.2:8000/v1');
    expect(synced.state.llm.preset_id).toBe('custom');
    expect(JSON.parse(storage.get(LLM_STORAGE_KEY)!).preset_id).toBe('custom');
    await vi.advanceTimersByTimeAsync(DEBOUNCE_MS);
    expect(sent).toEqual([{key: 'llm.config', stamp: expect.any(String),
      value: {protocol: 'openai-compatible', endpoint: 'http://10.0.0.2:8000/v1', api_key: 'EMPTY', model: 'Qwen3.5-4B'}}]);
  });

  it('route operations apply, store, re-order and queue copies', async () => {
    const {queue, sent, storage} = harness();
    const synced = new SyncedSettings(storage, queue);
    synced.setRouteField(0, 'language', '*');
    synced.addRoute();
    synced.setRoutePreset(0, 'lan-whisper-http');
    synced.setRoutePreset(1, 'no-such-preset');
    expect(synced.state.routings).toEqual([
      {language: 'en', engine_id: 'openai-whisper', endpoint: 'http://localhost:8200/v1', api_key: '', model: 'whisper-large-v3-turbo'},
      {language: '*', engine_id: 'funasr'}]);
    synced.removeRoute(1);
    await vi.advanceTimersByTimeAsync(DEBOUNCE_MS);
    expect(sent.length).toBe(1);
    expect(sent[0].value).toEqual(synced.state.routings);
    expect(JSON.parse(storage.get(ROUTES_STORAGE_KEY)!)).toEqual(synced.state.routings);
  });

  it('a read-back never overwrites a key on its way; other keys apply', async () => {
    let release: (v: boolean) => void = () => {};
    const storage = memoryStorage();
    const queue = new SettingsQueue(storage, () => new Promise<boolean>((r) => (release = r)));
    const synced = new SyncedSettings(storage, queue);
    synced.addRoute();
    const edited = synced.state.routings;
    await vi.advanceTimersByTimeAsync(DEBOUNCE_MS);
    expect(queue.inFlight.has('stt.routings')).toBe(true);
    synced.applyReadBack([
      {key: 'stt.routings', value: [{language: 'fr', engine_id: 'x'}], updated_at: '2026-03-01T10:00:09.000Z'},
      {key: 'capability.llm', value: {usable: false, rejected: true}},
      {key: 'llm.config', value: {model: 'server-model', preset_id: 'evil', endpoint: 9}},
      {key: 'unknown.key', value: 1},
      'junk',
    ]);
    expect(synced.state.routings).toEqual(edited);
    expect(synced.state.llmCapabilityUsable).toBe(false);
    expect(synced.state.llmModelRejected).toBe(true);
    expect(synced.state.llm.model).toBe('server-model');
    expect(synced.state.llm.preset_id).toBe('');
    expect(queue.stampCorrectionMs).toBeGreaterThan(8000);
    release(true);
    await vi.advanceTimersByTimeAsync(0);
    synced.applyReadBack([{key: 'stt.routings', value: [{language: '*', engine_id: 'y'}, {language: 'fr', engine_id: 'x'}]}]);
    expect(synced.state.routings).toEqual([{language: 'fr', engine_id: 'x'}, {language: '*', engine_id: 'y'}]);
  });
});
