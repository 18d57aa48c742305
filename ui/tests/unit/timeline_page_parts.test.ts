import {afterEach, describe, expect, it, vi} from 'vitest';
import {memoryStorage} from '../../src/storage';
import {copyability, passesFilter, statusAppearance, statusTagText, statusTooltip, type Filter} from '../../src/timeline/appearance';
import {buildInventory, formatBytes, formatCount, phoneNamesByPairing, readPictureSizes, utf8Length} from '../../src/timeline/inventory';
import {normalizeRow, type StoredRow} from '../../src/timeline/rows';
import {TimelineStore} from '../../src/timeline/store';
import {wireTimeline, type WiringHooks} from '../../src/timeline/wiring';
import {flush} from './fake_bridge';

const row = (extra: Record<string, unknown> = {}, channel = 'lan'): StoredRow =>
  normalizeRow({id: 'r1', output_text: 'hello', created_at: '2026-06-01T10:00:00Z', ...extra}, channel)!;

describe('status appearance and tag', () => {
  it.each([
    [{status: 'cached', cached_cause: 'INJECT_SUBMISSION_UNCERTAIN'}, '?', 'st_uncertain', 'yellow'],
    [{entry_type: 'control', status: 'cached', control_outcome: 'submission_uncertain'}, '?', 'st_uncertain', 'yellow'],
    [{status: 'injected', focus_evidence: 'editable'}, '✓', 'st_injected', 'green'],
    [{status: 'injected', focus_evidence: 'unknown'}, '✓', 'st_delivered', 'green'],
    [{status: 'cached'}, '⏳', 'st_cached', 'yellow'],
    [{status: 'failed'}, '✗', 'st_failed', 'red'],
    [{status: 'noted'}, '📥', 'st_noted', 'neutral'],
    [{status: 'weird'}, '⏳', 'st_cached', 'yellow'],
  ])('%j', (extra, glyph, labelKey, colour) => {
    expect(statusAppearance(row(extra))).toEqual({glyph, labelKey, colour});
  });

  it.each([
    [{status: 'injected', focus_evidence: 'editable', target: {window_title: 'Notes', process_name: 'gedit'}},
      '✓ Injected → Notes (input confirmed)'],
    [{status: 'injected', focus_process: 'xterm'}, '✓ Input sent → xterm (unconfirmed)'],
    [{status: 'failed', cached_cause: 'INJECT_FOCUS_LOST'}, '✗ Not injected · No input focus found'],
    [{status: 'cached', cached_cause: 'INJECT_WAYLAND_UNSUPPORTED'}, '⏳ Not injected · buffered · Cannot type into other windows'],
    [{status: 'cached', cached_cause: 'INJECT_FOCUS_LOST'}, '⏳ Not injected · buffered'],
    [{status: 'failed', cached_cause: 'SOMETHING_NEW'}, '✗ Not injected'],
  ])('tag of %j', (extra, want) => {
    expect(statusTagText(row(extra))).toBe(want);
  });

  it('tooltips: where an injected row went and when; a buffered row its reason', () => {
    const now = Date.parse('2026-06-01T10:00:30Z');
    const injected = row({status: 'injected', target: {window_title: '', process_name: 'xterm', injected_at: '2026-06-01T10:00:10Z'}});
    expect(statusTooltip(injected, now, 'en')).toBe('Injected into xterm · Just now');
    expect(statusTooltip(row({status: 'cached', cached_cause: 'INJECT_FOCUS_LOST'}), now, 'en')).toBe('No input focus found');
    expect(statusTooltip(row({status: 'failed', cached_cause: 'INJECT_FOCUS_LOST'}), now, 'en')).toBeUndefined();
  });

  it('copy and filter rules by row kind', () => {
    expect(copyability(row({entry_type: 'control'})).copyable).toBe(false);
    expect(copyability(row({entry_type: 'image', thumb_b64: 'AA'}))).toEqual({copyable: true, tipKey: 'op_copy_image_preview'});
    expect(copyability(row({entry_type: 'image', full_image: true}))).toEqual({copyable: true, tipKey: 'op_copy_image'});
    expect(copyability(row({entry_type: 'image'})).copyable).toBe(false);
    expect(copyability(row({output_text: ''})).copyable).toBe(false);
    const kinds = [row({mode: 'translate'}), row({entry_type: 'image', mode: 'translate'}), row({entry_type: 'control'})];
    const shown = (f: Filter) => kinds.map((r) => passesFilter(r, f));
    expect(shown('all')).toEqual([true, true, true]);
    expect(shown('translate')).toEqual([true, false, false]);
    expect(shown('image')).toEqual([false, true, false]);
    expect(shown('realtime')).toEqual([false, false, false]);
  });
});

