import {afterEach, beforeEach, describe, expect, it, vi} from 'vitest';
import * as b from '../../src/bridge/bridge';
import {FakeBridge, installBridge, removeBridge, flush} from './fake_bridge';

afterEach(() => {
  removeBridge();
  b.resetPageLogCounters();
  vi.restoreAllMocks();
});

describe('call conventions without the bridge', () => {
  it('answer their defaults and never throw', async () => {
    expect(b.hasBridge()).toBe(false);
    expect(await b.quiet('offline_state')).toBeUndefined();
    expect(await b.reasoned('show_main')).toEqual({ok: false, reason: b.NO_BRIDGE_REASON});
    expect(await b.withData('autostart_state')).toEqual({ok: false, reason: b.NO_BRIDGE_REASON});
    expect(await b.settingsList()).toEqual([]);
    expect(await b.offlineState()).toBeUndefined();
    expect(await b.pairingInfo('lan')).toEqual({short_code: null, endpoint: '', pc_name: '', connected: false, mobiles: 0});
    expect(await b.cloudStatus()).toEqual({endpoint: '', key_set: false, readiness: 'no_key'});
    expect(await b.capsule.startDrag()).toBe(false);
    expect(await b.windowOps.isMaximized()).toBe(false);
    const stop = b.listen('sorvane://connection', () => {});
    stop();
    b.pageLog('ui', 'nothing happens');
    expect(await b.emit('sorvane://ui-navigate', {page: 'settings'})).toBe(false);
  });
});

