// The UI languages in the order every language list shows them, each with its own name.
export const LOCALES = [
  {tag: 'en', name: 'English'},
  {tag: 'zh-CN', name: '中文'},
  {tag: 'zh-TW', name: '繁體中文'},
  {tag: 'fr', name: 'Français'},
  {tag: 'es', name: 'Español'},
  {tag: 'de', name: 'Deutsch'},
  {tag: 'ja', name: '日本語'},
  {tag: 'ko', name: '한국어'},
  {tag: 'ru', name: 'Русский'},
] as const;

export type Locale = (typeof LOCALES)[number]['tag'];
export const DEFAULT_LOCALE: Locale = 'en';
export const LOCALE_STORAGE_KEY = 'sorvane.ui.locale';

export function isLocale(value: unknown): value is Locale {
  return typeof value === 'string' && LOCALES.some((l) => l.tag === value);
}

export function endonym(tag: Locale): string {
  return LOCALES.find((l) => l.tag === tag)?.name ?? tag;
}
