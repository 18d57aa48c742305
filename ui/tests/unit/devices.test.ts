import {afterEach, describe, expect, it, vi} from 'vitest';
import type {CloudStatus, PairingView} from '../../src/readers';
import {EN} from '../../src/i18n/en';
import * as p from '../../src/devices/pairing';
import * as s from '../../src/devices/status';
import {mergePaired, PairingSuccessDetector, readRemembered, REMEMBERED_KEY} from '../../src/devices/paired';
import {accountCard, gaugeBar, maskEmail, readAccount, signInErrorKey, signInPageUrl} from '../../src/devices/cloud_account';
import type {PageStorage} from '../../src/storage';

const status = (over: Partial<CloudStatus> = {}): CloudStatus => ({endpoint: 'https://cloud.example', key_set: true, readiness: 'ready', ...over});
const view = (over: Partial<PairingView> = {}): PairingView => ({
  short_code: '482913', endpoint: 'http://192.168.1.20:41879', pc_name: 'Desk', connected: true, mobiles: 0, channel: 'lan', ...over});

describe('channel cards', () => {
  it.each([
    [{sidecarPhase: 'failed', lanConnected: true, lanEndpoint: 'http://192.168.1.2:1'}, 'red', 'sidecar_failed', 'dev_chan_lan_failed'],
    [{sidecarPhase: 'suspended', lanConnected: true}, 'grey', 'dev_chan_lan_suspended', undefined],
    [{sidecarPhase: 'healthy', lanConnected: true, lanEndpoint: ''}, 'green', 'dev_chan_lan_loopback', undefined],
    [{sidecarPhase: 'healthy', lanConnected: true, lanEndpoint: 'http://127.0.0.1:41879'}, 'green', 'dev_chan_lan_loopback', undefined],
    [{sidecarPhase: 'healthy', lanConnected: true, lanEndpoint: 'http://[::1]:41879'}, 'green', 'dev_chan_lan_loopback', undefined],
    [{sidecarPhase: 'healthy', lanConnected: true, lanEndpoint: 'https://192.168.1.20:41879'}, 'green', 'dev_chan_lan_ready', undefined],
    [{sidecarPhase: 'healthy', lanConnected: false, lanEndpoint: 'https://192.168.1.20:41879'}, 'yellow', 'dev_chan_connecting', undefined],
    [{lanConnected: false}, 'yellow', 'dev_chan_connecting', undefined],
  ])('lan %j', (input, dot, statusKey, loudKey) => {
    expect(s.lanCardStatus(input)).toEqual({dot, statusKey, ...(loudKey ? {loudKey} : {})});
  });

  it.each([
    [status({readiness: 'rejected', auth_error: 'KEY_MALFORMED'}), true, 'red', EN.cloud_err_malformed],
    [status({readiness: 'rejected', auth_error: 'AUTH_TOKEN_EXPIRED'}), true, 'red', EN.cloud_err_expired],
    [status({readiness: 'rejected', auth_error: 'AUTH_TOKEN_INVALID'}), true, 'red', EN.cloud_err_expired],
    [status({readiness: 'rejected', auth_error: 'auth:expired'}), true, 'red', EN.cloud_err_expired],
    [status({readiness: 'rejected', auth_error: 'ACCOUNT_RESTRICTED'}), true, 'red', EN.cloud_err_restricted],
    [status({readiness: 'rejected', auth_error: 'PCS_LIMIT_EXCEEDED'}), true, 'red', EN.cloud_err_pc_limit],
    [status({readiness: 'rejected', auth_error: 'NODE_IS_REPLICA'}), true, 'red', EN.cloud_err_wrong_node],
    [status({readiness: 'rejected', auth_error: 'SOMETHING_NEW'}), true, 'red', EN.cloud_err_refused],
    [status({readiness: 'key_expired'}), true, 'red', EN.cloud_err_expired],
    [status({readiness: 'no_endpoint', endpoint: ''}), false, 'red', EN.cloud_err_no_endpoint],
    [status({readiness: 'no_endpoint', key_set: false}), false, 'grey', undefined],
    [status(), true, 'green', undefined],
    [status(), false, 'yellow', undefined],
    [status({key_set: false, readiness: 'no_key'}), false, 'grey', undefined],
  ])('cloud %#', (input, connected, dot, loud) => {
    const card = s.cloudCardStatus(input, connected);
    expect(card.dot).toBe(dot);
    expect(card.loudText).toBe(loud);
    if (dot === 'red') expect(card.statusKey).toBe('dev_chan_cloud_signed_out');
  });

  it('state words, group count and local service labels', () => {
    expect(s.STATE_WORD.green).toBe('dev_chan_state_ready');
    expect(s.groupReady([{dot: 'green', statusKey: ''}, {dot: 'yellow', statusKey: ''}])).toEqual({n: 1, m: 2});
    expect(['resolving', 'probing', 'weird', undefined].map(s.sidecarLabelKey)).toEqual(Array(4).fill('sidecar_starting'));
    expect(s.sidecarLabelKey('adopted_external')).toBe('sidecar_adopted');
    expect(s.addPhoneChannel('cloud', status({readiness: 'key_expired'}))).toBe('lan');
    expect(s.addPhoneChannel('cloud', status({key_set: false, readiness: 'no_key'}))).toBe('lan');
    expect(s.addPhoneChannel('cloud', status())).toBe('cloud');
  });
});

