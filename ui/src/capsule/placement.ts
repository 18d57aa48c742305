// Where the capsule stands: beside the text caret the first time it is shown, or where the user
// last dragged it (kept in local storage). All numbers are the capsule window's logical pixels,
// the units of `caret_rect` and `capsule_move`. Also the drag on the card's header row: a press
// that moves 3 pixels hands the window to the move loop, and 200 ms after the last move the
// position is read back and kept.
import type {PageStorage} from '../storage';
import {isObject} from '../readers';

export const CAPSULE_POS_KEY = 'sorvane.capsule.pos';
export const PLACE_SIZE = {width: 560, height: 220} as const;
export const CARET_GAP = 12;
export const TOP_MARGIN = 12;
export const DRAG_THRESHOLD = 3;
export const SETTLE_MS = 200;

export interface Point {
  x: number;
  y: number;
}
export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}
export interface Size {
  width: number;
  height: number;
}

export const clamp = (v: number, lo: number, hi: number): number => Math.max(lo, Math.min(v, Math.max(lo, hi)));

export function readCapsulePosition(store: PageStorage): Point | undefined {
  const text = store.get(CAPSULE_POS_KEY);
  if (text === undefined || text === '') return undefined;
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    return undefined;
  }
  if (!isObject(v) || typeof v.x !== 'number' || typeof v.y !== 'number') return undefined;
  if (!Number.isFinite(v.x) || !Number.isFinite(v.y)) return undefined;
  return {x: v.x, y: v.y};
}

export function saveCapsulePosition(store: PageStorage, p: Point): void {
  store.set(CAPSULE_POS_KEY, JSON.stringify({x: Math.round(p.x), y: Math.round(p.y)}));
}

export function clearCapsulePosition(store: PageStorage): void {
  store.set(CAPSULE_POS_KEY, '');
}

export const positionMoved = (a: Point, b: Point): boolean =>
  Math.round(a.x) !== Math.round(b.x) || Math.round(a.y) !== Math.round(b.y);

export function clampIntoWorkArea(p: Point, area: Rect, size: Size): Point {
  return {
    x: Math.round(clamp(p.x, area.x, area.x + area.width - size.width)),
    y: Math.round(clamp(p.y, area.y, area.y + area.height - size.height)),
  };
}

export function placeBesideCaret(caret: Rect, area: Rect, size: Size): Point {
  const areaRight = area.x + area.width;
  const areaBottom = area.y + area.height;
  const caretBottom = caret.y + caret.height;
  const below = caretBottom + CARET_GAP;
  const above = caret.y - CARET_GAP - size.height;
  let y: number;
  if (below + size.height <= areaBottom) y = below;
  else if (above >= area.y) y = above;
  else y = areaBottom - caretBottom >= caret.y - area.y ? areaBottom - size.height : area.y;
  y = clamp(y, area.y, areaBottom - size.height);
  const x = clamp(caret.x + caret.width / 2 - size.width / 2, area.x, areaRight - size.width);
  return {x: Math.round(x), y: Math.round(y)};
}

export const topCentre = (screenWidth: number, capsuleWidth: number): Point => ({
  x: Math.max(0, Math.round((screenWidth - capsuleWidth) / 2)),
  y: TOP_MARGIN,
});

/** The numbers of a `caret_rect` answer, or nothing when it is not a usable answer. */
export function readCaretAnswer(a: unknown): {caret: Rect; area: Rect} | undefined {
  if (!isObject(a)) return undefined;
  const keys = ['x', 'y', 'width', 'height', 'work_x', 'work_y', 'work_width', 'work_height'] as const;
  const n: Record<string, number> = {};
  for (const k of keys) {
    const v = a[k];
    if (typeof v !== 'number' || !Number.isFinite(v)) return undefined;
    n[k] = v;
  }
  return {
    caret: {x: n.x, y: n.y, width: n.width, height: n.height},
    area: {x: n.work_x, y: n.work_y, width: n.work_width, height: n.work_height},
  };
}

export interface PlacementCommands {
  caretRect(): Promise<unknown>;
  move(x: number, y: number): void;
  startDrag(): Promise<boolean>;
  position(): Promise<Point | undefined>;
  /** Registers the window-moved listener; answers its stop function. */
  onMoved(handler: () => void): () => void;
}

export interface ScreenInfo {
  availWidth?: number;
  availHeight?: number;
  width?: number;
  height?: number;
}

const r = Math.round;

