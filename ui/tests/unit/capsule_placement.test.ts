import {afterEach, beforeEach, describe, expect, it, vi} from 'vitest';
import {CAPSULE_POS_KEY, CapsulePlacement, PLACE_SIZE, clampIntoWorkArea, clearCapsulePosition, placeBesideCaret,
  positionMoved, readCapsulePosition, readCaretAnswer, saveCapsulePosition, topCentre,
  type PlacementCommands} from '../../src/capsule/placement';
import {memoryStorage, type PageStorage} from '../../src/storage';

const size = PLACE_SIZE;

describe('placement beside the caret', () => {
  it.each([
    ['below fits', {x: 500, y: 100, width: 1, height: 20}, {x: 0, y: 0, width: 1920, height: 1040}, {x: 221, y: 132}],
    ['below does not fit, above does', {x: 500, y: 1000, width: 1, height: 20}, {x: 0, y: 0, width: 1920, height: 1040},
      {x: 221, y: 768}],
    ['neither fits: more room below, clamped to the top', {x: 500, y: 100, width: 1, height: 20},
      {x: 0, y: 90, width: 1920, height: 110}, {x: 221, y: 90}],
    ['neither fits: more room above, top edge', {x: 500, y: 180, width: 1, height: 10},
      {x: 0, y: 90, width: 1920, height: 110}, {x: 221, y: 90}],
    ['left edge', {x: 10, y: 100, width: 2, height: 16}, {x: 0, y: 0, width: 1920, height: 1040}, {x: 0, y: 128}],
    ['right edge', {x: 1915, y: 100, width: 2, height: 16}, {x: 0, y: 0, width: 1920, height: 1040}, {x: 1360, y: 128}],
    // A second monitor to the right of the first, with its own work area below a 30 px panel.
    ['second monitor', {x: 2000, y: 40, width: 1, height: 18}, {x: 1920, y: 30, width: 1280, height: 994},
      {x: 1920, y: 70}],
    ['second monitor, right edge', {x: 3190, y: 900, width: 1, height: 18}, {x: 1920, y: 30, width: 1280, height: 994},
      {x: 2640, y: 668}],
    ['a monitor above the primary (negative coordinates)', {x: -300, y: -500, width: 1, height: 18},
      {x: -1024, y: -768, width: 1024, height: 768}, {x: -579, y: -470}],
    ['a caret far off the area is pulled onto it', {x: -99999, y: 99999, width: 1, height: 18},
      {x: 0, y: 0, width: 1280, height: 800}, {x: 0, y: 580}],
    ['a work area smaller than the capsule stays at its top left', {x: 100, y: 100, width: 1, height: 18},
      {x: 0, y: 0, width: 300, height: 100}, {x: 0, y: 0}],
  ])('%s', (_, caret, area, want) => {
    expect(placeBesideCaret(caret, area, size)).toEqual(want);
  });

  it('top centre and the work-area clamp', () => {
    expect(topCentre(1920, 560)).toEqual({x: 680, y: 12});
    expect(topCentre(300, 560)).toEqual({x: 0, y: 12});
    expect(clampIntoWorkArea({x: -300, y: 50}, {x: 0, y: 0, width: 1920, height: 1080}, size)).toEqual({x: 0, y: 50});
    expect(clampIntoWorkArea({x: 5000, y: 5000.4}, {x: 0, y: 0, width: 1920, height: 1080}, size))
      .toEqual({x: 1360, y: 860});
    expect(positionMoved({x: 10.4, y: 5}, {x: 10, y: 5})).toBe(false);
    expect(positionMoved({x: 10.6, y: 5}, {x: 10, y: 5})).toBe(true);
  });

  it('reads only a caret answer of eight finite numbers', () => {
    const good = {x: 1, y: 2, width: 0, height: 16, work_x: 0, work_y: 0, work_width: 800, work_height: 600};
    expect(readCaretAnswer(good)).toEqual({caret: {x: 1, y: 2, width: 0, height: 16},
      area: {x: 0, y: 0, width: 800, height: 600}});
    for (const bad of [null, undefined, 'x', {...good, x: '1'}, {...good, work_height: NaN}, {...good, y: Infinity}]) {
      expect(readCaretAnswer(bad)).toBeUndefined();
    }
  });
});

describe('the remembered position', () => {
  it.each<[string | undefined, {x: number; y: number} | undefined]>([
    [undefined, undefined], ['', undefined], ['not json', undefined], ['{"x":"10","y":5}', undefined],
    ['[1,2]', undefined], ['{"x":1e999,"y":1}', undefined], ['{"x":10,"y":-5}', {x: 10, y: -5}],
  ])('%j reads as %j', (text, want) => {
    const store = memoryStorage(text === undefined ? {} : {[CAPSULE_POS_KEY]: text});
    expect(readCapsulePosition(store)).toEqual(want);
  });

  it('saves whole numbers and clears to the empty text', () => {
    const store = memoryStorage();
    saveCapsulePosition(store, {x: 10.6, y: -3.2});
    expect(store.get(CAPSULE_POS_KEY)).toBe('{"x":11,"y":-3}');
    clearCapsulePosition(store);
    expect(store.get(CAPSULE_POS_KEY)).toBe('');
    expect(readCapsulePosition(store)).toBeUndefined();
  });

  it('a storage that throws behaves as empty', () => {
    const broken: PageStorage = {get: () => undefined, set: () => false, keys: () => undefined};
    expect(readCapsulePosition(broken)).toBeUndefined();
    expect(() => saveCapsulePosition(broken, {x: 1, y: 1})).not.toThrow();
  });
});