describe('reload rule', () => {
  const frame = (over: Record<string, unknown>) => ({connected: true, registered: true, room_uuid: null, mobiles: 0, reason: 'x', ...over});
  it('the roster signature is sorted by channel with 0 and -1 for missing values', () => {
    expect(s.rosterSignature({})).toBe('');
    expect(s.rosterSignature({lan: frame({mobiles: 2, presence_epoch: 7}), cloud: frame({mobiles: undefined})}))
      .toBe('cloud:0@-1|lan:2@7');
  });
  it('a presence change, a connect flip on either channel or a registration change reloads; a reason change does not', () => {
    const base = {primary: frame({}), channels: {lan: frame({presence_epoch: 1}), cloud: frame({connected: false})}};
    const key = s.reloadKey(base);
    expect(s.reloadKey({...base, channels: {...base.channels, lan: frame({presence_epoch: 1, reason: 'other'})}})).toBe(key);
    for (const changed of [
      {...base, channels: {...base.channels, lan: frame({presence_epoch: 2})}},
      {...base, channels: {...base.channels, lan: frame({presence_epoch: 1, mobiles: 1})}},
      {...base, channels: {...base.channels, cloud: frame({connected: true})}},
      {...base, primary: frame({registered: false})},
    ]) expect(s.reloadKey(changed)).not.toBe(key);
  });
});

describe('LAN addresses', () => {
  it('a standard private address first is chosen; the shared-address one is marked', () => {
    const c = p.lanCandidates(['192.168.1.20', '100.64.0.5', '172.20.1.1', '172.32.0.1', '10.0.0.3']);
    expect(c.map((x) => x.nonStandard)).toEqual([false, true, false, true, false]);
    expect(p.chosenLanHost(c, undefined)).toBe('192.168.1.20');
    expect(p.chosenLanHost(c, '100.64.0.5')).toBe('100.64.0.5');
    expect(p.chosenLanHost(c, '10.9.9.9')).toBe('192.168.1.20');  // gone from the list: the first
    expect(p.chosenLanHost([], '10.9.9.9')).toBeUndefined();
  });
  it.each([
    ['http://127.0.0.1:41879', '100.64.0.5', 'http://100.64.0.5:41879'],
    ['https://192.168.1.20:41879/', '10.0.0.3', 'https://10.0.0.3:41879'],
    ['192.168.1.20:41879', '10.0.0.3', 'http://10.0.0.3:41879'],
    ['http://[::1]:41879', 'fe80::1', 'http://[fe80::1]:41879'],
    ['http://%zz:1', '10.0.0.3', 'http://%zz:1'],
  ])('%s with host %s', (endpoint, host, want) => {
    expect(p.withHost(endpoint, host)).toBe(want);
  });
  it.each([
    ['', true], ['http://localhost:1', true], ['http://LOCALHOST', true], ['ws://[::1]:5', true], ['http://0.0.0.0:1', true],
    ['http://[::]:1', true], ['127.8.9.10:41879', true], ['http://192.168.1.20:41879', false], ['wss://relay.example', false],
  ])('loopback %s', (endpoint, loop) => {
    expect(p.isLoopbackEndpoint(endpoint)).toBe(loop);
  });
});

