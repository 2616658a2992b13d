import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { checkPlugs, stripComments } from '../scripts/plugs_check.mjs';
import { call, provide, provideAll, isProvided } from '../src/lib/plugs.js';

const UI = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');

function tree(files) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'plugs-check-'));
  for (const [rel, text] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(dir, rel)), { recursive: true });
    fs.writeFileSync(path.join(dir, rel), text);
  }
  return dir;
}

test('the page: every operation called by name is provided, and every one provided is called', () => {
  const { problems, calls, provides } = checkPlugs(path.join(UI, 'src'), path.join(UI, 'test'));
  assert.deepEqual(problems, []);
  // The scan read the real sources: the page still reaches some operations
  // by name (fewer as its modules are handed what they use).
  assert.ok(calls.length > 20 && provides.length > 20, `${calls.length} calls, ${provides.length} provisions`);
  assert.ok(provides.some((p) => p.name === 'openPreview') && calls.some((c) => c.name === 'openPreview'), 'openPreview found');
});

test('the check finds a missing, an unused, a twice-provided and an unreadable name', () => {
  const dir = tree({
    'src/lib/plugs.js': 'export function call() {}',
    'src/a.js': [
      "import { call as run, provide } from '../lib/plugs.js';",
      "// call('inComment') is no call",
      "const s = \"call('inString')\"; const re = /call\\('x'\\)/;",
      "run('shown'); run(\"missing\", 1); run(name);",
      "provide('shown', f); provide('unused', g);",
      'Object.prototype.hasOwnProperty.call(o, k);',
    ].join('\n'),
    'src/b.js': "import { provide, provideAll, isProvided } from './lib/plugs.js';\nprovide('shown', h); provideAll({ listed, more });\nprovideAll({ bad: 1 });\nif (isProvided('listed')) x();",
    'src/c.js': "function call(n) {}\ncall('notTheRegistry');",
    // (split, so that the check of the real tests does not read it as a call)
    'test/t.test.mjs': `await page.evaluate(() => window.vyn.${'callPlug'}('more'));`,
  });
  const { problems } = checkPlugs(path.join(dir, 'src'), path.join(dir, 'test'));
  assert.deepEqual(problems.sort(), [
    "src/a.js:4: 'missing' is called but no module provides it",
    "src/a.js:4: an operation's name the check cannot read: run(name);",
    "src/a.js:5: 'unused' is provided but nothing calls it",
    "src/a.js:5, src/b.js:2: 'shown' is provided 2 times",
    "src/b.js:3: an operation's name the check cannot read: provideAll({ bad: 1 });",
  ].sort());
});

test('comments go, strings and regular expressions stay, the length is kept', () => {
  const src = "a(); // call('x')\n/* call('y') */ b('z'); const r = /\\/\\/[']/; c('w');";
  const out = stripComments(src);
  assert.equal(out.length, src.length);
  assert.ok(!out.includes("call('x')") && !out.includes("call('y')"));
  assert.ok(out.includes("b('z')") && out.includes("c('w')"));
});

test('the registry: a call to a name nobody provided throws under the tests', () => {
  provide('plugsTestEcho', (v) => v);
  provideAll({ plugsTestTwice: (v) => v * 2 });
  assert.equal(call('plugsTestEcho', 3), 3);
  assert.equal(call('plugsTestTwice', 3), 6);
  assert.ok(isProvided('plugsTestTwice') && !isProvided('plugsTestNobody'));
  assert.throws(() => call('plugsTestNobody'), /plug "plugsTestNobody" is called but not provided/);
});

test('the registry in the page: an unprovided call logs its name and goes on', () => {
  const { error } = console;
  const logged = [];
  globalThis.window = {};
  console.error = (text) => logged.push(text);
  try {
    assert.equal(call('plugsTestMissingInPage', 1), undefined);
  } finally {
    console.error = error;
    delete globalThis.window;
  }
  assert.deepEqual(logged, ['plug "plugsTestMissingInPage" is called but not provided']);
});