describe('call conventions with the bridge', () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    bridge = installBridge();
  });

  it('reads a rejection as its plain text, an Error as its message, anything else as its text form', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    bridge.handlers.plain = () => {
      throw 'Command plain refused';
    };
    bridge.handlers.error = () => {
      throw new Error('disk full');
    };
    bridge.handlers.number = () => {
      throw 42;
    };
    expect(await b.reasoned('plain')).toEqual({ok: false, reason: 'Command plain refused'});
    expect(await b.withData('error')).toEqual({ok: false, reason: 'disk full'});
    expect(await b.withData('number')).toEqual({ok: false, reason: '42'});
    expect(await b.quiet('plain')).toBeUndefined();
    expect(warn).toHaveBeenCalledWith('[sorvane] invoke plain failed', 'Command plain refused');
    await expect(b.invokeRaw('plain')).rejects.toBe('Command plain refused');
  });

  it('wrappers are true only for exactly true', async () => {
    for (const [answer, expected] of [[true, true], ['true', false], [1, false], [{ok: true}, false], [null, false]] as const) {
      bridge.handlers.settings_update = () => answer;
      bridge.handlers.release_mobile = () => answer;
      bridge.handlers.pc_rename = () => answer;
      expect(await b.settingsUpdate('k', 1, 's')).toBe(expected);
      expect(await b.release('p', true, 'lan')).toBe(expected);
      expect(await b.rename('n')).toBe(expected);
    }
    bridge.handlers.pc_rename = () => {
      throw 'no session';
    };
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    expect(await b.rename('n')).toBe(false);
  });

  it('autostart answers of the wrong shape give the two unrecognised-shape reasons', async () => {
    bridge.handlers.autostart_state = () => ({enabled: 'yes', exe_path: '/x'});
    bridge.handlers.autostart_set = () => null;
    expect(await b.autostartState()).toEqual({ok: false, reason: 'autostart_state_unrecognised_shape'});
    expect(await b.autostartSet(true)).toEqual({ok: false, reason: 'autostart_set_unrecognised_shape'});
    bridge.handlers.autostart_state = () => ({enabled: true, exe_path: '/usr/bin/sorvane', registered_cmd: 7, registered_exe_exists: false});
    expect(await b.autostartState()).toEqual({ok: true, info: {enabled: true, exe_path: '/usr/bin/sorvane', registered_exe_exists: false}});
  });

  it('offline wrappers keep only a boolean member; the capsule position needs two numbers', async () => {
    bridge.handlers.offline_state = () => ({offline: 'true'});
    expect(await b.offlineState()).toBeUndefined();
    bridge.handlers.offline_set = () => ({offline: true});
    expect(await b.offlineSet(true)).toBe(true);
    expect(bridge.callsOf('offline_set')[0].args).toEqual({enable: true});
    bridge.handlers.capsule_position = () => ({x: 3, y: '4'});
    expect(await b.capsule.position()).toBeUndefined();
    bridge.handlers.capsule_position = () => ({x: 3, y: 4});
    expect(await b.capsule.position()).toEqual({x: 3, y: 4});
  });

  it('cloud_status carries the canonical and retired endpoints', async () => {
    bridge.handlers.cloud_status = () => ({endpoint: 'https://e', key_set: true, readiness: 'ready'});
    expect((await b.cloudStatus()).readiness).toBe('ready');
    expect(bridge.callsOf('cloud_status')[0].args).toEqual({
      canonical: b.CANONICAL_CLOUD_ENDPOINT, legacy: [...b.LEGACY_CLOUD_ENDPOINTS]});
  });

  it('pageLog numbers lines per tag', async () => {
    bridge.handlers.append_forensic = () => null;
    b.pageLog('bridge', 'one');
    b.pageLog('ui', 'other');
    b.pageLog('bridge', 'two');
    await flush();
    expect(bridge.callsOf('append_forensic').map((c) => c.args.line)).toEqual(['fe.bridge#1 one', 'fe.ui#1 other', 'fe.bridge#2 two']);
  });

  it('seed-then-listen: an event during the seed wins; otherwise the seed applies', async () => {
    let resolveRead: (v: string) => void = () => {};
    const applied: string[] = [];
    const pending = b.seedThenListen(
      (onEvent) => b.listen('sorvane://sidecar-state', (p) => {
        onEvent();
        applied.push(`event:${(p as {phase: string}).phase}`);
      }),
      () => new Promise<string>((r) => (resolveRead = r)),
      (v) => applied.push(`seed:${v}`),
    );
    bridge.dispatch('sorvane://sidecar-state', {phase: 'healthy'});
    resolveRead('starting');
    const stop = await pending;
    expect(applied).toEqual(['event:healthy']);
    stop();
    expect(bridge.listenerCount('sorvane://sidecar-state')).toBe(0);

    const quietApplied: string[] = [];
    await b.seedThenListen((onEvent) => b.listen('x', onEvent), async () => 'seeded', (v) => quietApplied.push(v));
    expect(quietApplied).toEqual(['seeded']);
  });

  it('navigateMain dispatches the window event and emits the page event', async () => {
    const seen: unknown[] = [];
    bridge.listen('sorvane://ui-navigate', (e) => seen.push(e.payload));
    const dom: unknown[] = [];
    window.addEventListener('sorvane:ui-navigate', (e) => dom.push((e as CustomEvent).detail));
    window.addEventListener('sorvane:settings-section', (e) => dom.push((e as CustomEvent).detail));
    b.jumpToSettingsSection('llm');
    await flush();
    expect(dom).toEqual([{page: 'settings'}, {section: 'llm'}]);
    expect(seen).toEqual([{page: 'settings'}]);
  });

  it('announcements the bridge refuses leave their console warning', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    bridge.emit = async () => {
      throw new Error('gone');
    };
    b.navigateMain('timeline');
    b.announceRowGone('req:1', 'lan');
    b.announcePrefsSync();
    await flush();
    expect(warn.mock.calls.map((c) => c[0]).sort()).toEqual(['[sorvane] navigate emit failed',
      '[sorvane] prefs-sync emit failed', '[sorvane] timeline-row-gone emit failed']);
  });

  it('serveReinject: a failing handler answers null with a warning; a nonce that is not text is ignored', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const done: unknown[] = [];
    bridge.listen('sorvane://ui-timeline-reinject-done', (e) => done.push(e.payload));
    const stop = b.serveReinject(async (id) => {
      if (id === 'bad') throw new Error('store gone');
      return {ran: true, status: 'injected'};
    });
    bridge.dispatch('sorvane://ui-timeline-reinject', {id: 'req:1', channel: 'lan', nonce: 7});
    bridge.dispatch('sorvane://ui-timeline-reinject', {id: 'bad', channel: 'cloud', nonce: 'n1'});
    bridge.dispatch('sorvane://ui-timeline-reinject', {id: 'req:2', channel: 'lan', nonce: 'n2'});
    await flush();
    await flush();
    expect(done).toEqual(expect.arrayContaining([{nonce: 'n1', reply: null}, {nonce: 'n2', reply: {ran: true, status: 'injected'}}]));
    expect(done).toHaveLength(2);
    expect(warn.mock.calls.map((c) => c[0])).toEqual(['[sorvane] reinject serve failed']);
    stop();
    bridge.dispatch('sorvane://ui-timeline-reinject', {id: 'req:3', channel: 'lan', nonce: 'n3'});
    await flush();
    expect(done).toHaveLength(2);
  });
});