describe('pairing link', () => {
  it.each([
    [view({channel: 'cloud'}), 'lan', 'pending', null],
    [view({connected: false}), 'lan', 'disconnected', '482913'],
    [view({short_code: null}), 'lan', 'no-code', null],
    [view({endpoint: 'http://127.0.0.1:41879'}), 'lan', 'loopback', '482913'],
    [view(), 'lan', 'ok', '482913'],
    [view({channel: undefined}), 'cloud', 'ok', '482913'],
  ])('reason %#', (info, channel, reason, code) => {
    const qr = p.derivePairingQr(info, channel as 'lan' | 'cloud', 'en');
    expect(qr.reason).toBe(reason);
    expect(qr.code).toBe(code);
    expect(qr.qrSuppressed).toBe(reason !== 'ok');
    expect(qr.qrPayload === null).toBe(reason !== 'ok');
  });

  it('lan: alt skips the endpoint host, "," and "&", repeats and the sixth; fp only when plain', () => {
    const info = view({endpoint: 'https://192.168.1.20:41879',
      lan_candidates: [' 192.168.1.20 ', '10.0.0.3', 'a&b', 'c,d', '10.0.0.3', '', '10.0.0.4', '10.0.0.5', '10.0.0.6', '10.0.0.7', '10.0.0.8'],
      lan_tls_fp: ' AB:CD ', pcid: '123456789'});
    const params = p.pairingLinkParams(info, 'lan', 'zh-CN');
    expect(params).toEqual({endpoint: 'wss://192.168.1.20:41879', code: '482913', channel: 'standalone',
      alt: '10.0.0.3,10.0.0.4,10.0.0.5,10.0.0.6,10.0.0.7', fp: 'AB:CD', lang: 'zh-cn'});
    expect(p.pairingLinkParams({...info, lan_tls_fp: 'AB CD'}, 'lan', 'en').fp).toBeUndefined();
    expect(p.shownAddresses(info)).toEqual({primary: '192.168.1.20',
      others: ['10.0.0.3', 'a&b', 'c,d', '10.0.0.4', '10.0.0.5', '10.0.0.6', '10.0.0.7', '10.0.0.8'],
      dropped: ['a&b', 'c,d', '10.0.0.8']});
  });

  it('cloud: pcid and no alt or fp; every scheme becomes a socket address', () => {
    const params = p.pairingLinkParams(view({endpoint: 'https://relay.example', pcid: '123456789', lan_tls_fp: 'x',
      lan_candidates: ['10.0.0.1']}), 'cloud', 'xx');
    expect(params).toEqual({endpoint: 'wss://relay.example', code: '482913', channel: 'saas', pcid: '123456789'});
    expect(['ws://a', 'WSS://b', 'http://c', 'https://d', 'e:1'].map(p.socketAddress)).toEqual(['ws://a', 'WSS://b', 'ws://c', 'wss://d', 'ws://e:1']);
  });

  it('both links in order: the app link as written, the web link with its endpoint URL-encoded, v=1 last', () => {
    const params = p.pairingLinkParams(view({endpoint: 'http://192.168.1.20:41879', lan_candidates: ['10.0.0.3', '10.0.0.4'],
      lan_tls_fp: 'AB:CD'}), 'lan', 'de');
    expect(p.appLink(params)).toBe(
      'sorvane://pair?endpoint=ws://192.168.1.20:41879&code=482913&channel=standalone&alt=10.0.0.3,10.0.0.4&fp=AB:CD');
    expect(p.webLink(params, 'https://web.example')).toBe(
      'https://web.example/go/pair?endpoint=ws%3A%2F%2F192.168.1.20%3A41879&code=482913&channel=standalone' +
      '&alt=10.0.0.3,10.0.0.4&fp=AB:CD&lang=de&v=1');
    const cloud = p.pairingLinkParams(view({endpoint: 'https://relay.example/sock', pcid: '123456789'}), 'cloud', 'zh-TW');
    expect(p.appLink(cloud)).toBe('sorvane://pair?endpoint=wss://relay.example/sock&code=482913&channel=saas&pcid=123456789');
    expect(p.webLink(cloud, 'https://web.example')).toBe('https://web.example/go/pair?endpoint=wss%3A%2F%2Frelay.example%2Fsock' +
      '&code=482913&channel=saas&pcid=123456789&lang=zh-tw&v=1');
  });

  it('an endpoint holding "&" or "#" cannot change the parameters the web landing page reads', () => {
    const qr = p.derivePairingQr(view({endpoint: 'http://192.168.1.20:41879/x&code=000000#frag'}), 'lan', 'en');
    const read = new URL(qr.qrPayloadHttps!).searchParams;
    expect(read.getAll('code')).toEqual(['482913']);
    expect(read.get('endpoint')).toBe('ws://192.168.1.20:41879/x&code=000000#frag');
    expect(new URL(qr.qrPayloadHttps!).hash).toBe('');
  });

  it('code lifetime and PCID grouping', () => {
    const deadline = p.codeDeadline(view({expires_in_ms: 90_000}), 1_000);
    expect(p.remainingLabel(p.remainingMs(deadline, 1_000)!)).toBe('1:30');
    expect(p.remainingLabel(p.remainingMs(deadline, 31_500)!)).toBe('1:00');  // a started second counts
    expect(p.remainingMs(deadline, 200_000)).toBe(0);
    expect(p.codeDeadline(view(), 0)).toBeUndefined();
    expect(p.groupPcid('123456789')).toBe('123 456 789');
    expect(p.groupPcid('12345678')).toBe('12345678');
  });
});

