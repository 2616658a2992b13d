import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  toolDisplayName, toolSummary, toolTitleLine, toolStatusSymbol, isErrorStatus, toolArgs, lineRange, toolResult,
  shortPath, clip, argumentLines, toolDetailBlocks, isOpenable, toolTooltip,
} from '../src/chat/tool_summary.js';
import { DICT } from '../src/i18n/table.js';
import { translate } from '../src/i18n/i18n.js';

test('display names: prefix of the tool server dropped, parts between "_" capitalised', () => {
  const cases = [
    [{ toolName: 'mcp__os__Read' }, 'Read'],
    [{ toolName: 'mcp__browser__browser_click' }, 'BrowserClick'],
    [{ tool: 'job_status' }, 'JobStatus'],
    [{ toolName: 'mcp__x' }, 'McpX'],
    [{ toolName: 'mcp__a__b__c' }, 'BC'],
    [{ title: '  Run tests now ', toolName: 'Bash' }, 'Run tests now'],
    [{ title: '', toolName: '  ' }, 'Tool'],
    [{}, 'Tool'],
    [null, 'Tool'],
    [{ toolName: 42, title: ['x'] }, 'Tool'],
  ];
  for (const [tool, want] of cases) assert.equal(toolDisplayName(tool), want, JSON.stringify(tool));
});

test('status symbols are keyed on the backend\'s Russian words only', () => {
  const cases = [['Завершено', '✓'], ['Ошибка', '✗'], ['Остановлено', '⏸'], ['WAITING_PERMISSION', '?'],
    ['completed', '⟳'], ['', '⟳'], [undefined, '⟳'], [' Завершено ', '✓']];
  for (const [s, want] of cases) assert.equal(toolStatusSymbol(s), want, String(s));
  for (const s of ['Ошибка', 'error', 'FAILED', 'tool_error', 'failure', ' ошибка ']) assert.equal(isErrorStatus(s), true, s);
  for (const s of ['Завершено', 'completed', '', null, 42]) assert.equal(isErrorStatus(s), false, String(s));
});

test('clip, short path and argument lines', () => {
  assert.equal(clip('  a \n\t b  '), 'a b');
  assert.equal(clip('abcdef', 4), 'abc…');
  assert.equal(clip('abcd', 4), 'abcd');
  assert.equal(shortPath('a/b/c/d.py'), 'c/d.py');
  assert.equal(shortPath('C:\\src\\app\\main.c'), 'app/main.c');
  assert.equal(shortPath(' b/c '), 'b/c');
  assert.equal(shortPath('/abs//x/'), '/abs//x/', 'two parts stay as written');
  const long = 'x'.repeat(141);
  assert.equal(argumentLines({ a: 1, b: { c: [1] }, s: long, t: 'y'.repeat(140) }),
    `a: 1\nb: {"c":[1]}\ns: ${'x'.repeat(137)}…\nt: ${'y'.repeat(140)}`);
});

test('arguments are completed from the description, never overwritten', () => {
  assert.deepEqual(toolArgs({ args: { path: 'a' }, description: 'path=b; limit = 5 ;bad; =x; y= ;z=1=2' }), { path: 'a', limit: '5', z: '1=2' });
  assert.deepEqual(toolArgs({ args: [1, 2], description: 'k=v' }), { k: 'v' });
  assert.deepEqual(toolArgs({ args: 'nope' }), {});
});

test('line ranges: the result marker first, then line, then offset and limit', () => {
  const r = (body) => toolResult({ result: body });
  const cases = [
    [{ offset: 10, limit: 20 }, r(''), '@10+20'],
    [{ offset: 10, limit: 20 }, r('x [lines 5-9 of 100]'), '@5+5'],
    [{}, toolResult({ result: { body: '', preview: '[LINES 3-3 of 9]' } }), '@3+1'],
    [{ offset: 2 }, r('[lines 9-5 of 10]'), '@2', 'a reversed marker is ignored'],
    [{ line: 0, offset: 4 }, r(''), '@4'],
    [{ line: 7, context_lines: 3 }, r(''), '@7±3'],
    [{ line: '7', context_lines: 0 }, r(''), '@7'],
    [{ limit: 5 }, r(''), '@0+5'],
    [{ offset: 0 }, r(''), ''],
    [{ offset: 'x', limit: null }, r(''), ''],
  ];
  for (const [args, result, want] of cases) assert.equal(lineRange(args, result), want, JSON.stringify(args));
});

