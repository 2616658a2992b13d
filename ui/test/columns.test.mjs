import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  normalizeColumns, colsFromStored, wsWidthFromStored, gridTemplate, moveSplit, normalizeMobilePanel, startMobilePanel,
} from '../src/shell/columns.js';

test('normalizeColumns keeps the minimums and sums to 100', () => {
  const cases = [
    [{ tree: 5, preview: 5, chat: 90 }, { tree: 12, preview: 18, chat: 70 }],
    [{ tree: 22, preview: 43, chat: 35 }, { tree: 22, preview: 43, chat: 35 }],
    [{ tree: 0, preview: 0, chat: 0 }, { tree: 22, preview: 43, chat: 35 }],
    [{}, { tree: 22, preview: 43, chat: 35 }],
    // Two columns below their minimums: the excess comes off the one with room.
    [{ tree: 90, preview: 5, chat: 5 }, { tree: 60, preview: 18, chat: 22 }],
    [{ tree: 1, preview: 98, chat: 1 }, { tree: 12, preview: 66, chat: 22 }],
    [{ tree: 2, preview: 4, chat: 6 }, { tree: 23.08, preview: 34.62, chat: 42.31 }],
  ];
  for (const [input, want] of cases) assert.deepEqual(normalizeColumns(input), want, JSON.stringify(input));
  for (let i = 0; i < 200; i++) {
    const r = normalizeColumns({ tree: (i * 37) % 101, preview: (i * 53) % 97, chat: (i * 71) % 89 });
    assert.ok(Math.abs(r.tree + r.preview + r.chat - 100) < 0.05, JSON.stringify(r));
    assert.ok(r.tree >= 11.99 && r.preview >= 17.99 && r.chat >= 21.99, JSON.stringify(r));
  }
});

test('stored layout values', () => {
  assert.deepEqual(colsFromStored({ tree: 5, preview: 5, chat: 90 }), { tree: 12, preview: 18, chat: 70 });
  for (const bad of [null, 'x', [], { tree: 1, preview: 2 }, { tree: -1, preview: 50, chat: 50 }, { tree: '30', preview: 30, chat: 40 }]) {
    assert.deepEqual(colsFromStored(bad), { tree: 22, preview: 43, chat: 35 }, JSON.stringify(bad));
  }
  const widths = [['500', 180], ['wide', 180], ['419.6', 420], ['120', 120], ['119', 180], [null, 180], ['', 180], ['Infinity', 180], ['250.4', 250]];
  for (const [stored, want] of widths) assert.equal(wsWidthFromStored(stored), want, String(stored));
});

test('grid template, collapsed and expanded', () => {
  const cols = { tree: 22, preview: 43, chat: 35 };
  assert.equal(gridTemplate({ cols, wsWidth: 180, collapsed: true }),
    '44px 0px minmax(140px, 22fr) 5px minmax(180px, 43fr) 5px minmax(260px, 35fr)');
  assert.equal(gridTemplate({ cols, wsWidth: 200, collapsed: false }),
    '200px 5px minmax(140px, 22fr) 5px minmax(180px, 43fr) 5px minmax(260px, 35fr)');
});

test('a split moves between its two neighbours', () => {
  const cols = { tree: 22, preview: 43, chat: 35 };
  assert.deepEqual(moveSplit(cols, 'tree-preview', 1.5), { tree: 23.5, preview: 41.5, chat: 35 });
  assert.deepEqual(moveSplit(cols, 'preview-chat', -4), { tree: 22, preview: 39, chat: 39 });
  // Raised to its minimum first, then scaled: the chat column gives a little too.
  assert.deepEqual(moveSplit(cols, 'tree-preview', -20), { tree: 12, preview: 56.57, chat: 31.43 });
});

test('panels of the narrow layout', () => {
  assert.equal(normalizeMobilePanel('chat'), 'chat');
  assert.equal(normalizeMobilePanel('files'), 'tree');
  for (const [stored, want] of [['workspaces', 'tree'], ['tree', 'tree'], ['preview', 'preview'], ['chat', 'chat'], [null, 'tree'], ['x', 'tree']]) {
    assert.equal(startMobilePanel(stored), want, String(stored));
  }
});
