import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { DICT } from '../src/i18n/table.js';
import { translate, normalizeMode, systemLocale, effectiveLocale, messageForCode } from '../src/i18n/i18n.js';
import { toolDetailBlocks } from '../src/chat/tool_summary.js';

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
    common: 35, disclaimer: 6, boot: 4, workspace: 38, files: 16, preview: 31, browser: 13, news: 3, chat: 53, billing: 3,
    todos: 6, git: 33, voice: 15, terminal: 9, subagent: 8, permission: 16, status: 65, msg: 15, conn: 14, auth: 18,
    footer: 12, mobile: 5, resize: 3, ctx: 14, plan: 8, ws: 8, ssh: 22, fs: 31, tree: 3, diff: 3, misc: 6, tool: 75, units: 3,
  };
  const counts = {};
  for (const key of Object.keys(DICT.en)) counts[key.split('.')[0]] = (counts[key.split('.')[0]] ?? 0) + 1;
  assert.deepEqual(counts, groups);
});

test('every label of a tool card is in the table in both languages, and the Russian one is no English', () => {
  const source = ['../src/chat/tool_summary.js', '../src/chat/tool_cards.js']
    .map((f) => fs.readFileSync(new URL(f, import.meta.url), 'utf8')).join('\n');
  // A label written as `tool.x${cut}` comes as tool.x and tool.x_truncated.
  const named = new Set([...source.matchAll(/['`](tool\.[a-z_]+)(\$\{cut\})?['`]/g)]
    .flatMap((m) => (m[2] ? [m[1], `${m[1]}_truncated`] : [m[1]])));
  const table = Object.keys(DICT.en).filter((k) => k.startsWith('tool.'));
  assert.deepEqual([...named].sort(), table.sort());
  for (const key of table) {
    assert.ok(DICT.ru[key]?.trim() && DICT.en[key]?.trim(), key);
    assert.notEqual(DICT.ru[key].toLowerCase(), DICT.en[key].toLowerCase(), key);
    assert.doesNotMatch(DICT.ru[key].replace(/\{[a-z_]+\}/g, ''), /[A-Za-z]/, key);
  }
  // What the cards make of calls of several kinds names only those keys.
  const calls = [
    { toolName: 'Edit', args: { old_string: 'a', new_string: 'b', line: 3 } },
    { toolName: 'Grep', args: { pattern: 'p', path: 'd' }, result: { body: 'm', bodyTruncated: true } },
    { toolName: 'Read', args: { path: 'f' }, result: 'x' },
    { toolName: 'macro_edit', args: { name: 'm', graph: { nodes: [{}] } }, result: 'ok' },
    { toolName: 'browser_screenshot', args: { path: 'p.png' }, result: 'ok' },
    { toolName: 'Unknown', args: { a: 1 } },
  ];
  for (const call of calls) {
    for (const block of toolDetailBlocks(call)) assert.ok(table.includes(block.label), block.label);
  }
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
    // The browser's words for a request without an answer, and the page's
    // fallback for a refusal without a reason, in the page's language.
    ['ru', 'Failed to fetch', 'Не удалось связаться с сервером'],
    ['en', 'Failed to fetch', 'The server could not be reached'],
    ['ru', 'NetworkError when attempting to fetch resource.', 'Не удалось связаться с сервером'],
    ['ru', 'Load failed', 'Не удалось связаться с сервером'],
    ['ru', 'network error', 'Не удалось связаться с сервером'],
    ['ru', 'HTTP 502', 'Сервер ответил ошибкой (502)'],
    ['en', 'HTTP 404', 'The server answered with an error (404)'],
    ['ru', 'HTTP 5020', 'HTTP 5020'],
    ['ru', 'Failed to fetch the file list', 'Failed to fetch the file list'],
  ];
  for (const [locale, value, want] of cases) assert.equal(messageForCode(DICT, locale, value), want, String(value));
});

test('every key the scripts look up by name is in the table', () => {
  const files = [];
  const walk = (dir) => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, e.name);
      if (e.isDirectory()) walk(p);
      else if (e.name.endsWith('.js') && e.name !== 'table.js') files.push(p);
    }
  };
  walk(fileURLToPath(new URL('../src/', import.meta.url)));
  const missing = [];
  let seen = 0;
  for (const f of files) {
    const source = fs.readFileSync(f, 'utf8');
    for (const m of source.matchAll(/\b(?:tr|t|translate\(\s*\w+\s*,\s*\w+\s*,)\s*\(?\s*'([a-z]+\.[a-z0-9_]+(?:\.[a-z0-9_]+)?)'/g)) {
      seen += 1;
      if (typeof DICT.en[m[1]] !== 'string') missing.push(`${path.basename(f)}: ${m[1]}`);
    }
  }
  assert.ok(seen > 200, `only ${seen} lookups found`);
  assert.deepEqual(missing, []);
});
