// Light, dark or system theme.
import { state } from '../state.js';
import { readText, writeText } from '../lib/store.js';

const THEME_KEY = 'vyn.theme';
const themeHooks = [];

export function normalizeTheme(value) {
  return value === 'light' || value === 'dark' ? value : 'system';
}

/// Runs after every application of the theme (the terminal dock refreshes its colours).
export function onThemeApplied(fn) {
  themeHooks.push(fn);
}

function prefersDark() {
  try {
    return window.matchMedia('(prefers-color-scheme: dark)').matches;
  } catch {
    return false;
  }
}

export function applyTheme(mode) {
  state.theme = normalizeTheme(mode);
  const dark = state.theme === 'dark' || (state.theme === 'system' && prefersDark());
  if (dark) document.documentElement.setAttribute('data-theme', 'dark');
  else document.documentElement.removeAttribute('data-theme');
  for (const fn of themeHooks) {
    try {
      fn(dark);
    } catch (err) {
      console.warn('theme hook', err);
    }
  }
  for (const btn of document.querySelectorAll('#theme-seg [data-theme-mode]')) {
    btn.setAttribute('aria-pressed', btn.dataset.themeMode === state.theme ? 'true' : 'false');
  }
}

export function setupTheme() {
  for (const btn of document.querySelectorAll('#theme-seg [data-theme-mode]')) {
    btn.addEventListener('click', () => {
      writeText(THEME_KEY, btn.dataset.themeMode);
      applyTheme(btn.dataset.themeMode);
    });
  }
  try {
    window.matchMedia('(prefers-color-scheme: dark)').addEventListener('change', () => {
      if (state.theme === 'system') applyTheme('system');
    });
  } catch {
    /* no media queries: the theme stays as applied */
  }
  applyTheme(readText(THEME_KEY));
}