describe('inventory', () => {
  it('counts UTF-8 bytes of pairs and lone surrogates', () => {
    expect(utf8Length('aé€😀')).toBe(1 + 2 + 3 + 4);
    expect(utf8Length('\ud83d')).toBe(3);
    expect(utf8Length('\ude00x')).toBe(4);
  });

  it('totals, picture sizes and per-phone groups in their order', () => {
    const phones = phoneNamesByPairing([
      ['p1', {name: 'Pixel', deviceUid: 'u1'}], ['p2', {name: 'Pixel again', deviceUid: 'u1'}], ['p3', {name: 'Zeta'}],
    ]);
    expect(phones.get('p2')).toBe('Pixel');
    const rows = [
      row({id: 'a', mobile_id: 'p3', output_text: 'one two', duration_ms: 1500}),
      row({id: 'b', mobile_id: 'p1', output_text: '今天 ok', created_at: '2026-01-02T00:00:00+08:00'}),
      row({id: 'c', mobile_id: 'p2', entry_type: 'image', full_image: true}),
      row({id: 'd', device_label: 'Old phone'}),
      row({id: 'e', mobile_id: 'gone-1'}), row({id: 'f', mobile_id: 'gone-2'}),
      row({id: 'g'}),
      row({id: 'h', entry_type: 'control', mobile_id: 'p1'}),
    ];
    const sizes = readPictureSizes([{id: 'c', bytes: 2048, ext: 'png'}, {id: 'x', bytes: 'big'}, 'junk']);
    const inv = buildInventory(rows, sizes, phones);
    expect([inv.count, inv.images, inv.transcripts, inv.withPicture, inv.pictureBytes]).toEqual([7, 1, 6, 1, 2048]);
    expect([inv.words, inv.durationMs, inv.withDuration]).toEqual([2 + 3 + 1 + 1 + 1 + 1, 1500, 1]);
    expect([inv.earliest, inv.latest]).toEqual(['2026-01-02T00:00:00+08:00', '2026-06-01T10:00:00Z']);
    expect(inv.groups.map((g) => [g.kind, g.name, g.count, g.phones])).toEqual([
      ['named', 'Pixel', 2, 0], ['named', 'Old phone', 1, 0], ['named', 'Zeta', 1, 0], ['other', '', 2, 2], ['early', '', 1, 0],
    ]);
  });

  it.each([
    [0, '0 B'], [1023, '1023 B'], [1024, '1.0 KB'], [10 * 1024, '10 KB'], [5.25 * 1024 * 1024, '5.3 MB'], [3 * 1024 ** 4, '3072 GB'],
  ])('%d bytes read %s', (n, want) => expect(formatBytes(n)).toBe(want));
  it('counts get a comma every three digits', () => expect([formatCount(999), formatCount(1234567)]).toEqual(['999', '1,234,567']));
});

