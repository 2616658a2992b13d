import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  isVisible, visibleItems, unreadCount, badgeText, pickText, linkHref, readIdsFrom, cacheFrom,
} from '../src/footer/news_items.js';

const NOW = Date.parse('2026-12-18T12:00:00Z');
const DAY = 86400000;
const iso = (ms) => new Date(ms).toISOString();

test('which news items are shown', () => {
  const cases = [
    [{ id: 'a', status: 'active' }, true],
    [{ id: 'a', status: 'active', published_at: iso(NOW - DAY) }, true],
    [{ id: 'a', status: 'active', published_at: iso(NOW - 30 * DAY) }, true],
    [{ id: 'a', status: 'active', published_at: iso(NOW - 31 * DAY) }, false],
    [{ id: 'a', status: 'active', published_at: iso(NOW + DAY) }, false],
    [{ id: 'a', status: 'active', published_at: 'soon' }, false],
    [{ id: 'a', status: 'draft', published_at: iso(NOW - DAY) }, false],
    [{ id: 'a', status: 'active', expires_at: iso(NOW - 1000) }, false],
    [{ id: 'a', status: 'active', expires_at: iso(NOW + DAY) }, true],
    [{ id: 'a', status: 'active', expires_at: 12 }, false],
    ['text', false],
    [null, false],
  ];
  for (const [item, want] of cases) assert.equal(isVisible(item, NOW), want, JSON.stringify(item));
});

test('newest first, unread count and badge', () => {
  const items = [
    { id: '1', status: 'active', published_at: iso(NOW - 3 * DAY) },
    { id: '2', status: 'active', published_at: iso(NOW - DAY) },
    { id: '3', status: 'active' },
    { id: '4', status: 'draft' },
  ];
  assert.deepEqual(visibleItems(items, NOW).map((i) => i.id), ['2', '1', '3']);
  assert.equal(unreadCount(items, new Set(['1']), NOW), 2);
  assert.deepEqual(visibleItems({ items }, NOW), []);
  for (const [n, want] of [[0, ''], [1, '1'], [9, '9'], [10, '9+'], [12, '9+']]) assert.equal(badgeText(n), want);
});

test('texts by language and links', () => {
  assert.equal(pickText({ ru: 'Привет', en: 'Hello' }, 'ru'), 'Привет');
  assert.equal(pickText({ ru: 'Привет' }, 'en'), 'Привет');
  assert.equal(pickText({ de: 'Hallo' }, 'en'), 'Hallo');
  assert.equal(pickText({ en: 5 }, 'en'), '');
  assert.equal(pickText('plain', 'en'), 'plain');
  const base = 'http://127.0.0.1:8080/';
  assert.equal(linkHref('https://example.org/a', base), 'https://example.org/a');
  assert.equal(linkHref('/news/1', base), 'http://127.0.0.1:8080/news/1');
  for (const bad of ['mailto:a@b.c', 'javascript:alert(1)', '', 7, null]) assert.equal(linkHref(bad, base), null, String(bad));
});

test('stored news state tolerates garbage', () => {
  assert.deepEqual([...readIdsFrom(['a', 1, null, 'b'])], ['a', 'b']);
  assert.deepEqual([...readIdsFrom('a')], []);
  assert.deepEqual(cacheFrom({ etag: 'x', items: [] }), { etag: 'x', items: [] });
  assert.deepEqual(cacheFrom({ etag: 3, items: [{}] }), { etag: '', items: [{}] });
  assert.deepEqual(cacheFrom({ items: 'no' }), { etag: '', items: [] });
});
