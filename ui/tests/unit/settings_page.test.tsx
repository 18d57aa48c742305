import {afterEach, beforeEach, describe, expect, it, vi} from 'vitest';
import {createServer} from 'node:http';
import {createRequire} from 'node:module';
import {resetPageLogCounters} from '../../src/bridge/bridge';
import {EN} from '../../src/i18n/en';
import {CATALOGUES, localeStore} from '../../src/i18n/catalogue';
import type {Locale} from '../../src/i18n/locales';
import {BASE_LANGUAGES, languageChoices, languageClass} from '../../src/settings/languages';
import {readModelStatus} from '../../src/settings/models';
import {PROBE_CODE_TEXTS} from '../../src/settings/probes';
import {
  activeSectionAt, guideUrl, llmCardShows, modelNoticeShows, readLatencyRows, saveIndicator, speakingLanguage, sttCardShows,
} from '../../src/settings/page_model';
import {initialModelState, type ModelManagerState} from '../../src/settings/models';
import {SettingsQueue} from '../../src/settings/queue';
import {SettingsPage} from '../../src/settings/SettingsPage';
import {AccessibilityNotice} from '../../src/settings/SetupCards';
import {LLM_STORAGE_KEY, ROUTES_STORAGE_KEY, SyncedSettings, loadSyncedState} from '../../src/settings/synced';
import {makeSettingsWiring, type SettingsWiring} from '../../src/settings/wiring';
import {memoryStorage} from '../../src/storage';
import {FakeBridge, installBridge, removeBridge} from './fake_bridge';
import {byText, change, click, mount, settle, unmountAll} from './mount';

describe('page decisions', () => {
  it.each([
    [false, undefined, 'saved'], [false, 'failed', 'saved'], [true, 'healthy', 'pending_transient'],
    [true, 'adopted_external', 'pending_transient'], [true, 'failed', 'pending_no_service'], [true, undefined, 'pending_no_service'],
  ])('save indicator: pending %s, phase %s → %s', (pending, phase, want) => expect(saveIndicator(pending, phase)).toBe(want));

  it.each([['*', 'offered'], ['en', 'offered'], ['en-GB', 'regional'], ['zh-TW', 'offered'], ['pt-BR', 'unsupported'], ['', 'unsupported']])(
    'route language %j is %s', (code, cls) => expect(languageClass(code, languageChoices().map((c) => c.code))).toBe(cls));

  it('language choices: the model\'s spoken languages when it has them, zh-TW after zh', () => {
    expect(languageChoices().map((c) => c.code)).toEqual(['en', 'zh', 'zh-TW', 'fr', 'es', 'de', 'ja', 'ko', 'ru']);
    expect(languageChoices().find((c) => c.code === 'zh')!.label).toBe('中文');
    expect(languageChoices(['ja', 'en']).map((c) => c.code)).toEqual(['ja', 'en', 'zh-TW']);
    expect(BASE_LANGUAGES).toEqual(['en', 'zh', 'fr', 'es', 'de', 'ja', 'ko', 'ru']);
  });

  it('relay latency rows read leniently; nodes without paths are dropped', () => {
    expect(readLatencyRows([
      {short: '  tokyo ', selected: true, paths: [{kind: '', connect_ms: 12.4, rtt_ms: 30}, {kind: 'alternate', rtt_ms: -1}]},
      {short: 'x', paths: []}, {paths: [{connect_ms: 'fast'}]}, 'junk', null,
    ])).toEqual([
      {short: 'tokyo', selected: true, paths: [{kind: 'published', connect_ms: 12.4, rtt_ms: 30}, {kind: 'alternate'}]},
      {selected: false, paths: [{kind: 'published'}]},
    ]);
    expect(readLatencyRows({nodes: 'x'})).toEqual([]);
  });

  it.each([
    [[0, 300, 900], 0, 500, 2000, 0], [[-400, 20, 700], 400, 500, 2000, 1], [[-400, 40, 700], 400, 500, 2000, 0],
    [[-900, -500, 600], 1499, 500, 2000, 2],
    // Under a bar two lines high (its lower edge at 78 px), a section just under it is the active one.
    [[-400, 78, 700], 400, 500, 2000, 1, 86], [[-400, 90, 700], 400, 500, 2000, 0, 86],
  ])('active section for tops %j', (tops, top, h, full, want, line?: number) =>
    expect(activeSectionAt(tops, top, h, full, line)).toBe(want));

  it.each([['en', 'https://sorvane.com/guide/model'], ['zh-CN', 'https://sorvane.com/zh-cn/guide/model'], ['de', 'https://sorvane.com/de/guide/model']])(
    'guide for %s', (locale, url) => expect(guideUrl(locale)).toBe(url));
});

