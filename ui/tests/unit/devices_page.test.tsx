import {afterEach, expect, it, vi} from 'vitest';
import {render} from 'preact';
import {act} from 'preact/test-utils';
import {DevicesPage, LOOPBACK_POLL_MS} from '../../src/devices/DevicesPage';
import {ConnectionState} from '../../src/shell/connection';
import type {PageStorage} from '../../src/storage';
import {installBridge, removeBridge} from './fake_bridge';

afterEach(() => {
  removeBridge();
  vi.useRealTimers();
  document.body.textContent = '';
});

const memory = (): PageStorage => {
  const data: Record<string, string> = {};
  return {get: (k) => data[k], set: (k, v) => ((data[k] = v), true), keys: () => Object.keys(data)};
};

async function settle(): Promise<void> {
  await act(async () => {
    for (let i = 0; i < 10; i++) await Promise.resolve();
  });
}

it('an expired Cloud Key opens the dialog on lan, which polls while its address is loopback', async () => {
  vi.useFakeTimers();
  const bridge = installBridge();
  let endpoint = 'http://127.0.0.1:41879';
  bridge.handlers.append_forensic = () => null;
  bridge.handlers.sidecar_state = () => ({phase: 'adopted_external', endpoint, detail: null});
  bridge.handlers.cloud_status = () => ({endpoint: 'https://cloud.example', key_set: true, readiness: 'key_expired'});
  bridge.handlers.list_paired_mobiles = () => ({rows: [], unreachable: []});
  bridge.handlers.cloud_account_fetch = () => ({outcome: 'unauthorized'});
  bridge.handlers.pairing_code = (args) => ({short_code: '482913', endpoint, pc_name: 'Desk', connected: true, mobiles: 0,
    lan_candidates: [], lan_endpoint: endpoint, expires_in_ms: 60000, channel: args.channel});
  const connection = new ConnectionState();
  connection.keep({channel: 'cloud', connected: true, registered: true, mobiles: 0, primary: true});
  const root = document.createElement('div');
  document.body.appendChild(root);
  act(() => render(<DevicesPage storage={memory()} connection={connection} />, root));
  await settle();
  expect(root.querySelector('#card-cloud')?.getAttribute('data-dot')).toBe('red');

  const callsBefore = bridge.callsOf('pairing_code').length;
  await act(async () => (root.querySelector('#add-phone') as HTMLElement).click());
  await settle();
  expect(root.querySelector('.pairing-modal .tab.active')?.getAttribute('data-channel')).toBe('lan');
  expect(bridge.callsOf('pairing_code')[callsBefore]?.args.channel).toBe('lan');

  const asked = () => bridge.callsOf('pairing_code').filter((c) => c.args.channel === 'lan').length;
  const before = asked();
  await act(async () => {
    vi.advanceTimersByTime(LOOPBACK_POLL_MS);
  });
  await settle();
  expect(asked()).toBe(before + 1);
  // A LAN address arrives: the polling stops.
  endpoint = 'http://192.168.1.20:41879';
  await act(async () => {
    vi.advanceTimersByTime(LOOPBACK_POLL_MS);
  });
  await settle();
  const settled = asked();
  await act(async () => {
    vi.advanceTimersByTime(3 * LOOPBACK_POLL_MS);
  });
  await settle();
  expect(asked()).toBe(settled);
  act(() => render(null, root));
});
