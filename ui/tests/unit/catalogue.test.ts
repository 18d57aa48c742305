import {readFileSync, readdirSync} from 'node:fs';
import {dirname, join, relative} from 'node:path';
import {fileURLToPath} from 'node:url';
import ts from 'typescript';
import {describe, expect, it} from 'vitest';
import {AREAS, EN} from '../../src/i18n/en';
import {ALIASES, CACHED_CAUSES, CATALOGUES, LocaleStore, buildCatalogues, fill, fx, reasonText, t} from '../../src/i18n/catalogue';
import {LOCALES} from '../../src/i18n/locales';
import {memoryStorage} from '../../src/storage';

const placeholders = (text: string) => [...text.matchAll(/\{([A-Za-z_]+)\}/g)].map((m) => m[1]).sort();

describe('catalogue build', () => {
  it('every locale carries 699 keys plus the four aliases, and English texts are never empty', () => {
    const keys = AREAS.flatMap(([, ks]) => ks);
    expect(keys.length).toBe(699 + ALIASES.length);
    expect(new Set(keys).size).toBe(keys.length);
    for (const {tag} of LOCALES) {
      expect(Object.keys(CATALOGUES[tag]).length).toBe(703);
      for (const [alias, target] of ALIASES) expect(CATALOGUES[tag][alias]).toBe(CATALOGUES[tag][target]);
    }
    for (const k of keys) expect(EN[k], k).not.toBe('');
  });

  it('a key missing from a locale stops the build with the catalogue error; a key only in English falls back', () => {
    const areas = [['Title bar', ['nav_devices', 'win_close']]] as const;
    expect(() => buildCatalogues(areas, {}, (l) => (l === 'fr' ? {nav_devices: 'Appareils'} : {...EN}))).toThrow(
      "shardCatalogue: the fr catalogue has no value for 'win_close'");
    const built = buildCatalogues(areas, {fr: {nav_devices: 'Appareils'}});
    expect(built.fr.nav_devices).toBe('Appareils');
    expect(built.fr.win_close).toBe(EN.win_close);
    expect(built.ko.nav_devices).toBe(EN.nav_devices);
  });

  it('each locale uses exactly the placeholders of the English text', () => {
    for (const {tag} of LOCALES) {
      for (const [k, text] of Object.entries(CATALOGUES[tag])) expect(placeholders(text), `${tag} ${k}`).toEqual(placeholders(EN[k] ?? text));
    }
  });

  it('no shown text is a bare error code', () => {
    for (const {tag} of LOCALES) {
      for (const [k, text] of Object.entries(CATALOGUES[tag])) expect(text, `${tag} ${k}`).not.toMatch(/^[A-Z][A-Z0-9]*(_[A-Z0-9]+)+$/);
    }
  });

  it('fills named placeholders in one pass', () => {
    expect(fill('Reconnecting · try {n}/{max}', {n: 2, max: 3})).toBe('Reconnecting · try 2/3');
    expect(fill('{a}{b}', {a: '{b}', b: 'x'})).toBe('{b}x');
    expect(fill('{n} and {unknown}', {n: 1})).toBe('1 and {unknown}');
    expect(t('cap_stt_reconnecting_n_of', {n: 2, max: 3})).toBe('Reconnecting · try 2/3');
  });
});

describe('locale store', () => {
  it('reads a stored tag, treats anything else as English, stores on choice and sets the document language', () => {
    const storage = memoryStorage({'sorvane.ui.locale': 'pt'});
    const store = new LocaleStore(document);
    store.useStorage(storage);
    const seen: string[] = [];
    const stop = store.subscribe((l) => seen.push(l));
    expect(store.readStored()).toBe('en');
    storage.set('sorvane.ui.locale', 'zh-TW');
    expect(store.readStored()).toBe('zh-TW');
    expect(document.documentElement.lang).toBe('zh-TW');
    store.setAndStore('de');
    expect(storage.get('sorvane.ui.locale')).toBe('de');
    stop();
    store.set('en');
    expect(seen).toEqual(['en', 'zh-TW', 'de']);
  });

  it('function texts follow the locale at the moment of the call', () => {
    const store = new LocaleStore();
    const table: Array<[string, number, string, string]> = [
      ['en', 1, '1 word', '3:05 · 1 part'],
      ['en', 2, '2 words', '3:05 · 2 parts'],
      ['zh-CN', 1, '1 字', '3:05 · 1 段'],
      ['de', 2, '2 Wörter', '3:05 · 2 Teile'],
      ['ru', 2, 'Слов: 2', '3:05 · 2 фрагм.'],
      ['ja', 1, '1文字', '3:05 · 1 個'],
    ];
    for (const [loc, n, words, meta] of table) {
      store.set(loc as never);
      expect(fx(store).wordCount(n)).toBe(words);
      expect(fx(store).sessionMeta('3:05', n)).toBe(meta);
    }
    store.set('en');
    expect(fx(store).copiedWithSkip(3, 1)).toBe('Copied 3 · skipped 1 picture');
    expect(fx(store).copiedWithSkip(3, 2)).toBe('Copied 3 · skipped 2 pictures');
    expect(fx(store).copied(4)).toBe('Copied 4');
  });

  it('reason texts cover the injection codes; buffered results show every cause but the lost focus', () => {
    expect(reasonText('INJECT_SUBMISSION_UNCERTAIN')).toBe('Part of the text may already be typed.');
    expect(reasonText('NOPE')).toBeUndefined();
    expect(reasonText('toString')).toBeUndefined();
    expect(CACHED_CAUSES).not.toContain('INJECT_FOCUS_LOST');
    expect(CACHED_CAUSES.length).toBe(13);
  });
});