function modelState(over: Record<string, unknown> = {}, extra: Partial<ModelManagerState> = {}): ModelManagerState {
  const entry = (id: string, spoken: string[]) => ({model_id: id, spoken, tier: 'recommended', loader: 'offline', license_class: 'osi',
    license: '', attribution: '', streaming: 'offline', bytes_total: 1048576});
  const snap = (id: string, state: string) => ({state, model_id: id, dir: '', bytes_done: 0, bytes_total: null, files_done: 0,
    files_total: 0, current_file: null, source: null, resumed_from_bytes: 0, disk_bytes: 0, rate_bytes_per_sec: null, error: null});
  const status = readModelStatus({...snap('en-pack', 'absent'), catalog: [entry('en-pack', ['en']), entry('de-pack', ['de'])],
    models: [snap('en-pack', 'absent'), snap('de-pack', 'absent')], spoken_langs: ['en', 'de', 'zh'], busy_model_id: null, ...over})!;
  return {...initialModelState(), status, snapshot: status.snapshot, reach: 'ok', ...extra};
}

describe('setup cards', () => {
  it.each([
    ['de-DE', 'de', modelState()],
    ['de-DE', 'en', modelState({spoken_langs: ['en', 'zh']})],
    ['C', 'en', modelState()],
    ['zh-CN', 'zh', {...modelState(), status: null}],
  ])('system language %s speaks %s', (sys, want, st) => expect(speakingLanguage(sys, st as ModelManagerState)).toBe(want));

  it.each([
    ['shows', modelState(), false, 'de', true],
    ['dismissed', modelState(), true, 'de', false],
    ['status unknown', {...initialModelState()}, false, 'de', false],
    ['a model busy', modelState({busy_model_id: 'en-pack'}), false, 'de', false],
    ['no pack for the language', modelState(), false, 'ja', false],
    ['a pack in use', modelState({models: [{state: 'ready', model_id: 'de-pack'}]}), false, 'de', false],
  ])('speech card: %s', (_, st, dismissed, lang, want) => expect(sttCardShows(st as ModelManagerState, dismissed, lang)).toBe(want));

  const synced = (engine: string, usable = true) => ({...loadSyncedState(memoryStorage()),
    routings: [{language: 'zh', engine_id: engine}], llmCapabilityUsable: usable});
  it.each([
    ['not ready, built-in route', modelState(), synced('sherpa-local'), false, true],
    ['suppressed by the speech card', modelState(), synced('sherpa-local'), true, false],
    ['no built-in route', modelState(), synced('deepgram'), false, false],
    ['some pack ready', modelState({models: [{state: 'ready', model_id: 'x'}]}), synced('sherpa-local'), false, false],
    ['dismissed', modelState({}, {noticeDismissed: true}), synced('sherpa-local'), false, false],
    ['state unknown', initialModelState(), synced('sherpa-local'), false, false],
  ])('model notice: %s', (_, st, s, suppressed, want) => expect(modelNoticeShows(st, s, suppressed)).toBe(want));

  it('the language-model card shows while the capability is unusable and not dismissed', () => {
    expect([llmCardShows(synced('x', false), false), llmCardShows(synced('x', false), true), llmCardShows(synced('x', true), false)])
      .toEqual([true, false, false]);
  });
});