describe('paired phones', () => {
  const memory = (init: Record<string, string> = {}): PageStorage & {data: Record<string, string>} => {
    const data = {...init};
    return {data, get: (k) => data[k], set: (k, v) => ((data[k] = v), true), keys: () => Object.keys(data)};
  };
  const row = (id: string, over: Record<string, unknown> = {}) =>
    ({pairing_id: id, mobile_name: id, paired_at: '2026-01-01T00:00:00Z', online: false, channel: 'lan' as const, client: 'app' as const, ...over});

  it('an unreachable channel shows its remembered phones as unknown, else it is unlisted', () => {
    const store = memory({[REMEMBERED_KEY]: JSON.stringify({cloud: {rows: [row('c1', {channel: 'cloud', online: true})],
      fetchedAt: '2026-02-01T10:00:00Z'}, lan: {rows: [], fetchedAt: ''}})});
    const answer = {rows: [row('l1', {online: true})], unreachable: ['cloud' as const]};
    const {view: v, remembered} = mergePaired(answer, readRemembered(store), '2026-03-01T00:00:00Z');
    expect(v.rows.map((r) => [r.pairing_id, r.presence, r.online, r.asOf])).toEqual([
      ['l1', 'online', true, undefined], ['c1', 'unknown', false, '2026-02-01T10:00:00Z']]);
    expect(v.unlisted).toEqual([]);
    expect(remembered.lan).toEqual({rows: answer.rows, fetchedAt: '2026-03-01T00:00:00Z'});
    expect(remembered.cloud?.fetchedAt).toBe('2026-02-01T10:00:00Z');
    expect(mergePaired({rows: [], unreachable: ['cloud']}, {}, 'now').view.unlisted).toEqual(['cloud']);
    expect(readRemembered(memory({[REMEMBERED_KEY]: '{bad'}))).toEqual({});
  });

  it('groups by device uid, online first, a group unknown when any row is', () => {
    const {view: v} = mergePaired({rows: [
      row('a', {device_uid: 'u1', online: true}), row('b', {device_uid: 'u1', channel: 'cloud'}), row('c', {last_seen_at: '2026-03-01T00:00:00Z'}),
      row('d'),
    ], unreachable: []}, {}, 'now');
    expect(v.groups.map((g) => [g.name, g.presence, g.multi])).toEqual([['a', 'online', true], ['c', 'offline', false], ['d', 'offline', false]]);
    expect(v.groups.length).toBe(3);
  });

  afterEach(() => vi.useRealTimers());
  it.each([
    ['uid', [row('a', {device_uid: 'u1'})], [row('a', {device_uid: 'u1'}), row('b', {device_uid: 'u2'})], 0, 'lan:b'],
    ['count', [row('a')], [row('a'), row('b')], 0, 'lan:b'],
    ['presence-event', [row('a')], [row('a', {online: true})], 1, 'lan:a'],
    ['none', [row('a', {device_uid: 'u1'})], [row('a', {device_uid: 'u1'})], 0, undefined],
  ])('success by %s', (criterion, before, after, epochGrowth, flash) => {
    vi.useFakeTimers();
    const logs: string[] = [];
    let closed = 0;
    const d = new PairingSuccessDetector(() => closed++, (t) => logs.push(t));
    d.arm(before, 5);
    d.observe(after, 5 + epochGrowth);
    if (criterion === 'none') {
      expect(d.success).toBe(false);
      return;
    }
    expect(d.success).toBe(true);
    expect(logs[0]).toBe(`pairing success: criterion=${criterion} new=${flash} — closing the QR modal in 1000ms`);
    vi.advanceTimersByTime(1000);
    expect(closed).toBe(1);
    expect(d.flashKey).toBe(flash);
    vi.advanceTimersByTime(1600);
    expect(d.flashKey).toBeUndefined();
  });

  it('armed before the list loaded, the first non-empty list is the baseline', () => {
    const d = new PairingSuccessDetector(() => {}, () => {});
    d.arm([], 0);
    d.observe([row('a')], 0);
    expect(d.success).toBe(false);
    d.observe([row('a'), row('b')], 0);
    expect(d.success).toBe(true);
  });
});

