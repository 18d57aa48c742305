import {afterEach, beforeEach, expect, it} from 'vitest';
import {ConnDiagPage} from '../../src/diag/ConnDiagPage';
import {EN} from '../../src/i18n/en';
import {CATALOGUES, localeStore} from '../../src/i18n/catalogue';
import {LOCALES} from '../../src/i18n/locales';
import {CapsuleController} from '../../src/capsule/controller';
import {CapsuleCard} from '../../src/ui/CapsuleApp';
import {memoryStorage} from '../../src/storage';
import type {FetchFn} from '../../src/settings/models';
import {ConnectionState} from '../../src/shell/connection';
import {installBridge, removeBridge, type FakeBridge} from './fake_bridge';
import {click, mount, settle, unmountAll} from './mount';

let bridge: FakeBridge;
const text = (root: ParentNode, sel: string) => root.querySelector(sel)?.textContent ?? null;

beforeEach(() => {
  localeStore.set('en');
  bridge = installBridge();
  bridge.handlers.sidecar_state = () => ({phase: 'healthy', endpoint: 'http://127.0.0.1:41879', detail: null});
  bridge.handlers.cloud_status = () => ({endpoint: '', key_set: false, readiness: 'no_key'});
  bridge.handlers.pairing_code = (a) => ({short_code: null, endpoint: 'ws://192.168.1.20:41879', pc_name: 'Desk',
    connected: true, mobiles: 1, machine_uid: 'a1b2c3', channel: a.channel});
});
afterEach(() => {
  unmountAll();
  removeBridge();
});

const noFetch: FetchFn = async () => {
  throw new Error('no request expected');
};

it('shows the verdict, the lan facts, both channels and the local service from the core', async () => {
  const connection = new ConnectionState();
  connection.keep({channel: 'lan', connected: true, registered: true, mobiles: 2, primary: true});
  const root = mount(<ConnDiagPage connection={connection} fetchFn={noFetch} />);
  await settle();
  expect(root.querySelector('#diag-verdict')?.getAttribute('data-dot')).toBe('green');
  expect(text(root, '.verdict-label')).toBe(EN.conn_online);
  expect(text(root, '.verdict-channel')).toBe(EN.dev_chan_lan);
  expect(text(root, '#diag-endpoint .diag-value')).toBe('ws://192.168.1.20:41879');
  expect(text(root, '#diag-socket .diag-value')).toBe(EN.cap_socket_ok);
  expect(text(root, '#diag-registered .diag-value')).toBe(EN.diag_registered_yes);
  expect(text(root, '#diag-mobiles .diag-value')).toBe('2');
  expect(text(root, '#diag-machine-uid .diag-value')).toBe('a1b2c3');
  expect(root.querySelector('#diag-loud')).toBeNull();
  expect(text(root, '#diag-ch-lan .diag-value')).toBe(EN.diag_ch_up);
  expect(root.querySelector('#diag-ch-cloud')?.getAttribute('data-dot')).toBe('orange');
  expect(text(root, '#diag-ch-cloud .diag-value')).toBe(EN.diag_ch_unknown);
  expect(text(root, '#diag-sidecar .diag-value')).toBe(EN.sidecar_healthy);
  expect(bridge.callsOf('pairing_code').map((c) => c.args)).toEqual([{channel: 'lan'}]);
  // Nothing configured: both probe rows orange, no request made.
  expect([...root.querySelectorAll('.diag-probe-row')].map((r) => r.getAttribute('data-dot'))).toEqual(['orange', 'orange']);
});

it('failed reads show the defaults: no endpoint row, the unreadable identity, "—" for the local service', async () => {
  for (const c of ['sidecar_state', 'cloud_status', 'pairing_code']) delete bridge.handlers[c];
  const root = mount(<ConnDiagPage connection={new ConnectionState()} fetchFn={noFetch} />);
  await settle();
  expect(root.querySelector('#diag-endpoint')).toBeNull();
  expect(text(root, '#diag-machine-uid .diag-value')).toBe(EN.diag_machine_uid_unknown);
  expect(text(root, '#diag-sidecar .diag-value')).toBe('—');
  expect(text(root, '#diag-socket .diag-value')).toBe(EN.cap_socket_down);
  expect(text(root, '#diag-registered .diag-value')).toBe(EN.diag_registered_no);
  expect(root.querySelector('#diag-verdict')?.getAttribute('data-dot')).toBe('grey');
});

