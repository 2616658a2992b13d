// Which news items are shown, in what order, and their texts (pure).

export const NEWS_MAX_AGE_MS = 2592000000;

const parseTime = (v) => (typeof v === 'string' || typeof v === 'number' ? Date.parse(v) : NaN);

export function isVisible(item, now) {
  if (!item || typeof item !== 'object' || item.status !== 'active') return false;
  if ('published_at' in item && item.published_at !== undefined && item.published_at !== null) {
    const at = parseTime(item.published_at);
    if (!Number.isFinite(at) || at > now || now - at > NEWS_MAX_AGE_MS) return false;
  }
  if ('expires_at' in item && item.expires_at !== undefined && item.expires_at !== null) {
    const at = parseTime(item.expires_at);
    if (!Number.isFinite(at) || at <= now) return false;
  }
  return true;
}

export const itemId = (item) => (item && (typeof item.id === 'string' || typeof item.id === 'number') ? String(item.id) : '');

/// The visible items, newest first (an unparsable time counts as 0).
export function visibleItems(items, now) {
  if (!Array.isArray(items)) return [];
  const time = (it) => {
    const at = parseTime(it.published_at);
    return Number.isFinite(at) ? at : 0;
  };
  return items.filter((it) => isVisible(it, now)).sort((a, b) => time(b) - time(a));
}

export function unreadCount(items, read, now) {
  return visibleItems(items, now).filter((it) => !read.has(itemId(it))).length;
}

/// The badge text: the count, "9+" above nine, empty (hidden) at zero.
export function badgeText(count) {
  if (count <= 0) return '';
  return count > 9 ? '9+' : String(count);
}

/// A text object by language: the page's language, else English, else
/// Russian, else the first text it holds.
export function pickText(obj, locale) {
  if (typeof obj === 'string') return obj;
  if (!obj || typeof obj !== 'object') return '';
  for (const k of [locale, 'en', 'ru']) if (typeof obj[k] === 'string') return obj[k];
  const first = Object.values(obj).find((v) => typeof v === 'string');
  return first ?? '';
}

/// The link's address when it is http or https (relative to `base`), else null.
export function linkHref(link, base) {
  if (typeof link !== 'string' || !link.trim()) return null;
  try {
    const url = new URL(link.trim(), base);
    return url.protocol === 'http:' || url.protocol === 'https:' ? url.href : null;
  } catch {
    return null;
  }
}

/// Read ids as stored: strings only.
export function readIdsFrom(value) {
  return new Set(Array.isArray(value) ? value.filter((v) => typeof v === 'string') : []);
}

/// The cached list as stored, or an empty one.
export function cacheFrom(value) {
  if (!value || typeof value !== 'object' || !Array.isArray(value.items)) return { etag: '', items: [] };
  return { etag: typeof value.etag === 'string' ? value.etag : '', items: value.items };
}
