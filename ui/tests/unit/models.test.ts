import {afterEach, describe, expect, it, vi} from 'vitest';
import {
  etaText, ModelClient, ModelManager, packInUse, packsFor, percentOf, rateEstimate, rateLabel, readModelStatus,
  recommendedPack, sourceLabel, timeLeft, mbAmount, mbWhole, type FetchFn,
} from '../../src/settings/models';

const MB = 1048576;

function entry(id: string, over: Record<string, unknown> = {}) {
  return {model_id: id, spoken: ['en'], tier: 'recommended', loader: 'offline', license_class: 'osi', license: 'MIT',
    attribution: 'x', streaming: 'offline', bytes_total: 100 * MB, ...over};
}
function snap(id: string, state: string, over: Record<string, unknown> = {}) {
  return {state, model_id: id, dir: `/m/${id}`, bytes_done: 0, bytes_total: 100 * MB, files_done: 0, files_total: 0,
    current_file: null, source: null, resumed_from_bytes: 0, disk_bytes: 0, rate_bytes_per_sec: null, error: null, ...over};
}
function status(over: Record<string, unknown> = {}) {
  return {...snap('a', 'absent'), catalog: [entry('a')], models: [snap('a', 'absent')], selected_by_lang: {},
    spoken_langs: ['en', 'zh'], models_root: {dir: '/m', default_dir: '/m', configured: false}, busy_model_id: null,
    in_use_model_ids: [], ...over};
}

describe('the strict status reader', () => {
  it('reads a valid status', () => {
    const s = readModelStatus(status())!;
    expect(s.catalog[0]!.model_id).toBe('a');
    expect(s.snapshot.state).toBe('absent');
    expect(s.models_root).toEqual({dir: '/m', default_dir: '/m', configured: false});
  });

  it.each([
    ['a catalogue entry with tier "huge"', {catalog: [entry('a'), entry('b', {tier: 'huge'})]}],
    ['an unknown licence class', {catalog: [entry('a', {license_class: 'gpl'})]}],
    ['an unknown streaming value', {catalog: [entry('a', {streaming: 'live'})]}],
    ['a negative catalogue size', {catalog: [entry('a', {bytes_total: -5})]}],
    ['an empty model id', {catalog: [entry('')]}],
    ['an unknown snapshot state', {models: [snap('a', 'exploded')]}],
    ['an unknown top-level state', {state: 'installing'}],
    ['no top-level snapshot', {state: undefined}],
    ['a number among the spoken languages', {spoken_langs: ['en', 3]}],
    ['a selection that is not a text', {selected_by_lang: {en: 7}}],
    ['an empty models folder', {models_root: {dir: '', default_dir: '/m', configured: true}}],
    ['a catalogue that is not a list', {catalog: {a: 1}}],
  ])('rejects the whole answer for %s', (_, over) => {
    expect(readModelStatus(status(over))).toBeUndefined();
  });

  it('reads bad numbers in snapshots as 0 or none, without refusing', () => {
    const s = readModelStatus(status({models: [snap('a', 'downloading', {bytes_done: -1, bytes_total: Number.NaN,
      files_done: Infinity, rate_bytes_per_sec: -3, disk_bytes: 1e300})]}))!;
    const m = s.models[0]!;
    expect([m.bytes_done, m.bytes_total, m.files_done, m.rate_bytes_per_sec, m.disk_bytes]).toEqual([0, null, 0, null, 1e300]);
    expect(percentOf(m.bytes_done, m.bytes_total)).toBeUndefined();
    expect(mbAmount(m.disk_bytes)).toMatch(/ MB$/);
  });

  it('reads 10,000 catalogue entries', () => {
    const catalog = Array.from({length: 10000}, (_, i) => entry(`m${i}`, {tier: ['lite', 'recommended', 'multilingual'][i % 3]}));
    const s = readModelStatus(status({catalog}))!;
    expect(packsFor(s, 'en')).toHaveLength(10000);
    expect(recommendedPack(s, 'en')!.tier).toBe('recommended');
  });
});

