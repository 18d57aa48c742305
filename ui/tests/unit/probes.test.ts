import {describe, expect, it} from 'vitest';
import {LocaleStore} from '../../src/i18n/catalogue';
import {LOCALES} from '../../src/i18n/locales';
import {EN} from '../../src/i18n/en';
import {
  codeText, PROBE_CODE_TEXTS, ProbeRunner, probeRequest, probeRow, readProbeResult, rowFor, runLlmProbe, runSttProbe,
  type ProbeOutcome,
} from '../../src/settings/probes';
import type {FetchFn} from '../../src/settings/models';

const storeFor = (tag: (typeof LOCALES)[number]['tag']) => {
  const s = new LocaleStore(document.implementation.createHTMLDocument(''));
  s.set(tag);
  return s;
};
const en = storeFor('en');
const worded = (rows: ProbeOutcome[]) => rows.map((r) => probeRow(r, en));

function answering(body: string, status = 200) {
  const seen: Array<{url: string; body: unknown; headers: unknown}> = [];
  const fetchFn: FetchFn = async (url, init) => {
    seen.push({url, body: JSON.parse(String(init.body)), headers: init.headers});
    return new Response(body, {status});
  };
  return {fetchFn, seen};
}

describe('result rows', () => {
  it.each([
    ['transcribe', 'probe_note_silent'], ['handshake', 'probe_note_handshake'], ['local-model', 'probe_note_local'],
    ['completion', 'probe_note_empty'], ['something-else', 'probe_note_empty'],
  ])('a success with an empty sample and kind %s shows its note', (kind, key) => {
    const row = rowFor('en · x', readProbeResult({ok: true, latency_ms: 12.6, sample_output: '', probe_kind: kind})!, en);
    expect(row).toMatchObject({ok: true, headline: 'Connection OK', latency: '13 ms', sample: EN[key], sampleIsNote: true,
      model: 'Not provided', byok: 'Platform endpoint', detail: ''});
  });

  it('a success with output, an echoed model and the user\'s own key', () => {
    const row = rowFor('LLM', readProbeResult({ok: true, latency_ms: -4, sample_output: '<b>pong</b>', model_echoed: 'gpt-4o', byok: true})!, en);
    expect(row).toMatchObject({latency: '0 ms', sample: '<b>pong</b>', sampleIsNote: false, model: 'gpt-4o', byok: 'Your own key'});
  });

  it.each([
    [{ok: false, code: 'STT_PROBE_SCHEME_MISMATCH', message: 'tls'}, PROBE_CODE_TEXTS.STT_PROBE_SCHEME_MISMATCH!.en, 'STT_PROBE_SCHEME_MISMATCH: tls'],
    [{ok: false, code: 'WEIRD_CODE', message: 'm'}, 'WEIRD_CODE', 'WEIRD_CODE: m'],
    // Codes beyond the probe's own: the server may pass on any code of the shared table.
    [{ok: false, code: 'QUOTA_EXCEEDED', message: 'q'}, 'Usage quota used up.', 'QUOTA_EXCEEDED: q'],
    [{ok: false, code: 'PAIR_PCID_UNKNOWN', message: 'p'}, 'No computer has this PCID.', 'PAIR_PCID_UNKNOWN: p'],
    [{ok: false, message: 'only a message'}, EN.probe_note_empty, 'only a message'],
    [{ok: false, code: 5, message: null, latency_ms: 'x'}, EN.probe_note_empty, ''],
  ])('failure %j', (answer, headline, detail) => {
    const row = rowFor('r', readProbeResult(answer)!, en);
    expect(row).toMatchObject({ok: false, headline, detail, sample: 'Not provided', sampleIsNote: true, byok: '', latency: '0 ms'});
  });

  it.each([[null], ['ok'], [[]], [{ok: 'true'}], [{}]])('%j is not a probe result', (x) => expect(readProbeResult(x)).toBeUndefined());

  it('code texts: Chinese under zh-CN, English in every other locale, the code for unknown codes', () => {
    for (const {tag} of LOCALES) {
      const store = storeFor(tag);
      for (const [code, texts] of Object.entries(PROBE_CODE_TEXTS)) {
        expect(codeText(code, store)).toBe(tag === 'zh-CN' ? texts.zh_CN : texts.en);
        const row = rowFor('x', {ok: false, code, message: 'm', latency_ms: 0}, store);
        expect(row.headline).toBe(codeText(code, store));
      }
      expect(rowFor('x', {ok: false, code: 'NOPE', message: '', latency_ms: 0}, store).headline).toBe('NOPE');
      // The panel's own texts come from the locale's catalogue.
      expect(rowFor('x', {ok: true, latency_ms: 1, sample_output: 'a', model_echoed: null, probe_kind: 'c', byok: false}, store).headline)
        .toBe(store.catalogue().probe_ok);
    }
    expect(Object.values(PROBE_CODE_TEXTS).every((t) => t.zh_CN !== t.en && t.zh_CN.length > 0 && t.en.length > 0)).toBe(true);
    expect(Object.keys(PROBE_CODE_TEXTS)).toHaveLength(86);
  });
});

