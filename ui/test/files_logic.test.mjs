// The file panel's pure rules: names, stored state, git marks, the compact
// diff's windows, column letters, size texts, the selection's range, and the
// open tree's rows and the part of them drawn.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  joinName, parentOf, displayName, keepBothName, normalizePaths, parseExpanded, parseStoredTabs, rowGitStatus, overlayOf, repoHint, pushWithoutUpstream,
  compactWindows, codeRows, columnLetters, sizeTexts, selectionRange, rangeLabel, notebookOutput, pushWantsCredentials,
  touchesTab, errorKey, repoFilePath, flattenTree, windowRows, refusalText,
} from '../src/files/files_logic.js';
import { DICT } from '../src/i18n/table.js';

test('names are joined, parented and shown by their last segment', () => {
  for (const [folder, name, want] of [['', 'b.txt', 'b.txt'], ['.', ' /x/ ', 'x'], ['src', 'a.py', 'src/a.py'], ['src/', '', ''], ['src', ' / ', '']]) {
    assert.equal(joinName(folder, name), want, `${folder} + ${name}`);
  }
  for (const [path, parent, name] of [['a.py', '', 'a.py'], ['src/lib/x.js', 'src/lib', 'x.js'], ['src/dir/', 'src', 'dir']]) {
    assert.equal(parentOf(path), parent);
    assert.equal(displayName(path), name);
  }
  assert.deepEqual(normalizePaths(['\\src\\a.py', '/b/', '', null, '.']), ['src/a.py', 'b']);
  assert.deepEqual(normalizePaths('src'), []);
});

test('stored folders and tabs keep only what is sound', () => {
  for (const [raw, want] of [['["src","src/lib","",".",3,"src"]', ['src', 'src/lib']], ['{not json', []], ['{"a":1}', []], ['null', []]]) {
    assert.deepEqual(parseExpanded(raw), want, raw);
  }
  const cases = [
    ['{"tabs":[{"path":"a.py"},{"path":"__browser__"},{"path":""},{"path":7},{"path":"src/b.md","name":"<b>"}],"active":"src/b.md"}',
      { tabs: [{ path: 'a.py', name: 'a.py' }, { path: 'src/b.md', name: 'b.md' }], active: 'src/b.md' }],
    ['{"tabs":[{"path":"a.py"}],"active":"__browser__"}', { tabs: [{ path: 'a.py', name: 'a.py' }], active: 'a.py' }],
    ['garbage', { tabs: [], active: '' }],
    ['{"tabs":"x"}', { tabs: [], active: '' }],
  ];
  for (const [raw, want] of cases) assert.deepEqual(parseStoredTabs(raw), want, raw);
});

test('a row carries its file status, a folder its own or its contents\' highest', () => {
  const o = overlayOf({
    ok: true, roots: [{ path: '.', branch: 'main' }, { path: 'sub', branch: '' }],
    files: { 'src/a.py': 'modified', 'src': 'untracked', x: 7 }, dirs: { src: 'modified', lib: 'dirty', '.': 'conflict' },
  });
  for (const [path, type, want] of [['src/a.py', 'file', 'modified'], ['src', 'dir', 'untracked'], ['lib', 'dir', 'dirty-dir'],
    ['lib', 'file', ''], ['', 'dir', 'conflict'], ['x', 'file', ''], ['none', 'dir', '']]) {
    assert.equal(rowGitStatus(o, path, type), want, path);
  }
  assert.deepEqual(repoHint(o.roots), { text: '(main)', titleKey: 'git.repo_branch', params: { branch: 'main' } });
  assert.deepEqual(repoHint(overlayOf({ roots: [{ path: 'a' }, { path: 'b' }] }).roots), { textKey: 'git.repos_short', titleKey: 'git.repos_title', params: { n: 2 } });
  assert.equal(repoHint(overlayOf('garbage').roots), null);
});

test('compact windows join changes close together and gap rows count the hidden lines', () => {
  assert.deepEqual(compactWindows([10, 15], 40), [{ start: 7, end: 18 }]);
  assert.deepEqual(compactWindows([20, 10], 40), [{ start: 7, end: 13 }, { start: 17, end: 23 }]);
  assert.deepEqual(compactWindows([1, 40], 41), [{ start: 1, end: 4 }, { start: 37, end: 41 }]);
  assert.deepEqual(compactWindows([50], 40), []);
  const rows = codeRows(40, { added: [10, 20], deleted: [] }, true);
  assert.deepEqual(rows.filter((r) => r.gap !== undefined).map((r) => r.gap), [6, 3]);
  assert.deepEqual(rows.filter((r) => r.line).map((r) => r.line), [7, 8, 9, 10, 11, 12, 13, 17, 18, 19, 20, 21, 22, 23]);
});

