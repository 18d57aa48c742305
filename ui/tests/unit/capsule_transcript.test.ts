import {describe, expect, it} from 'vitest';
import {SegmentBuffer, needsSpaceAfter, segmentSeparator} from '../../src/capsule/transcript';

type Step = ['i', number, string] | ['f', number, string, boolean];

function replay(mode: string, steps: Step[]): SegmentBuffer {
  const b = new SegmentBuffer();
  b.reset(mode);
  for (const s of steps) {
    if (s[0] === 'i') b.onInterim(s[1], s[2]);
    else b.onFinal(s[1], s[2], s[3]);
  }
  return b;
}

describe('live transcript assembly', () => {
  it.each<[string, string, Step[], string, string, string, number]>([
    ['CJK segments join without a blank', 'translate',
      [['i', 0, '今天'], ['i', 0, '今天天气'], ['f', 0, '今天天气好', true], ['i', 1, '我们']],
      '今天天气好', '我们', '今天天气好我们', 5],
    ['Latin words get a blank', 'translate', [['f', 0, 'hello', true], ['i', 1, 'world']],
      'hello', 'world', 'hello world', 6],
    ['a full-width sentence end breaks the line', 'translate', [['f', 0, '好。', true], ['f', 1, 'Next', true]],
      '好。\nNext', '', '好。\nNext', 7],
    ['a shorter guess never replaces a longer one', 'translate', [['i', 0, 'hello'], ['i', 0, 'hel']],
      '', 'hello', 'hello', 0],
    ['an interim for a finalized segment is ignored', 'translate', [['f', 0, 'done', false], ['i', 0, 'done more']],
      'done', '', 'done', 4],
    ['realtime settling drops segments 0..2', 'realtime',
      [['f', 0, 'a', true], ['f', 1, 'b', false], ['i', 3, 'tail'], ['f', 2, 'c', true], ['i', 1, 'late']],
      '', 'tail', 'tail', 0],
    ['translate keeps the settled segments', 'translate',
      [['f', 0, 'a', true], ['f', 1, 'b', false], ['f', 2, 'c', true]],
      'a b c', '', 'a b c', 5],
    ['an unfinished first segment keeps everything pending', 'translate', [['i', 0, 'one'], ['f', 1, 'two', true]],
      '', 'one two', 'one two', 0],
    ['Korean joins with a blank', 'translate', [['f', 0, '안녕하세요', true], ['f', 1, '여러분', true]],
      '안녕하세요 여러분', '', '안녕하세요 여러분', 9],
    ['an empty final keeps the earlier interim', 'translate', [['i', 0, 'kept'], ['f', 0, '', true]],
      'kept', '', 'kept', 4],
    ['an empty final of an empty segment removes it', 'translate', [['f', 0, '', true], ['f', 1, 'x', true]],
      'x', '', 'x', 1],
  ])('%s', (_, mode, steps, committed, pending, display, chars) => {
    const b = replay(mode, steps);
    expect(b.committed()).toBe(committed);
    expect(b.pending()).toBe(pending);
    expect(b.display()).toBe(display);
    expect(b.committedChars()).toBe(chars);
  });

  it('answers whether anything changed', () => {
    const b = new SegmentBuffer();
    b.reset('realtime');
    expect(b.onInterim(0, 'a')).toBe(true);
    expect(b.onInterim(0, 'a')).toBe(false);
    expect(b.onInterim(0, '')).toBe(false);
    expect(b.onFinal(0, 'ab', true)).toBe(true);
    expect(b.onFinal(0, 'abc', true)).toBe(false);
    expect(b.onInterim(0, 'zzz')).toBe(false);
    b.reset('translate');
    expect(b.display()).toBe('');
    expect(b.onInterim(0, 'again')).toBe(true);
  });

  it('a 100,000-character text with control characters stays text', () => {
    const big = 'x\u0000<b>\u001b'.repeat(20000);
    const b = replay('translate', [['f', 0, big, true], ['i', 1, 'y']]);
    expect(b.display()).toBe(big + ' y');
  });
});

describe('separators', () => {
  it.each<[string, boolean]>([
    ['', false], ['ok!', true], ['ok ', false], ['。', false], ['—', true], ['今天', false],
    ['\u{20000}', false],             // a supplementary ideograph: one code point, not two units
    ['a\u{20000}', false], ['\u{20000}!', false], ['ข้อ', false], ['한국', true], ['42', true], ['１２', true],
  ])('needsSpaceAfter(%j) = %s', (text, want) => {
    expect(needsSpaceAfter(text)).toBe(want);
  });

  it.each<[string, string, string]>([
    ['', 'x', ''], ['x', '', ''], ['好！', 'a', '\n'], ['好？', 'a', '\n'], ['a', ' b', ''], ['a', 'b', ' '],
    ['日本', '語', ''],
  ])('segmentSeparator(%j, %j) = %j', (a, b, want) => {
    expect(segmentSeparator(a, b)).toBe(want);
  });
});
