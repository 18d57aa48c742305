// The colour theme: "system" follows the system's colour-scheme preference; the effective theme
// is written to the root element's data-theme attribute.
import type {PageStorage} from '../storage';

export const THEME_STORAGE_KEY = 'sorvane.ui.theme';
export type ThemeChoice = 'system' | 'light' | 'dark';
const CHOICES: readonly ThemeChoice[] = ['system', 'light', 'dark'];

export class Theme {
  choice: ThemeChoice = 'system';
  private media: MediaQueryList | undefined;
  private onChange = () => this.apply();

  constructor(private readonly storage: PageStorage, private readonly root: HTMLElement,
              private readonly matchMedia: ((q: string) => MediaQueryList) | undefined =
                typeof window !== 'undefined' && window.matchMedia ? window.matchMedia.bind(window) : undefined) {}

  start(): void {
    try {
      this.media = this.matchMedia?.('(prefers-color-scheme: dark)');
      this.media?.addEventListener?.('change', this.onChange);
    } catch {
      this.media = undefined;
    }
    this.reread();
  }
  stop(): void {
    this.media?.removeEventListener?.('change', this.onChange);
  }
  reread(): void {
    const stored = this.storage.get(THEME_STORAGE_KEY);
    this.choice = CHOICES.includes(stored as ThemeChoice) ? (stored as ThemeChoice) : 'system';
    this.apply();
  }
  choose(choice: ThemeChoice): void {
    this.choice = choice;
    this.storage.set(THEME_STORAGE_KEY, choice);
    this.apply();
  }
  effective(): 'light' | 'dark' {
    if (this.choice !== 'system') return this.choice;
    try {
      return this.media?.matches ? 'dark' : 'light';
    } catch {
      return 'light';
    }
  }
  apply(): void {
    this.root.setAttribute('data-theme', this.effective());
  }
}
