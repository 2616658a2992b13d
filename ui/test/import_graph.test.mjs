import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { importSources, importGraph, importCycles } from '../scripts/import_cycles.mjs';

const ui = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');

function tree(files) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'page-imports-'));
  for (const [rel, text] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(dir, rel)), { recursive: true });
    fs.writeFileSync(path.join(dir, rel), text);
  }
  return dir;
}

test("the page's modules import each other in no cycle", () => {
  const graph = importGraph(path.join(ui, 'src'));
  assert.ok(graph.size > 50, `only ${graph.size} modules found under src/`);
  assert.ok(graph.get('main.js').includes('chat/render_setup.js'), 'the graph follows main.js to its imports');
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

test('a cycle fails the check, each cycle named once, by a closed path through it', () => {
  const dir = tree({
    'main.js': "import { a } from './chat/a.js';\nimport { x } from './lib/x.js';",
    'chat/a.js': "import { b } from './b.js';\nexport const a = 1;",
    'chat/b.js': "import { c } from './c.js';\nimport { x } from '../lib/x.js';",
    'chat/c.js': "import { a } from './a.js';",
    'lib/x.js': "export const x = 1;",
    'lib/self.js': "import { s } from './self.js';",
    'lib/late.js': "export const load = () => import('./later.js');",
    'lib/later.js': "import { load } from './late.js';",
  });
  const graph = importGraph(dir);
  assert.deepEqual(graph.get('chat/b.js'), ['chat/c.js', 'lib/x.js']);
  assert.deepEqual(importCycles(graph), [
    ['chat/a.js', 'chat/b.js', 'chat/c.js', 'chat/a.js'],
    ['lib/late.js', 'lib/later.js', 'lib/late.js'],
    ['lib/self.js', 'lib/self.js'],
  ]);
  // The command says so and fails; on a tree without cycles it passes.
  const script = path.join(ui, 'scripts', 'import_cycles.mjs');
  const failed = spawn(script, dir);
  assert.equal(failed.status, 1);
  assert.match(failed.stderr, /import cycle: chat\/a\.js -> chat\/b\.js -> chat\/c\.js -> chat\/a\.js/);
  fs.rmSync(path.join(dir, 'chat', 'c.js'));
  fs.rmSync(path.join(dir, 'lib'), { recursive: true });
  assert.equal(spawn(script, dir).status, 0);
  fs.rmSync(dir, { recursive: true });
});

function spawn(script, dir) {
  // A child node, so that the command line's exit status is what is checked.
  return spawnSync(process.execPath, [script, dir], { encoding: 'utf8', timeout: 30000 });
}
