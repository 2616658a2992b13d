// The footer's language control and the page's refresh hooks after a change.
import { readText, writeText } from '../lib/store.js';

const LANG_KEY = 'vyn.lang';
const refreshHooks = [];

/// A concern that draws text outside the marked elements registers here; the
/// hooks run in registration order, each protected from the others' failures.
export function onLanguageApplied(name, fn) {
  refreshHooks.push({ name, fn });
}

function markActive() {
  const mode = window.i18n?.lang || 'system';
  for (const btn of document.querySelectorAll('#lang-seg [data-lang-mode]')) {
    btn.setAttribute('aria-pressed', btn.dataset.langMode === mode ? 'true' : 'false');
  }
}

function runHooks() {
  markActive();
  for (const { name, fn } of refreshHooks) {
    try {
      fn();
    } catch (err) {
      console.warn('language refresh failed', name, err);
    }
  }
}

export function setupLanguage() {
  window.__i18nApplyHooks = runHooks;
  for (const btn of document.querySelectorAll('#lang-seg [data-lang-mode]')) {
    btn.addEventListener('click', () => {
      writeText(LANG_KEY, btn.dataset.langMode);
      window.i18n?.apply(btn.dataset.langMode);
    });
  }
  if (window.i18n) window.i18n.apply(readText(LANG_KEY));
  else markActive();
}