describe('pack questions', () => {
  const s = readModelStatus(status({
    catalog: [entry('lite-en', {tier: 'lite'}), entry('stream-en', {streaming: 'streaming'}), entry('multi', {tier: 'multilingual', spoken: ['en', 'zh']}),
      entry('rec-en'), entry('zh-only', {spoken: ['zh']}), entry('trans', {loader: 'streaming-transducer'})],
    models: [snap('lite-en', 'ready'), snap('multi', 'ready'), snap('zh-only', 'ready'), snap('rec-en', 'absent')],
    selected_by_lang: {zh: 'zh-only', en: 'lite-en'},
  }))!;

  it('orders packs: streaming last, else recommended, multilingual, lite', () => {
    expect(packsFor(s, ' EN-gb ').map((e) => e.model_id)).toEqual(['rec-en', 'trans', 'multi', 'lite-en', 'stream-en']);
    expect(recommendedPack(s, 'en')!.model_id).toBe('rec-en');
  });

  it.each([
    ['en', 'lite-en'], ['en-US', 'lite-en'], ['zh', 'zh-only'], ['*', 'zh-only'], ['', 'zh-only'], ['auto', 'zh-only'], ['ja', undefined],
  ])('pack in use for %j is %s', (lang, want) => {
    expect(packInUse(s, lang)?.model_id).toBe(want);
  });

  it('a language whose selected pack is not ready falls back to another ready usable pack', () => {
    const t = readModelStatus(status({catalog: [entry('x'), entry('y', {tier: 'multilingual'})],
      models: [snap('x', 'partial'), snap('y', 'ready')], selected_by_lang: {en: 'x'}}))!;
    expect(packInUse(t, 'en')?.model_id).toBe('y');
  });
});

describe('sizes, rates and time left', () => {
  it.each([
    [[1 * MB, 1.5 * MB, 1.9 * MB], 1.5 * MB],
    [[1 * MB, 1 * MB, 3 * MB], undefined],
    [[1 * MB, 2 * MB], undefined],
    [[2 * MB, 2 * MB, 2 * MB, 4 * MB], 2 * MB],
  ])('estimate of %j', (samples, want) => expect(rateEstimate(samples)).toBe(want));

  it.each([
    [0, 1200 * MB, [MB, MB, MB], {minutes: 20}],
    [0, 2048 * MB, [MB / 4, MB / 4, MB / 4], {key: 'model_eta_over_hour'}],
    [0, 90 * 60 * MB, [MB, MB, MB], {minutes: 90}],
    [99 * MB, 100 * MB, [MB, MB, MB], {key: 'model_eta_lt_min'}],
    [0, 100 * MB, [MB, MB, 3 * MB], {key: 'model_eta_estimating'}],
    [0, null, [MB, MB, MB], {key: 'model_eta_no_total'}],
  ])('time left at %d of %s', (done, total, samples, want) => {
    expect(etaText(timeLeft(done, total, samples))).toEqual(want);
  });

  it('labels', () => {
    expect([rateLabel(1.5 * MB), rateLabel(2048), rateLabel(1023.4)]).toEqual(['1.5 MB/s', '2 KB/s', '1023 B/s']);
    expect([mbAmount(1.25 * MB), mbWhole(239.6 * MB)]).toEqual(['1.3 MB', '240 MB']);
    expect([percentOf(1, 3), percentOf(5, 4), percentOf(1, 0), percentOf(1, null)]).toEqual([33, 100, undefined, undefined]);
    expect(['hf', 'huggingface', 'github-tarball', 'https://mirror.example.cn/x', 'ftp'].map(sourceLabel))
      .toEqual(['Hugging Face', 'Hugging Face', 'GitHub release', 'mirror.example.cn', 'ftp']);
  });
});

/** A stand-in local server: answers from a function of (method, path, body). */
function server(answer: (method: string, path: string, body: Record<string, unknown>) => unknown) {
  const seen: Array<{method: string; path: string; body: Record<string, unknown>}> = [];
  const fetchFn: FetchFn = async (url, init) => {
    const path = url.replace('http://127.0.0.1:9', '');
    const body = init.body ? JSON.parse(String(init.body)) : {};
    seen.push({method: String(init.method), path, body});
    const a = answer(String(init.method), path, body);
    if (a instanceof Error) throw a;
    return new Response(typeof a === 'string' ? a : JSON.stringify(a), {status: typeof a === 'string' ? 502 : 200});
  };
  return {fetchFn, seen};
}