test('removed lines stand before their line, and those outside the file come last', () => {
  const diff = { added: [2, '3', 'x', -1], deleted: [{ after_line: 2, text: 'old' }, { after_line: 0, text: 'top' }, { after_line: 9, text: 'end' }, { after_line: 'zz', text: 'odd' }] };
  assert.deepEqual(codeRows(3, diff, false), [
    { line: 1, add: false }, { del: 'old' }, { line: 2, add: true }, { line: 3, add: true }, { del: 'top' }, { del: 'odd' }, { del: 'end' },
  ]);
});

test('column letters, size texts, ranges and labels', () => {
  assert.deepEqual([1, 26, 27, 52, 53, 702, 703, 0].map(columnLetters), ['A', 'Z', 'AA', 'AZ', 'BA', 'ZZ', 'AAA', '']);
  assert.deepEqual(sizeTexts(1572864, 1000000), { size: '1.5', limit: '0.95' });
  assert.deepEqual(sizeTexts(2 * 1048576, 1048576), { size: '2.0', limit: '1' });
  for (const [a, b, touched, want] of [[3, 7, [], { start: 3, end: 7 }], [7, 3, [], { start: 3, end: 7 }], [0, 5, [2, 9, 0], { start: 2, end: 9 }], [0, 0, [], null]]) {
    assert.deepEqual(selectionRange(a, b, touched), want);
  }
  assert.equal(rangeLabel(3, 7), 'L3–7');
  assert.equal(rangeLabel(4, 4), 'L4');
});

test('notebook outputs, tab touches, error keys, push credentials and repository paths', () => {
  assert.deepEqual(notebookOutput({ output_type: 'stream', text: ['a', 'b'] }), { kind: 'text', text: 'ab', cls: 'nb-out-stream' });
  assert.deepEqual(notebookOutput({ output_type: 'error', ename: 'E', evalue: 'v' }), { kind: 'text', text: 'E: v', cls: 'nb-out-error' });
  assert.deepEqual(notebookOutput({ output_type: 'display_data', data: { 'image/png': 'iVBO\nRw==' } }), { kind: 'img', src: 'data:image/png;base64,iVBORw==' });
  assert.deepEqual(notebookOutput({ output_type: 'display_data', data: { 'text/html': '<b>' } }), { kind: 'meta', text: '[unsupported output: text/html]' });
  for (const [tab, changed, want] of [['src/a.py', 'src', true], ['src/a.py', 'src/a.py', true], ['src', 'src/a.py', true], ['srcx/a', 'src/', false], ['b', 'a', false], ['b', '', true]]) {
    assert.equal(touchesTab(tab, changed), want, `${tab} ${changed}`);
  }
  assert.deepEqual(['protected path', 'not found: x', 'Permission denied', '', 'boom'].map(errorKey),
    ['status.protected_path', 'status.not_found', 'status.permission_denied', 'fs.could_not_load', null]);
  for (const [text, want] of [["fatal: could not read Username for 'http://x': No such device", true], ['fatal: could not read Password for', true],
    ['HTTP 403', true], ['Authentication failed', true], ['rejected: non-fast-forward', false]]) {
    assert.equal(pushWantsCredentials(text), want, text);
  }
  assert.equal(repoFilePath('sub', 'x/y.py'), 'sub/x/y.py');
  assert.equal(repoFilePath('.', 'y.py'), 'y.py');
});

test('the open tree flattens in order through open folders only, a failed listing as one row', () => {
  const f = (path, type = 'file') => ({ path, name: displayName(path), type });
  const kids = new Map([
    ['', { entries: [f('a', 'dir'), f('b', 'dir'), f('c', 'dir'), f('z.txt')], error: null }],
    ['a', { entries: [f('a/x', 'dir'), f('a/y.txt')], error: null }],
    ['a/x', { entries: [f('a/x/deep.txt')], error: null }],
    ['b', { entries: [], error: 'Permission denied' }],
    ['c', { entries: [f('c/hidden.txt')], error: null }],
  ]);
  const shown = (expanded) => flattenTree(kids, new Set(expanded)).map((r) => (r.entry ? r.entry.path : `!${r.errorOf}:${r.message}`));
  assert.deepEqual(shown([]), ['a', 'b', 'c', 'z.txt']);
  assert.deepEqual(shown(['a', 'a/x', 'b']), ['a', 'a/x', 'a/x/deep.txt', 'a/y.txt', 'b', '!b:Permission denied', 'c', 'z.txt']);
  // A closed parent hides its open children; an open folder not listed yet adds nothing.
  assert.deepEqual(shown(['a/x', 'q']), ['a', 'b', 'c', 'z.txt']);
  assert.deepEqual(flattenTree(new Map([['', { entries: [], error: 'not found' }]]), new Set()), []);
  assert.deepEqual(flattenTree(new Map(), new Set(['a'])), []);
  // A folder of any size flattens in one pass.
  const big = new Map([['', { entries: [f('big', 'dir')], error: null }], ['big', { entries: Array.from({ length: 10000 }, (_, i) => f(`big/${i}`)), error: null }]]);
  assert.equal(flattenTree(big, new Set(['big'])).length, 10001);
});

