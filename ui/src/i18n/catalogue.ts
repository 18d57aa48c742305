// Catalogue build, the locale store, placeholders, number-dependent texts and injection reasons.
// Plain module: the pages turn the store's notifications into their own reactive state.
import {AREAS, EN} from './en';
import {DEFAULT_LOCALE, LOCALES, LOCALE_STORAGE_KEY, isLocale, type Locale} from './locales';
import type {PageStorage} from '../storage';
import {ZH_CN, ZH_CN_FUNCTIONS, ZH_CN_REASONS} from './zh-CN';
import {ZH_TW, ZH_TW_FUNCTIONS, ZH_TW_REASONS} from './zh-TW';
import {JA, JA_FUNCTIONS, JA_REASONS} from './ja';
import {KO, KO_FUNCTIONS, KO_REASONS} from './ko';
import {FR, FR_FUNCTIONS, FR_REASONS} from './fr';
import {ES, ES_FUNCTIONS, ES_REASONS} from './es';
import {DE, DE_FUNCTIONS, DE_REASONS} from './de';
import {RU, RU_FUNCTIONS, RU_REASONS} from './ru';

export type Catalogue = Readonly<Record<string, string>>;

/** Alias keys added to every locale after the overlay. */
export const ALIASES: ReadonlyArray<readonly [string, string]> = [
  ['cap_injected', 'st_injected'],
  ['cap_delivered', 'st_delivered'],
  ['cap_inject_failed', 'st_failed'],
  ['cap_cached', 'st_cached'],
];

/** Each locale's own texts; a locale not listed here (or a key it lacks) shows English. */
export const OVERLAYS: Partial<Record<Locale, Record<string, string>>> = {
  'zh-CN': ZH_CN,
  'zh-TW': ZH_TW,
  ja: JA,
  ko: KO,
  fr: FR,
  es: ES,
  de: DE,
  ru: RU,
};

function localeSource(locale: Locale, overlays: typeof OVERLAYS): Record<string, string> {
  return {...EN, ...(locale === 'en' ? {} : overlays[locale] ?? {})};
}

/** Builds each locale's merged table area by area; a key without a text stops the page. */
export function buildCatalogues(
  areas: typeof AREAS = AREAS,
  overlays: typeof OVERLAYS = OVERLAYS,
  source: (locale: Locale) => Record<string, string> = (l) => localeSource(l, overlays),
): Record<Locale, Catalogue> {
  const out = {} as Record<Locale, Catalogue>;
  for (const {tag} of LOCALES) {
    const full = source(tag);
    const merged: Record<string, string> = {};
    for (const [, keys] of areas) {
      for (const key of keys) {
        const text = full[key];
        if (typeof text !== 'string') {
          throw new Error(`shardCatalogue: the ${tag} catalogue has no value for '${key}'`);
        }
        merged[key] = text;
      }
    }
    for (const [alias, target] of ALIASES) merged[alias] = merged[target];
    out[tag] = Object.freeze(merged);
  }
  return out;
}

export const CATALOGUES = buildCatalogues();

/** Replaces each {name} once, in one pass: a value that itself holds "{x}" stays as it is. */
export function fill(text: string, values: Record<string, string | number>): string {
  return text.replace(/\{([A-Za-z_]+)\}/g, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(values, name) ? String(values[name]) : whole);
}

type Listener = (locale: Locale) => void;

/** The current UI language; notifies on every set. */
export class LocaleStore {
  private current: Locale = DEFAULT_LOCALE;
  private listeners = new Set<Listener>();
  private storage: PageStorage | undefined;
  private doc: Document | undefined;

  constructor(doc?: Document) {
    this.doc = doc ?? (typeof document === 'undefined' ? undefined : document);
  }
  useStorage(storage: PageStorage): void {
    this.storage = storage;
  }
  get locale(): Locale {
    return this.current;
  }
  catalogue(): Catalogue {
    return CATALOGUES[this.current];
  }
  set(locale: Locale): void {
    this.current = locale;
    if (this.doc) this.doc.documentElement.lang = locale;
    for (const l of [...this.listeners]) l(locale);
  }
  setAndStore(locale: Locale): void {
    this.storage?.set(LOCALE_STORAGE_KEY, locale);
    this.set(locale);
  }
  readStored(): Locale {
    const stored = this.storage?.get(LOCALE_STORAGE_KEY);
    this.set(isLocale(stored) ? stored : DEFAULT_LOCALE);
    return this.current;
  }
  subscribe(listener: Listener): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }
}

export const localeStore = new LocaleStore();

/** The text of a key in the current locale (the key itself when unknown). */
export function t(key: string, values?: Record<string, string | number>, store: LocaleStore = localeStore): string {
  const text = store.catalogue()[key] ?? key;
  return values ? fill(text, values) : text;
}

// ---- number-dependent texts

