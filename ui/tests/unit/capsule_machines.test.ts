import {afterEach, beforeEach, describe, expect, it, vi} from 'vitest';
import {resetPageLogCounters} from '../../src/bridge/bridge';
import {CapsuleController} from '../../src/capsule/controller';
import {CapsuleForm, CapsuleVisibility, LatchWatchdog, characterCount, levelBarHeights, mergeRecent, readEngineRetry,
  readLevel, readRecentRow, focusTarget, type RecentRow} from '../../src/capsule/machines';
import {memoryStorage} from '../../src/storage';
import {FakeBridge, installBridge, removeBridge} from './fake_bridge';

describe('the card form', () => {
  it('moves through speaking, the holds and the idle forms, with heights and click-through', () => {
    const f = new CapsuleForm();
    const look = (now: number) => [f.state(now), f.windowHeight(now), f.clickThrough(now)];
    expect(look(0)).toEqual(['idle', 76, false]);
    f.historyCount = -3;
    expect(f.historyCount).toBe(0);
    f.historyCount = 2;
    expect(look(0)).toEqual(['idle_with_history', 140, false]);
    f.onSpeakingStart();
    expect(look(0)).toEqual(['speaking', 220, false]);
    f.onInjected(1000);
    expect(look(1000)).toEqual(['just_injected', 76, true]);
    expect(look(1799)).toEqual(['just_injected', 76, true]);
    expect(look(1800)).toEqual(['idle_with_history', 140, false]);
    f.onSpeakingStart();
    f.onInjectFailed(2000);
    expect(look(3499)).toEqual(['inject_failed', 76, false]);
    expect(look(3500)).toEqual(['idle_with_history', 140, false]);
    f.onInjected(4000);
    f.drawerOpen = true;
    expect(look(4000)).toEqual(['just_injected', 310, false]);
  });
});

describe('visibility', () => {
  type Step = [string, ...unknown[]];
  const run = (steps: Step[]) => {
    const v = new CapsuleVisibility();
    const seen: boolean[] = [];
    for (const [op, ...args] of steps) {
      const r = (v as unknown as Record<string, (...a: unknown[]) => unknown>)[op](...args);
      seen.push(op === 'onDismiss' ? (r as boolean) && v.visible : v.visible);
    }
    return {v, seen};
  };
  it.each<[string, Step[], boolean[]]>([
    ['a phone arrives, then leaves', [['onConnection', true, 'r1', false], ['onConnection', false, 'r1', false]], [true, false]],
    ['dismissed: the same room without a presence change stays hidden, speech shows it',
      [['onConnection', true, 'r1', false], ['onDismiss'], ['onConnection', true, 'r1', false], ['onAudioStart']],
      [true, false, false, true]],
    ['dismissed: a presence change is an arrival', [['onConnection', true, 'r1', false], ['onDismiss'],
      ['onConnection', true, 'r1', true]], [true, false, true]],
    ['dismissed: a new room is persistent again', [['onConnection', true, 'r1', false], ['onDismiss'],
      ['onConnection', true, 'r2', false]], [true, false, true]],
    ['talk-triggered hides when the utterance settles', [['onConnection', true, 'r1', false], ['onDismiss'],
      ['onAudioStart'], ['onSettled']], [true, false, true, false]],
    ['pause and resume', [['onConnection', true, 'r', false], ['onPhonePaused'], ['onConnection', true, 'r', false],
      ['onPhoneResumed']], [true, false, false, true]],
    ['a tray summon without a phone shows nothing', [['onTraySummon']], [false]],
  ])('%s', (_, steps, want) => {
    expect(run(steps).seen).toEqual(want);
  });

  it('dismiss is refused while speaking', () => {
    const v = new CapsuleVisibility();
    v.onConnection(true, 'r', false);
    v.onAudioStart();
    expect(v.onDismiss()).toBe(false);
    expect(v.visible).toBe(true);
  });
});

