import {describe, expect, it} from 'vitest';
import {LocaleStore} from '../../src/i18n/catalogue';
import {EN} from '../../src/i18n/en';
import {
  channelRowLook, channelRows, diagProbeRow, FaultMemory, focusVerdictDot, FocusProbe, probeRowLook, readFocusDiagnostic,
  readSidecarStatus, runDiagProbes, sidecarPhaseText, type DiagProbe,
} from '../../src/diag/diag';
import type {FetchFn} from '../../src/settings/models';
import {PROBE_CODE_TEXTS} from '../../src/settings/probes';
import type {LlmConfig, Route} from '../../src/settings/synced';

const en = (() => {
  const s = new LocaleStore(document.implementation.createHTMLDocument(''));
  s.set('en');
  return s;
})();

const worded = (rows: DiagProbe[]) => rows.map((r) => diagProbeRow(r, en));

const llm = (endpoint: string): LlmConfig => ({preset_id: 'custom', protocol: 'openai-compatible', endpoint, api_key: 'k-1', model: 'm-1'});

/** A local server stand-in answering each request by path and language from a table. */
function server(answers: (path: string, body: Record<string, unknown>) => unknown) {
  const seen: Array<{url: string; body: Record<string, unknown>}> = [];
  const fetchFn: FetchFn = async (url, init) => {
    const body = JSON.parse(String(init.body)) as Record<string, unknown>;
    seen.push({url, body});
    const a = answers(new URL(url).pathname, body);
    return new Response(typeof a === 'string' ? a : JSON.stringify(a), {status: 200});
  };
  return {fetchFn, seen};
}

const base = async () => 'http://127.0.0.1:41879/';

describe('the one-shot probe run', () => {
  it('with no route and no language-model endpoint: two orange rows and no request', async () => {
    const s = server(() => ({ok: true}));
    for (const endpoint of ['', '   ']) {
      const rows = worded(await runDiagProbes([], llm(endpoint), {endpoint: base, fetchFn: s.fetchFn}));
      expect(rows.map((r) => [r.label, r.headline, r.detail, r.latency])).toEqual([
        ['Speech recognition', EN.probe_no_routing, 'STT_CONFIG_MISSING', '0 ms'],
        ['Language model', EN.probe_no_llm, 'LLM_CONFIG_MISSING', '0 ms'],
      ]);
      expect(rows.map((r) => probeRowLook(r))).toEqual([
        {dot: 'orange', value: EN.probe_no_routing, loud: false},
        {dot: 'orange', value: EN.probe_no_llm, loud: false},
      ]);
    }
    expect(s.seen).toEqual([]);
  });

  it('two routes whose second fails: one request per route in order, the speech row shows the second failure', async () => {
    const routes: Route[] = [{language: 'zh', engine_id: 'sherpa-local'}, {language: 'en', engine_id: 'remote', endpoint: 'wss://x'}];
    const s = server((path, body) => {
      if (path === '/api/probe/llm') return {ok: true, latency_ms: 212.4, sample_output: 'pong', model_echoed: 'm-1', byok: true};
      return body.language === 'zh'
        ? {ok: true, latency_ms: 8, sample_output: '', probe_kind: 'local-model'}
        : {ok: false, code: 'STT_PROBE_SCHEME_MISMATCH', message: 'tls', latency_ms: 30};
    });
    const rows = worded(await runDiagProbes(routes, llm('https://llm.example/v1'), {endpoint: base, fetchFn: s.fetchFn}));
    expect(s.seen.map((r) => [r.url, r.body.language])).toEqual([
      ['http://127.0.0.1:41879/api/probe/stt', 'zh'],
      ['http://127.0.0.1:41879/api/probe/stt', 'en'],
      ['http://127.0.0.1:41879/api/probe/llm', undefined],
    ]);
    expect(s.seen[1]!.body.routings).toEqual(routes);
    expect(s.seen[2]!.body).toEqual({protocol: 'openai-compatible', endpoint: 'https://llm.example/v1', api_key: 'k-1', model: 'm-1'});
    expect(rows[0]).toMatchObject({label: 'Speech recognition', ok: false, detail: 'STT_PROBE_SCHEME_MISMATCH: tls'});
    expect(probeRowLook(rows[0]!)).toEqual({dot: 'red', value: PROBE_CODE_TEXTS.STT_PROBE_SCHEME_MISMATCH!.en, loud: true});
    expect(probeRowLook(rows[1]!)).toEqual({dot: 'green', value: 'Connection OK · 212 ms', loud: false});
  });

  it('every route succeeding: the speech row is the first route\'s success', async () => {
    const s = server((_, body) => ({ok: true, latency_ms: body.language === 'zh' ? 8 : 99, sample_output: ''}));
    const rows = worded(await runDiagProbes([{language: 'zh', engine_id: 'a'}, {language: 'en', engine_id: 'b'}], llm(''),
      {endpoint: base, fetchFn: s.fetchFn}));
    expect(probeRowLook(rows[0]!)).toEqual({dot: 'green', value: 'Connection OK · 8 ms', loud: false});
  });

  it.each([
    ['no address', async () => undefined],
    ['an empty address', async () => ''],
    ['a failing read', async () => {
      throw new Error('gone');
    }],
  ])('with the local service down (%s) both configured probes are red "not ready" rows without a request', async (_, endpoint) => {
    const s = server(() => ({ok: true}));
    const rows = worded(await runDiagProbes([{language: 'zh', engine_id: 'a'}], llm('https://llm.example'),
      {endpoint, fetchFn: s.fetchFn}));
    expect(s.seen).toEqual([]);
    expect(rows.map((r) => [r.detail, probeRowLook(r)])).toEqual([
      [`STT_PROBE_FAIL: ${EN.probe_no_server}`, {dot: 'red', value: PROBE_CODE_TEXTS.STT_PROBE_FAIL!.en, loud: true}],
      [`LLM_PROBE_FAIL: ${EN.probe_no_server}`, {dot: 'red', value: PROBE_CODE_TEXTS.LLM_PROBE_FAIL!.en, loud: true}],
    ]);
  });

  it('a server\'s own missing-config failure and an HTML error page are both red', async () => {
    const s = server((path) => (path === '/api/probe/llm' ? '<html>502</html>' : {ok: false, code: 'STT_CONFIG_MISSING', message: 'no route'}));
    const rows = worded(await runDiagProbes([{language: 'zh', engine_id: 'a'}], llm('x'), {endpoint: base, fetchFn: s.fetchFn}));
    // The server's failure carries its message in the detail, so it is not "nothing configured".
    expect(probeRowLook(rows[0]!).dot).toBe('red');
    expect(rows[1]).toMatchObject({ok: false});
    expect(rows[1]!.detail.startsWith('LLM_PROBE_FAIL: ')).toBe(true);
    expect(probeRowLook(rows[1]!).dot).toBe('red');
  });
});

