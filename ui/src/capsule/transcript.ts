// The live transcript: interim guesses and final texts per speech segment joined into one display
// text. Settled words come first, the still-changing tail after them; segments are joined with a
// separator that suits their script (nothing between Chinese or Japanese segments, a blank between
// Latin words, a line break after a full-width sentence end).

type Range = readonly [number, number];

// Scripts written without blanks between words: a letter or number in these needs no blank after it.
const UNSPACED_SCRIPT: readonly Range[] = [
  [0x2e80, 0x2fdf], [0x3005, 0x3005], [0x3007, 0x3007], [0x3021, 0x3029], [0x3038, 0x303b],
  [0x3400, 0x4dbf], [0x4e00, 0x9fff], [0xf900, 0xfaff], [0x20000, 0x323af], [0x3040, 0x309f],
  [0x1b001, 0x1b11f], [0x30a0, 0x30ff], [0x31f0, 0x31ff], [0xff66, 0xff9f], [0x1b000, 0x1b000],
  [0x1b120, 0x1b16f], [0x3100, 0x312f], [0x31a0, 0x31bf], [0xa000, 0xa4cf], [0x17000, 0x18aff],
  [0x18d00, 0x18d8f], [0x0e00, 0x0e7f], [0x0e80, 0x0eff], [0x1780, 0x17ff], [0x19e0, 0x19ff],
  [0x1000, 0x109f], [0xa9e0, 0xa9ff], [0xaa60, 0xaa7f],
];

// Symbols of those scripts; used only for a text without any letter or number.
const UNSPACED_SYMBOL: readonly Range[] = [
  [0x0e00, 0x0eff], [0x0f00, 0x0fff], [0x1000, 0x109f], [0x1780, 0x17ff], [0x1950, 0x19ff],
  [0x1a20, 0x1aaf], [0x2e80, 0x2eff], [0x2f00, 0x2fdf], [0x3000, 0x30ff], [0x31c0, 0x31ff],
  [0x32d0, 0x3357], [0x3400, 0x4dbf], [0x4e00, 0x9fff], [0xa9e0, 0xa9ff], [0xaa60, 0xaa7f],
  [0xaa80, 0xaadf], [0xf900, 0xfaff], [0xfe10, 0xfe1f], [0xfe30, 0xfe4f], [0xfe50, 0xfe6f],
  [0xff01, 0xff9f], [0xffe0, 0xffee], [0x116d0, 0x116e3], [0x16fe2, 0x16fe3], [0x16ff0, 0x16ff6],
  [0x1aff0, 0x1afff], [0x1b000, 0x1b16f], [0x1e6c0, 0x1e6ff], [0x1f200, 0x1f200], [0x20000, 0x2a6df],
  [0x2a700, 0x2b81d], [0x2b820, 0x2cead], [0x2ceb0, 0x2ebe0], [0x2ebf0, 0x2ee5d], [0x2f800, 0x2fa1d],
  [0x30000, 0x3134a], [0x31350, 0x33479],
];

const inRanges = (cp: number, ranges: readonly Range[]) => ranges.some(([lo, hi]) => cp >= lo && cp <= hi);
const LETTER_OR_NUMBER = /^[\p{L}\p{N}]$/u;
const WHITE_SPACE = /^\p{White_Space}$/u;

/** The text's code points (a surrogate pair counts once). */
const codePoints = (text: string): string[] => Array.from(text);

export function needsSpaceAfter(text: string): boolean {
  const cps = codePoints(text);
  if (cps.length === 0) return false;
  const last = cps[cps.length - 1];
  if (WHITE_SPACE.test(last)) return false;
  for (let i = cps.length - 1; i >= 0; i--) {
    if (LETTER_OR_NUMBER.test(cps[i])) return !inRanges(cps[i].codePointAt(0)!, UNSPACED_SCRIPT);
  }
  return !inRanges(last.codePointAt(0)!, UNSPACED_SYMBOL);
}

const FULL_WIDTH_ENDS = new Set(['\u3002', '\uff01', '\uff1f']);

export function segmentSeparator(before: string, after: string): string {
  if (before === '' || after === '') return '';
  const b = codePoints(before);
  if (FULL_WIDTH_ENDS.has(b[b.length - 1])) return '\n';
  if (WHITE_SPACE.test(codePoints(after)[0])) return '';
  return needsSpaceAfter(before) ? ' ' : '';
}

export class SegmentBuffer {
  private texts = new Map<number, string>();
  private finalized = new Set<number>();
  private settledThrough = -1;
  private settlesPerSegment = false;

  reset(mode: unknown): void {
    this.texts.clear();
    this.finalized.clear();
    this.settledThrough = -1;
    this.settlesPerSegment = mode === 'realtime';
  }

  onInterim(index: number, text: string): boolean {
    if (index <= this.settledThrough || this.finalized.has(index)) return false;
    const current = this.texts.get(index) ?? '';
    if (text === '' || text === current || (current !== '' && current.startsWith(text))) return false;
    this.texts.set(index, text);
    return true;
  }

  onFinal(index: number, text: string, isSegment: boolean): boolean {
    if (index <= this.settledThrough || this.finalized.has(index)) return false;
    this.finalized.add(index);
    if (text !== '') this.texts.set(index, text);
    else if ((this.texts.get(index) ?? '') === '') this.texts.delete(index);
    if (isSegment && this.settlesPerSegment) this.settledThrough = index;
    return true;
  }

  private liveIndices(): number[] {
    return [...this.texts.entries()]
      .filter(([i, t]) => i > this.settledThrough && t !== '')
      .map(([i]) => i)
      .sort((a, b) => a - b);
  }

  private split(): {committed: number[]; pending: number[]} {
    const live = this.liveIndices();
    let n = 0;
    while (n < live.length && this.finalized.has(live[n])) n++;
    return {committed: live.slice(0, n), pending: live.slice(n)};
  }

  private join(indices: number[]): string {
    let out = '';
    for (const i of indices) {
      const t = this.texts.get(i) ?? '';
      if (t === '') continue;
      out = out === '' ? t : out + segmentSeparator(out, t) + t;
    }
    return out;
  }

  /** Everything heard in this utterance, settled segments included: the display of the realtime
   * mode drops a segment once the engine settles it, but its words were still spoken. */
  heard(): string {
    return this.join([...this.texts.keys()].sort((a, b) => a - b));
  }
  committed(): string {
    return this.join(this.split().committed);
  }
  pending(): string {
    return this.join(this.split().pending);
  }
  display(): string {
    const c = this.committed();
    const p = this.pending();
    return c + segmentSeparator(c, p) + p;
  }
  /** UTF-16 code units of the display that are settled (the separator after them included). */
  committedChars(): number {
    const c = this.committed();
    return c === '' ? 0 : c.length + segmentSeparator(c, this.pending()).length;
  }
}
