// The news bell, its badge and dialog.
import { state } from '../state.js';
import { byId, el, setHidden } from '../lib/dom.js';
import { readJson, writeJson } from '../lib/store.js';
import { getWithTimeout } from '../lib/backend.js';
import { tr, locale } from '../lib/text.js';
import { onEscape } from '../shell/dismiss.js';
import { keepDialog } from '../shell/dialogs.js';
import { onLanguageApplied } from './language.js';
import { badgeText, cacheFrom, itemId, linkHref, pickText, readIdsFrom, unreadCount, visibleItems } from './news_items.js';

const READ_KEY = 'vyn.news.read';
const CACHE_KEY = 'vyn.news.cache';
const NEWS_EVERY_MS = 5 * 60 * 1000;
const TIMEOUT_MS = 6000;

function formatDate(at) {
  const d = new Date(at);
  if (!Number.isFinite(d.getTime())) return '';
  try {
    return d.toLocaleDateString(locale() === 'ru' ? 'ru-RU' : 'en-US', { day: 'numeric', month: 'short', year: 'numeric' });
  } catch {
    return '';
  }
}

function drawBadge() {
  const badge = byId('news-badge');
  if (!badge) return;
  const text = badgeText(unreadCount(state.news.items, state.news.read, Date.now()));
  badge.textContent = text;
  setHidden(badge, !text);
}

function drawList() {
  const body = byId('news-panel-body');
  if (!body) return;
  const items = visibleItems(state.news.items, Date.now());
  if (!items.length) {
    body.replaceChildren(el('p', { class: 'news-empty', text: tr('news.empty') }));
    return;
  }
  const lang = locale();
  body.replaceChildren(...items.map((item) => {
    const read = state.news.read.has(itemId(item));
    const date = item.published_at ? formatDate(Date.parse(item.published_at)) : '';
    const meta = el('div', { class: 'news-item-meta' }, date);
    if (!read) {
      if (date) meta.appendChild(document.createTextNode(' · '));
      meta.appendChild(el('span', { class: 'news-item-new', text: tr('news.unread_mark') }));
    }
    const href = linkHref(item.link, window.location.href);
    return el('article', { class: `news-item${read ? ' is-read' : ''}` },
      meta,
      el('h3', { class: 'news-item-title', text: pickText(item.title, lang) }),
      el('p', { class: 'news-item-body', text: pickText(item.body, lang) }),
      href ? el('a', { class: 'news-item-link', href, target: '_blank', rel: 'noopener noreferrer', text: href }) : null);
  }));
}

function redraw() {
  drawList();
  drawBadge();
}

function setOpen(open) {
  state.news.open = open;
  setHidden(byId('news-panel'), !open);
  byId('news-btn')?.setAttribute('aria-expanded', open ? 'true' : 'false');
  if (open) {
    for (const item of visibleItems(state.news.items, Date.now())) {
      const id = itemId(item);
      if (id) state.news.read.add(id);
    }
    writeJson(READ_KEY, [...state.news.read]);
  }
  redraw();
}

export async function refreshNews() {
  const headers = {};
  if (state.news.etag && state.news.items.length) headers['If-None-Match'] = state.news.etag;
  let res;
  let body;
  try {
    res = await getWithTimeout('/api/news', TIMEOUT_MS, headers);
    if (res.status === 304 || !res.ok) return;
    body = await res.json();
  } catch {
    return;
  }
  if (!body || typeof body !== 'object' || !Array.isArray(body.items)) return;
  state.news.items = body.items;
  const etag = res.headers.get('ETag');
  if (etag) state.news.etag = etag;
  writeJson(CACHE_KEY, { etag: state.news.etag, items: state.news.items });
  redraw();
}

/// Draws the cached news; with `fetchToo`, also fetches them now, every 5
/// minutes and whenever the page becomes visible.
export function setupNews(fetchToo) {
  state.news.read = readIdsFrom(readJson(READ_KEY, []));
  const cache = cacheFrom(readJson(CACHE_KEY, null));
  state.news.items = cache.items;
  state.news.etag = cache.etag;
  redraw();
  byId('news-btn')?.addEventListener('click', () => setOpen(!state.news.open));
  byId('news-panel-close')?.addEventListener('click', () => setOpen(false));
  byId('news-panel')?.addEventListener('click', (ev) => {
    if (ev.target === byId('news-panel')) setOpen(false);
  });
  onEscape(() => {
    if (state.news.open) setOpen(false);
  });
  keepDialog(byId('news-panel'), { close: () => setOpen(false) });
  onLanguageApplied('news', redraw);
  if (!fetchToo) return;
  refreshNews();
  setInterval(refreshNews, NEWS_EVERY_MS);
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') refreshNews();
  });
}
