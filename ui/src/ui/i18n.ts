// The active catalogue as one reactive record: components read texts through `tr` and re-render
// when the locale store changes it.
import {signal} from '@preact/signals';
import {fill, localeStore, type Catalogue} from '../i18n/catalogue';

export const activeCatalogue = signal<Catalogue>(localeStore.catalogue());
localeStore.subscribe(() => {
  activeCatalogue.value = localeStore.catalogue();
});

export function tr(key: string, values?: Record<string, string | number>): string {
  const text = activeCatalogue.value[key] ?? key;
  return values ? fill(text, values) : text;
}
