import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { checkOutput, leavesLoopback, cssRefs } from '../scripts/check.mjs';

function tree(files) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'page-check-'));
  for (const [rel, text] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(dir, rel)), { recursive: true });
    fs.writeFileSync(path.join(dir, rel), text);
  }
  return dir;
}

const PAGE = '<link rel="stylesheet" href="/static/a.css"><script defer src="/static/app.js?v=1"></script>';

test('a complete, loopback-only output passes', () => {
  const dir = tree({
    'static/index.html': PAGE, 'static/app.js': '', 'static/a.css': '@font-face{src:url("f/x.woff2")} .i{background:url(data:image/png;base64,AA)}',
    'static/f/x.woff2': '', 'src/main.js': 'fetch("/api/version"); const u = "http://127.0.0.1:9/x";',
    'src/settings.js': 'export const s = "https://terms.example/";',
  });
  assert.deepEqual(checkOutput(path.join(dir, 'static'), path.join(dir, 'src')), []);
});

test('a missing target or an address outside loopback fails', () => {
  const dir = tree({
    'static/index.html': `${PAGE}<script src="https://cdn.example/lib.js"></script>`,
    'static/a.css': '@import "b.css"; .x{background:url(http://images.example/a.png)}', 'src/net.js': 'new EventSource("https://feed.example/s")',
  });
  const problems = checkOutput(path.join(dir, 'static'), path.join(dir, 'src'));
  const want = [
    'index.html: /static/app.js?v=1 is not in the output',
    'index.html: https://cdn.example/lib.js leaves loopback',
    'a.css: http://images.example/a.png leaves loopback',
    'a.css: b.css is not in the output',
    'src/net.js: https://feed.example/s leaves loopback',
  ];
  assert.deepEqual(problems.sort(), want.sort());
});

test('loopback and references', () => {
  for (const [ref, want] of [['http://127.0.0.1:8/x', false], ['http://localhost/x', false], ['http://[::1]:3/', false],
    ['https://example.org', true], ['//cdn.example/x.js', true], ['/static/x.js', false], ['data:font/woff2;base64,AA', false]]) {
    assert.equal(leavesLoopback(ref), want, ref);
  }
  assert.deepEqual(cssRefs('/* url(gone.png) */ a{b:url( "x.png" )} c{d:url(#m)}'), ['x.png']);
});