describe('the model API client', () => {
  it.each([
    ['no endpoint', undefined, () => status(), {kind: 'no_endpoint', reason: 'no local service endpoint'}],
    ['a network error', 'http://127.0.0.1:9', () => new TypeError('Load failed'), {kind: 'no_answer', reason: 'Load failed'}],
    ['an HTML page', 'http://127.0.0.1:9', () => '<html>bad gateway</html>', {kind: 'bad_answer'}],
    ['JSON of another shape', 'http://127.0.0.1:9', () => ({hello: 1}), {kind: 'bad_answer', reason: 'unexpected model response (http 200)'}],
    ['a refusal with a message', 'http://127.0.0.1:9', () => ({error: 'busy', message: 'one at a time'}), {kind: 'refused', reason: 'busy: one at a time'}],
    ['a bare refusal', 'http://127.0.0.1:9', () => ({error: 'busy'}), {kind: 'refused', reason: 'busy'}],
  ])('%s', async (_, endpoint, answer, want) => {
    const {fetchFn} = server(answer);
    const o = await new ModelClient(async () => endpoint, fetchFn).status();
    expect(o).toMatchObject(want);
  });

  it('sends the requests the local server expects', async () => {
    const {fetchFn, seen} = server(() => status());
    const c = new ModelClient(async () => 'http://127.0.0.1:9/', fetchFn);
    await c.status(true, 'a b');
    await c.download('a', 'en');
    await c.cancel('a');
    await c.setRoot('/x');
    await c.resetRoot();
    await c.remove('a');
    expect(seen).toEqual([
      {method: 'GET', path: '/api/stt/model/status?verify=1&model_id=a%20b', body: {}},
      {method: 'POST', path: '/api/stt/model/download', body: {model_id: 'a', lang: 'en'}},
      {method: 'POST', path: '/api/stt/model/cancel', body: {model_id: 'a'}},
      {method: 'POST', path: '/api/stt/model/root', body: {dir: '/x'}},
      {method: 'POST', path: '/api/stt/model/root', body: {reset: true}},
      {method: 'POST', path: '/api/stt/model/delete', body: {model_id: 'a'}},
    ]);
  });

  it('gives up after its time-out', async () => {
    const fetchFn: FetchFn = (_, init) => new Promise((_, reject) => {
      init.signal!.addEventListener('abort', () => reject(new DOMException('The operation was aborted.', 'AbortError')));
    });
    const o = await new ModelClient(async () => 'http://127.0.0.1:9', fetchFn, 20).status();
    expect(o.kind).toBe('no_answer');
  });
});

/** A local server with one pack that downloads in steps, one step per status request. */
function downloadingServer(failAt?: number) {
  let state = 'absent';
  let done = 0;
  let busy: string | null = null;
  let selected: Record<string, string> = {};
  const body = () => status({
    ...snap('a', state, {bytes_done: done, rate_bytes_per_sec: busy ? MB : null}),
    models: [snap('a', state, {bytes_done: done, disk_bytes: done, rate_bytes_per_sec: busy ? MB : null})],
    busy_model_id: busy, selected_by_lang: selected, in_use_model_ids: Object.values(selected),
  });
  return server((method, path, b) => {
    if (path.startsWith('/api/stt/model/status') && busy) {
      done += 25 * MB;
      if (failAt !== undefined && done >= failAt * MB) {
        state = 'failed';
        busy = null;
      } else if (done >= 100 * MB) {
        state = 'ready';
        busy = null;
        selected = {en: 'a'};
      }
    }
    if (path === '/api/stt/model/download') {
      state = 'downloading';
      busy = 'a';
      done = state === 'failed' ? done : done;
    }
    if (path === '/api/stt/model/delete') {
      if (state === 'downloading') return {error: 'busy', message: 'stop the download first'};
      const cleared = Object.keys(selected);
      state = 'absent';
      done = 0;
      selected = {};
      return {...body(), cleared_langs: [...cleared, 'ja']};
    }
    void method;
    void b;
    return body();
  });
}