describe('the settings page', () => {
  let bridge: FakeBridge;
  let w: SettingsWiring;

  beforeEach(() => {
    vi.useRealTimers();
    localeStore.set('en');
    bridge = installBridge();
    bridge.handlers = {
      append_forensic: () => null,
      cloud_status: () => ({endpoint: '', key_set: false, readiness: 'no_key'}),
      sidecar_state: () => ({phase: 'healthy', endpoint: null}),
      autostart_state: () => ({enabled: false, exe_path: '/usr/bin/sorvane'}),
      settings_update: () => true,
      update_state: () => ({current_version: '0.3.119', form: 'dev'}),
      accessibility_status: () => ({supported: false, trusted: true}),
    };
    const storage = memoryStorage();
    const queue = new SettingsQueue(storage, (k, v, s) => bridge.invoke('settings_update', {key: k, value: v, stamp: s}).then((a) => a === true));
    w = makeSettingsWiring(storage, new SyncedSettings(storage, queue), queue);
  });
  afterEach(() => {
    unmountAll();
    removeBridge();
    resetPageLogCounters();
  });

  const page = async () => {
    w.updates.start();
    const c = mount(<SettingsPage w={w} />);
    await settle();
    return c;
  };

  it('reads every setting with its default', async () => {
    const c = await page();
    const route = c.querySelector('tr.route')!;
    expect((route.querySelector('.route-lang') as HTMLSelectElement).value).toBe('zh');
    expect((route.querySelector('.route-preset') as HTMLSelectElement).value).toBe('builtin-sherpa-local');
    expect((route.querySelector('.route-endpoint') as HTMLInputElement).placeholder).toBe(EN.stt_builtin_no_endpoint);
    const preset = c.querySelector('#sv-llm-preset') as HTMLSelectElement;
    expect(preset.options[0]!.textContent).toBe(EN.preset_choose);
    expect(preset.options[0]!.disabled).toBe(true);
    expect((c.querySelector('#sv-llm-protocol') as HTMLSelectElement).value).toBe('openai-compatible');
    expect((c.querySelector('#sv-llm-apikey') as HTMLInputElement).type).toBe('password');
    expect((c.querySelector('#sv-ui-language') as HTMLSelectElement).value).toBe('en');
    expect((c.querySelector('#sv-theme') as HTMLSelectElement).value).toBe('system');
    expect(c.querySelector('#sv-autostart')!.getAttribute('aria-checked')).toBe('false');
    expect(c.querySelector('.save-indicator')!.getAttribute('data-state')).toBe('saved');
    expect(c.querySelector('#sv-version')!.textContent).toBe('0.3.119');
    expect(c.querySelector('.update-card')!.textContent).toContain(EN.upd_dev_note);
    expect(byText(c, EN.set_account_signed_out)).toBeTruthy();
  });

  it('each edit is applied, stored and queued under its key', async () => {
    const c = await page();
    change(c.querySelector('.route-preset'), 'lan-whisper-http');
    expect(w.queue.latest['stt.routings']).toEqual([{language: 'zh', engine_id: 'openai-whisper', endpoint: 'http://localhost:8200/v1',
      model: 'whisper-large-v3-turbo', api_key: ''}]);
    change(c.querySelector('.route-endpoint'), 'http://10.0.0.2:8200/v1');
    expect((w.queue.latest['stt.routings'] as Array<{endpoint: string}>)[0]!.endpoint).toBe('http://10.0.0.2:8200/v1');
    expect((c.querySelector('.route-preset') as HTMLSelectElement).value).toBe('');
    expect(c.querySelector('.route-preset option')!.textContent).toBe(`${EN.stt_engine_custom} / openai-whisper`);
    click(byText(c, EN.stt_add_lang));
    change(c.querySelectorAll('.route-lang')[1], 'de');
    expect((w.queue.latest['stt.routings'] as Array<{language: string}>).map((r) => r.language)).toEqual(['zh', 'de']);
    click(c.querySelectorAll('.route-delete')[0]);
    expect((w.queue.latest['stt.routings'] as Array<{language: string}>).map((r) => r.language)).toEqual(['de']);
    expect(JSON.parse(w.storage.get(ROUTES_STORAGE_KEY)!)).toEqual(w.queue.latest['stt.routings']);

    change(c.querySelector('#sv-llm-preset'), 'lan-vllm-qwen35');
    expect(w.queue.latest['llm.config']).toEqual({protocol: 'openai-compatible', endpoint: 'http://localhost:8000/v1', api_key: 'EMPTY', model: 'Qwen3.5-4B'});
    change(c.querySelector('#sv-llm-model'), 'Qwen3.5-9B');
    expect(JSON.parse(w.storage.get(LLM_STORAGE_KEY)!).preset_id).toBe('custom');
    change(c.querySelector('#sv-llm-protocol'), 'anthropic');
    expect((w.queue.latest['llm.config'] as {protocol: string}).protocol).toBe('anthropic');
    expect(w.queue.isKeyPending('llm.config')).toBe(true);
    await new Promise((r) => setTimeout(r, 250));
    expect(bridge.callsOf('settings_update').map((c) => c.args.key).sort()).toEqual(['llm.config', 'stt.routings']);
  });

  it('a typed API key reaches the queue but never a log line, and stays masked', async () => {
    bridge.handlers.settings_update = () => false;
    const c = await page();
    const key = 'sk-test-7f3a9c1d5e';
    change(c.querySelector('#sv-llm-apikey'), key);
    expect((w.queue.latest['llm.config'] as {api_key: string}).api_key).toBe(key);
    await new Promise((r) => setTimeout(r, 250));
    await settle();
    const lines = bridge.callsOf('append_forensic').map((x) => String(x.args.line));
    expect(lines.some((l) => l.includes(key))).toBe(false);
    expect((c.querySelector('#sv-llm-apikey') as HTMLInputElement).type).toBe('password');
    expect(c.textContent).not.toContain(key);
    expect(c.querySelector('.save-indicator')!.getAttribute('data-state')).toBe('pending_transient');
  });

  it('marks a duplicate route, a regional and an unsupported language', async () => {
    w.synced.state = {...w.synced.state, routings: [{language: 'en', engine_id: 'deepgram'}, {language: 'en', engine_id: 'funasr'},
      {language: 'en-GB', engine_id: 'funasr'}, {language: 'pt', engine_id: 'funasr'}]};
    const c = await page();
    const notes = [...c.querySelectorAll('.route-note')].map((n) => n.textContent);
    expect(notes[0]).toBe('');
    expect(notes[1]).toBe(EN.stt_lang_duplicate);
    expect(notes[3]).toContain(EN.stt_lang_unsupported);
    const regional = c.querySelectorAll('.route-lang')[2] as HTMLSelectElement;
    expect(regional.options[0]!.textContent).toBe('English (en-GB)');
    const first = c.querySelectorAll('.route-lang')[0] as HTMLSelectElement;
    expect([...first.options].find((o) => o.value === 'en')!.disabled).toBe(true);
  });

  it.each([
    ['a read failure', () => {
      throw 'no entry reader';
    }, `${EN.set_prefs_autostart_read_failed}no entry reader`],
    ['an answer of another shape', () => ({enabled: 'yes'}), `${EN.set_prefs_autostart_read_failed}${EN.set_prefs_autostart_unrecognised_shape}`],
  ])('autostart: %s', async (_, handler, text) => {
    bridge.handlers.autostart_state = handler;
    const c = await page();
    expect(c.querySelector('.autostart-error')!.textContent).toBe(text);
    expect(c.querySelector('#sv-autostart')!.getAttribute('aria-busy')).toBe('true');
    bridge.handlers.autostart_state = () => ({enabled: true, exe_path: '/x', registered_cmd: '"/x" --sorvane-autostart', registered_exe_exists: false});
    click(c.querySelector('#sv-autostart'));
    await settle();
    expect(bridge.callsOf('autostart_set')).toEqual([]);
    expect(c.querySelector('#sv-autostart')!.getAttribute('aria-checked')).toBe('true');
    expect(c.querySelector('.autostart-path')!.textContent).toBe(`${EN.set_prefs_autostart_path}"/x" --sorvane-autostart`);
    expect(c.querySelector('.autostart-dead')).toBeTruthy();
  });

  it('autostart: a click sets the opposite; a failed set shows the reason and reads again', async () => {
    let enabled = false;
    bridge.handlers.autostart_state = () => ({enabled, exe_path: '/x'});
    bridge.handlers.autostart_set = (a) => {
      if (a.enable === true && enabled === false && bridge.callsOf('autostart_set').length > 1) throw 'write failed: read-only';
      enabled = a.enable === true;
      return {enabled, exe_path: '/x'};
    };
    const c = await page();
    click(c.querySelector('#sv-autostart'));
    await settle();
    expect(c.querySelector('#sv-autostart')!.getAttribute('aria-checked')).toBe('true');
    click(c.querySelector('#sv-autostart'));
    await settle();
    expect(c.querySelector('#sv-autostart')!.getAttribute('aria-checked')).toBe('false');
    const reads = bridge.callsOf('autostart_state').length;
    click(c.querySelector('#sv-autostart'));
    await settle();
    expect(bridge.callsOf('autostart_set').map((x) => x.args.enable)).toEqual([true, false, true]);
    expect(c.querySelector('.autostart-error')!.textContent).toBe(`${EN.set_prefs_autostart_failed}write failed: read-only`);
    expect(bridge.callsOf('autostart_state').length).toBe(reads + 1);
  });

  it('with a Cloud Key the latency panel lists nodes; one path shows no path label', async () => {
    bridge.handlers.cloud_status = () => ({endpoint: 'https://c', key_set: true, readiness: 'ready'});
    bridge.handlers.relay_latency_check = () => [
      {short: 'tokyo', selected: true, paths: [{kind: 'published', connect_ms: 10, rtt_ms: 31.6}]},
      {short: 'osaka', paths: [{kind: 'published', rtt_ms: 50}, {kind: 'alternate'}]},
    ];
    const c = await page();
    click(byText(c, EN.node_lat_check));
    await settle();
    const rows = [...c.querySelectorAll('.node-row')];
    expect(rows[0]!.textContent).toBe(`tokyo${EN.node_lat_here}${EN.node_lat_connect} 10 ms · ${EN.node_lat_latency} 32 ms`);
    expect(rows[1]!.textContent).toBe(`osaka${EN.node_lat_via_cloud} ${EN.node_lat_latency} 50 ms${EN.node_lat_via_direct} ${EN.node_lat_unanswered}`);
  });

  it('the log folder is the one the core reports writing to, also in the failed-open line', async () => {
    const shown = await page();
    // A core that cannot say shows the usual folder.
    expect(shown.querySelector('#sv-log-folder')!.textContent).toBe(EN.set_about_log_path);
    unmountAll();
    bridge.handlers.log_directory = () => '/tmp/try-1/data';
    bridge.handlers.open_log_directory = () => {
      throw '日志目录不存在或无法访问：/tmp/try-1/data';
    };
    const c = await page();
    expect(c.querySelector('#sv-log-folder')!.textContent).toBe('/tmp/try-1/data');
    click(byText(c, EN.set_about_log_open));
    await settle();
    expect(c.querySelector('.warn')!.textContent).toBe(
      `${EN.set_about_log_open_failed} /tmp/try-1/data 日志目录不存在或无法访问：/tmp/try-1/data`);
    expect(c.textContent).not.toContain(EN.set_about_log_path);
  });

  it('the language and theme selects store the choice and tell the other window', async () => {
    const c = await page();
    change(c.querySelector('#sv-theme'), 'dark');
    change(c.querySelector('#sv-theme'), 'purple');
    expect(w.storage.get('sorvane.ui.theme')).toBe('dark');
    change(c.querySelector('#sv-ui-language'), 'de');
    expect(localeStore.locale).toBe('de');
    await settle();
    expect(c.querySelector('h2')!.textContent).toBe('Einstellungen');
    localeStore.set('en');
  });
});