test('summaries of every kind', () => {
  const T = (name, args, extra = {}) => ({ toolName: name, args, ...extra });
  const cases = [
    [T('mcp__os__Read', { path: 'a/b/c/d.py', offset: 10, limit: 20 }), 'c/d.py @10+20'],
    [T('Read', { path: 'a/b/c/d.py', offset: 10, limit: 20 }, { result: { body: '[lines 5-9 of 100]\n…' } }), 'c/d.py @5+5'],
    [T('Edit', { file: 'x.js' }), 'x.js'],
    [T('Write', { path: '/w/s/f.txt' }), 's/f.txt'],
    [T('LS', { path: '.' }), '.'],
    [T('Grep', { pattern: 'TODO', path: 'src/chat/x' }), '"TODO" in chat/x'],
    [T('Glob', { glob: '*.js' }), '"*.js"'],
    [T('Glob', { path: 'a/b' }), 'a/b'],
    [T('Bash', { command: 'ls   -la\n/tmp' }), 'ls -la /tmp'],
    [T('TerminalStart', { title: 'dev server' }), 'dev server'],
    [T('TerminalRead', { session_id: 's1' }), 's1'],
    [T('WebFetch', {}, { description: 'fetch docs' }), 'fetch docs'],
    [T('Download', { url: 'https://h/f.zip', path: 'out/f.zip' }), 'https://h/f.zip → out/f.zip'],
    [T('Download', { url: 'https://h/f.zip' }), 'https://h/f.zip → …'],
    [T('NotebookEdit', { mode: 'replace', cell_index: 0 }), 'notebook replace #0'],
    [T('XlsxSetCells', { sheet: 'S', cells: { A1: 1, B2: 2 } }), 'S: 2 cells'],
    [T('XlsxSetCells', { cells: { A1: 1 } }), '1 cell'],
    [T('XlsxSetCells', { sheet: 'S', cells: {} }), 'S: cells'],
    [T('PptxEdit', { mode: 'add', slide: 3 }), 'add slide 3'],
    [T('DocxReplaceText', { old_string: 'a', new_string: 'b' }), '"a" → "b"'],
    [T('TerminalResize', { session_id: 's', cols: 80 }), 's 80×?'],
    [T('TerminalKill', { session_id: 's' }), 'kill s'],
    [T('TerminalStatus', { session_id: 's' }), 's'],
    [T('job_cancel', { job_id: 'j9' }), 'job cancel j9'],
    [T('EnvInfo', {}), 'system info'],
    [T('mcp__browser__browser_navigate', { url: 'http://x' }), 'http://x'],
    [T('browser_navigate', {}), 'navigate'],
    [T('browser_reload', {}), 'reload'],
    [T('browser_evaluate', { js: 'document.title' }), 'js: document.title'],
    [T('browser_screenshot', { path: 'shot.png' }), '→ shot.png'],
    [T('browser_click', { selector: '#go' }), 'click #go'],
    [T('ui_state', {}), 'ui state'],
    [T('ui_state', { part: 'tree' }), 'state: tree'],
    [T('ui_call', { action: 'open_preview', path: 'a.md' }), 'open_preview a.md'],
    [T('ui_eval', {}), 'js: '],
    [T('Task', { prompt: 'explore the repo' }), 'explore the repo'],
    [T('macro_list', { limit: 5 }), 'catalog · 5'],
    [T('macro_create', { name: 'm', graph: { nodes: [{}, {}] } }), 'm · 2 nodes'],
    [T('macro_edit', { macro: 'm', graph: { nodes: [{}] } }), 'm · 1 node'],
    [T('macro_delete', { name: 'm' }), 'delete m'],
    [T('macro_run', {}), 'macros'],
    // The general rule, and kinds whose condition fails falling through to it.
    [T('Read', { query: 'q' }), 'q'],
    [T('Custom', { job_id: 'j', url: 'u' }), 'u'],
    [T('Custom', {}, { description: 'custom' }), ''],
    [T('Custom', { file: 'x/y/z' }), 'y/z'],
    [T('Custom', {}, { description: 'something else' }), 'something else'],
    [T('Custom', {}, { description: 'path=a/b/c' }), 'b/c', 'the description fills the path argument'],
    [T('Custom', {}, { description: 'reading  the\nconfig' }), 'reading the config'],
    [T('NotebookEdit', { source: 'x' }), ''],
    [T('TerminalKill', {}), ''],
  ];
  for (const [tool, want] of cases) assert.equal(toolSummary(tool), want, JSON.stringify(tool));
  assert.equal(toolTitleLine(T('mcp__os__Read', { path: 'a/b/c/d.py', offset: 10, limit: 20 })), 'Read · c/d.py @10+20');
  assert.equal(toolTitleLine(T('EnvInfo', undefined)), 'EnvInfo · system info');
  assert.equal(toolTitleLine({ toolName: 'Odd' }), 'Odd');
});

