import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { DICT } from '../src/i18n/table.js';
import { translate, normalizeMode, systemLocale, effectiveLocale, messageForCode } from '../src/i18n/i18n.js';

const params = (text) => [...text.matchAll(/\{([A-Za-z0-9_]+)\}/g)].map((m) => m[1]).sort();

test('both dictionaries hold the same keys, each a non-empty text with the same parameters', () => {
  const en = Object.keys(DICT.en).sort();
  const ru = Object.keys(DICT.ru).sort();
  assert.deepEqual(ru, en);
  for (const key of en) {
    assert.match(key, /^[a-z]+\.[a-z0-9_]+(\.[a-z0-9_]+)?$/, key);
    for (const lang of ['en', 'ru']) assert.ok(typeof DICT[lang][key] === 'string' && DICT[lang][key].trim(), `${lang} ${key}`);
    assert.deepEqual(params(DICT.ru[key]), params(DICT.en[key]), key);
  }
});

test('the table has every group the page uses, in its size', () => {
  const groups = {
    common: 33, disclaimer: 6, boot: 4, workspace: 34, files: 16, preview: 30, browser: 12, news: 3, chat: 52, billing: 3,
    todos: 6, git: 28, voice: 12, terminal: 9, subagent: 8, permission: 16, status: 51, msg: 14, conn: 11, auth: 18,
    footer: 12, mobile: 5, resize: 3, ctx: 13, plan: 5, ws: 8, ssh: 15, fs: 18, tree: 3, diff: 3, misc: 6,
  };
  const counts = {};
  for (const key of Object.keys(DICT.en)) counts[key.split('.')[0]] = (counts[key.split('.')[0]] ?? 0) + 1;
  assert.deepEqual(counts, groups);
});

test('every key the markup names is in the table', () => {
  const html = fs.readFileSync(new URL('../index.html', import.meta.url), 'utf8');
  const keys = [...html.matchAll(/data-i18n(?:-title|-placeholder|-aria-label)?="([^"]+)"/g)].map((m) => m[1]);
  assert.ok(keys.length > 30);
  for (const key of keys) assert.ok(key in DICT.en, key);
});

test('lookup falls back to English, then to the key; parameters fill only what they name', () => {
  const dict = { en: { 'a.x': 'Hello {user} {other}', 'a.y': 'only en' }, ru: { 'a.x': 'Привет {user}' } };
  const cases = [
    ['ru', 'a.y', undefined, 'only en'],
    ['ru', 'a.z', undefined, 'a.z'],
    ['en', 'a.x', { user: 'ann' }, 'Hello ann {other}'],
    ['en', 'a.x', undefined, 'Hello {user} {other}'],
    ['ru', 'a.x', { user: 7 }, 'Привет 7'],
  ];
  for (const [locale, key, p, want] of cases) assert.equal(translate(dict, locale, key, p), want);
  assert.equal(translate(DICT, 'en', 'auth.authenticated', { user: 'ann' }), 'Signed in as ann');
});

test('modes and the system language', () => {
  for (const [stored, mode] of [['de', 'system'], ['auto', 'system'], [null, 'system'], ['ru', 'ru'], ['en', 'en'], ['RU', 'system']]) {
    assert.equal(normalizeMode(stored), mode, String(stored));
  }
  for (const [browser, locale] of [['ru-RU', 'ru'], ['RU', 'ru'], ['en-US', 'en'], ['de', 'en'], ['', 'en'], [undefined, 'en']]) {
    assert.equal(systemLocale(browser), locale, String(browser));
  }
  assert.equal(effectiveLocale('de', 'ru-RU'), 'ru');
  assert.equal(effectiveLocale('en', 'ru-RU'), 'en');
});

test('messageForCode', () => {
  const cases = [
    ['en', 'agent_busy', 'Agent is still working on the previous message'],
    ['ru', 'agent_busy', 'Агент всё ещё работает над предыдущим сообщением'],
    ['en', 'protected', 'That path is protected and cannot be modified'],
    ['en', 'foo_bar', 'foo bar'],
    ['en', '  foo_bar  ', 'foo bar'],
    ['en', '', 'Something went wrong'],
    ['ru', null, 'Что-то пошло не так'],
    ['en', 'Disk full, try later.', 'Disk full, try later.'],
    ['en', '_private', '_private'],
    ['en', 'event stream interrupted; retrying', 'Event stream interrupted — reconnecting…'],
    ['en', 42, '42'],
  ];
  for (const [locale, value, want] of cases) assert.equal(messageForCode(DICT, locale, value), want, String(value));
});
