// The agent ui tool's pure rules: chunks, part names, arguments, values.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  chunkOf, partOf, indexOf, panelOf, modeOf, evalResult, failureText, prefixesOf, argsOf, appendedComposerText,
} from '../src/agent/ui_tool_logic.js';

test('chunks of a long text', () => {
  const text = 'a'.repeat(100000);
  const pick = (c) => [c.content.length, c.offset, c.limit, c.next_offset, c.truncated, c.done];
  const cases = [
    [[80000, undefined], [20000, 80000, 80000, null, true, true]],
    [[0, 0], [80000, 0, 80000, 80000, true, false]],
    [[0, 1e6], [100000, 0, 250000, null, false, true]],
    [['x', 'y'], [80000, 0, 80000, 80000, true, false]],
    [[-5, -1], [80000, 0, 80000, 80000, true, false]],
    [['99990', '5.7'], [5, 99990, 5, 99995, true, false]],
    [[200000, 10], [0, 200000, 10, null, true, true]],
  ];
  for (const [[offset, limit], want] of cases) assert.deepEqual(pick(chunkOf(text, offset, limit)), want, `${offset} ${limit}`);
  assert.equal(chunkOf('a'.repeat(300000), 0, 1e6).content.length, 250000);
  assert.deepEqual(pick(chunkOf('', 0, 10)), [0, 0, 10, null, false, true]);
});

test('parts, indexes, panels, modes, arguments', () => {
  const parts = [['', 'all'], [' DOM.Text ', 'dom.text'], ['html', 'dom.html'], ['dom_html', 'dom.html'], ['stylesheet', 'asset'],
    ['resource', 'asset'], ['meta', 'meta'], ['x', 'all'], [7, 'all']];
  for (const [part, want] of parts) assert.equal(partOf({ part }), want, String(part));
  assert.equal(partOf({ section: 'script' }), 'script');
  assert.deepEqual([indexOf({}), indexOf({ index: '' }), indexOf({ index: '3' }), indexOf({ index: 2.9 }), indexOf({ index: 'x' })], [null, null, 3, 2, null]);
  assert.deepEqual(['files', 'projects', ' Chat ', 'x'].map(panelOf), ['tree', 'workspaces', 'chat', null]);
  assert.deepEqual(['Agent', 'ASK', 'plan', 'fast', undefined].map(modeOf), ['agent', 'ask', 'plan', null, null]);
  assert.deepEqual([argsOf([1]), argsOf('x'), argsOf(null), argsOf({ a: 1 })], [{}, {}, {}, { a: 1 }]);
  assert.deepEqual(prefixesOf('/src/lib/a/'), ['src', 'src/lib', 'src/lib/a']);
});

test('script values and failure texts', () => {
  const circular = {};
  circular.self = circular;
  assert.deepEqual(evalResult({ a: [1, 'x', null] }), { a: [1, 'x', null] });
  assert.equal(evalResult(undefined), 'undefined');
  assert.equal(evalResult(circular), '[object Object]');
  assert.deepEqual(evalResult(new Date(0)), '1970-01-01T00:00:00.000Z');
  const big = evalResult('z'.repeat(200000));
  assert.deepEqual([big.truncated, big.preview.length], [true, 100000]);
  assert.deepEqual([failureText(new Error('boom')), failureText('no'), failureText(undefined), failureText(new Error(''))],
    ['boom', 'no', 'client_action failed', 'Error']);
});

test('appending to the composer puts one blank at the join, never two', () => {
  const cases = [
    [['hello', 'world'], 'hello world'],
    [['hello', ' world'], 'hello world'],
    [['hello ', 'world'], 'hello world'],
    [['hello\n', 'world'], 'hello\nworld'],
    [['hello', '\nworld'], 'hello\nworld'],
    [['', 'world'], 'world'],
    [['hello', ''], 'hello'],
    [['hello ', ' world'], 'hello  world'],
    [[undefined, 'x'], 'x'],
  ];
  for (const [[cur, text], want] of cases) assert.equal(appendedComposerText(cur, text), want, JSON.stringify([cur, text]));
});
