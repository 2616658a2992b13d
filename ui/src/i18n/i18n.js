// Lookup and language choice over a string table given as data. Pure apart
// from `applyToDocument`, which takes the document it works on. The table
// itself is loaded by its own script; the main script reaches it through
// `window.i18n`, so it is never bundled twice.

export const SUPPORTED = ['ru', 'en'];
export const MODES = ['system', 'ru', 'en'];
export const LANG_KEY = 'vyn.lang';

/// A stored mode as the page reads it: anything but the three modes
/// (including "auto", a missing value or garbage) is "system".
export function normalizeMode(value) {
  return value === 'ru' || value === 'en' ? value : 'system';
}

/// Russian when the browser's language begins with "ru", English otherwise.
export function systemLocale(browserLanguage) {
  return String(browserLanguage || '').toLowerCase().startsWith('ru') ? 'ru' : 'en';
}

export function effectiveLocale(mode, browserLanguage) {
  const m = normalizeMode(mode);
  return m === 'system' ? systemLocale(browserLanguage) : m;
}

const PARAM = /\{([A-Za-z0-9_]+)\}/g;

/// The text of `key` in `locale`, else in English, else the key itself.
/// With `params`, each "{name}" that names a parameter is replaced; others stay.
export function translate(dict, locale, key, params) {
  const k = String(key);
  let text = dict[locale]?.[k];
  if (typeof text !== 'string') text = dict.en?.[k];
  if (typeof text !== 'string') return k;
  if (params === undefined || params === null) return text;
  return text.replace(PARAM, (whole, name) =>
    Object.prototype.hasOwnProperty.call(params, name) ? String(params[name]) : whole);
}


// Codes and server messages that have a text of their own.
const CODE_KEYS = {
  agent_busy: 'status.agent_busy',
  run_active: 'status.run_active',
  queue_full: 'status.queue_full',
  queue_drain_failed: 'status.queue_drain_failed',
  queue_drain_dropped: 'status.queue_drain_dropped',
  attachment_invalid: 'status.attachment_invalid',
  attachments_need_idle: 'status.attachments_need_idle',
  no_plan_to_execute: 'status.no_plan_to_execute',
  protected_path: 'status.protected_path',
  protected: 'status.protected_path',
  bootstrap_failed: 'status.connect_agent',
  not_found: 'status.not_found',
  permission_denied: 'status.permission_denied',
  'event stream interrupted; retrying': 'status.event_stream_interrupted',
  'ui snapshot failed; retrying': 'status.ui_snapshot_failed',
  'command failed': 'status.command_failed',
  'failed to create chat': 'status.failed_create_chat',
  'history import failed; keeping local history': 'status.history_import_failed',
  'permission resolve failed': 'status.permission_resolve_failed',
};

const CODE_LIKE = /^[A-Za-z][A-Za-z0-9_]*$/;

// What browsers say when a request got no answer at all (Chromium, Firefox,
// Safari), and what the page's own request helpers say then: the browser's
// words are in its language, not the page's.
const NETWORK_FAILURES = /^(failed to fetch|networkerror when attempting to fetch resource\.?|load failed|network error)$/i;
// The page's own fallback for a refusal without a reason of the backend's.
const HTTP_STATUS = /^HTTP (\d{3})$/;

/// True when the page has a sentence of its own for this code or message.
export function hasCodeText(value) {
  const text = (value === undefined || value === null ? '' : String(value)).trim();
  return Object.prototype.hasOwnProperty.call(CODE_KEYS, text) || NETWORK_FAILURES.test(text) || HTTP_STATUS.test(text);
}

/// The user's text for an error code or a server message.
export function messageForCode(dict, locale, value) {
  const text = (value === undefined || value === null ? '' : String(value)).trim();
  if (!text) return translate(dict, locale, 'common.something_went_wrong');
  if (Object.prototype.hasOwnProperty.call(CODE_KEYS, text)) return translate(dict, locale, CODE_KEYS[text]);
  if (NETWORK_FAILURES.test(text)) return translate(dict, locale, 'common.network_failed');
  const status = HTTP_STATUS.exec(text);
  if (status) return translate(dict, locale, 'common.http_status', { status: status[1] });
  if (CODE_LIKE.test(text)) return text.replace(/_/g, ' ');
  return text;
}

/// Writes the table into every marked element of `doc`.
export function applyToDocument(doc, dict, locale) {
  const root = doc.documentElement;
  root.setAttribute('lang', locale);
  root.setAttribute('data-lang', locale);
  const tr = (key) => translate(dict, locale, key);
  for (const el of doc.querySelectorAll('[data-i18n]')) {
    const text = tr(el.getAttribute('data-i18n'));
    if (el.getAttribute('data-i18n-vars') === 'brand') {
      fillBrand(doc, el, text);
    } else {
      el.textContent = text;
    }
  }
  for (const el of doc.querySelectorAll('[data-i18n-title]')) el.title = tr(el.getAttribute('data-i18n-title'));
  for (const el of doc.querySelectorAll('[data-i18n-placeholder]')) {
    el.setAttribute('placeholder', tr(el.getAttribute('data-i18n-placeholder')));
  }
  for (const el of doc.querySelectorAll('[data-i18n-aria-label]')) {
    el.setAttribute('aria-label', tr(el.getAttribute('data-i18n-aria-label')));
  }
}

// The text around {brand} is set as text nodes; the wordmark element the
// markup holds is moved into the brand's place (kept, not re-created).
function fillBrand(doc, el, text) {
  const mark = el.querySelector('.brand-wordmark');
  const parts = text.split('{brand}');
  el.textContent = '';
  parts.forEach((part, i) => {
    if (i > 0) {
      if (mark) el.appendChild(mark);
      else el.appendChild(doc.createTextNode('Plimo'));
    }
    if (part) el.appendChild(doc.createTextNode(part));
  });
}