describe('cloud account', () => {
  it.each([
    ['abcd@example.com', 'a***@example.com'],
    ['abcdef@example.com', 'abc***f@example.com'],
    ['名前です長い@例.jp', '名前で***い@例.jp'],
  ])('masks %s', (email, shown) => expect(maskEmail(email)).toBe(shown));

  it('gauge bars share the track', () => {
    expect(gaugeBar(90, 100)).toEqual({width: 45, over: false});
    expect(gaugeBar(120, 100)).toEqual({width: 50, over: true});
    expect(gaugeBar(1, 0)).toEqual({width: 50, over: true});
    expect(gaugeBar(1, 3)).toEqual({width: 16.67, over: false});
  });

  it('card phases from the read and the last live account', () => {
    const ok = readAccount({outcome: 'ok', fetched_at: 1_700_000_000, me: {user: {email: 'abcdef@x.io'}},
      summary: {plan: {plan: 'pro', source: 'paddle', state: 'past_due'}, quota: {stt: {used_min: 90, limit_min: 100}},
        devices: {pc_limit: 3, mobile_limit: 'many'}, continuous_minutes: 30}});
    const now = 1_700_000_100_000;
    const live = accountCard({status: status(), read: ok, loading: false, now});
    expect(live.phase).toBe('live');
    expect([live.account?.pc_limit, live.account?.mobile_limit, live.account?.continuous_minutes]).toEqual([3, undefined, 30]);
    expect([live.identity, live.planBadge, live.sourceKey, live.subStateKey, live.minutes?.width, live.minutes?.label])
      .toEqual(['abc***f@x.io', 'PRO', 'cloud_src_paddle', 'cloud_sub_past_due', 45, '90 / 100 min']);
    const lastLive = {account: live.account!, at: 1_700_000_000};
    expect(accountCard({status: status(), read: readAccount({outcome: 'unreachable'}), lastLive, loading: false, now}).phase).toBe('stale');
    expect(accountCard({status: status(), read: readAccount({outcome: 'weird'}), loading: false, now}).statusLine).toBe(EN.cloud_acct_unexpected);
    const restricted = accountCard({status: status(), read: readAccount({outcome: 'restricted', detail: 'because'}), lastLive, loading: false, now});
    expect([restricted.phase, restricted.account, restricted.loud]).toEqual(['restricted', undefined, `${EN.cloud_err_restricted}（because）`]);
    expect(accountCard({status: status({key_set: false}), read: ok, loading: false, now}).phase).toBe('signed_out');
    expect(accountCard({status: status({expires_at: now / 1000 + 2 * 365 * 86400}), loading: true, now}).keyLifetime)
      .toBe(EN.cloud_key_expires_long_lived);
  });

  it('sign-in errors and the sign-in page address', () => {
    expect(['TIMEOUT', 'BAD_ENDPOINT', 'UNKNOWN', undefined, 'x'].map(signInErrorKey)).toEqual(
      ['cloud_signin_err_timeout', 'cloud_signin_err_endpoint', 'cloud_signin_err_refused', 'cloud_signin_err_refused', 'cloud_signin_err_refused']);
    expect(signInPageUrl(40123, 'a b&c', 'https://web.example')).toBe('https://web.example/signin?flow=desktop&port=40123&state=a%20b%26c');
  });
});