describe('wiring', () => {
  afterEach(() => vi.restoreAllMocks());

  function wired(store = new TimelineStore({reInjectLocally: async () => ({ok: true}), reInjectImageLocally: async () => undefined,
    rowImage: async () => undefined, dropRowImages: () => {}}, memoryStorage(), () => Date.parse('2026-06-01T10:00:00Z'))) {
    const handlers = new Map<string, (p: unknown) => void>();
    const lines: string[] = [];
    const emitted: Array<[string, unknown]> = [];
    const hooks: WiringHooks = {
      listen: (e, h) => (handlers.set(e, h), () => handlers.delete(e)),
      emit: async (e, p) => (emitted.push([e, p]), true),
      log: (t) => lines.push(t),
    };
    const stop = wireTimeline(store, hooks);
    const fire = (e: string, p: unknown) => handlers.get(e)!(p);
    return {store, lines, emitted, fire, stop, handlers};
  }

  it('feeds the store from the events and logs what it could not apply', () => {
    const {store, lines, fire} = wired();
    fire('sorvane://history-updated', {item: {id: 'req:1', output_text: 'hi', created_at: '2026-06-01T10:00:00Z'}});
    fire('sorvane://history-updated', {channel: 'lan', item: {output_text: 'no id'}});
    fire('sorvane://history-updated', {channel: 'lan'});
    fire('sorvane://history-updated', {channel: 'lan', item: {id: 'req:1', output_text: 'hi', created_at: '2026-06-01T10:00:00Z'}});
    fire('sorvane://history-updated', {channel: 'lan', item: {id: 'req:1', output_text: 'other', created_at: '2026-06-01T10:00:00Z'}});
    fire('sorvane://inject-result', {row_id: 'req:9', channel: 'lan', entry_id: 'e9', ok: true});
    fire('sorvane://inject-result', {channel: 'lan', ok: false});
    fire('sorvane://history-deleted', {id: 'req:1'});
    expect(store.textOf('req:1', 'lan')).toBe('hi');
    fire('sorvane://history-deleted', {id: 'req:1', channel: 'lan'});
    expect(store.hasRow('lan', 'req:1')).toBe(false);
    const starts = [
      'history:updated arrived with no channel stamp — dropped',
      'history:updated channel=lan id=null produced NO ROW — the frame carried no usable id, so nothing',
      'row kept-local id="req:1" channel=lan refused=[output_text] locally_edited=false — an inbound deli',
      'inject:result NOT applied (no-such-row) row_id="req:9" channel="lan" entry_id="e9" ok=true — the row',
      'inject:result NOT applied (unaddressable) row_id=null channel="lan" entry_id=null ok=false — the bri',
      'history:deleted arrived with no channel stamp — dropped',
    ];
    expect(lines.map((l, i) => l.slice(0, starts[i]?.length))).toEqual(starts);
  });

  it('serves the capsule\'s re-inject requests with the same nonce; ignores incomplete ones', async () => {
    const {store, emitted, fire} = wired();
    store.onHistoryUpdated({id: 'req:1', output_text: 'hi', status: 'failed'}, 'cloud');
    fire('sorvane://ui-timeline-reinject', {id: 'req:1', channel: 'cloud'});
    fire('sorvane://ui-timeline-reinject', {id: 'req:1', channel: 'usb', nonce: 'n0'});
    fire('sorvane://ui-timeline-reinject', {id: 'req:1', channel: 'cloud', nonce: 'n1'});
    fire('sorvane://ui-timeline-reinject', {id: 'nope', channel: 'lan', nonce: 'n2'});
    await flush();
    await flush();
    emitted.sort((a, b) => JSON.stringify(a).localeCompare(JSON.stringify(b)));
    expect(emitted).toEqual([
      ['sorvane://ui-timeline-reinject-done', {nonce: 'n1', reply: {ran: true, status: 'injected'}}],
      ['sorvane://ui-timeline-reinject-done', {nonce: 'n2', reply: {ran: false, reason: 'no-such-row'}}],
    ]);
  });

  it('logs the start-up findings once', () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const storage = memoryStorage({'sorvane.history.queue': '[1,2]', 'sorvane.history.images': '{}'});
    const store = new TimelineStore({reInjectLocally: async () => undefined, reInjectImageLocally: async () => undefined,
      rowImage: async () => undefined, dropRowImages: () => {}}, storage, () => 5);
    const {lines} = wired(store);
    expect(lines[0]).toMatch(/^retired 0\.2\.26 change queue: 2 op\(s\) dropped — /);
    expect(lines[1]).toBe('hydrate: corrupt payload under "sorvane.history.images" (top level is not an array) — original bytes ' +
      'quarantined to "sorvane.history.images.corrupt-5"; booting this key empty');
  });
});
