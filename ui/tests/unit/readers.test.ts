import {describe, expect, it} from 'vitest';
import * as r from '../../src/readers';
import {LocaleStore} from '../../src/i18n/catalogue';
import {EN} from '../../src/i18n/en';

describe('CloudStatus reader', () => {
  it.each([
    [null, {endpoint: '', key_set: false, readiness: 'no_key'}],
    [[1, 2], {endpoint: '', key_set: false, readiness: 'no_key'}],
    [{readiness: 'sleeping', key_set: 'true'}, {endpoint: '', key_set: false, readiness: 'no_key'}],
    [{endpoint: 'https://e', key_set: true, readiness: 'rejected', auth_error: 'KEY_MALFORMED', plan: 5, expires_at: Infinity},
     {endpoint: 'https://e', key_set: true, readiness: 'rejected', auth_error: 'KEY_MALFORMED'}],
    [{endpoint: 7, key_head: 'ab', subject: 's', expires_at: 1700000000, readiness: 'ready'},
     {endpoint: '', key_set: false, key_head: 'ab', subject: 's', expires_at: 1700000000, readiness: 'ready'}],
  ])('%j', (input, expected) => {
    expect(r.parseCloudStatus(input)).toEqual(expected);
  });
});

describe('pairing and paired phones', () => {
  it('reads a pairing view, keeping the optional members only in their right form', () => {
    expect(r.readPairingView({short_code: 12, endpoint: 'ws://x', connected: 1, mobiles: NaN, lan_candidates: ['a', '', 3],
      channel: 'wifi', pcid: '', node: 'n1', expires_in_ms: 5000})).toEqual({
      short_code: null, endpoint: 'ws://x', pc_name: '', connected: false, mobiles: 0, lan_candidates: ['a'], node: 'n1',
      expires_in_ms: 5000});
  });

  it('names a nameless phone, drops rows without a pairing id, trims the device uid', () => {
    const rows = r.readPairedRows([
      {pairing_id: 'p1', mobile_name: '', online: 'yes', channel: 'cloud', device_uid: '  ', client: 'web'},
      {mobile_name: 'ghost'},
      'junk',
      {pairing_id: 'p2', mobile_name: 'Pixel', paired_at: 3, last_seen_at: '', device_uid: ' d-1 ', online: true},
    ]);
    expect(rows).toEqual([
      {pairing_id: 'p1', mobile_name: 'Phone', paired_at: '', online: false, channel: 'cloud', client: 'web'},
      {pairing_id: 'p2', mobile_name: 'Pixel', paired_at: '', online: true, channel: 'lan', client: 'app', device_uid: 'd-1'},
    ]);
    expect(r.readPairedAnswer([])).toBeUndefined();
    expect(r.readPairedAnswer({rows: {}})).toBeUndefined();
    expect(r.readPairedAnswer({rows: [], unreachable: ['cloud', 'mars', 'lan']})).toEqual({rows: [], unreachable: ['cloud', 'lan']});
  });

  it.each([
    ['aaa.bbb.ccc', true], [' a-_=.B9.c ', true], ['a.b', false], ['a..c', false], ['a.b.c.d', false], ['a.b+.c', false], ['', false],
  ])('Cloud Key shape %j → %s', (text, ok) => {
    expect(r.isCloudKeyShape(text)).toBe(ok);
  });
});

