// The colour theme: "light", "dark" or "system" (follow the browser), kept
// in the browser's storage under "kiln-theme" and applied as
// <html data-theme="light|dark">.
import { Store } from './store';

export type ThemeChoice = 'light' | 'dark' | 'system';
const KEY = 'kiln-theme';

function stored(): ThemeChoice {
  try {
    const v = localStorage.getItem(KEY);
    if (v === 'light' || v === 'dark' || v === 'system') return v;
  } catch {
    /* no storage */
  }
  return 'system';
}

export const theme = new Store<ThemeChoice>(stored());
const media = window.matchMedia('(prefers-color-scheme: light)');

export function effectiveTheme(choice: ThemeChoice = theme.get()): 'light' | 'dark' {
  if (choice === 'system') return media.matches ? 'light' : 'dark';
  return choice;
}

function apply(): void {
  const t = effectiveTheme();
  document.documentElement.dataset.theme = t;
  document.querySelector('meta[name="theme-color"]')?.setAttribute('content', t === 'dark' ? '#14171c' : '#f6f7f9');
}

export function setTheme(choice: ThemeChoice): void {
  try {
    localStorage.setItem(KEY, choice);
  } catch {
    /* the choice lasts as long as the page */
  }
  theme.set(choice);
  apply();
}

media.addEventListener('change', apply);
apply();
