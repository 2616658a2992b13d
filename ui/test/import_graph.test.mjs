import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { importSources, graphFrom, importGraph, importCycles } from '../scripts/import_cycles.mjs';

const ui = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const script = path.join(ui, 'scripts', 'import_cycles.mjs');

test("the page's modules import each other in no cycle", () => {
  const graph = importGraph(path.join(ui, 'src'));
  assert.ok(graph.size > 50, `only ${graph.size} modules found under src/`);
  assert.ok(graph.get('main.js').includes('boot.js') && graph.get('boot.js').includes('chat/render_setup.js'),
    'the graph follows main.js to its imports');
  assert.deepEqual(importCycles(graph).map((c) => c.join(' -> ')), []);
});

test('every form of import is followed; commented and string-only ones are not', () => {
  const text = [
    "import { a,\n  b } from './one.js';",
    "import * as all from \"../two.js\";",
    "import './three.js';",
    "export { c } from './four.js';",
    "export * from './five.js';",
    "const later = () => import('./six.js');",
    "import def, { d } from 'outside-lib';",
    "// import { gone } from './commented.js';",
    "/* import './block.js'; */",
    "const s = 'import x from \"./in-a-string.js\"';",
    "el.import('./not-a-module.js');",
  ].join('\n');
  assert.deepEqual(importSources(text).sort(),
    ['../two.js', './five.js', './four.js', './one.js', './six.js', './three.js', 'outside-lib'].sort());
});

test('each cycle is named once, by a closed path through it', () => {
  const graph = graphFrom(new Map(Object.entries({
    'main.js': "import { a } from './chat/a.js';\nimport { x } from './lib/x.js';",
    'chat/a.js': "import { b } from './b.js';\nexport const a = 1;",
    'chat/b.js': "import { c } from './c.js';\nimport { x } from '../lib/x.js';\nimport { gone } from './gone.js';",
    'chat/c.js': "import { a } from './a.js';",
    'lib/x.js': 'export const x = 1;',
    'lib/self.js': "import { s } from './self.js';",
    'lib/late.js': "export const load = () => import('./later.js');",
    'lib/later.js': "import { load } from './late.js';",
  })));
  assert.deepEqual(graph.get('chat/b.js'), ['chat/c.js', 'lib/x.js', 'chat/gone.js']);
  assert.deepEqual(importCycles(graph), [
    ['chat/a.js', 'chat/b.js', 'chat/c.js', 'chat/a.js'],
    ['lib/late.js', 'lib/later.js', 'lib/late.js'],
    ['lib/self.js', 'lib/self.js'],
  ]);
});

test('the command fails on a tree with a cycle and passes once it is gone', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'page-imports-'));
  const run = () => spawnSync(process.execPath, [script, dir], { encoding: 'utf8', timeout: 30000 });
  try {
    fs.writeFileSync(path.join(dir, 'one.js'), "import { two } from './two.js';\nexport const one = 1;");
    fs.writeFileSync(path.join(dir, 'two.js'), "import { one } from './one.js';\nexport const two = 2;");
    const failed = run();
    assert.equal(failed.status, 1);
    assert.match(failed.stderr, /import cycle: one\.js -> two\.js -> one\.js/);
    fs.writeFileSync(path.join(dir, 'two.js'), 'export const two = 2;');
    assert.equal(run().status, 0);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