it('a cloud fault seen once stays under "Last fault" after the verdict turns green; each event re-reads three commands', async () => {
  let readiness = 'ready';
  bridge.handlers.cloud_status = () => ({endpoint: 'https://c.example', key_set: true, readiness, auth_error: 'auth:expired'});
  const connection = new ConnectionState();
  connection.keep({channel: 'cloud', connected: true, registered: true, mobiles: 0, primary: true});
  const root = mount(<ConnDiagPage connection={connection} fetchFn={noFetch} />);
  await settle();
  expect(root.querySelector('#diag-loud')).toBeNull();

  readiness = 'rejected';
  const before = bridge.calls.length;
  bridge.dispatch('sorvane://cloud-state', {endpoint: 'https://c.example', key_set: true, readiness: 'rejected', auth_error: 'auth:expired'});
  await settle();
  expect(bridge.calls.slice(before).map((c) => c.name)).toEqual(['cloud_status', 'sidecar_state', 'pairing_code']);
  expect(root.querySelector('#diag-verdict')?.getAttribute('data-dot')).toBe('red');
  expect(text(root, '#diag-loud .diag-value')).toBe(EN.cloud_err_expired);
  expect(root.querySelector('#diag-loud .diag-value')?.classList.contains('loud')).toBe(true);

  readiness = 'ready';
  bridge.dispatch('sorvane://cloud-state', {endpoint: 'https://c.example', key_set: true, readiness: 'ready'});
  await settle();
  expect(root.querySelector('#diag-verdict')?.getAttribute('data-dot')).toBe('green');
  expect(text(root, '#diag-loud .diag-value')).toBe(EN.cloud_err_expired);
});

it('a local service in phase failed shows the loud label and the detail; leaving stops both listeners', async () => {
  const root = mount(<ConnDiagPage connection={new ConnectionState()} fetchFn={noFetch} />);
  await settle();
  expect(bridge.listenerCount('sorvane://sidecar-state')).toBe(1);
  bridge.dispatch('sorvane://sidecar-state', {phase: 'failed', endpoint: null, detail: 'spawn node: ENOENT'});
  await settle();
  expect(text(root, '#diag-sidecar .diag-value')).toBe(EN.sidecar_failed);
  expect(root.querySelector('#diag-sidecar .diag-value')?.classList.contains('loud')).toBe(true);
  expect(text(root, '#diag-sidecar-detail')).toBe('spawn node: ENOENT');
  // On lan a failed local service is the verdict's fault.
  expect(text(root, '#diag-loud .diag-value')).toBe(EN.dev_chan_lan_failed);
  unmountAll();
  expect(bridge.listenerCount('sorvane://sidecar-state')).toBe(0);
  expect(bridge.listenerCount('sorvane://cloud-state')).toBe(0);
});

it('the test button runs the probes again against the local server named by sidecar_state', async () => {
  const urls: string[] = [];
  const fetchFn: FetchFn = async (url) => {
    urls.push(url);
    return new Response(JSON.stringify({ok: true, latency_ms: 8, sample_output: ''}));
  };
  const synced = {state: {routings: [{language: 'zh', engine_id: 'sherpa-local'}], llmCapabilityUsable: true, llmModelRejected: false,
    llm: {preset_id: '', protocol: 'openai-compatible', endpoint: '', api_key: '', model: ''}}};
  const root = mount(<ConnDiagPage connection={new ConnectionState()} synced={synced} fetchFn={fetchFn} />);
  await settle(6);
  expect(urls).toEqual(['http://127.0.0.1:41879/api/probe/stt']);
  expect([...root.querySelectorAll('.diag-probe-row .diag-value')].map((e) => e.textContent))
    .toEqual(['Connection OK · 8 ms', EN.probe_no_llm]);
  click(root.querySelector('#diag-test'));
  await settle(6);
  expect(urls).toHaveLength(2);
});

