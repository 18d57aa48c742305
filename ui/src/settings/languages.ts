// Route languages: the base languages of the UI locales, their labels, the choices a language
// select offers and how a route's language stands against them.
import {LOCALES} from '../i18n/locales';

/** The part of a code before "-", trimmed and lower-cased. */
export const baseOf = (code: string): string => code.trim().toLowerCase().split('-')[0] ?? '';

/** en, zh, fr, es, de, ja, ko, ru: the UI locales reduced to their base, first one kept. */
export const BASE_LANGUAGES: readonly string[] = LOCALES.map((l) => l.tag.split('-')[0]!).filter(
  (b, i, all) => all.indexOf(b) === i);

/** The display name of the code's UI locale (a base names its first locale), else the code. */
export function languageLabel(code: string): string {
  const exact = LOCALES.find((l) => l.tag === code);
  if (exact) return exact.name;
  const base = LOCALES.find((l) => l.tag.split('-')[0] === code);
  return base ? base.name : code;
}

export interface LanguageChoice {
  code: string;
  label: string;
}

/** The local model's spoken languages when it reports any, else the base languages; zh-TW follows zh. */
export function languageChoices(spoken?: readonly string[]): LanguageChoice[] {
  const source = spoken && spoken.length > 0 ? spoken : BASE_LANGUAGES;
  const codes = source.filter((c, i) => source.indexOf(c) === i && c !== 'zh-TW');
  const zh = codes.indexOf('zh');
  if (zh >= 0) codes.splice(zh + 1, 0, 'zh-TW');
  else codes.push('zh-TW');
  return codes.map((code) => ({code, label: languageLabel(code)}));
}

export type LanguageClass = 'offered' | 'regional' | 'unsupported';

export function languageClass(code: string, offered: readonly string[]): LanguageClass {
  if (code === '*' || offered.includes(code)) return 'offered';
  const base = baseOf(code);
  return base !== '' && offered.includes(base) ? 'regional' : 'unsupported';
}
