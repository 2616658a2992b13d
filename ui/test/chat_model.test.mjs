import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  parseOpenChats, normalizeChats, chatTitle, listedEmpty, ageGroup, groupChats, remapIds, listTime, MAX_OPEN_TABS,
} from '../src/chat/chat_model.js';

test('stored open tabs: garbage reads as the usable ids', () => {
  const cases = [
    ['["a","b"]', ['a', 'b']],
    ['[" a ","a","",null,7,{"x":1},"b"]', ['a', 'b']],
    ['not json', []],
    ['{"a":1}', []],
    ['"a"', []],
    ['null', []],
    [null, []],
    [['c', 'c', 'd'], ['c', 'd']],
  ];
  for (const [stored, want] of cases) assert.deepEqual(parseOpenChats(stored), want, String(stored));
  const many = JSON.stringify(Array.from({ length: 5000 }, (_, i) => `t${i}`));
  assert.equal(parseOpenChats(many).length, MAX_OPEN_TABS);
});

test('chat list rows: duplicates, rows without ids or titles', () => {
  const rows = normalizeChats([
    { task_id: 'a', title: 'First', updated_at: '2026-12-18T09:00:00Z', is_empty: false },
    { task_id: 'a', title: 'Second copy' },
    { task_id: ' ', title: 'no id' },
    null, 'x', [1],
    { task_id: 'b' },
    { task_id: 'c', title: 5, is_empty: 'yes' },
  ]);
  assert.deepEqual(rows.map((r) => [r.task_id, r.title, r.is_empty, r.has_empty]),
    [['a', 'First', false, true], ['b', '', false, false], ['c', '', false, false]]);
  assert.deepEqual(normalizeChats({ task_id: 'a' }), []);
});

test('titles: "Chat" and blanks fall back to the full list, else to none', () => {
  const chats = normalizeChats([{ task_id: 'a', title: 'Chat' }, { task_id: 'b', title: '  Plans  ' }, { task_id: 'c', title: '' }]);
  const full = normalizeChats([{ task_id: 'a', title: 'Real title' }, { task_id: 'c', title: 'Chat' }]);
  assert.equal(chatTitle('a', chats, full), 'Real title');
  assert.equal(chatTitle('b', chats, full), 'Plans');
  assert.equal(chatTitle('c', chats, full), '');
  assert.equal(chatTitle('zz', chats, full), '');
  assert.equal(chatTitle('a', chats, []), '');
  // Missing from the list counts as empty; a row without the flag is undecided.
  assert.equal(listedEmpty('zz', chats), true);
  assert.equal(listedEmpty('a', chats), undefined);
  assert.equal(listedEmpty('x', normalizeChats([{ task_id: 'x', is_empty: false }])), false);
});

test('age groups follow the local calendar day', () => {
  const now = new Date(2026, 11, 18, 9, 30).getTime();
  const at = (...a) => new Date(...a).toISOString();
  const cases = [
    [at(2026, 11, 18, 0, 0), 'today'],
    [at(2026, 11, 19, 3, 0), 'today'],
    [at(2026, 11, 17, 23, 59), 'yesterday'],
    [at(2026, 11, 17, 0, 0), 'yesterday'],
    [at(2026, 11, 16, 23, 59), 'week'],
    [at(2026, 11, 11, 0, 0), 'week'],
    [at(2026, 11, 10, 23, 59), 'older'],
    ['', 'older'], ['garbage', 'older'], [undefined, 'older'],
  ];
  for (const [t, want] of cases) assert.equal(ageGroup(t, now), want, String(t));
});

test('the list: non-empty chats, newest first, empty groups left out', () => {
  const now = new Date(2026, 11, 18, 9, 30).getTime();
  const at = (...a) => new Date(...a).toISOString();
  const groups = groupChats([
    { task_id: 'old', title: 'o', updated_at: at(2026, 0, 1) },
    { task_id: 'today1', updated_at: at(2026, 11, 18, 8) },
    { task_id: 'today2', updated_at: at(2026, 11, 18, 9) },
    { task_id: 'empty', updated_at: at(2026, 11, 18, 9), is_empty: true },
    { task_id: 'notime' },
    { task_id: 'week', updated_at: at(2026, 11, 14) },
  ], now);
  assert.deepEqual(groups.map((g) => [g.key, g.chats.map((c) => c.task_id)]),
    [['today', ['today2', 'today1']], ['week', ['week']], ['older', ['old', 'notime']]]);
  assert.deepEqual(groupChats('nope', now), []);
});

test('a remapped id keeps its place', () => {
  assert.deepEqual(remapIds(['a', 'draft', 'c'], 'draft', 'T'), ['a', 'T', 'c']);
  assert.deepEqual(remapIds(['T', 'a', 'draft'], 'draft', 'T'), ['a', 'T']);
  const same = ['a'];
  assert.equal(remapIds(same, 'x', 'y'), same);
});

test('the time beside a chat: hour and minute today, month and day before', () => {
  const now = new Date(2026, 11, 18, 9, 30).getTime();
  const at = (...a) => new Date(...a).toISOString();
  assert.equal(listTime(at(2026, 11, 18, 7, 5), now), '07:05');
  assert.equal(listTime(at(2026, 11, 17, 22, 0), now, 'en'), 'Dec 17 · 22:00');
  assert.match(listTime(at(2026, 11, 17, 22, 0), now, 'ru'), /^17 дек\.? · 22:00$/);
  for (const bad of ['', 'soon', undefined, 5]) assert.equal(listTime(bad, now), '', String(bad));
});