describe('the probe panels follow a language switch', () => {
  let bridge: FakeBridge;
  let w: SettingsWiring;
  // The speech server fixture's probe routes, served on loopback as the local server serves them.
  const fixture = createRequire(import.meta.url)('../../../tests/fixtures/speech-models.js') as {
    handle: (req: unknown, res: unknown) => boolean;
  };
  const server = createServer((req, res) => {
    if (!fixture.handle(req, res)) res.writeHead(404).end();
  });

  beforeEach(async () => {
    localeStore.set('en');
    await new Promise<void>((r) => server.listen(0, '127.0.0.1', () => r()));
    bridge = installBridge();
    bridge.handlers = {
      append_forensic: () => null,
      cloud_status: () => ({endpoint: '', key_set: false, readiness: 'no_key'}),
      sidecar_state: () => ({phase: 'healthy', endpoint: `http://127.0.0.1:${(server.address() as {port: number}).port}`}),
      autostart_state: () => ({enabled: false, exe_path: '/usr/bin/sorvane'}),
      settings_update: () => true,
      update_state: () => ({current_version: '0.3.119', form: 'dev'}),
      accessibility_status: () => ({supported: false, trusted: true}),
    };
    const storage = memoryStorage();
    const queue = new SettingsQueue(storage, async () => true);
    w = makeSettingsWiring(storage, new SyncedSettings(storage, queue), queue);
  });
  afterEach(async () => {
    unmountAll();
    removeBridge();
    resetPageLogCounters();
    localeStore.set('en');
    await new Promise((r) => server.close(r));
  });

  // Every text a panel shows, row by row.
  const panel = (c: HTMLElement, section: string) => {
    const p = c.querySelector(`#set-${section} .probe-panel`);
    if (!p) return undefined;
    const text = (el: Element, sel: string) => el.querySelector(sel)?.textContent ?? null;
    return {
      rows: [...p.querySelectorAll('.probe-row')].map((row) => ({
        label: text(row, '.probe-label'), headline: text(row, '.probe-headline'), meta: text(row, '.probe-head .muted'),
        lines: [...row.querySelectorAll('.probe-line')].map((l) => l.textContent),
        toggle: text(row, '.probe-detail button'), detail: text(row, '.probe-detail-text'),
      })),
      hint: text(p, '.probe-hint'),
    };
  };
  // What the speech panel (no route configured: the page's own failure, its detail unfolded) and
  // the language-model panel (the fixture's success) say in a language.
  const expected = (locale: Locale) => {
    const c = CATALOGUES[locale];
    const code = PROBE_CODE_TEXTS.STT_CONFIG_MISSING!;
    return {
      stt: {rows: [{label: c.stt_title, headline: locale === 'zh-CN' ? code.zh_CN : code.en, meta: `${c.probe_latency} 0 ms`,
        lines: [`${c.probe_model} ${c.probe_none}`, `${c.probe_sample} ${c.probe_none}`],
        toggle: `${c.probe_detail} ▾`, detail: `STT_CONFIG_MISSING: ${c.probe_no_routing}`}], hint: c.probe_hint},
      llm: {rows: [{label: c.llm_title, headline: c.probe_ok, meta: `${c.probe_latency} 212 ms · ${c.probe_byok}`,
        lines: [`${c.probe_model} ${c.probe_none}`, `${c.probe_sample} pong`], toggle: null, detail: null}], hint: c.probe_hint},
    };
  };

  it('after "Test connection", every text of both panels reads in the language chosen next', async () => {
    w.updates.start();
    const c = mount(<SettingsPage w={w} />);
    await settle();
    click(c.querySelector('.route-delete'));
    change(c.querySelector('#sv-llm-apikey'), 'sk-probe-1');
    click(c.querySelector('#set-stt .probe-run'));
    click(c.querySelector('#set-llm .probe-run'));
    while (panel(c, 'llm')?.rows.length !== 1 || panel(c, 'stt')?.rows.length !== 1) await settle(1);
    click(c.querySelector('#set-stt .probe-detail button'));
    expect({stt: panel(c, 'stt'), llm: panel(c, 'llm')}).toEqual(expected('en'));

    for (const locale of ['de', 'zh-CN'] as const) {
      change(c.querySelector('#sv-ui-language'), locale);
      await settle();
      expect({stt: panel(c, 'stt'), llm: panel(c, 'llm')}).toEqual(expected(locale));
    }
  });
});

describe('the accessibility notice', () => {
  afterEach(() => {
    unmountAll();
    removeBridge();
  });

  it.each([
    ['unsupported: asks once and never shows', {supported: false, trusted: false}, false, false],
    ['supported and not trusted: shows and keeps asking', {supported: true, trusted: false}, true, true],
    ['supported and trusted: hidden, keeps asking', {supported: true, trusted: true}, false, true],
  ])('%s', async (_, answer, shows, keepsAsking) => {
    const bridge = installBridge();
    bridge.handlers.accessibility_status = () => answer;
    const c = mount(<AccessibilityNotice pollMs={10} />);
    await new Promise((r) => setTimeout(r, 60));
    await settle();
    expect(c.querySelector('.notice') !== null).toBe(shows);
    expect(bridge.callsOf('accessibility_status').length > 1).toBe(keepsAsking);
  });
});