describe('the last fault', () => {
  it('stays after the verdict turns green and follows each new fault', () => {
    const m = new FaultMemory();
    expect([undefined, 'key expired', 'key expired', undefined, '', 'refused', undefined].map((d) => m.note(d)))
      .toEqual([undefined, 'key expired', 'key expired', 'key expired', 'key expired', 'refused', 'refused']);
  });

  it('a fault that comes back after a green spell is noted again (it is the newest)', () => {
    const m = new FaultMemory();
    m.note('a');
    m.note('b');
    m.note(undefined);
    expect(m.note('a')).toBe('a');
  });
});

describe('channel rows and the local service label', () => {
  it.each([
    [{}, [['lan', 'orange', 'diag_ch_unknown'], ['cloud', 'orange', 'diag_ch_unknown']]],
    [{lan: {connected: true}}, [['lan', 'green', 'diag_ch_up'], ['cloud', 'orange', 'diag_ch_unknown']]],
    [{lan: {connected: 'true'}, cloud: {connected: false}}, [['lan', 'orange', 'diag_ch_down'], ['cloud', 'orange', 'diag_ch_down']]],
    [{cloud: {connected: true}}, [['lan', 'orange', 'diag_ch_unknown'], ['cloud', 'green', 'diag_ch_up']]],
  ])('%j', (channels, want) => {
    expect(channelRows(channels).map((r) => [r.channel, channelRowLook(r).dot, channelRowLook(r).key])).toEqual(want);
  });

  it.each([
    [undefined, '—'],
    [{phase: 'failed', detail: 'EADDRINUSE'}, EN.sidecar_failed],
    [{phase: 'healthy'}, EN.sidecar_healthy],
    [{phase: 'adopted_external'}, EN.sidecar_adopted],
    [{phase: 'awaiting_health'}, EN.sidecar_starting],
    [{phase: 'suspended'}, EN.dev_chan_lan_suspended],
    [{phase: 'rebooting_the_moon'}, 'rebooting_the_moon'],
    [{phase: 7}, '—'],
    ['healthy', '—'],
  ])('%j → %s', (value, label) => {
    expect(sidecarPhaseText(readSidecarStatus(value), en)).toBe(label);
  });

  it('the status reader keeps a detail only when it is a non-empty text', () => {
    expect(readSidecarStatus({phase: 'failed', endpoint: null, detail: ''})).toEqual({phase: 'failed'});
    expect(readSidecarStatus({phase: 'healthy', endpoint: 'http://127.0.0.1:1', detail: 'x'}))
      .toEqual({phase: 'healthy', endpoint: 'http://127.0.0.1:1', detail: 'x'});
  });
});

