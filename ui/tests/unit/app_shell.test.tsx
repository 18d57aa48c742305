import {afterEach, beforeEach, describe, expect, it} from 'vitest';
import {localeStore} from '../../src/i18n/catalogue';
import {EN} from '../../src/i18n/en';
import {SettingsQueue} from '../../src/settings/queue';
import {SyncedSettings} from '../../src/settings/synced';
import {makeSettingsWiring} from '../../src/settings/wiring';
import {ConnectionState} from '../../src/shell/connection';
import {memoryStorage} from '../../src/storage';
import {App} from '../../src/ui/App';
import {installBridge, removeBridge, type FakeBridge} from './fake_bridge';
import {click, mount, settle, unmountAll} from './mount';

describe('the main window frame', () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    localeStore.set('en');
    bridge = installBridge();
    bridge.handlers = {
      append_forensic: () => null,
      cloud_status: () => ({endpoint: 'https://relay.example', key_set: true, readiness: 'ready', expires_at: 0}),
      cloud_account_fetch: () => ({outcome: 'ok', fetched_at: 1_700_000_000, me: {user: {email: 'someone@example.com'}},
        summary: {plan: {plan: 'pro', source: 'paddle', state: 'active'}, quota: {stt: {used_min: 90, limit_min: 100}}}}),
      sidecar_state: () => ({phase: 'healthy', endpoint: null}),
      autostart_state: () => ({enabled: false, exe_path: '/usr/bin/sorvane'}),
      settings_update: () => true,
      update_state: () => ({current_version: '0.3.119', form: 'dev'}),
      accessibility_status: () => ({supported: false, trusted: true}),
    };
  });
  afterEach(() => {
    unmountAll();
    removeBridge();
  });

  it('the settings page shows the cloud account lines, and their retry reads the account again', async () => {
    const storage = memoryStorage();
    const queue = new SettingsQueue(storage, async () => true);
    const settings = makeSettingsWiring(storage, new SyncedSettings(storage, queue), queue);
    const c = mount(<App storage={storage} connection={new ConnectionState()} firstRunDue={false} settings={settings} />);
    await settle(5);
    click(c.querySelector('.nav-item[data-page="settings"]'));
    await settle(5);
    const lines = c.querySelector('#page-settings .account-lines');
    expect(lines).toBeTruthy();
    expect(lines!.getAttribute('data-phase')).toBe('live');
    expect(lines!.textContent).toContain('som***e@example.com');
    expect(lines!.textContent).toContain('PRO');
    expect(lines!.querySelector('.bar-min')!.getAttribute('style')).toContain('45%');
    expect(c.querySelector('#page-settings')!.textContent).not.toContain(EN.set_account_signed_out);

    const reads = bridge.callsOf('cloud_account_fetch').length;
    click([...lines!.querySelectorAll('button')].find((b) => b.textContent === EN.cloud_acct_retry));
    await settle();
    expect(bridge.callsOf('cloud_account_fetch').length).toBe(reads + 1);
  });
});
