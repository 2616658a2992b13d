// The string table script: publishes `window.i18n` and applies the stored
// language to the already parsed markup.
import { DICT } from './table.js';
import { MODES, SUPPORTED, LANG_KEY, normalizeMode, systemLocale, effectiveLocale, translate, applyToDocument } from './i18n.js';

function storedMode() {
  try {
    return normalizeMode(window.localStorage.getItem(LANG_KEY));
  } catch {
    return 'system';
  }
}

const i18n = {
  dict: DICT,
  supported: SUPPORTED.slice(),
  modes: MODES.slice(),
  lang: 'system',
  locale: 'en',
  get systemLocale() {
    return systemLocale(navigator.language);
  },
  t(key, params) {
    return translate(DICT, i18n.locale, key, params);
  },
  apply(mode) {
    i18n.lang = normalizeMode(mode);
    i18n.locale = effectiveLocale(i18n.lang, navigator.language);
    applyToDocument(document, DICT, i18n.locale);
    const hooks = window.__i18nApplyHooks;
    if (typeof hooks === 'function') hooks(i18n.locale);
    return i18n.locale;
  },
};

window.i18n = i18n;
i18n.apply(storedMode());
