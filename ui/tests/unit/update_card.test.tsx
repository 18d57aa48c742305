import {afterEach, describe, expect, it, vi} from 'vitest';
import {byText, click, mount, unmountAll} from './mount';
import {
  actionOf, defaultUpdateState, downloadPercent, headlineOf, lastUpdateOf, readUpdateState, UpdateStore, type UpdateState,
} from '../../src/settings/update_store';
import {UpdateBlock, lastCheckText} from '../../src/settings/UpdateCard';
import {EN} from '../../src/i18n/en';

const state = (over: Partial<UpdateState> = {}): UpdateState =>
  ({...defaultUpdateState(), current_version: '0.3.119', form: 'msi', plan: 'up_to_date', ...over});
const available = (over: Partial<UpdateState> = {}) => state({plan: 'available', latest: '0.4.0', notes_url: 'https://x/n', ...over});
const verified = {verified_sha256: 'ab', verified_filename: 'f', verified_size: 3 * 1048576};

afterEach(() => {
  unmountAll();
  vi.useRealTimers();
});

describe('headline and action', () => {
  it.each([
    ['dev form', state({form: 'dev', plan: 'available', latest: '1'}), 'hidden', 'none'],
    ['not checked', state({plan: 'not_checked'}), 'hidden', 'none'],
    ['a failure with an update available', available({failure: {tag: 'unreachable', detail: '', blocking: false}}), 'unknown', 'none'],
    ['up to date', state(), 'up_to_date', 'none'],
    ['available', available(), 'available', 'download'],
    ['available without a version', available({latest: null}), 'unknown', 'none'],
    ['an active download', available({download: {active: true, received: 1, total: 2}}), 'available', 'none'],
    ['verified msi', available({...verified}), 'available', 'install_msi'],
    ['verified portable', available({...verified, form: 'portable', can_swap_in_place: true}), 'available', 'install_portable'],
    ['verified portable that cannot be swapped', available({...verified, form: 'portable', can_swap_in_place: false}), 'available', 'open_page'],
    ['verified, another form', available({...verified, form: 'unknown'}), 'available', 'open_page'],
    ['manual only', state({plan: 'manual_only', latest: '0.4.0', manual_reason: 'unsupported_platform'}), 'manual_only', 'open_page'],
  ])('%s', (_, s, headline, action) => {
    expect(headlineOf(s).kind).toBe(headline);
    expect(actionOf(s)).toBe(action);
  });

  it.each([['unknown_form', 'upd_form_unknown'], ['unsupported_platform', 'upd_form_unsupported'],
    ['no_fetchable_kind', 'upd_no_fetchable'], ['other', 'upd_form_unknown'], [null, 'upd_form_unknown']])(
    'manual reason %s', (reason, key) => {
      expect(headlineOf(state({plan: 'manual_only', latest: '1', manual_reason: reason}))).toEqual({kind: 'manual_only', reasonKey: key});
    });

  it('percentage and last update notice', () => {
    expect(downloadPercent(state({download: {active: true, received: 999, total: 1000}}))).toBe(99);
    expect(downloadPercent(state({download: {active: true, received: 5000, total: 1000}}))).toBe(100);
    expect(downloadPercent(state({download: {active: true, received: 5, total: 0}}))).toBeUndefined();
    expect(downloadPercent(state({download: {active: false, received: 5, total: 10}}))).toBeUndefined();
    expect(lastUpdateOf(state({pending: {outcome: 'completed', to: '0.4.0', detail: ''}}))).toEqual({kind: 'done', to: '0.4.0'});
    expect(lastUpdateOf(state({pending: {outcome: 'failed', to: '0.4.0', detail: 'rolled_back: x'}})))
      .toEqual({kind: 'failed', to: '0.4.0', rolledBack: true});
  });

  it('reads states leniently and only whole ones', () => {
    expect(readUpdateState({progress: {received: 1, total: 2}})).toBeUndefined();
    const s = readUpdateState({current_version: '1', failure: {tag: 'x'}, download: {active: true, received: -1, total: NaN}, verified_size: -2})!;
    expect(s.failure).toEqual({tag: 'x', detail: '', blocking: false});
    expect(s.download).toEqual({active: true, received: 0, total: 0});
    expect([s.verified_size, s.form, s.auto_check]).toEqual([null, 'dev', true]);
  });
});

/** A core that answers the update commands from a state it keeps. */
function fakeCore(initial: UpdateState | undefined) {
  let current = initial;
  const calls: Array<[string, Record<string, unknown>]> = [];
  let listener: (p: unknown) => void = () => {};
  const bridge = {
    invoke: async (c: string, a: Record<string, unknown>) => {
      calls.push([c, a]);
      if (current === undefined) throw 'not implemented on this platform';
      if (c === 'update_set_auto_check') current = {...current, auto_check: a.enabled === true};
      return current;
    },
    listen: (_: string, cb: (p: unknown) => void) => ((listener = cb), () => {}),
  };
  return {bridge, calls, emit: (p: unknown) => listener(p), set: (s: UpdateState) => (current = s)};
}