// Every call of `tr`/`t` in the pages' sources with a literal key: the placeholders it passes must
// be in the English text (else the value never shows), and the English text's placeholders must be
// passed (else the reader sees "{t}"). Parsed with the TypeScript compiler, so multi-line calls and
// keys chosen by a condition are seen too.
describe('call sites', () => {
  const srcDir = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'src');
  const files = (dir: string): string[] => readdirSync(dir, {withFileTypes: true}).flatMap((e) =>
    e.isDirectory() ? files(join(dir, e.name)) : /\.tsx?$/.test(e.name) && !dir.endsWith('i18n') ? [join(dir, e.name)] : []);
  const literalKeys = (node: ts.Expression): string[] => {
    if (ts.isStringLiteral(node) || ts.isNoSubstitutionTemplateLiteral(node)) return [node.text];
    if (ts.isConditionalExpression(node)) return [...literalKeys(node.whenTrue), ...literalKeys(node.whenFalse)];
    if (ts.isParenthesizedExpression(node)) return literalKeys(node.expression);
    return [];
  };
  const sites: Array<{where: string; key: string; passed: string[] | undefined}> = [];
  for (const file of files(srcDir)) {
    const source = ts.createSourceFile(file, readFileSync(file, 'utf8'), ts.ScriptTarget.Latest, true,
      file.endsWith('x') ? ts.ScriptKind.TSX : ts.ScriptKind.TS);
    const visit = (node: ts.Node): void => {
      if (ts.isCallExpression(node) && ts.isIdentifier(node.expression) && ['t', 'tr'].includes(node.expression.text) &&
          node.arguments.length >= 1) {
        const values = node.arguments[1];
        // Values held in a variable, or a text handed to fill() by the caller, are not judged here.
        const filledOutside = ts.isCallExpression(node.parent) && node.parent.expression.getText(source) === 'fill';
        const judged = values === undefined ? !filledOutside : ts.isObjectLiteralExpression(values);
        const passed = values !== undefined && ts.isObjectLiteralExpression(values)
          ? values.properties.map((p) => p.name?.getText(source) ?? '').sort() : undefined;
        const where = `${relative(srcDir, file)}:${source.getLineAndCharacterOfPosition(node.getStart()).line + 1}`;
        if (judged) for (const key of literalKeys(node.arguments[0])) sites.push({where, key, passed});
      }
      ts.forEachChild(node, visit);
    };
    visit(source);
  }

  it('are found across the pages', () => {
    expect(sites.length).toBeGreaterThan(300);
    expect(sites.some((s) => s.key === 'dev_paired_unlisted' && s.passed?.includes('ch'))).toBe(true);
  });

  it('pass exactly the placeholders of the English text', () => {
    const wrong = sites.filter(({key, passed}) => key in EN && passed !== undefined &&
      JSON.stringify(passed) !== JSON.stringify(placeholders(EN[key])));
    expect(wrong.map((s) => `${s.where} ${s.key} passes {${s.passed!.join(',')}}, text has {${placeholders(EN[s.key]).join(',')}}`))
      .toEqual([]);
    const unfilled = sites.filter(({key, passed}) => key in EN && passed === undefined && placeholders(EN[key]).length > 0);
    expect(unfilled.map((s) => `${s.where} ${s.key}`)).toEqual([]);
  });
});