test('detail blocks per kind, empty ones left out, the rest in one block', () => {
  const B = (tool) => toolDetailBlocks(tool).map((b) => [translate(DICT, 'en', b.label, b.params), b.text, b.look]);
  assert.deepEqual(B({ toolName: 'Edit', args: { path: 'f', old_string: 'a', new_string: 'b', line: 4 } }),
    [['− removed (@4)', 'a', 'removed'], ['+ added', 'b', 'added']]);
  assert.deepEqual(B({ toolName: 'Edit', args: { path: 'f' } }), [['args', 'path: f', 'plain']]);
  assert.deepEqual(B({ toolName: 'Bash', args: { command: 'ls' }, result: { body: 'a\nb', bodyTruncated: true } }),
    [['command', 'ls', 'command'], ['output (truncated)', 'a\nb', 'plain']]);
  assert.deepEqual(B({ toolName: 'TerminalWrite', args: { data: 'y\n', session_id: 's' } }),
    [['sent', 'y\n', 'command'], ['session', 's', 'plain']]);
  assert.deepEqual(B({ toolName: 'Read', args: { path: 'a/b.py', offset: 1, limit: 2 }, result: 'text' }),
    [['a/b.py @1+2 — at call time', 'text', 'plain']]);
  assert.deepEqual(B({ toolName: 'Read', args: { path: 'a/b.py' }, result: { preview: 'pv' } }), [['a/b.py — preview only', 'pv', 'plain']]);
  assert.deepEqual(B({ toolName: 'LS', args: { path: '.' }, result: 'a\nb' }), [['path', '.', 'plain'], ['entries', 'a\nb', 'plain']]);
  assert.deepEqual(B({ toolName: 'Delete', args: { path: 'd', recursive: true } }), [['path', 'd', 'plain'], ['recursive', 'true', 'plain']]);
  assert.deepEqual(B({ toolName: 'XlsxSetCells', args: { cells: { A1: 1, A2: 'two', A3: { f: 1 }, A4: 4 } } }),
    [['cells (4)', 'A1=1, A2=two, A3={"f":1}, …', 'plain']]);
  assert.deepEqual(B({ toolName: 'macro_create', args: { name: 'm', graph: { nodes: [{ id: 'a', tool: 'Read' }, {}, {}, {}] } } }),
    [['name', 'm', 'command'], ['graph (4 nodes)', '1. a → Read\n2. ? → ?\n3. ? → ?\n…', 'plain']]);
  assert.deepEqual(B({ toolName: 'browser_type', args: { selector: '#q', text: 'hi' } }),
    [['selector', '#q', 'plain'], ['typed', 'hi', 'command']]);
  assert.deepEqual(B({ toolName: 'Unknown', args: { a: 1 }, result: 'out' }), [['details', 'out\n\na: 1', 'plain']]);
  assert.deepEqual(B({ toolName: 'Unknown', result: { preview: 'p' } }), [['result', 'p', 'plain']]);
  assert.deepEqual(B({ toolName: 'Bash' }), []);
});

test('openable cards and tooltips', () => {
  assert.equal(isOpenable({ toolName: 'X' }), false);
  assert.equal(isOpenable({ toolName: 'X', result: { body: '', preview: '' } }), false);
  assert.equal(isOpenable({ toolName: 'X', result: 'r' }), true);
  assert.equal(isOpenable({ toolName: 'X', description: 'k=v' }), true);
  assert.equal(toolTooltip({ toolName: 'Bash', args: { command: 'make' } }), 'make');
  assert.equal(toolTooltip({ toolName: 'X', description: 'path=/a/b/c' }), '/a/b/c');
  assert.equal(toolTooltip({ toolName: 'EnvInfo' }), 'system info');
});

test('records of the wrong shape give texts and no blocks, never an exception', () => {
  const odd = [null, 5, 'x', [], { args: null, result: 5, status: {}, title: 7, description: 9 },
    { toolName: 'Read', args: { path: ['a'], offset: {}, limit: 'ten' }, result: { body: 3, preview: null, bodyLines: 'many' } },
    { toolName: 'xlsxsetcells', args: { cells: [1, 2] } }, { toolName: 'macro_edit', args: { graph: { nodes: 'n' } } }];
  for (const tool of odd) {
    assert.equal(typeof toolTitleLine(tool), 'string', JSON.stringify(tool));
    assert.ok(Array.isArray(toolDetailBlocks(tool)), JSON.stringify(tool));
    assert.equal(typeof toolStatusSymbol(tool?.status), 'string');
  }
  assert.deepEqual(toolDetailBlocks({ toolName: 'Read', args: { path: ['a'] }, result: { body: 3 } }), [['tool.details', 'path: ["a"]', 'plain']]
    .map(([label, text, look]) => ({ label, text, look })));
});
