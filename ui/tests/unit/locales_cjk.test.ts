import {describe, expect, it} from 'vitest';
import {EN} from '../../src/i18n/en';
import {
  ALIASES, CATALOGUES, EN_REASONS, FUNCTION_OVERLAYS, LocaleStore, OVERLAYS, REASON_OVERLAYS, fx, reasonText, t,
} from '../../src/i18n/catalogue';
import type {Locale} from '../../src/i18n/locales';
import {memoryStorage} from '../../src/storage';

const CJK = ['zh-CN', 'zh-TW', 'ja', 'ko'] as const satisfies readonly Locale[];
const placeholders = (text: string) => [...text.matchAll(/\{([A-Za-z_]+)\}/g)].map((m) => m[1]).sort();
const aliasKeys = new Set(ALIASES.map(([alias]) => alias));
const enKeys = Object.keys(EN).filter((k) => !aliasKeys.has(k)).sort();

describe.each(CJK)('%s catalogue', (tag) => {
  const overlay = OVERLAYS[tag] ?? {};

  it('has its own text for every English key, no stray keys and no alias copies', () => {
    expect(Object.keys(overlay).sort()).toEqual(enKeys);
    for (const k of enKeys) expect(overlay[k].trim(), k).not.toBe('');
    for (const alias of aliasKeys) expect(overlay).not.toHaveProperty(alias);
  });

  it('carries exactly the placeholders of each English text', () => {
    for (const k of enKeys) expect(placeholders(overlay[k]), k).toEqual(placeholders(EN[k]));
  });

  it('is really translated: the navigation and status words differ from English', () => {
    for (const k of ['nav_devices', 'nav_timeline', 'nav_settings', 'st_injected', 'cap_settings', 'conn_online']) {
      expect(CATALOGUES[tag][k], k).not.toBe(EN[k]);
    }
    for (const [alias, target] of ALIASES) expect(CATALOGUES[tag][alias]).toBe(overlay[target]);
  });

  it('keeps the Linux facilities the English texts name', () => {
    for (const k of ['perm_ax_body', 'dev_set_prefs_autostart_hint_macos', 'upd_msi_hint', 'sidecar_firewall_note']) {
      for (const word of ['AT-SPI', '~/.config/autostart', '.deb', 'ufw']) {
        if (EN[k].includes(word)) expect(overlay[k], k).toContain(word);
      }
    }
  });

  it('has every number-dependent text of its own, filled for one and two', () => {
    const own = FUNCTION_OVERLAYS[tag] ?? {};
    const store = new LocaleStore();
    store.set(tag);
    const en = new LocaleStore();
    const f = fx(store);
    const e = fx(en);
    expect(Object.keys(own).sort()).toEqual(Object.keys(e).sort());
    for (const n of [1, 2]) {
      const one = [f.sessionMeta('09:00', n), f.wordCount(n), f.copied(n), f.selCount(n), f.copiedWithSkip(n + 1, n),
        f.nothingToCopy(n), f.selImgHint(n + 1, n), f.modelFiles(n, 3), f.modelEtaMinutes(n)];
      for (const text of one) expect(text).toContain(String(n));
      expect(f.wordCount(n)).not.toBe(e.wordCount(n));
      expect(f.copied(n)).toBe(t('copied', {n}, store));
    }
    for (const text of [f.modelDownloadSize('1.2 GB'), f.modelResume('1.2 GB'), f.modelResumedFrom('1.2 GB')]) {
      expect(text).toContain('1.2 GB');
    }
    expect(f.sttModelReady('SenseVoice')).toContain('SenseVoice');
    for (const text of [f.keptNote('500', '2026-01-02'), f.searchNoneTrimmed('500', '2026-01-02')]) {
      expect(text).toContain('500');
      expect(text).toContain('2026-01-02');
    }
  });

  it('names every injection reason in its own words', () => {
    const store = new LocaleStore();
    store.set(tag);
    expect(Object.keys(REASON_OVERLAYS[tag] ?? {}).sort()).toEqual(Object.keys(EN_REASONS).sort());
    for (const code of Object.keys(EN_REASONS)) expect(reasonText(code, store), code).not.toBe(EN_REASONS[code]);
    expect(reasonText('INJECT_NO_ACCESSIBILITY', store)).toContain('AT-SPI');
    expect(reasonText('NOT_A_CODE', store)).toBeUndefined();
  });
});

describe('CJK locale store', () => {
  it('a stored "zh-TW" sets lang="zh-TW" on the document and shows the Traditional texts', () => {
    const storage = memoryStorage({'sorvane.ui.locale': 'zh-TW'});
    const store = new LocaleStore(document);
    store.useStorage(storage);
    expect(store.readStored()).toBe('zh-TW');
    expect(document.documentElement.lang).toBe('zh-TW');
    expect(t('nav_settings', undefined, store)).toBe(OVERLAYS['zh-TW']?.nav_settings);
    store.setAndStore('zh-CN');
    expect(document.documentElement.lang).toBe('zh-CN');
    expect(storage.get('sorvane.ui.locale')).toBe('zh-CN');
  });
});
