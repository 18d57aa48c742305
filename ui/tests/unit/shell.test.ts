import {afterEach, beforeEach, describe, expect, it, vi} from 'vitest';
import {resetPageLogCounters} from '../../src/bridge/bridge';
import {ConnectionState, wireBridge} from '../../src/shell/connection';
import {BANNER_ID, renderErrorText, reportError} from '../../src/shell/errors';
import {PROMPT_STORAGE_KEY, firstRunLocaleDue, isEmptyStoredValue} from '../../src/shell/first_run';
import {THEME_STORAGE_KEY, Theme} from '../../src/shell/theme';
import {memoryStorage, pageStorage, type PageStorage} from '../../src/storage';
import {EN} from '../../src/i18n/en';
import {FakeBridge, flush, installBridge, removeBridge} from './fake_bridge';

afterEach(() => {
  removeBridge();
  resetPageLogCounters();
  vi.restoreAllMocks();
});

describe('first-run language chooser', () => {
  it.each([
    ['empty storage', {}, true, 'pending'],
    ['a stored dark theme', {'sorvane.ui.theme': 'dark'}, false, 'settled'],
    ['settled', {[PROMPT_STORAGE_KEY]: 'settled'}, false, 'settled'],
    ['pending', {[PROMPT_STORAGE_KEY]: 'pending', 'sorvane.ui.theme': 'dark'}, true, 'pending'],
    ['only empty values', {'sorvane.a': '[]', 'sorvane.b': '{"a":null}', 'sorvane.c': 'null', 'sorvane.d': '  '}, true, 'pending'],
    ['non-JSON user text', {'sorvane.pairing.lan_host': '192.168.1.4'}, false, 'settled'],
    ['other sites\' keys', {'other.key': 'x'}, true, 'pending'],
  ])('%s', (_, init, due, after) => {
    const storage = memoryStorage(init as Record<string, string>);
    expect(firstRunLocaleDue(storage)).toBe(due);
    expect(storage.get(PROMPT_STORAGE_KEY)).toBe(after);
  });

  it('keys that cannot be listed mean a known user', () => {
    const storage: PageStorage = {...memoryStorage(), keys: () => undefined};
    const s = memoryStorage();
    const wrapped: PageStorage = {get: s.get, set: s.set, keys: storage.keys};
    expect(firstRunLocaleDue(wrapped)).toBe(false);
    expect(s.get(PROMPT_STORAGE_KEY)).toBe('settled');
  });

  it.each([[undefined, true], ['', true], [' null ', true], ['{}', true], ['{"a":1}', false], ['0', false], ['false', false], ['x', false]])(
    'empty value %j → %s', (v, empty) => expect(isEmptyStoredValue(v)).toBe(empty));
});

describe('local-storage wrapper', () => {
  it('a throwing storage reads as empty and as not written', () => {
    const throwing = {getItem() { throw new Error('denied'); }, setItem() { throw new Error('full'); },
      key() { throw new Error('x'); }, get length() { return 1; }} as unknown as Storage;
    const s = pageStorage(() => throwing);
    expect(s.get('k')).toBeUndefined();
    expect(s.set('k', 'v')).toBe(false);
    expect(s.keys()).toBeUndefined();
  });
});

describe('theme', () => {
  it('follows the system while "system" is chosen and the choice otherwise', () => {
    let listener: (() => void) | undefined;
    const media = {matches: true, addEventListener: (_: string, l: () => void) => (listener = l), removeEventListener() {}};
    const storage = memoryStorage({[THEME_STORAGE_KEY]: 'purple'});
    const root = document.createElement('div');
    const theme = new Theme(storage, root, () => media as unknown as MediaQueryList);
    theme.start();
    expect(theme.choice).toBe('system');
    expect(root.getAttribute('data-theme')).toBe('dark');
    media.matches = false;
    listener!();
    expect(root.getAttribute('data-theme')).toBe('light');
    theme.choose('dark');
    expect(storage.get(THEME_STORAGE_KEY)).toBe('dark');
    expect(root.getAttribute('data-theme')).toBe('dark');
    const broken = new Theme(memoryStorage(), root, () => { throw new Error('no media'); });
    broken.start();
    expect(root.getAttribute('data-theme')).toBe('light');
  });
});