describe('connection summaries', () => {
  const cloud = (readiness: r.Readiness, extra: Partial<r.CloudStatus> = {}): r.CloudStatus => ({endpoint: '', key_set: false, readiness, ...extra});
  it.each([
    ['rejected auth:expired', cloud('rejected', {auth_error: 'auth:expired'}), EN.cloud_err_expired],
    ['rejected unknown', cloud('rejected', {auth_error: 'ODD'}), EN.cloud_err_refused],
    ['replica', cloud('rejected', {auth_error: 'NODE_IS_REPLICA'}), EN.cloud_err_wrong_node],
    ['key expired', cloud('key_expired'), EN.cloud_err_expired],
    ['no endpoint with key', cloud('no_endpoint', {key_set: true}), EN.cloud_err_no_endpoint],
    ['no endpoint without key', cloud('no_endpoint'), undefined],
    ['ready', cloud('ready'), undefined],
  ])('cloud fault: %s', (_, status, text) => {
    expect(r.cloudFaultText(status)).toBe(text);
  });

  it.each([
    ['lan up, cloud rejected → yellow online with the cloud fault',
      {connected: true, registered: true, channel: 'lan', cloud: cloud('rejected')},
      {dot: 'yellow', label: EN.conn_online, detail: EN.cloud_err_refused}],
    ['both faults → red with both',
      {connected: true, registered: true, channel: 'lan', sidecarPhase: 'failed', cloud: cloud('key_expired')},
      {dot: 'red', label: EN.conn_fault, detail: `${EN.dev_chan_lan_failed} · ${EN.cloud_err_expired}`}],
    ['lan half up → yellow reconnecting',
      {connected: true, registered: false, channel: 'lan', cloud: cloud('no_key')},
      {dot: 'yellow', label: EN.conn_reconnecting}],
    ['offline with a cloud fault → grey with the fault as detail',
      {connected: false, registered: false, channel: 'lan', cloud: cloud('key_expired')},
      {dot: 'grey', label: EN.conn_offline, detail: EN.cloud_err_expired}],
    ['cloud channel with its own fault → red',
      {connected: true, registered: true, channel: 'cloud', cloud: cloud('rejected', {auth_error: 'PCS_LIMIT_EXCEEDED'})},
      {dot: 'red', label: EN.conn_fault, detail: EN.cloud_err_pc_limit}],
  ] as const)('%s', (_, input, expected) => {
    expect(r.summarizeTwoChannels(input as r.SummaryInput)).toEqual(expected);
  });
});

describe('formatters', () => {
  it.each([[0, '0.0s'], [400, '0.4s'], [999, '1.0s'], [-5, '0.0s'], [42_000, '42s'], [59_999, '59s'], [60_000, '1:00'], [185_000, '3:05']])(
    'duration %d ms → %s', (ms, text) => expect(r.durationLabel(ms)).toBe(text));

  it.each([['今天 hello, world!', 4], ['—', 0], ['', 0], ['a  b\tc\n', 3], ['ひらがなabc', 5], ['日本x', 3], ['!!! ?', 0], [42, 0]])(
    'word count %j → %d', (text, n) => expect(r.wordCount(text)).toBe(n));

  it('row word count and duration read only their own shapes', () => {
    expect(r.rowWordCount({entry_type: 'transcript', output_text: 'two words'})).toBe(2);
    expect(r.rowWordCount({entry_type: 'image', output_text: 'two words'})).toBe(0);
    expect(r.rowDuration({duration_ms: 1.5})).toBeUndefined();
    expect(r.rowDuration({duration_ms: -1})).toBeUndefined();
    expect(r.rowDuration({duration_ms: 0})).toBe(0);
  });

  it('relative time labels', () => {
    const now = new Date(2026, 5, 15, 12, 0, 0).getTime();
    const iso = (d: Date) => d.toISOString();
    expect(r.relativeTimeLabel(iso(new Date(now - 30_000)), now, 'en')).toBe('Just now');
    expect(r.relativeTimeLabel(iso(new Date(now - 30_000)), now)).toBe('刚刚');
    expect(r.relativeTimeLabel(iso(new Date(2026, 5, 15, 9, 5, 7)), now, 'en')).toBe('09:05:07');
    expect(r.relativeTimeLabel(iso(new Date(2026, 5, 14, 23, 10, 0)), now, 'en')).toBe('Yesterday 23:10');
    expect(r.relativeTimeLabel(iso(new Date(2026, 5, 14, 23, 10, 0)), now, 'zh-CN')).toBe('昨天 23:10');
    expect(r.relativeTimeLabel(iso(new Date(2026, 0, 2, 3, 4, 5)), now, 'en')).toBe('01-02 03:04:05');
    expect(r.relativeTimeLabel(iso(new Date(2025, 11, 31, 3, 4, 5)), now, 'en')).toBe('2025-12-31 03:04:05');
    expect(r.relativeTimeLabel('not a time at all, clearly', now, 'en')).toBe('not a time at all, ');
    expect(r.relativeTimeLabel(5, now, 'en')).toBe('');
  });

  it('date labels and the Cloud Key expiry', () => {
    expect(r.dateTimeLabel('  ')).toBeUndefined();
    expect(r.dateTimeLabel('garbage')).toBeUndefined();
    expect(r.dateTimeLabel(new Date(2026, 0, 2, 3, 4).toISOString())).toBe('2026-01-02 03:04');
    expect(r.secondsDateLabel(0)).toBeUndefined();
    expect(r.secondsDateLabel(NaN)).toBeUndefined();
    const now = Date.now();
    expect(r.keyExpiryLabel(now / 1000 + 400 * 86400, now)).toBe(EN.cloud_key_expires_long_lived);
    expect(r.keyExpiryLabel(now / 1000 + 30 * 86400, now)).toMatch(/^\d{4}-\d\d-\d\d \d\d:\d\d$/);
  });

  it('restriction reasons: five codes, locale tables with English fallback', () => {
    const store = new LocaleStore();
    expect(r.restrictionReasonText('other', store)).toBe('This account was restricted following a review.');
    store.set('zh-CN');
    expect(r.restrictionReasonText('other', store)).toBe('经审核，此账号已被限制。');
    store.set('fr');
    expect(r.restrictionReasonText('legal_requirement', store)).toContain('legal or regulatory');
    expect(r.restrictionReasonText('unlisted', store)).toBeUndefined();
    expect(r.restrictionReasonText('constructor', store)).toBeUndefined();
  });

  it('distinct source', () => {
    expect(r.hasDistinctSource({source: 'a', face: 'b'})).toBe(true);
    expect(r.hasDistinctSource({source: 'a', face: 'a'})).toBe(false);
    expect(r.hasDistinctSource({source: '', face: 'b'})).toBe(false);
  });
});