describe('the model manager', () => {
  afterEach(() => vi.useRealTimers());

  it('downloads with progress, fails, retries, ends ready and removes the pack', async () => {
    const {fetchFn} = downloadingServer(50);
    const m = new ModelManager(new ModelClient(async () => 'http://127.0.0.1:9', fetchFn));
    const busyStates: string[] = [];
    m.subscribe((s) => busyStates.push(s.busy));
    await m.refresh();
    expect(m.state.reach).toBe('ok');
    expect(await m.download('a', 'en')).toBe(true);
    expect(busyStates).toContain('download');
    expect(m.state.busy).toBe('');
    await m.refresh();
    expect(m.state.status!.models[0]!.bytes_done).toBe(25 * MB);
    expect(m.state.rateSamples).toEqual([MB, MB]);
    await m.refresh();
    expect(m.state.status!.models[0]!.state).toBe('failed');
    expect(m.state.rateSamples).toEqual([]);

    // Retry picks up where it was; the next polls carry it to ready.
    const again = downloadingServer();
    const m2 = new ModelManager(new ModelClient(async () => 'http://127.0.0.1:9', again.fetchFn));
    await m2.download('a', 'en');
    for (let i = 0; i < 4; i++) await m2.refresh();
    expect(m2.state.rateSamples.length).toBe(0);
    expect(m2.state.status!.models[0]!.state).toBe('ready');
    expect(packInUse(m2.state.status, 'en')?.model_id).toBe('a');
    expect(await m2.remove('a')).toBe(true);
    expect(m2.state.clearedLangs).toEqual(['en', 'ja']);
    expect(m2.state.status!.models[0]!.state).toBe('absent');
  });

  it('keeps the rate samples of the busy download, at most three', async () => {
    const {fetchFn} = downloadingServer();
    const m = new ModelManager(new ModelClient(async () => 'http://127.0.0.1:9', fetchFn));
    await m.download('a');
    await m.refresh();
    await m.refresh();
    expect(m.state.rateSamples).toEqual([MB, MB, MB]);
    expect(m.state.status!.models[0]!.state).toBe('downloading');
  });

  it('a refused action changes nothing but the action error', async () => {
    const {fetchFn} = downloadingServer();
    const m = new ModelManager(new ModelClient(async () => 'http://127.0.0.1:9', fetchFn));
    await m.download('a');
    const before = m.state.status;
    expect(await m.remove('a')).toBe(false);
    expect(m.state.actionError).toBe('busy: stop the download first');
    expect(m.state.status).toBe(before);
    expect(m.state.reach).toBe('ok');
    // The next action clears it.
    await m.cancel('a');
    expect(m.state.actionError).toBeNull();
  });

  it('reach: unreachable keeps the last status; no endpoint before any status changes nothing', async () => {
    let endpoint: string | undefined;
    let answer: unknown = status();
    const {fetchFn} = server(() => answer);
    const m = new ModelManager(new ModelClient(async () => endpoint, fetchFn));
    await m.refresh();
    expect(m.state.reach).toBe('unknown');
    endpoint = 'http://127.0.0.1:9';
    await m.refresh();
    const known = m.state.status;
    answer = new TypeError('Load failed');
    await m.refresh();
    expect([m.state.reach, m.state.reachReason, m.state.status]).toEqual(['unreachable', 'Load failed', known]);
    answer = status({catalog: [entry('a', {tier: 'huge'})]});
    await m.refresh();
    expect(m.state.reach).toBe('answered_unusable');
    endpoint = undefined;
    await m.refresh();
    expect([m.state.reach, m.state.reachReason]).toEqual(['unreachable', 'no local service endpoint']);
  });

  it('polls every second while a model is busy, else every ten; a kick and a healthy phase refresh at once', async () => {
    vi.useFakeTimers();
    let busy: string | null = null;
    const {fetchFn, seen} = server(() => status({busy_model_id: busy}));
    let phaseCb: (p: unknown) => void = () => {};
    let wake: () => void = () => {};
    const m = new ModelManager(new ModelClient(async () => 'http://127.0.0.1:9', fetchFn), {
      listenPhase: (cb) => ((phaseCb = cb), () => {}),
      readPhase: async () => ({phase: 'starting'}),
      visible: () => true,
      onWake: (cb) => ((wake = cb), () => {}),
    });
    const stop = m.startPoller();
    const polls = () => seen.filter((r) => r.path === '/api/stt/model/status').length;
    await vi.advanceTimersByTimeAsync(0);
    expect(polls()).toBe(1);
    await vi.advanceTimersByTimeAsync(9000);
    expect(polls()).toBe(1);
    await vi.advanceTimersByTimeAsync(1000);
    expect(polls()).toBe(2);
    busy = 'a';
    m.kick();
    await vi.advanceTimersByTimeAsync(0);
    expect(polls()).toBe(3);
    await vi.advanceTimersByTimeAsync(1000);
    expect(polls()).toBe(4);
    phaseCb({phase: 'failed', detail: 'port 8787 in use'});
    expect(m.state.reachReason).toBe('port 8787 in use');
    expect(m.state.sidecarPhase).toBe('failed');
    phaseCb({phase: 'healthy', endpoint: 'http://127.0.0.1:9'});
    await vi.advanceTimersByTimeAsync(0);
    expect(polls()).toBe(5);
    wake();
    await vi.advanceTimersByTimeAsync(0);
    expect(polls()).toBe(6);
    stop();
    await vi.advanceTimersByTimeAsync(30000);
    expect(polls()).toBe(6);
  });
});