describe('error handling', () => {
  it('renders errors, cuts them to 400 characters and shows them as text in the banner', async () => {
    const e = new TypeError('bad thing');
    expect(renderErrorText(e)).toMatch(/^TypeError: bad thing( @ .+)?$/);
    expect(renderErrorText('plain', 'window.onerror')).toBe('window.onerror — plain');
    expect(renderErrorText({code: 5})).toBe('{"code":5}');
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    expect(renderErrorText(cyclic)).toBe('[object Object]');
    expect(renderErrorText(undefined)).toBe('undefined');
    const long = 'x'.repeat(500);
    expect(renderErrorText(long)).toBe('x'.repeat(400) + '…');

    const bridge = installBridge();
    bridge.handlers.append_forensic = () => null;
    vi.spyOn(console, 'error').mockImplementation(() => {});
    reportError('<b>' + long, 'unhandledrejection');
    reportError('second');
    await flush();
    const banner = document.getElementById(BANNER_ID)!;
    expect(banner.getAttribute('role')).toBe('alert');
    expect(banner.textContent).toBe(`${EN.crash_banner}\nsecond`);
    expect(banner.querySelector('b')).toBeNull();
    expect(document.querySelectorAll(`#${BANNER_ID}`).length).toBe(1);
    const lines = bridge.callsOf('append_forensic').map((c) => c.args.line);
    expect(lines[0]).toBe('fe.ui#1 UNCAUGHT unhandledrejection — <b>' + 'x'.repeat(397) + '…');
    expect(lines[1]).toBe('fe.ui#2 UNCAUGHT second');
  });
});

describe('bridge wiring of the main window', () => {
  let bridge: FakeBridge;
  let state: ConnectionState;
  const lines = () => bridge.callsOf('append_forensic').map((c) => c.args.line as string);
  beforeEach(() => {
    bridge = installBridge();
    bridge.handlers.append_forensic = () => null;
    bridge.handlers.offline_state = () => ({offline: false});
    bridge.handlers.list_paired_mobiles = () => ({rows: [{pairing_id: 'p1', mobile_name: 'Pixel', device_uid: 'u1'}]});
    state = new ConnectionState();
  });

  it('seeds from the snapshot and logs each channel', async () => {
    bridge.handlers.connection_snapshot = () => [{channel: 'lan', connected: true, registered: true, mobiles: 1},
      {channel: 'cloud', connected: false, primary: false}];
    await wireBridge(state);
    await flush();
    expect(lines()).toContain('fe.bridge#2 seeded from snapshot: lan=true cloud=false');
    expect(state.primary.connected).toBe(true);
    expect(state.channels.cloud?.connected).toBe(false);
    expect(state.phoneNames.get('p1')).toBe('Pixel');
    expect(state.deviceUids.get('p1')).toBe('u1');
  });

  it('discards a snapshot that a live frame overtook', async () => {
    let answer: (v: unknown) => void = () => {};
    bridge.handlers.connection_snapshot = () => new Promise((r) => (answer = r));
    const wired = wireBridge(state);
    await flush();
    bridge.dispatch('sorvane://connection', {channel: 'lan', connected: true, registered: true, mobiles: 2});
    answer([{channel: 'lan', connected: false}]);
    await wired;
    expect(state.primary.connected).toBe(true);
    expect(lines()).toContain('fe.bridge#3 snapshot seed discarded — a live CONNECTION frame arrived while it was in flight');
    expect(lines()).toContain('fe.bridge#2 CONNECTION ← ui (channel=lan connected=true registered=true mobiles=2 primary=(absent))');
  });

  it('a frame marked non-primary updates only its channel; offline marks every frame down', async () => {
    bridge.handlers.connection_snapshot = () => [];
    await wireBridge(state);
    expect(lines()).toContain('fe.bridge#2 seeded from snapshot: (no resident channel)');
    bridge.dispatch('sorvane://connection', {channel: 'lan', connected: true, registered: true, mobiles: 1});
    bridge.dispatch('sorvane://connection', {channel: 'cloud', connected: true, registered: true, primary: false});
    expect(state.primary.channel).toBe('lan');
    expect(state.channels.cloud?.connected).toBe(true);
    bridge.dispatch('sorvane://offline-state', {offline: true});
    for (const f of [state.primary, state.channels.lan!, state.channels.cloud!]) {
      expect(f).toMatchObject({connected: false, registered: false, mobiles: 0, reason: 'manual-offline'});
    }
    expect(state.offline).toBe(true);
    expect(lines()).toContain('fe.bridge#5 OFFLINE_STATE ← ui (offline=true)');
  });

  it('a failing snapshot is logged; events with odd payloads do not break the state', async () => {
    bridge.handlers.connection_snapshot = () => {
      throw 'Command connection_snapshot not found';
    };
    await wireBridge(state);
    expect(lines()).toContain('fe.bridge#2 snapshot seed FAILED: Command connection_snapshot not found');
    for (const p of [null, 'x', [1], {connected: 'yes', mobiles: 'many', channel: {}}, {primary: false}]) {
      bridge.dispatch('sorvane://connection', p);
    }
    bridge.dispatch('sorvane://offline-state', 'garbage');
    expect(state.offline).toBe(false);
    expect(typeof state.channel).toBe('string');
  });
});