describe('probe requests', () => {
  it('posts JSON to the local server and reads its answer', async () => {
    const {fetchFn, seen} = answering(JSON.stringify({ok: false, code: 'LLM_AUTH_FAIL', message: '401', latency_ms: 40}));
    const rows = worded(await runLlmProbe({preset_id: 'x', protocol: 'anthropic', endpoint: 'https://a', api_key: 'sk-1', model: 'm'},
      {endpoint: async () => 'http://127.0.0.1:7/', fetchFn}));
    expect(seen).toEqual([{url: 'http://127.0.0.1:7/api/probe/llm', headers: {'content-type': 'application/json'},
      body: {protocol: 'anthropic', endpoint: 'https://a', api_key: 'sk-1', model: 'm'}}]);
    expect(rows).toEqual([expect.objectContaining({label: 'Language model', headline: 'LLM authentication failed, check API key.',
      detail: 'LLM_AUTH_FAIL: 401', latency: '40 ms'})]);
  });

  it.each([
    ['an HTML error page', '<html>502</html>', 502, /JSON|token|Unexpected/],
    ['JSON of the wrong shape', '{"status":"fine"}', 200, /^unexpected probe response \(http 200\)$/],
  ])('%s gives the page\'s own failure', async (_, body, status, message) => {
    const {fetchFn} = answering(body, status);
    const r = await probeRequest('/api/probe/stt', {}, async () => 'http://127.0.0.1:7', fetchFn);
    expect(r.ok).toBe(false);
    if (!r.ok) {
      expect(r.code).toBe('STT_PROBE_FAIL');
      expect(r.message).toMatch(message);
    }
  });

  it('with the local service down every route says so, without any request', async () => {
    const {fetchFn, seen} = answering('{}');
    const routes = [{language: 'en', engine_id: 'sherpa-local'}, {language: '*', engine_id: 'deepgram'}];
    const rows = worded(await runSttProbe(routes, {endpoint: async () => undefined, fetchFn}));
    expect(seen).toEqual([]);
    expect(rows.map((r) => [r.label, r.headline, r.detail])).toEqual([
      ['en · sherpa-local', PROBE_CODE_TEXTS.STT_PROBE_FAIL!.en, `STT_PROBE_FAIL: ${EN.probe_no_server}`],
      ['* · deepgram', PROBE_CODE_TEXTS.STT_PROBE_FAIL!.en, `STT_PROBE_FAIL: ${EN.probe_no_server}`],
    ]);
  });

  it('one request per route in order, each with every route; a failed route does not stop the next', async () => {
    const seen: unknown[] = [];
    const fetchFn: FetchFn = async (_, init) => {
      const body = JSON.parse(String(init.body));
      seen.push(body.language);
      if (body.language === 'en') throw new TypeError('Load failed');
      return new Response(JSON.stringify({ok: true, latency_ms: 5, sample_output: 'hi'}));
    };
    const routes = [{language: 'en', engine_id: 'a'}, {language: 'zh', engine_id: 'b'}];
    const rows = worded(await runSttProbe(routes, {endpoint: async () => 'http://127.0.0.1:7', fetchFn}));
    expect(seen).toEqual(['en', 'zh']);
    expect(rows.map((r) => [r.ok, r.detail])).toEqual([[false, 'STT_PROBE_FAIL: Load failed'], [true, '']]);
  });

  it('no routes: one failed row without a request', async () => {
    const rows = worded(await runSttProbe([], {endpoint: async () => 'http://127.0.0.1:7'}));
    expect(rows).toEqual([expect.objectContaining({label: 'Speech recognition', headline: PROBE_CODE_TEXTS.STT_CONFIG_MISSING!.en,
      detail: `STT_CONFIG_MISSING: ${EN.probe_no_routing}`})]);
  });
});

describe('the probe runner', () => {
  it('refuses a second run while one runs; a reset during a run is followed by the results', async () => {
    const r = new ProbeRunner();
    let finish: (rows: never[]) => void = () => {};
    let calls = 0;
    const first = r.run(() => {
      calls++;
      return new Promise((res) => (finish = res));
    });
    await r.run(async () => {
      calls++;
      return [];
    });
    expect(calls).toBe(1);
    expect(r.state.running).toBe(true);
    r.reset();
    const row: ProbeOutcome = {label: {text: 'a'}, result: {ok: true, latency_ms: 1, sample_output: 'x', model_echoed: null, probe_kind: 'c', byok: false}};
    finish([row] as never[]);
    await first;
    expect(r.state).toEqual({running: false, rows: [row], expanded: -1});
    r.toggle(0);
    expect(r.state.expanded).toBe(0);
    r.toggle(0);
    expect(r.state.expanded).toBe(-1);
    r.toggle(0);
    r.reset();
    expect(r.state).toEqual({running: false, rows: [], expanded: -1});
    await r.run(async () => {
      throw new Error('boom');
    });
    expect(r.state.running).toBe(false);
  });
});
