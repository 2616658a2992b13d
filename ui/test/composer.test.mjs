import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  expandReferences, atQuery, spliceSpaced, referenceFor, lineReference, attachmentType, attachmentProblem, tokenPieces,
  newAttachmentId, MAX_ATTACHMENT_BYTES,
} from '../src/chat/composer_logic.js';
import {
  shortNumber, contextView, todoList, todoCounts, todoClass, todoActiveText, planOf, planSections, normalizeView,
  parseStoredViews, viewsAfterOpen, viewsInItems, mergeViews,
} from '../src/chat/aids_logic.js';

test('references are written out on send', () => {
  const map = new Map([['@a.md', '`docs/a.md`'], ['@src', '`src/`']]);
  const cases = [
    ['see @main.py', new Map(), 'see `main.py`'],
    ['@/src/app.js please', new Map(), '`src/app.js` please'],
    ['look at @a.md and @src', map, 'look at `docs/a.md` and `src/`'],
    ['@a.md\n@a.md.', map, '`docs/a.md`\n`a.md.`'],
    ['mail me@host.org or @//', new Map(), 'mail me@host.org or @//'],
    ['x @@y', new Map(), 'x @@y'],
    ['price $1 @a.md', new Map([['@a.md', '`$&$1`']]), 'price $1 `$&$1`'],
  ];
  for (const [text, m, want] of cases) assert.equal(expandReferences(text, m), want, text);
});

test('the "@" query before the caret', () => {
  const cases = [
    ['see @ma', { start: 4, query: 'ma' }], ['@', { start: 0, query: '' }], ['a\n@src/x', { start: 2, query: 'src/x' }],
    ['see@ma', null], ['see @ma b', null], ['see @a@b', null], ['', null],
  ];
  for (const [before, want] of cases) assert.deepEqual(atQuery(before), want, before);
});

test('spacing around an inserted reference', () => {
  const cases = [
    // value, start, end, atCaret → value, caret
    [['read', 4, 4, true], ['read @a.md ', 11]],
    [['read ', 5, 5, true], ['read @a.md ', 11]],
    [['', 0, 0, true], ['@a.md ', 6]],
    [['read  now', 5, 5, true], ['read @a.md now', 10]],
    [['see @a now', 4, 6, false], ['see @a.md now', 9]],
    [['x@q', 1, 3, false], ['x@a.md ', 7]],
  ];
  for (const [[v, s, e, c], [want, caret]] of cases) assert.deepEqual(spliceSpaced(v, s, e, '@a.md', c), { value: want, caret }, v);
});

test('a reference and its short token', () => {
  assert.deepEqual(referenceFor('docs/a.md', 'file'), { ref: '`docs/a.md`', token: '@a.md' });
  assert.deepEqual(referenceFor('src', 'dir'), { ref: '`src/`', token: '@src' });
  assert.deepEqual(referenceFor(' //lib/ ', 'dir'), { ref: '`lib/`', token: '@lib' });
  assert.equal(referenceFor('.', 'dir'), null);
  assert.equal(referenceFor('', 'file'), null);
  assert.equal(lineReference('a.py', 3, 3), '`a.py:3`');
  assert.equal(lineReference('/a.py', 3, 9), '`a.py:3-9`');
  assert.equal(lineReference('a.py', 3), '`a.py`');
  const pieces = tokenPieces('x @a.md\n@a.mdx', new Map([['@a.md', 'r']]));
  assert.deepEqual(pieces, [{ text: 'x ', token: false }, { text: '@a.md', token: true }, { text: '\n@a.mdx', token: false }]);
});

test('attachment checks', () => {
  assert.equal(attachmentType('Photo.JPEG'), 'ARTIFACT_CONTENT_TYPE_JPEG');
  assert.equal(attachmentType('spec.docx'), 'ARTIFACT_CONTENT_TYPE_DOCX');
  assert.equal(attachmentType('notes.txt'), '');
  assert.equal(attachmentType('png'), '');
  const names = new Set(['a.png']);
  const cases = [
    [{ name: 'A.PNG', size: 1 }, 'status.attachment_duplicate'],
    [{ name: 'notes.txt', size: 1 }, 'status.attachment_unsupported'],
    [{ name: 'b.png', size: MAX_ATTACHMENT_BYTES }, ''],
    [{ name: 'b.png', size: MAX_ATTACHMENT_BYTES + 1 }, 'status.attachment_too_large'],
  ];
  for (const [file, want] of cases) assert.equal(attachmentProblem(file, names), want, file.name);
  assert.match(newAttachmentId(1700000000000), /^att-1700000000000-[0-9a-z]{6}$/);
});