it('the focus probe counts down, then shows what focus_diagnostic saw, or the failure', async () => {
  bridge.handlers.focus_diagnostic = () => ({verdict: 'NotInput', would_refuse: 'INJECT_NO_TEXT_TARGET', foreground_hwnd: 0x1e00003,
    foreground_title: 'notes — xterm', foreground_process: '/usr/bin/xterm', focus_hwnd: 0, caret_hwnd: 0, gui_info_ok: true,
    focus_is_foreground: false});
  let tick: (() => void) | undefined;
  const focusDeps = {seconds: 2, every: (f: () => void) => ((tick = f), 1), cancel: () => (tick = undefined)};
  const root = mount(<ConnDiagPage connection={new ConnectionState()} fetchFn={noFetch} focusDeps={focusDeps} />);
  await settle();
  click(root.querySelector('#diag-focus-start'));
  expect(text(root, '#diag-focus-countdown')?.trim()).toBe(`${EN.diag_probe_countdown} · 2`);
  expect((root.querySelector('#diag-focus-start') as HTMLButtonElement).disabled).toBe(true);
  expect(bridge.callsOf('focus_diagnostic')).toHaveLength(0);
  tick!();
  tick!();
  await settle();
  expect(bridge.callsOf('focus_diagnostic')).toHaveLength(1);
  expect(root.querySelector('#diag-focus-result')?.getAttribute('data-verdict')).toBe('NotInput');
  expect(text(root, '#diag-focus-verdict .diag-value')?.trim()).toBe('NotInput · INJECT_NO_TEXT_TARGET');
  expect(text(root, '#diag-focus-title .diag-value')).toBe('notes — xterm');
  expect(text(root, '#diag-focus-process .diag-value')).toBe('/usr/bin/xterm');
  expect(text(root, '#diag-focus-windows code')).toBe('0x1e00003 focus=0x0 caret=0x0 gui_ok=true focus_is_fg=false');

  delete bridge.handlers.focus_diagnostic;
  click(root.querySelector('#diag-focus-start'));
  tick!();
  tick!();
  await settle();
  expect(text(root, '#diag-focus-failed')).toBe(EN.diag_probe_failed + 'Command focus_diagnostic not found');
});

// The socket row reports the primary channel's own socket: over the lan it must not claim a cloud
// connection, in any language, on the page or in the capsule's drawer.
it.each(LOCALES.map((l) => l.tag))('the socket row names the channel it reports (%s)', async (tag) => {
  // Made before the switch: the capsule's texts follow the language it shows now.
  const controller = new CapsuleController({now: () => 0, storage: memoryStorage(), screen: () => undefined});
  localeStore.set(tag);
  const texts = CATALOGUES[tag];
  for (const channel of ['lan', 'cloud'] as const) {
    const connection = new ConnectionState();
    connection.keep({channel, connected: true, registered: true, mobiles: 1, primary: true});
    const root = mount(<ConnDiagPage connection={connection} fetchFn={noFetch} />);
    await settle();
    const capsule = mount(<CapsuleCard c={controller} v={{...controller.state, channel, connected: true, diagOpen: true}} />);
    const want = channel === 'lan' ? texts.cap_socket_lan : texts.cap_socket;
    expect(text(root, '#diag-socket .diag-key')).toBe(want);
    expect(text(capsule, '.capsule-socket')?.startsWith(`${want}: ${texts.cap_socket_ok}`)).toBe(true);
    expect(text(capsule, '.capsule-session')).toBe(texts.cap_session_default);
    unmountAll();
  }
  expect(texts.cap_socket_lan).not.toBe(texts.cap_socket);
  if (tag !== 'en') expect(texts.cap_socket_lan).not.toBe(CATALOGUES.en.cap_socket_lan);
});