export interface FunctionTexts {
  sessionMeta(e: string, n: number): string;
  modelDownloadSize(size: string): string;
  modelResume(done: string): string;
  modelFiles(i: number, n: number): string;
  modelEtaMinutes(m: number): string;
  modelResumedFrom(size: string): string;
  sttModelReady(name: string): string;
  selCount(n: number): string;
  selImgHint(n: number, pictures: number): string;
  copiedWithSkip(n: number, pictures: number): string;
  copied(n: number): string;
  nothingToCopy(n: number): string;
  keptNote(kept: string, time: string): string;
  searchNoneTrimmed(kept: string, time: string): string;
  wordCount(n: number): string;
}

const EN_FUNCTIONS: FunctionTexts = {
  sessionMeta: (e, n) => `${e} · ${n} ${n === 1 ? 'part' : 'parts'}`,
  modelDownloadSize: (size) => `Download the model (about ${size}, one time)`,
  modelResume: (done) => `Resume the download (${done} done)`,
  modelFiles: (i, n) => `File ${i} of ${n}`,
  modelEtaMinutes: (m) => `about ${m} min left`,
  modelResumedFrom: (size) => `resumed — ${size} was already on disk`,
  sttModelReady: (name) => `Local model ready: ${name}`,
  selCount: (n) => `${n} selected`,
  selImgHint: (n, pictures) => `${pictures} of the ${n} selected are pictures and will be skipped on copy`,
  copiedWithSkip: (n, pictures) => `Copied ${n} · skipped ${pictures} ${pictures === 1 ? 'picture' : 'pictures'}`,
  copied: (n) => fill(EN.copied, {n}),
  nothingToCopy: (n) => `Nothing to copy · all ${n} selected are pictures`,
  keptNote: (kept, time) =>
    `This computer keeps only the most recent entries: ${kept} are stored here, and everything before ${time} has been removed from it.`,
  searchNoneTrimmed: (kept, time) =>
    `No matching entries. The search covers only the ${kept} entries kept on this computer — everything before ${time} has been removed from it.`,
  wordCount: (n) => `${n} ${n === 1 ? 'word' : 'words'}`,
};

/** Each locale's function set, starting from the English one. */
export const FUNCTION_OVERLAYS: Partial<Record<Locale, Partial<FunctionTexts>>> = {
  'zh-CN': ZH_CN_FUNCTIONS,
  'zh-TW': ZH_TW_FUNCTIONS,
  fr: FR_FUNCTIONS,
  es: ES_FUNCTIONS,
  de: DE_FUNCTIONS,
  ja: JA_FUNCTIONS,
  ko: KO_FUNCTIONS,
  ru: RU_FUNCTIONS,
};

export function fx(store: LocaleStore = localeStore): FunctionTexts {
  return {...EN_FUNCTIONS, ...(FUNCTION_OVERLAYS[store.locale] ?? {})};
}

// ---- injection reasons

export const EN_REASONS: Readonly<Record<string, string>> = {
  INJECT_FOCUS_LOST: 'No input focus found',
  INJECT_TARGET_INVALID: 'Target invalid or text too long',
  INJECT_CLIPBOARD_FAIL: 'Clipboard delivery unconfirmed',
  INJECT_SENDINPUT_FAIL: 'Neither typing nor paste succeeded',
  INJECT_DEFERRED_NOT_AUTOINJECTED: 'Re-delivered automatically; deliberately not injected',
  INJECT_SELF_WINDOW_NO_INPUT: "Focus was on Sorvane's own window",
  INJECT_NO_TEXT_TARGET: 'No editable spot in the focused window',
  INJECT_IMAGE_UNSUPPORTED: 'This window does not accept images',
  INJECT_SECURE_INPUT_ACTIVE: 'The system is in secure input mode (password field / lock screen)',
  // Linux wording: the accessibility service and the X server take the place of the other systems'.
  INJECT_NO_ACCESSIBILITY:
    'Sorvane cannot reach the accessibility service (AT-SPI) · Settings ▸ Accessibility ▸ assistive technologies',
  INJECT_TARGET_ELEVATED: 'The window in front runs as another user; the X server blocked the input',
  INJECT_WAYLAND_UNSUPPORTED: 'Cannot type into other windows',
  INJECT_DISPLAY_UNAVAILABLE: 'Cannot type in this display environment',
  INJECT_SUBMISSION_UNCERTAIN: 'Part of the text may already be typed.',
};

export const REASON_OVERLAYS: Partial<Record<Locale, Record<string, string>>> = {
  'zh-CN': ZH_CN_REASONS,
  'zh-TW': ZH_TW_REASONS,
  ja: JA_REASONS,
  ko: KO_REASONS,
  fr: FR_REASONS,
  es: ES_REASONS,
  de: DE_REASONS,
  ru: RU_REASONS,
};

/** Codes whose reason a buffered (not injected) result shows. */
export const CACHED_CAUSES: readonly string[] = Object.keys(EN_REASONS).filter((c) => c !== 'INJECT_FOCUS_LOST');

export function reasonText(code: string, store: LocaleStore = localeStore): string | undefined {
  const table = {...EN_REASONS, ...(REASON_OVERLAYS[store.locale] ?? {})};
  return Object.prototype.hasOwnProperty.call(table, code) ? table[code] : undefined;
}
