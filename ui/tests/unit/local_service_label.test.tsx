// The local service's line on the devices page and its row on the diagnostics page read as one
// phrase in every language: each phase's label names the service itself, so the title is not put in
// front of it a second time; a phase without a label of its own keeps the title beside it.
import {afterEach, beforeEach, expect, it} from 'vitest';
import {DevicesPage} from '../../src/devices/DevicesPage';
import {ConnDiagPage} from '../../src/diag/ConnDiagPage';
import {CATALOGUES, localeStore} from '../../src/i18n/catalogue';
import {LOCALES, type Locale} from '../../src/i18n/locales';
import type {FetchFn} from '../../src/settings/models';
import {ConnectionState} from '../../src/shell/connection';
import {memoryStorage} from '../../src/storage';
import {installBridge, removeBridge, type FakeBridge} from './fake_bridge';
import {mount, settle, unmountAll} from './mount';
import {act} from 'preact/test-utils';

let bridge: FakeBridge;
let phase = 'healthy';
beforeEach(() => {
  localeStore.set('en');
  phase = 'healthy';
  bridge = installBridge();
  bridge.handlers.append_forensic = () => null;
  bridge.handlers.sidecar_state = () => ({phase, endpoint: 'http://127.0.0.1:41879', detail: null});
  bridge.handlers.cloud_status = () => ({endpoint: '', key_set: false, readiness: 'no_key'});
  bridge.handlers.list_paired_mobiles = () => ({rows: [], unreachable: []});
  bridge.handlers.pairing_code = (a) => ({short_code: '482913', endpoint: 'http://192.168.1.20:41879', pc_name: 'Desk',
    connected: true, mobiles: 0, lan_candidates: [], lan_endpoint: 'http://192.168.1.20:41879', expires_in_ms: 60000,
    channel: a.channel});
});
afterEach(() => {
  unmountAll();
  removeBridge();
  localeStore.set('en');
});

const noFetch: FetchFn = async () => {
  throw new Error('no request expected');
};
const lanConnection = () => {
  const connection = new ConnectionState();
  connection.keep({channel: 'lan', connected: true, registered: true, mobiles: 0, primary: true});
  return connection;
};
const setLocale = (tag: Locale) => act(() => {
  localeStore.set(tag);
});
const serviceLine = (root: HTMLElement) => root.querySelector('#card-lan .service-line')!.textContent!.trim();
const diagRow = (root: HTMLElement) => [...root.querySelectorAll('#diag-sidecar span')].map((s) => s.textContent);

it('the line and the row say "Local service running" once, in English, German and Japanese as the language switches', async () => {
  const devices = mount(<DevicesPage storage={memoryStorage()} connection={lanConnection()} />);
  const diag = mount(<ConnDiagPage connection={lanConnection()} fetchFn={noFetch} />);
  await settle();
  for (const [tag, want] of [['en', 'Local service running'], ['de', 'Lokaler Dienst läuft'], ['ja', 'ローカルサービス実行中']] as const) {
    setLocale(tag);
    expect(serviceLine(devices)).toBe(want);
    expect(diagRow(diag)).toEqual([want]);
  }
});

it.each(LOCALES.map((l) => l.tag))('every phase reads as its own label in %s; a phase without one keeps the title', async (tag) => {
  const texts = CATALOGUES[tag];
  for (const [p, key] of [['healthy', 'sidecar_healthy'], ['adopted_external', 'sidecar_adopted'],
    ['awaiting_health', 'sidecar_starting'], ['suspended', 'dev_chan_lan_suspended']] as const) {
    phase = p;
    const devices = mount(<DevicesPage storage={memoryStorage()} connection={lanConnection()} />);
    const diag = mount(<ConnDiagPage connection={lanConnection()} fetchFn={noFetch} />);
    await settle();
    setLocale(tag);
    expect(serviceLine(devices), p).toBe(texts[key]);
    expect(diagRow(diag), p).toEqual([texts[key]]);
    unmountAll();
  }
  phase = 'failed';
  const devices = mount(<DevicesPage storage={memoryStorage()} connection={lanConnection()} />);
  await settle();
  setLocale(tag);
  // The failed line carries its retry button after the label.
  expect(serviceLine(devices)).toBe(`${texts.sidecar_failed}${texts.sidecar_retry}`);
  unmountAll();
  phase = 'some_new_phase';
  const diag = mount(<ConnDiagPage connection={lanConnection()} fetchFn={noFetch} />);
  await settle();
  expect(diagRow(diag)).toEqual([texts.sidecar_title, 'some_new_phase']);
});
