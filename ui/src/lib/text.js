// The page's way to the string table: the table script publishes
// `window.i18n`; without it every key reads as itself.
import { messageForCode } from '../i18n/i18n.js';

export function tr(key, params) {
  const i18n = window.i18n;
  if (!i18n || typeof i18n.t !== 'function') return String(key);
  return i18n.t(key, params);
}

export function locale() {
  return window.i18n?.locale === 'ru' ? 'ru' : 'en';
}

/// The user's text for an error code or a server message in the page's language.
export function messageText(value) {
  return messageForCode(window.i18n?.dict || {}, locale(), value);
}