test('the drawn window covers the view and a margin, clamped to the rows', () => {
  const cases = [
    // top, height, count, row px, overscan -> [first, last]
    [0, 240, 1000, 24, 5, [0, 15]],
    [2400, 240, 1000, 24, 5, [95, 115]],
    [23999, 240, 1000, 24, 5, [994, 999]],
    [99999, 240, 1000, 24, 5, [999, 999]],
    [-50, 240, 3, 24, 5, [0, 2]],
    [0, 0, 1, 24, 0, [0, 0]],
    [0, 240, 0, 24, 5, [0, -1]],
    [0, 240, 10, 0, 5, [0, -1]],
  ];
  for (const [top, height, count, px, over, want] of cases) assert.deepEqual(windowRows(top, height, count, px, over), want, JSON.stringify([top, height, count]));
});

test('a push refused for want of an upstream is told apart from other failures', () => {
  const advice = 'fatal: The current branch topic has no upstream branch.\nTo push the current branch and set the remote as upstream, use\n\n    git push --set-upstream up topic\n';
  const cases = [
    [advice, { branch: 'topic', remote: 'up' }],
    ['fatal: The current branch feat/x has no upstream branch.\n', { branch: 'feat/x', remote: 'origin' }],
    ['fatal: Authentication failed for http://h/r.git', null],
    ['fatal: No configured push destination.', null],
    [undefined, null],
  ];
  for (const [message, want] of cases) assert.deepEqual(pushWithoutUpstream(message), want, String(message));
});

test('a refused file or git request reads by its code, with the path it names', () => {
  const cases = [
    [{ error: 'destination exists: app.py', code: 'exists' }, 'fs.rename_failed', 'fs.err_exists', { name: 'app.py' }],
    [{ error: 'exists and is not a directory: a/b', code: 'exists' }, 'fs.create_failed', 'fs.err_exists', { name: 'a/b' }],
    [{ error: 'not found: gone.txt', code: 'not_found' }, 'fs.delete_failed', 'fs.err_not_found', { name: 'gone.txt' }],
    [{ error: 'No such file or directory: x/y', code: 'gone' }, 'fs.create_failed', 'fs.err_not_found', { name: 'x/y' }],
    [{ error: 'directory not empty: src', code: 'bad_request' }, 'fs.delete_failed', 'fs.err_not_empty', { name: 'src' }],
    [{ error: 'path contains NUL', code: 'bad_request' }, 'fs.create_failed', 'fs.err_bad_name', { name: '' }],
    [{ error: 'the app folder is protected', code: 'protected' }, 'fs.create_failed', 'status.protected_path', { name: '' }],
    [{ error: 'upload exceeds 104857600 bytes', code: 'too_large' }, 'fs.upload_failed', 'fs.err_too_large', { name: '' }],
    [{ error: 'commit message too long (max 4096)', code: 'too_long' }, 'git.commit_failed', 'git.err_too_long', { name: '' }],
    [{ error: 'not a git repository', code: 'not_repo' }, 'git.status_failed', 'git.no_repo', { name: '' }],
    // No code: the preview's mapping of the message, else the operation's own text.
    [{ error: 'Permission denied' }, 'fs.create_failed', 'status.permission_denied', {}],
    [{ error: 'something odd happened' }, 'fs.create_failed', 'fs.create_failed', {}],
    [{ error: 'x', code: 'a_code_of_tomorrow' }, 'fs.rename_failed', 'fs.rename_failed', {}],
    [{}, 'fs.create_failed', 'fs.create_failed', {}],
    [null, 'fs.create_failed', 'fs.create_failed', {}],
    [['exists'], 'fs.create_failed', 'fs.create_failed', {}],
    [{ error: 42, code: 'exists' }, 'fs.create_failed', 'fs.err_exists', { name: '' }],
  ];
  for (const [answer, fail, key, params] of cases) {
    assert.deepEqual(refusalText(answer, fail), { key, params }, JSON.stringify(answer));
    assert.ok(DICT.en[key] && DICT.ru[key], key);
  }
});

test('"keep both" names the copy before the last extension', () => {
  const cases = [
    [['notes.txt', 1], 'notes (1).txt'],
    [['notes.txt', 12], 'notes (12).txt'],
    [['archive.tar.gz', 2], 'archive.tar (2).gz'],
    [['Makefile', 1], 'Makefile (1)'],
    [['.env', 1], '.env (1)'],
    [['.config.json', 3], '.config (3).json'],
    [['отчёт.docx', 1], 'отчёт (1).docx'],
  ];
  for (const [[name, n], want] of cases) assert.equal(keepBothName(name, n), want, name);
});