// Random JSON of every shape the core or a stranger could send: no reader may throw, and each
// answers its own type.
function randomJson(rand: () => number, depth = 0): unknown {
  const pick = Math.floor(rand() * (depth > 3 ? 7 : 9));
  const keys = ['endpoint', 'key_set', 'readiness', 'rows', 'pairing_id', 'mobile_name', 'unreachable', 'channel',
    'short_code', 'lan_candidates', 'device_uid', 'expires_at', 'auth_error', 'connected', 'mobiles', '__proto__', 'constructor'];
  switch (pick) {
    case 0: return null;
    case 1: return rand() < 0.5;
    case 2: return [0, -1, 1e308, NaN, Infinity, 2 ** 53, -0][Math.floor(rand() * 7)];
    case 3: return ['', 'ready', 'lan', 'cloud', '\uD800', 'x'.repeat(1 << 20), '<img src=x onerror=alert(1)>', 'rejected'][Math.floor(rand() * 8)];
    case 4: return undefined;
    case 5: return 'auth:expired';
    case 6: return 12;
    case 7: return Array.from({length: Math.floor(rand() * 4)}, () => randomJson(rand, depth + 1));
    default: {
      const o: Record<string, unknown> = {};
      for (let i = Math.floor(rand() * 6); i > 0; i--) o[keys[Math.floor(rand() * keys.length)]] = randomJson(rand, depth + 1);
      return o;
    }
  }
}

describe('readers never fail on any reply shape', () => {
  it('2000 random values', () => {
    let seed = 0x2545f491;
    const rand = () => ((seed = (seed * 1103515245 + 12345) >>> 0) / 2 ** 32);
    for (let i = 0; i < 2000; i++) {
      const v = randomJson(rand);
      const cs = r.parseCloudStatus(v);
      expect(r.READINESS).toContain(cs.readiness);
      expect(typeof cs.endpoint).toBe('string');
      expect(typeof cs.key_set).toBe('boolean');
      const pv = r.readPairingView(v);
      expect(typeof pv.mobiles === 'number' && Number.isFinite(pv.mobiles)).toBe(true);
      const rows = r.readPairedRows(v);
      if (rows) for (const row of rows) expect(row.pairing_id).not.toBe('');
      const ans = r.readPairedAnswer(v);
      if (ans) expect(ans.unreachable.every((c) => c === 'lan' || c === 'cloud')).toBe(true);
      r.cloudFaultText(cs);
      r.summarizeTwoChannels({connected: v === true, registered: false, channel: 'lan', cloud: cs});
      expect(r.wordCount(v)).toBeGreaterThanOrEqual(0);
      r.rowWordCount(v);
      r.rowDuration(v);
      r.relativeTimeLabel(v, Date.now(), 'en');
      r.dateTimeLabel(v);
      r.secondsDateLabel(v);
      r.keyExpiryLabel(v, Date.now());
      r.restrictionReasonText(v);
      r.isCloudKeyShape(v);
    }
    // 2000 rounds through every reader take seconds on a loaded machine, not a sign of a fault.
  }, 60_000);
});