describe('mount, anchor and drag', () => {
  let moved: Array<[number, number]>;
  let logs: string[];
  let movedHandler: (() => void) | undefined;
  let cmd: PlacementCommands & {caretAnswer: unknown; dragOk: boolean; at: {x: number; y: number} | undefined};

  beforeEach(() => {
    vi.useFakeTimers();
    moved = [];
    logs = [];
    movedHandler = undefined;
    cmd = {
      caretAnswer: null,
      dragOk: true,
      at: undefined,
      caretRect: async () => cmd.caretAnswer,
      move: (x, y) => void moved.push([x, y]),
      startDrag: async () => cmd.dragOk,
      position: async () => cmd.at,
      onMoved: (h) => {
        movedHandler = h;
        return () => (movedHandler = undefined);
      },
    };
  });
  afterEach(() => vi.useRealTimers());

  const make = (store: PageStorage, screen = {availWidth: 1920, availHeight: 1040, width: 1920, height: 1080}) =>
    new CapsulePlacement(store, cmd, (t) => logs.push(t), () => screen);

  it('a remembered position outside the screen is clamped and logged; the caret is skipped', async () => {
    const p = make(memoryStorage({[CAPSULE_POS_KEY]: '{"x":-300,"y":50}'}));
    p.mount();
    expect(moved).toEqual([[0, 50]]);
    expect(logs).toEqual(['anchor: persisted -300,50 was OUTSIDE the work area → clamped to 0,50']);
    expect(p.takeAnchor()).toBeUndefined();
  });

  it('a remembered position on the screen is used as it is', () => {
    const p = make(memoryStorage({[CAPSULE_POS_KEY]: '{"x":300,"y":50}'}));
    p.mount();
    expect(logs).toEqual(['anchor: persisted drag position 300,50 (caret skipped)']);
  });

  it('the caret anchor runs once: beside the caret, else top centre', async () => {
    cmd.caretAnswer = {x: 400.4, y: 300, width: 1, height: 17, work_x: 0, work_y: 24, work_width: 1280, work_height: 776};
    const p = make(memoryStorage());
    p.mount();
    expect(moved).toEqual([]);
    await p.takeAnchor();
    expect(p.takeAnchor()).toBeUndefined();
    expect(moved).toEqual([[121, 329]]);
    expect(logs).toEqual(['anchor: caret 400,300 1x17 work 0,24 1280x776 → 121,329']);
    cmd.caretAnswer = null;
    await p.anchorToCaret();
    expect(moved[1]).toEqual([680, 12]);
    expect(logs[1]).toBe('anchor: no caret → top-center 680,12');
  });

  it('a press without 3 pixels of movement starts no drag; a drag settles and is kept once', async () => {
    const store = memoryStorage();
    const p = make(store);
    p.mount();
    p.moveTo({x: 100, y: 100});
    let released = 0;
    p.pointerDown(500, 500);
    expect(p.pointerMove(502, 501, () => released++)).toBe(false);
    p.pointerUp();
    expect(p.dragging).toBe(false);

    p.pointerDown(500, 500);
    expect(p.pointerMove(503, 500, () => released++)).toBe(true);
    expect(released).toBe(1);
    await vi.runAllTimersAsync();
    expect(p.dragging).toBe(true);
    cmd.at = {x: 160, y: 130};
    movedHandler!();
    await vi.advanceTimersByTimeAsync(150);
    movedHandler!();  // every move restarts the settle
    await vi.advanceTimersByTimeAsync(150);
    expect(store.get(CAPSULE_POS_KEY)).toBeUndefined();
    await vi.advanceTimersByTimeAsync(60);
    expect(store.get(CAPSULE_POS_KEY)).toBe('{"x":160,"y":130}');
    expect(logs).toContain('drag: settled at 160,130 — persisted');
    // The same position again persists nothing new.
    movedHandler!();
    await vi.advanceTimersByTimeAsync(250);
    expect(logs.filter((l) => l.startsWith('drag: settled'))).toHaveLength(1);
    // No read-back: logged, nothing kept.
    cmd.at = undefined;
    p.pointerUp();
    await vi.advanceTimersByTimeAsync(250);
    expect(logs).toContain('drag: position read-back unavailable — nothing persisted');
  });

  it('a refused drag is logged and the capsule stays', async () => {
    cmd.dragOk = false;
    const p = make(memoryStorage());
    p.mount();
    p.pointerDown(0, 0);
    p.pointerMove(10, 0, () => {
      throw new Error('no capture');
    });
    await vi.runAllTimersAsync();
    expect(p.dragging).toBe(false);
    expect(logs).toContain('drag: the OS refused to take it — the capsule will not move');
  });
});