describe('readers', () => {
  it.each<[unknown, number]>([
    [{level: 0.5}, 0.5], [{level: 57}, 0.57], [{level: 1.5}, 0.015], [{level: 1}, 1], [{rms: 0.2}, 0.2],
    [{value: 0.3}, 0.3], [{level: 0.1, rms: 0.9}, 0.1], [{level: 'loud', rms: 0.9}, 0], [{level: NaN}, 0],
    [{level: -4}, 0], [{level: 1e308}, 1], [{level: Infinity}, 0], [null, 0], [{}, 0],
  ])('level of %j is %s', (p, want) => {
    expect(readLevel(p)).toBeCloseTo(want, 10);
  });

  it('the level meter scales each bar between 3 and 26 px', () => {
    expect(levelBarHeights(0)).toEqual(Array(16).fill(4));
    const full = levelBarHeights(1);
    expect(full[0]).toBeCloseTo(14.4);
    expect(full[2]).toBe(26);
    expect(Math.max(...levelBarHeights(0.9))).toBeLessThanOrEqual(26);
  });

  it('the watchdog fires once after 6 s without a signal', () => {
    const w = new LatchWatchdog();
    expect(w.check(99999)).toBe(false);
    w.start(0);
    w.signal(4000);
    expect(w.check(9999)).toBe(false);
    expect(w.check(10000)).toBe(true);
    expect(w.check(20000)).toBe(false);
  });

  it('the engine retry window', () => {
    expect(readEngineRetry({retry_count: 2, retry_max: 3, retry_in_ms: 1000, attempt_timeout_ms: 5000}, 100))
      .toEqual({n: 2, max: 3, expiresAt: 6100});
    expect(readEngineRetry({retry_count: 4, retry_max: 3, retry_in_ms: 10}, 0)).toEqual({n: 4, expiresAt: 22000});
    expect(readEngineRetry({retry_count: 1.5, retry_max: 0}, 0)).toEqual({expiresAt: 22000});
  });

  it('recent rows: control rows dropped, merged in place, five kept', () => {
    expect(readRecentRow({id: 'c', entry_type: 'control'}, 'lan')).toBeUndefined();
    expect(readRecentRow({id: ''}, 'lan')).toBeUndefined();
    const row = readRecentRow({id: 'a', output_text: 'hi', mode: 'organize', created_at: 'x', thumb_b64: '',
      control_outcome: 'submission_uncertain', status: 'weird'}, 'cloud')!;
    expect(row).toMatchObject({id: 'a', channel: 'cloud', text: 'hi', mode: 'organize', entryType: 'transcript',
      cachedCause: 'INJECT_SUBMISSION_UNCERTAIN'});
    expect(row.time).toBeUndefined();
    expect(row.status).toBeUndefined();
    let list: RecentRow[] = [];
    for (let i = 1; i <= 6; i++) list = mergeRecent(list, readRecentRow({id: `r${i}`, output_text: `t${i}`}, 'lan')!);
    expect(list.map((r) => r.id)).toEqual(['r6', 'r5', 'r4', 'r3', 'r2']);
    list = mergeRecent(list, {...list[2], cachedCause: 'INJECT_SUBMISSION_UNCERTAIN'});
    list = mergeRecent(list, readRecentRow({id: 'r4', output_text: 'new', status: 'injected'}, 'lan')!);
    expect(list[2]).toMatchObject({id: 'r4', text: 'new', status: 'cached', cachedCause: 'INJECT_SUBMISSION_UNCERTAIN'});
  });

  it.each<[unknown, string]>([
    [{window_title: 'Editor', process_name: 'gedit'}, 'Editor'], [{windowTitle: '', processName: 'xterm'}, 'xterm'],
    [{window_title: 'Sorvane', process_name: 'SORVANE'}, ''], [{window_title: 'Program Manager'}, ''], ['x', ''],
  ])('focus target of %j is %j', (p, want) => {
    expect(focusTarget(p)).toBe(want);
  });
});

describe('the character count', () => {
  // [what, text, characters a reader sees, code points]
  const TEXTS: Array<[string, string, number, number]> = [
    ['a skin tone', 'Thanks 👍🏽', 8, 9],
    ['a ZWJ family', 'Wir 👨‍👩‍👧', 5, 9],
    ['a flag', '🇯🇵 ok', 4, 5],
    ['a combining accent', 'Cafe\u0301', 4, 5],
    ['CJK, one beyond the BMP', '今天天气好𠀋', 6, 6],
    ['nothing', '', 0, 0],
  ];
  it.each(TEXTS)('%s: %j counts %i', (_, text, seen) => {
    expect(characterCount(text)).toBe(seen);
  });
  describe('without Intl.Segmenter', () => {
    beforeEach(() => {
      vi.stubGlobal('Intl', Object.assign(Object.create(Intl) as typeof Intl, {Segmenter: undefined}));
    });
    afterEach(() => {
      vi.unstubAllGlobals();
    });
    it.each(TEXTS)('%s: %j counts its code points', (_, text, __, codePoints) => {
      expect(characterCount(text)).toBe(codePoints);
    });
  });
});

