import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  labelOf, initialsOf, sshDestination, enabledRows, chooseFocus, parseStoredList, resolvedParts, deleteSegmentBefore,
  joinRemote, portOf, idOf, keepUnlisted,
} from '../src/workspaces/rows.js';

test('labels and marks', () => {
  for (const [label, mark] of [['my-project', 'MP'], ['app', 'AP'], ['', '?'], ['a.b_c d', 'AB'], ['x', 'X'],
    ['  ', '?'], ['--', '?'], ['проект', 'ПР'], ['😀face', '😀F'], ['big_data.tool', 'BD']]) {
    assert.equal(initialsOf(label), mark, label);
  }
  assert.equal(labelOf({ name: ' n ', path: '/p', id: 'i' }), 'n');
  assert.equal(labelOf({ name: '', path: '/p', id: 'i' }), '/p');
  assert.equal(labelOf({ id: 7 }), '7');
  assert.equal(labelOf(null), '');
  assert.equal(idOf({ id: { x: 1 } }), '');
});

test('SSH destination and port', () => {
  assert.equal(sshDestination('box', ''), 'box');
  assert.equal(sshDestination('box', ' me '), 'me@box');
  for (const [port, want] of [[2222, 2222], ['2200', 2200], [undefined, 22], ['x', 22], [0, 22], [-4, 22], [2.5, 22]]) {
    assert.equal(portOf({ port }), want, String(port));
  }
});

test('enabled rows and the focus a list leaves', () => {
  const list = [{ id: 'a' }, { id: 'b', enabled: false }, null, 'x', { id: 'c', enabled: 0 }, { id: '' }];
  assert.deepEqual(enabledRows(list).map((r) => r.id), ['a', 'c', '']);
  assert.deepEqual(enabledRows({}), []);
  const rows = [{ id: '' }, { id: 'a' }, { id: 'b' }];
  assert.equal(chooseFocus(rows, 'b', 'a'), 'b', 'the tab keeps its own focus while listed');
  assert.equal(chooseFocus(rows, 'gone', 'a'), 'a', 'else the backend focus');
  assert.equal(chooseFocus(rows, 'gone', 'gone too'), 'a', 'else the first row with an id');
  assert.equal(chooseFocus([], 'a', 'a'), '');
});

test('the stored list reads back as an array or nothing', () => {
  assert.deepEqual(parseStoredList('[{"id":"a"}]'), [{ id: 'a' }]);
  for (const bad of [null, undefined, '', 'nope', '{"id":"a"}', '42', 'null']) assert.deepEqual(parseStoredList(bad), [], String(bad));
});

test('the resolved hint leaves out port 22 and empty parts', () => {
  assert.deepEqual(resolvedParts({}), []);
  assert.deepEqual(resolvedParts({ hostname: ' ', user: '' }), []);
  assert.deepEqual(resolvedParts({ hostname: '127.0.0.1', user: 'me', port: '22' }), ['127.0.0.1 (me)']);
  assert.deepEqual(resolvedParts({ hostname: 'h', port: 2222, identity: '~/.ssh/k', proxyjump: 'jump' }),
    ['h', 'port 2222', 'key ~/.ssh/k', 'via jump']);
  assert.deepEqual(resolvedParts(null), []);
});

test('Ctrl+Backspace removes the last path segment before the cursor', () => {
  const steps = [
    ['/home/me/proj', 13, '/home/me', 8],
    ['/home/me', 8, '/home', 5],
    ['/home/me/', 9, '/home', 5],
    ['/home/me//', 10, '/home', 5],
    ['C:\\Users\\me', 11, 'C:\\Users', 8],
    ['/a/b/c', 4, '/a/c', 2],
    ['plain', 5, '', 0],
    ['', 0, '', 0],
  ];
  for (const [value, cursor, want, at] of steps) {
    assert.deepEqual(deleteSegmentBefore(value, cursor), { value: want, cursor: at }, `${value}@${cursor}`);
  }
});

test('a listed remote name extends the folder', () => {
  assert.equal(joinRemote('/srv', 'app'), '/srv/app/');
  assert.equal(joinRemote('/srv/', 'app'), '/srv/app/');
  assert.equal(joinRemote('', 'app'), '/app/');
});

test('rows the backend left out stay in the tab\'s list at their places', () => {
  const a = { id: 'A', path: '/a' };
  const g = { id: 'G', path: '/gone' };
  const b = { id: 'B', path: '/b' };
  const ssh = { id: 'S', type: 'ssh', host: 'h', path: '/stub' };
  const off = { id: 'D', path: '/d', enabled: false };
  const cases = [
    [[[a, b], [g, a, b]], [['G', 'A', 'B'], ['G']]],
    [[[a, b], [a, g, b]], [['A', 'G', 'B'], ['G']]],
    [[[a], [a, b, g]], [['A', 'B', 'G'], ['B', 'G']]],
    [[[a, b], [a, b]], [['A', 'B'], []]],
    // Only local, enabled rows with an id and a path come back.
    [[[a], [ssh, off, { id: 'N' }, { path: '/p' }, 'x', a]], [['A'], []]],
    [[[], [g]], [['G'], ['G']]],
    [[[a], 'not a list'], [['A'], []]],
  ];
  for (const [[listed, stored], [ids, back]] of cases) {
    const got = keepUnlisted(listed, stored);
    assert.deepEqual([got.list.map(idOf), got.unlisted], [ids, back], JSON.stringify(stored));
  }
  // The backend's copy of a row wins over the stored one.
  assert.equal(keepUnlisted([{ id: 'A', path: '/a', name: 'new' }], [{ id: 'A', path: '/a', name: 'old' }]).list[0].name, 'new');
});