describe('the focus diagnostic', () => {
  const full = {verdict: 'NotInput', would_refuse: 'INJECT_NO_TEXT_TARGET', foreground_hwnd: 0x2a00007, foreground_title: 'menu',
    foreground_process: 'xterm', focus_hwnd: 0x2a00008, caret_hwnd: 0, gui_info_ok: true, focus_is_foreground: false};

  it.each([
    [full, full, 'red'],
    [{...full, verdict: 'Input', would_refuse: null}, {...full, verdict: 'Input', would_refuse: null}, 'green'],
    [{verdict: 'input', would_refuse: '', foreground_hwnd: -1, focus_hwnd: 1.5, caret_hwnd: '7', gui_info_ok: 'true', foreground_title: 3},
      {verdict: 'Unknown', would_refuse: null, foreground_hwnd: 0, foreground_title: '', foreground_process: '', focus_hwnd: 0,
        caret_hwnd: 0, gui_info_ok: false, focus_is_foreground: false}, 'orange'],
  ])('%j is read field by field', (answer, want, dot) => {
    const d = readFocusDiagnostic(answer)!;
    expect(d).toEqual(want);
    expect(focusVerdictDot(d)).toBe(dot);
  });

  it.each([[null], [[]], ['Input']])('%j is no diagnostic', (x) => expect(readFocusDiagnostic(x)).toBeUndefined());
});

describe('the focus probe', () => {
  function clock() {
    let fn: (() => void) | undefined;
    return {
      every: (f: () => void) => ((fn = f), 'timer'),
      cancel: () => (fn = undefined),
      tick: () => fn?.(),
      get running() {
        return fn !== undefined;
      },
    };
  }

  it('counts down, reads once at the end, and ignores a second start meanwhile', async () => {
    const c = clock();
    let reads = 0;
    const probe = new FocusProbe({every: c.every, cancel: c.cancel, seconds: 3, read: async () => {
      reads++;
      return {ok: true, data: {verdict: 'Input', foreground_title: 'xterm', foreground_hwnd: 5}};
    }});
    const seen: string[] = [];
    probe.subscribe((s) => seen.push(s.phase === 'counting' ? `counting ${s.left}` : s.phase));
    probe.start();
    probe.start();
    c.tick();
    probe.start();
    c.tick();
    expect(reads).toBe(0);
    c.tick();
    await Promise.resolve();
    await Promise.resolve();
    expect(reads).toBe(1);
    expect(c.running).toBe(false);
    expect(seen).toEqual(['counting 3', 'counting 2', 'counting 1', 'reading', 'done']);
    expect(probe.state).toMatchObject({phase: 'done', result: {verdict: 'Input', foreground_title: 'xterm'}});
    // Another run may follow a finished one.
    probe.start();
    expect(probe.state).toEqual({phase: 'counting', left: 3});
  });

  it.each([
    [async () => ({ok: false as const, reason: 'Command focus_diagnostic not found'}), 'Command focus_diagnostic not found'],
    [async () => ({ok: true as const, data: 'nonsense'}), 'unrecognised answer'],
    [async () => {
      throw 'bridge gone';
    }, 'bridge gone'],
  ])('a failed read ends as failed with its reason (%#)', async (read, reason) => {
    const c = clock();
    const probe = new FocusProbe({every: c.every, cancel: c.cancel, seconds: 1, read});
    probe.start();
    c.tick();
    await new Promise((r) => setTimeout(r, 0));
    expect(probe.state).toEqual({phase: 'failed', reason});
  });

  it('leaving the page during the countdown stops it without a read', () => {
    const c = clock();
    let reads = 0;
    const probe = new FocusProbe({every: c.every, cancel: c.cancel, seconds: 2, read: async () => (reads++, {ok: true, data: {}})});
    probe.start();
    probe.dispose();
    expect(c.running).toBe(false);
    c.tick();
    c.tick();
    expect(reads).toBe(0);
  });
});