describe('the capsule controller over the bridge', () => {
  let b: FakeBridge;
  let now: number;
  let c: CapsuleController;
  const cmds = (name: string) => b.callsOf(name).map((x) => x.args);
  const logs = () => b.callsOf('append_forensic').map((x) => String(x.args.line).replace(/^fe\.capsule#\d+ /, ''));

  beforeEach(async () => {
    vi.useFakeTimers();
    now = 1_000_000;
    b = installBridge();
    b.label = 'capsule';
    for (const name of ['capsule_resize', 'capsule_click_through', 'capsule_surface', 'capsule_hide', 'capsule_move',
      'append_forensic', 'sidecar_state']) {
      b.handlers[name] = () => null;
    }
    b.handlers.caret_rect = () => ({x: 400, y: 300, width: 1, height: 17, work_x: 0, work_y: 0, work_width: 1280,
      work_height: 800});
    b.handlers.connection_snapshot = () => [{channel: 'lan', connected: true, registered: true, mobiles: 0, primary: true}];
    b.handlers.cloud_status = () => ({readiness: 'no_key'});
    b.handlers.list_paired_mobiles = () => ({rows: [{pairing_id: 'p1', mobile_name: 'Pixel', online: true}]});
    c = new CapsuleController({now: () => now, storage: memoryStorage(), screen: () => undefined});
    await c.start();
  });
  afterEach(() => {
    c.stop();
    removeBridge();
    resetPageLogCounters();
    vi.useRealTimers();
  });

  const step = async (ms: number) => {
    now += ms;
    await vi.advanceTimersByTimeAsync(ms);
  };

  it('a dictation: shown beside the caret, live text, the injected hold with click-through, then idle', async () => {
    expect(logs()).toContain('connection seed: lan=true/0');
    expect(cmds('capsule_resize')).toEqual([{width: 560, height: 76}]);
    expect(cmds('capsule_surface')).toEqual([]);

    b.dispatch('sorvane://audio-start', {mode: 'translate'});
    await step(0);
    expect(cmds('capsule_resize').at(-1)).toEqual({width: 560, height: 220});
    expect(cmds('capsule_move')).toEqual([{x: 121, y: 329}]);
    expect(cmds('capsule_surface')).toHaveLength(1);
    expect(logs()).toContain('surface (ambient, non-activating)');

    b.dispatch('sorvane://stt-interim', {segment_idx: 0, text: 'hello'});
    b.dispatch('sorvane://stt-final', {segment_idx: 0, text: 'hello there', is_segment: true});
    b.dispatch('sorvane://stt-interim', {segment_idx: 1, text: 'world'});
    b.dispatch('sorvane://stt-level', {level: 57});
    expect(c.view.value).toMatchObject({form: 'speaking', finalText: 'hello there ', interim: 'world', level: 0.57,
      segs: 1, locked: true});

    await step(600);
    b.dispatch('sorvane://inject-result', {ok: true, mode: 'typed', focus_evidence: 'editable',
      inject_target: {window_title: 'Editor'}, channel: 'lan', row_id: 'r1'});
    expect(c.view.value.form).toBe('just_injected');
    expect(c.view.value.injected).toEqual({target: 'Editor', metrics: {chars: 17, seconds: 0.6}, confirmed: true});
    expect(cmds('capsule_click_through').at(-1)).toEqual({ignore: true});
    expect(cmds('capsule_resize').at(-1)).toEqual({width: 560, height: 76});
    await step(900);
    expect(c.view.value.form).toBe('idle');
    expect(cmds('capsule_click_through')).toEqual([{ignore: true}, {ignore: false}]);
    expect(logs()).toContain('settled ok=true mode=typed');
    // Shown: the capsule is surfaced again every 2 s, never moved again.
    await step(2100);
    expect(cmds('capsule_surface').length).toBeGreaterThanOrEqual(2);
    expect(cmds('capsule_move')).toHaveLength(1);
  });

  // The count is of the text typed, in the characters a reader sees ('𠀋' is one, two UTF-16 units;
  // 👍🏽 is one, two code points); the realtime display has already dropped every settled segment
  // when the result comes.
  const SPOKEN: Array<[string, unknown]> = [
    ['sorvane://stt-interim', {segment_idx: 0, text: '今天'}],
    ['sorvane://stt-final', {segment_idx: 0, text: '今天天气好', is_segment: true}],
    ['sorvane://stt-interim', {segment_idx: 1, text: 'hello'}],
    ['sorvane://stt-final', {segment_idx: 1, text: 'hello 𠀋', is_segment: true}],
  ];
  it.each([
    ['realtime', '今天天气好hello 𠀋', 'r7', 12, ''],
    ['translate', 'Hello world 𠀋', 'r7', 13, '今天天气好hello 𠀋'],
    ['realtime', 'See you all tonight 👍🏽', 'r7', 21, ''],
    ['translate', 'Bis bald, 👨‍👩‍👧!', 'r7', 12, '今天天气好hello 𠀋'],
    // No row of this result reached the capsule: the words heard stand in for it.
    ['realtime', 'Hello world', 'other-row', 12, ''],
  ])('a %s dictation delivering %j (row %s) shows %i chars', async (mode, delivered, rowId, chars, shown) => {
    b.dispatch('sorvane://audio-start', {mode});
    for (const [name, payload] of SPOKEN) b.dispatch(name, payload);
    expect(c.view.value.finalText + c.view.value.interim).toBe(shown);
    await step(1000);
    b.dispatch('sorvane://history-updated', {channel: 'lan', item: {id: rowId, output_text: delivered, mode,
      status: 'injected'}});
    b.dispatch('sorvane://inject-result', {ok: true, mode: 'sendinput', channel: 'lan', row_id: 'r7',
      inject_target: {window_title: 'xterm'}});
    expect(c.view.value.form).toBe('just_injected');
    expect(c.view.value.injected?.metrics).toEqual({chars, seconds: 1});
  });

  it('failed and buffered results pick their card; the watchdog clears a silent stream', async () => {
    b.dispatch('sorvane://audio-start', {});
    b.dispatch('sorvane://inject-result', {ok: false, mode: 'cached', error: 'INJECT_TARGET_ELEVATED',
      focus_window: {process_name: 'xterm'}});
    expect(c.view.value.injectFailed).toMatchObject({target: 'xterm', cached: true, uncertain: false,
      cachedCause: 'INJECT_TARGET_ELEVATED'});
    b.dispatch('sorvane://audio-start', {});
    b.dispatch('sorvane://inject-result', {ok: false, mode: 'cached', error: 'INJECT_FOCUS_LOST'});
    expect(c.view.value.injectFailed).toMatchObject({cached: true, cachedCause: undefined});
    b.dispatch('sorvane://audio-start', {});
    b.dispatch('sorvane://inject-result', {ok: false, error: 'SOMETHING_NEW'});
    expect(c.view.value.injectFailed).toMatchObject({cached: false, reason: 'SOMETHING_NEW'});

    b.dispatch('sorvane://audio-start', {});
    await step(5000);
    b.dispatch('sorvane://stt-level', {level: 0.1});
    await step(5900);
    expect(c.view.value.form).toBe('speaking');
    await step(300);
    expect(c.view.value.form).not.toBe('speaking');
    expect(logs()).toContain('latch-watchdog force-clear (6s signal starvation)');
  });

  it('a seed answered after a live frame of its channel does not put the older phone count back', async () => {
    let answer: (v: unknown) => void = () => {};
    b.handlers.connection_snapshot = () => new Promise((r) => { answer = r; });
    const late = new CapsuleController({now: () => now, storage: memoryStorage(), screen: () => undefined});
    const started = late.start();
    try {
      await step(0);
      b.dispatch('sorvane://connection', {channel: 'lan', connected: true, registered: true, mobiles: 1,
        presence_epoch: 1, room_uuid: 'r', primary: true});
      answer([{channel: 'lan', connected: true, registered: true, mobiles: 0, primary: true},
        {channel: 'cloud', connected: true, registered: true, mobiles: 0, primary: false}]);
      await step(0);
      await started;
      expect(late.view.value).toMatchObject({channel: 'lan', mobiles: 1, phonePresent: true, visible: true});
    } finally {
      late.stop();
    }
  });

  it('dismiss is refused while speaking and hides otherwise; primary:false frames change nothing', async () => {
    b.dispatch('sorvane://connection', {channel: 'lan', connected: true, registered: true, mobiles: 1,
      presence_epoch: 1, room_uuid: 'r', primary: true});
    await step(0);
    expect(c.view.value.visible).toBe(true);
    expect(c.view.value.session).toBe('Pixel');
    b.dispatch('sorvane://connection', {channel: 'cloud', connected: false, mobiles: 0, primary: false});
    expect(c.view.value).toMatchObject({channel: 'lan', mobiles: 1, visible: true});
    b.dispatch('sorvane://audio-start', {});
    c.dismiss();
    expect(logs()).toContain('dismiss REFUSED — an utterance is in flight');
    b.dispatch('sorvane://inject-result', {ok: true});
    c.dismiss();
    expect(c.view.value.visible).toBe(false);
    expect(logs()).toContain('dismiss (× → tray, 3s suppress)');
    b.dispatch('sorvane://history-updated', {channel: 'cloud', item: {id: 'x', output_text: 'other channel'}});
    b.dispatch('sorvane://history-updated', {channel: 'lan', item: {id: 'y', output_text: 'mine'}});
    expect(c.view.value.recent.map((r) => r.id)).toEqual(['y']);
    c.toggleDrawer();
    expect(cmds('capsule_resize').at(-1)).toEqual({width: 560, height: 310});
  });
});