test('short numbers and the context gauge', () => {
  const cases = [[999, '999'], [1000, '1.0k'], [1530, '1.5k'], [150000, '150k'], [1000000, '1.00M'], [2345678, '2.35M'], [12000000, '12M']];
  for (const [n, want] of cases) assert.equal(shortNumber(n), want, String(n));
  const v = contextView({ llm_tokens: 150000, threshold_tokens: 200000 });
  assert.deepEqual([v.percent, v.warn], [75, false]);
  assert.deepEqual([contextView({ total_tokens: 160000, threshold_tokens: 200000 }).percent, contextView({ total_tokens: 160000, threshold_tokens: 200000 }).warn], [80, true]);
  assert.deepEqual([contextView({ llm_tokens: 5 }).percent, contextView({ llm_tokens: 5 }).limit], [100, 1]);
  const bad = contextView({ llm_tokens: '150000', threshold_tokens: 'x', parts: [{ approx_tokens: '9' }, 'p', { kind: 'system' }] });
  assert.deepEqual([bad.used, bad.limit, bad.percent], [0, 1, 0]);
  assert.deepEqual(bad.parts, [{ title: 'part', tokens: 0, earlier: 0 }, { title: 'system', tokens: 0, earlier: 0 }]);
  // A long chat's folded oldest parts carry their count; a count that is no whole number is none.
  const long = contextView({ parts: [{ title: '3 earlier parts', kind: 'earlier', count: 3, approx_tokens: 40 }, { kind: 'earlier', count: '3' }] });
  assert.deepEqual(long.parts.map((p) => p.earlier), [3, 0]);
});

test('todo counts, classes and plans', () => {
  const todos = todoList({ items: [
    { content: 'a', status: 'in-progress', activeForm: 'Doing a' }, { content: 'b', status: 'DONE' }, { content: 'c' },
    { content: 'd', status: 'cancelled' }, { content: 'e', status: 'completed' }, 'junk'] });
  assert.equal(todos.length, 5);
  assert.deepEqual(todoCounts(todos), { done: 2, left: 2 });
  assert.deepEqual(todos.map(todoClass), ['is-in_progress', 'is-done', 'is-pending', 'is-cancelled', 'is-completed']);
  assert.equal(todoActiveText(todos[0]), 'Doing a');
  assert.equal(todoActiveText({ status: 'pending', activeForm: 'x' }), '');
  assert.deepEqual(todoList({ a: 1 }), []);
  assert.deepEqual(todoList(null), []);
  assert.deepEqual(planOf({ plan: { plan_id: 'p1', body: '' }, has_content: false }).hasContent, false);
  assert.deepEqual(planOf({ plan: { plan_id: 'p1' } }).hasContent, true);
  assert.deepEqual(planOf({ body: 'x' }), { plan: { body: 'x' }, hasContent: true });
  assert.deepEqual(planOf({ goal: 5 }).hasContent, false);
  assert.deepEqual(planOf(null), { plan: null, hasContent: false });
  assert.deepEqual(planSections({ body: 7, goal: { goal: 3, acceptance: ['ok', 4, ' '] } }), { goal: '', acceptance: ['ok'], body: '' });
});

test('sub-agent views: records, the open update and the merge', () => {
  const T = 'Subagent';
  assert.deepEqual(normalizeView({ childRunId: ' r1 ', promptPreview: ' p ', status: 'running' }, T), { run_id: 'r1', title: T, prompt: 'p', is_done: false });
  assert.equal(normalizeView({ title: 'x' }, T), null);
  for (const garbage of ['not json', '[1,2]', '{"views":5}', '{"views":[{"x":1}]}', null]) {
    assert.deepEqual(parseStoredViews(garbage, T), { views: [], viewing: '' }, String(garbage));
  }
  let views = viewsAfterOpen([], { runId: 'r1', title: 'Find files', prompt: 'find', status: 'running' }, T);
  assert.deepEqual(views, [{ run_id: 'r1', title: 'Find files', prompt: 'find', is_done: false }]);
  views = viewsAfterOpen(views, { runId: 'r1', title: T, prompt: 'other' }, T);
  assert.deepEqual(views[0], { run_id: 'r1', title: 'Find files', prompt: 'find', is_done: false });
  const found = viewsInItems([
    { kind: 'bubble', bubble: { subagents: [{ childRunId: 'r1', status: 'finished' }, { childRunId: 'r2', prompt: 'two', status: 'running' }] } },
    { kind: 'bubble', bubble: { subagents: [{ childRunId: 'r2', status: 'finished' }] } }, { kind: 'user' }, null,
  ], (sa) => (sa.prompt ? `L:${sa.prompt}` : T));
  assert.deepEqual(found, [{ run_id: 'r1', title: T, prompt: '', is_done: true }, { run_id: 'r2', title: 'L:two', prompt: 'two', is_done: false }]);
  const merged = mergeViews([{ run_id: 'r1', title: 'Find files', prompt: '', is_done: false }, { run_id: 'r0', title: T, prompt: 'z', is_done: false }],
    [...found, { run_id: 'r0', title: 'Better', prompt: 'y', is_done: false }], T);
  assert.deepEqual(merged, [
    { run_id: 'r1', title: 'Find files', prompt: '', is_done: true },
    { run_id: 'r0', title: 'Better', prompt: 'z', is_done: false },
    { run_id: 'r2', title: 'L:two', prompt: 'two', is_done: false },
  ]);
});