describe('the update store', () => {
  it.each([
    ['due', state(), ['update_state', 'update_check']],
    ['automatic checking off', state({auto_check: false}), ['update_state']],
    ['dev form', state({form: 'dev'}), ['update_state']],
    ['a verified package', available({...verified}), ['update_state']],
    ['a download running', available({download: {active: true, received: 1, total: 9}}), ['update_state']],
  ])('start: %s', async (_, s, want) => {
    vi.useFakeTimers();
    const core = fakeCore(s);
    const store = new UpdateStore(core.bridge, 'https://cloud.example');
    const stop = store.start(1000);
    await vi.advanceTimersByTimeAsync(0);
    expect(core.calls.map((c) => c[0])).toEqual(want);
    if (want.includes('update_check')) expect(core.calls[1]![1]).toEqual({base: 'https://cloud.example'});
    await vi.advanceTimersByTimeAsync(1000);
    expect(core.calls.filter((c) => c[0] === 'update_check').length).toBe(want.includes('update_check') ? 2 : 0);
    stop();
  });

  it('an unanswered first read marks the snapshot unanswered; a later answer replaces it', async () => {
    const core = fakeCore(undefined);
    const store = new UpdateStore(core.bridge, 'b');
    await store.run('update_state');
    expect(store.view.snapshot).toBe('unanswered');
    core.set(state());
    await store.check();
    expect(store.view).toMatchObject({snapshot: 'answered', busy: ''});
  });

  it('progress moves an active download only; a whole state replaces', () => {
    const store = new UpdateStore(fakeCore(state()).bridge, 'b');
    store.onEvent(available({download: {active: true, received: 0, total: 100}}));
    store.onEvent({progress: {received: 40, total: 100}});
    expect(downloadPercent(store.view.s)).toBe(40);
    store.onEvent(available({...verified}));
    store.onEvent({progress: {received: 90, total: 100}});
    expect(store.view.s.download.active).toBe(false);
    store.onEvent({progress: {received: 'x', total: 100}});
    store.onEvent('garbage');
    expect(store.view.s.verified_sha256).toBe('ab');
  });
});

const noop = () => {};
const block = (s: UpdateState, extra: Record<string, unknown> = {}) => mount(
  <UpdateBlock s={s} snapshot="answered" busy="" onCheck={noop} onDownload={noop} onApply={noop} onDismiss={noop}
               onOpenPage={noop} onToggleAuto={noop} {...extra} />);

describe('the update card', () => {
  it('pending and unanswered states', () => {
    let c = mount(<UpdateBlock s={state()} snapshot="pending" busy="" onCheck={noop} onDownload={noop} onApply={noop}
                               onDismiss={noop} onOpenPage={noop} onToggleAuto={noop} />);
    expect(byText(c, EN.upd_loading)).toBeTruthy();
    expect(byText(c, EN.upd_check_now)).toBeUndefined();
    unmountAll();
    const onCheck = vi.fn();
    c = mount(<UpdateBlock s={state()} snapshot="unanswered" busy="" onCheck={onCheck} onDownload={noop} onApply={noop}
                           onDismiss={noop} onOpenPage={noop} onToggleAuto={noop} />);
    click(byText(c, EN.upd_check_now));
    expect(onCheck).toHaveBeenCalled();
    expect(byText(c, EN.upd_state_unavailable)).toBeTruthy();
  });

  it.each([
    ['cannot_hash', 'Could not verify the package’s integrity, so we stopped.'],
    ['own_version_unreadable', 'We cannot determine this build’s version. Please check the download page.'],
    ['made_up_tag', 'made_up_tag'],
  ])('the %s failure reads in full', (tag, text) => {
    const container = block(available({failure: {tag, detail: '', blocking: true}}));
    expect(container.querySelector('.upd-failure-text')!.textContent).toBe(text);
  });

  it('a failure with an update available shows its text and detail, no headline and no action', () => {
    const container = block(available({failure: {tag: 'hash_mismatch', detail: 'sha <b>x</b>', blocking: true}}));
    expect(container.querySelector('.upd-failure-text')!.textContent).toBe(EN.upd_fail_hash_mismatch);
    expect(container.querySelector('.upd-failure-detail')!.textContent).toBe('sha <b>x</b>');
    expect(container.querySelector('.upd-failure-detail b')).toBeNull();
    expect(container.querySelector('.upd-failure.blocking')).toBeTruthy();
    expect(container.querySelector('.upd-headline')).toBeNull();
    expect(container.querySelector('.upd-download, .upd-install, .upd-open')).toBeNull();
    unmountAll();
    expect(block(available({failure: {tag: 'new_tag', detail: '', blocking: false}}))
      .querySelector('.upd-failure-text')!.textContent).toBe('new_tag');
  });

  it('downloading, verified, done and rolled back', () => {
    let c = block(available({download: {active: true, received: 1.5 * 1048576, total: 3 * 1048576}}));
    expect(c.querySelector('.upd-percent')!.textContent).toBe('50%');
    expect(c.querySelector('.upd-downloading')!.textContent).toContain('1.5 MB / 3.0 MB');
    unmountAll();
    c = block(available({...verified, pending: {outcome: 'failed', to: '0.4.0', detail: 'rolled_back'}}));
    expect(c.querySelector('.upd-install')!.textContent).toBe(EN.upd_install_msi);
    expect(c.querySelector('.upd-verified')!.textContent).toBe(`✓ ${EN.upd_verified}`);
    expect(c.querySelector('.upd-last')!.textContent).toContain(`${EN.upd_pending_failed}（0.4.0） ${EN.upd_pending_rolled_back}`);
    unmountAll();
    c = block(available(), {openFailed: 'https://x/n'});
    expect(c.querySelector('.upd-download')!.textContent).toBe(EN.upd_download);
    expect(c.querySelector('.upd-open-failed')!.textContent).toContain('https://x/n');
    expect(c.querySelector('.upd-headline')!.textContent).toBe(` ● ${EN.upd_available} 0.4.0`);
  });

  it('last check: a valid stamp is formatted, anything else reads never', () => {
    expect(lastCheckText(null)).toBe(EN.upd_last_check_never);
    expect(lastCheckText('yesterday')).toBe(EN.upd_last_check_never);
    expect(lastCheckText('2026-13-45T99:00:00Z')).toBe(EN.upd_last_check_never);
    expect(lastCheckText('2026-03-04T05:06:07Z', 'en')).toMatch(/2026/);
  });
});