export class CapsulePlacement {
  remembered: Point = {x: 0, y: 0};
  private dragOrigin: Point = {x: 0, y: 0};
  private pressed = false;
  private pressAt: Point = {x: 0, y: 0};
  dragging = false;
  private settleTimer: ReturnType<typeof setTimeout> | undefined;
  private anchorArmed = false;
  private stopMoved: () => void = () => {};

  constructor(
    private readonly store: PageStorage,
    private readonly cmd: PlacementCommands,
    private readonly log: (text: string) => void,
    private readonly screen: () => ScreenInfo | undefined,
  ) {}

  mount(): void {
    this.stopMoved = this.cmd.onMoved(() => {
      if (this.dragging) this.scheduleSettle();
    });
    const kept = readCapsulePosition(this.store);
    if (kept) {
      const s = this.screen();
      const area: Rect = {
        x: 0,
        y: 0,
        width: s?.availWidth || s?.width || 1920,
        height: s?.availHeight || s?.height || 1080,
      };
      const at = clampIntoWorkArea(kept, area, PLACE_SIZE);
      this.moveTo(at);
      if (at.x === kept.x && at.y === kept.y) this.log(`anchor: persisted drag position ${at.x},${at.y} (caret skipped)`);
      else this.log(`anchor: persisted ${kept.x},${kept.y} was OUTSIDE the work area → clamped to ${at.x},${at.y}`);
    } else {
      this.anchorArmed = true;
    }
  }

  unmount(): void {
    this.stopMoved();
    if (this.settleTimer !== undefined) clearTimeout(this.settleTimer);
  }

  /** Takes the armed caret anchor (once); nothing when none is armed. */
  takeAnchor(): Promise<void> | undefined {
    if (!this.anchorArmed) return undefined;
    this.anchorArmed = false;
    return this.anchorToCaret();
  }

  async anchorToCaret(): Promise<void> {
    const read = readCaretAnswer(await this.cmd.caretRect());
    if (!read) {
      const s = this.screen();
      const at = topCentre(s?.width || 1920, PLACE_SIZE.width);
      this.moveTo(at);
      this.log(`anchor: no caret → top-center ${at.x},${at.y}`);
      return;
    }
    const {caret, area} = read;
    const at = placeBesideCaret(caret, area, PLACE_SIZE);
    this.moveTo(at);
    this.log(
      `anchor: caret ${r(caret.x)},${r(caret.y)} ${r(caret.width)}x${r(caret.height)} ` +
        `work ${r(area.x)},${r(area.y)} ${r(area.width)}x${r(area.height)} → ${at.x},${at.y}`,
    );
  }

  moveTo(p: Point): void {
    this.dragging = false;
    if (this.settleTimer !== undefined) clearTimeout(this.settleTimer);
    this.settleTimer = undefined;
    this.remembered = p;
    this.cmd.move(p.x, p.y);
  }

  // ---- the drag, fed by the header row's pointer events

  pointerDown(screenX: number, screenY: number): boolean {
    this.pressed = true;
    this.pressAt = {x: screenX, y: screenY};
    return true;
  }

  /** Answers true when this move began a drag (the caller releases its pointer capture first). */
  pointerMove(screenX: number, screenY: number, releaseCapture: () => void): boolean {
    if (!this.pressed) return false;
    if (Math.hypot(screenX - this.pressAt.x, screenY - this.pressAt.y) < DRAG_THRESHOLD) return false;
    this.pressed = false;
    try {
      releaseCapture();
    } catch {
      // the capture may already be gone
    }
    void this.beginDrag();
    return true;
  }

  pointerUp(): void {
    this.pressed = false;
    if (this.dragging) this.scheduleSettle();
  }

  private async beginDrag(): Promise<void> {
    this.dragOrigin = this.remembered;
    if (!(await this.cmd.startDrag())) {
      this.log('drag: the OS refused to take it — the capsule will not move');
      return;
    }
    this.dragging = true;
  }

  private scheduleSettle(): void {
    if (this.settleTimer !== undefined) clearTimeout(this.settleTimer);
    this.settleTimer = setTimeout(() => {
      this.settleTimer = undefined;
      void this.settle();
    }, SETTLE_MS);
  }

  private async settle(): Promise<void> {
    const at = await this.cmd.position();
    if (!at) {
      this.log('drag: position read-back unavailable — nothing persisted');
      return;
    }
    if (!positionMoved(at, this.dragOrigin)) return;
    this.remembered = at;
    this.dragOrigin = at;
    saveCapsulePosition(this.store, at);
    this.log(`drag: settled at ${r(at.x)},${r(at.y)} — persisted`);
  }
}
