import {describe, expect, it} from 'vitest';
import {EN} from '../../src/i18n/en';
import {ALIASES, CATALOGUES, LocaleStore, OVERLAYS, REASON_OVERLAYS, EN_REASONS, fx, reasonText, t} from '../../src/i18n/catalogue';
import {memoryStorage} from '../../src/storage';
import {ruPlural} from '../../src/i18n/ru';
import {LOCALE_STORAGE_KEY, type Locale} from '../../src/i18n/locales';

const EU: readonly Locale[] = ['fr', 'es', 'de', 'ru'];
const placeholders = (text: string) => [...text.matchAll(/\{([A-Za-z_]+)\}/g)].map((m) => m[1]).sort();
const aliasKeys = new Set(ALIASES.map(([a]) => a));

function storeFor(locale: Locale): LocaleStore {
  const store = new LocaleStore();
  store.set(locale);
  return store;
}

describe.each(EU)('the %s catalogue', (locale) => {
  const overlay = OVERLAYS[locale]!;

  it('has its own text for every English key, with the English placeholders, and no alias or stray key', () => {
    for (const key of Object.keys(EN)) {
      if (aliasKeys.has(key)) {
        expect(overlay[key], `${key} is an alias`).toBeUndefined();
        continue;
      }
      expect(typeof overlay[key], key).toBe('string');
      expect(overlay[key].trim() !== '' || EN[key].trim() === '', key).toBe(true);
      expect(placeholders(overlay[key]), key).toEqual(placeholders(EN[key]));
    }
    expect(Object.keys(overlay).filter((k) => !(k in EN))).toEqual([]);
    for (const [alias, target] of ALIASES) expect(CATALOGUES[locale][alias]).toBe(overlay[target]);
  });

  it('translates the visible texts rather than carrying the English over', () => {
    for (const key of ['nav_devices', 'nav_timeline', 'nav_settings', 'dev_add_phone', 'set_prefs_capsule_reset', 'st_failed']) {
      expect(CATALOGUES[locale][key], key).not.toBe(EN[key]);
    }
  });

  it('keeps the Linux facilities the English texts name', () => {
    const c = CATALOGUES[locale];
    expect(c.perm_ax_body).toContain('AT-SPI');
    expect(c.dev_set_prefs_autostart_hint_macos).toContain('~/.config/autostart');
    expect(c.upd_msi_hint).toContain('.deb');
    expect(c.sidecar_firewall_note).toContain('ufw');
    expect(c.set_about_log_path).toBe(EN.set_about_log_path);
  });

  it('has its own reason for every injection code', () => {
    const reasons = REASON_OVERLAYS[locale]!;
    expect(Object.keys(reasons).sort()).toEqual(Object.keys(EN_REASONS).sort());
    expect(reasonText('INJECT_NO_ACCESSIBILITY', storeFor(locale))).toContain('AT-SPI');
    expect(reasonText('INJECT_FOCUS_LOST', storeFor(locale))).not.toBe(EN_REASONS.INJECT_FOCUS_LOST);
  });
});

// The number-dependent texts, per locale: the count and the form that goes with it.
const FORMS: Record<string, Array<[number, string, string]>> = {
  fr: [[1, '1 mot', '1 partie'], [2, '2 mots', '2 parties'], [5, '5 mots', '5 parties']],
  es: [[1, '1 palabra', '1 parte'], [2, '2 palabras', '2 partes'], [5, '5 palabras', '5 partes']],
  de: [[1, '1 Wort', '1 Teil'], [2, '2 Wörter', '2 Teile'], [5, '5 Wörter', '5 Teile']],
  ru: [[1, 'Слов: 1', '1 фрагм.'], [2, 'Слов: 2', '2 фрагм.'], [21, 'Слов: 21', '21 фрагм.'], [111, 'Слов: 111', '111 фрагм.']],
};

describe.each(EU)('the %s number-dependent texts', (locale) => {
  it.each(FORMS[locale])('%i gives "%s" and "%s"', (n, words, parts) => {
    const f = fx(storeFor(locale));
    expect(f.wordCount(n)).toBe(words);
    expect(f.sessionMeta('E', n)).toBe(`E · ${parts}`);
  });

  it('has its own text for every function, with the values in it', () => {
    const f = fx(storeFor(locale));
    const en = fx(storeFor('en'));
    const calls: Array<(x: typeof f) => string> = [
      (x) => x.modelDownloadSize('1.2 GB'), (x) => x.modelResume('300 MB'), (x) => x.modelFiles(2, 7),
      (x) => x.modelEtaMinutes(9), (x) => x.modelResumedFrom('40 MB'), (x) => x.sttModelReady('Whisper'),
      (x) => x.selCount(3), (x) => x.selImgHint(6, 4), (x) => x.copiedWithSkip(3, 2), (x) => x.copied(3),
      (x) => x.nothingToCopy(4), (x) => x.keptNote('500', '2024-05-01'), (x) => x.searchNoneTrimmed('500', '2024-05-01'),
    ];
    for (const call of calls) {
      const text = call(f);
      expect(text).not.toBe(call(en));
      for (const v of (call(en).match(/1\.2 GB|300 MB|40 MB|Whisper|2024-05-01|\b\d\b/g) ?? [])) expect(text, text).toContain(v);
    }
  });
});

describe('Russian counted texts', () => {
  it.each([
    [0, 'many'], [1, 'one'], [2, 'few'], [4, 'few'], [5, 'many'], [11, 'many'], [12, 'many'], [14, 'many'],
    [21, 'one'], [22, 'few'], [25, 'many'], [101, 'one'], [111, 'many'], [112, 'many'], [1004, 'few'],
  ])('%i takes the %s form', (n, form) => {
    expect(ruPlural(n as number, 'one', 'few', 'many')).toBe(form);
  });

  it.each([
    [1, 'Выбран 1 элемент', 'Скопировано: 3 · пропущено 1 изображение'],
    [2, 'Выбрано 2 элемента', 'Скопировано: 3 · пропущены 2 изображения'],
    [5, 'Выбрано 5 элементов', 'Скопировано: 3 · пропущено 5 изображений'],
    [21, 'Выбран 21 элемент', 'Скопировано: 3 · пропущено 21 изображение'],
  ])('%i: "%s", "%s"', (n, sel, skipped) => {
    const f = fx(storeFor('ru'));
    expect(f.selCount(n as number)).toBe(sel);
    expect(f.copiedWithSkip(3, n as number)).toBe(skipped);
  });
});

describe('locale choice', () => {
  it('a stored tag the catalogue does not have ("pt", empty, long, malformed) falls back to English', () => {
    for (const stored of ['pt', '', 'x'.repeat(10 * 1024), 'fr_FR', 'FR', ' de', 'ru-RU']) {
      const storage = memoryStorage();
      storage.set(LOCALE_STORAGE_KEY, stored);
      const store = new LocaleStore();
      store.useStorage(storage);
      expect(store.readStored(), JSON.stringify(stored.slice(0, 8))).toBe('en');
      expect(t('nav_devices', undefined, store)).toBe(EN.nav_devices);
    }
  });

  it.each(EU)('a stored "%s" is taken and shows its own texts', (locale) => {
    const storage = memoryStorage();
    storage.set(LOCALE_STORAGE_KEY, locale);
    const store = new LocaleStore();
    store.useStorage(storage);
    expect(store.readStored()).toBe(locale);
    expect(t('dev_chan_group_ready', {n: 1, m: 2}, store)).toBe(OVERLAYS[locale]!.dev_chan_group_ready.replace('{n}', '1').replace('{m}', '2'));
  });
});
