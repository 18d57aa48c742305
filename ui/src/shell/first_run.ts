// Whether the first-run language chooser is due: decided once per page load.
import type {PageStorage} from '../storage';

export const PROMPT_STORAGE_KEY = 'sorvane.ui.locale.prompt';

/** Empty: none, blank or "null" text, JSON null, an empty list, or an object whose members are all null. */
export function isEmptyStoredValue(value: string | undefined): boolean {
  if (value === undefined) return true;
  const trimmed = value.trim();
  if (trimmed === '' || trimmed === 'null') return true;
  let parsed: unknown;
  try {
    parsed = JSON.parse(trimmed);
  } catch {
    return false;
  }
  if (parsed === null) return true;
  if (Array.isArray(parsed)) return parsed.length === 0;
  if (typeof parsed === 'object') return Object.values(parsed as object).every((v) => v === null);
  return false;
}

export function firstRunLocaleDue(storage: PageStorage): boolean {
  const prompt = storage.get(PROMPT_STORAGE_KEY);
  if (prompt === 'settled') return false;
  if (prompt === 'pending') return true;
  const keys = storage.keys();
  const knownUser = keys === undefined ||
    keys.some((k) => k.startsWith('sorvane.') && k !== PROMPT_STORAGE_KEY && !isEmptyStoredValue(storage.get(k)));
  storage.set(PROMPT_STORAGE_KEY, knownUser ? 'settled' : 'pending');
  return !knownUser;
}
