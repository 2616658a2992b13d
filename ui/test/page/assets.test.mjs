// The page as served: its files, its libraries and fonts, under its policy.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { suite, withPage, assertClean, shotPath, policyReports, STATIC_DIR, contentTypeOf } from './harness.mjs';
import { htmlRefs, cssRefs } from '../../scripts/check.mjs';

const s = suite();

function namedAssets() {
  const refs = new Set(htmlRefs(fs.readFileSync(path.join(STATIC_DIR, 'index.html'), 'utf8')).map((r) => r.replace(/\?.*$/, '')));
  for (const ref of [...refs].filter((r) => r.endsWith('.css'))) {
    const css = fs.readFileSync(path.join(STATIC_DIR, ref.slice(8)), 'utf8');
    for (const u of cssRefs(css)) refs.add(path.posix.join(path.posix.dirname(ref), u));
  }
  return [...refs];
}

test('every asset the page names answers 200 with its content type', async () => {
  const assets = namedAssets();
  assert.ok(assets.length > 40, `only ${assets.length} assets`);
  for (const ref of assets) {
    const res = await fetch(s.srv.base + ref);
    assert.equal(res.status, 200, ref);
    assert.equal(res.headers.get('content-type'), contentTypeOf(ref), ref);
    await res.arrayBuffer();
  }
});

test('the page boots clean: libraries, fonts, no error, nothing leaves loopback', async () => {
  await withPage(s, { storage: { 'vyn.lang': 'ru', 'vyn.disclaimer.ack': '1' }, clock: true }, async ({ page, seen }) => {
    const globals = await page.evaluate(() => ({
      marked: typeof window.marked?.parse, katex: typeof window.katex?.renderToString, hljs: typeof window.hljs?.highlight,
      Terminal: typeof window.Terminal, FitAddon: typeof window.FitAddon?.FitAddon, i18n: typeof window.i18n?.t,
      purify: typeof window.vyn.DOMPurify?.sanitize,
      markdown: window.marked.parse('a\nb <b>x</b>'),
      math: window.katex.renderToString('x^2').includes('katex'),
    }));
    assert.deepEqual(
      { ...globals, markdown: undefined, math: undefined },
      { marked: 'function', katex: 'function', hljs: 'function', Terminal: 'function', FitAddon: 'function', i18n: 'function', purify: 'function', markdown: undefined, math: undefined },
    );
    assert.match(globals.markdown, /a<br>b &lt;b&gt;x&lt;\/b&gt;/);
    assert.ok(globals.math);
    const fonts = await page.evaluate(async () => {
      await document.fonts.load('16px Inter', 'Привет');
      await document.fonts.load('600 16px Inter', 'Привет');
      await document.fonts.load('16px "DM Mono"', 'abc');
      return [document.fonts.check('16px Inter', 'Привет'), document.fonts.check('600 16px Inter'), document.fonts.check('16px "DM Mono"', 'abc')];
    });
    assert.deepEqual(fonts, [true, true, true]);
    await page.clock.runFor(10600);
    await page.waitForSelector('#boot-splash', { state: 'detached', timeout: 5000 });
    assert.equal(await page.getAttribute('html', 'lang'), 'ru');
    assert.equal(await page.textContent('#chat-panel .send-btn'), 'Отправить');
    const family = await page.evaluate(() => getComputedStyle(document.querySelector('#send-btn')).fontFamily);
    assert.match(family, /^"?Inter"?/);
    await page.screenshot({ path: shotPath('cyrillic.png') });
    assert.deepEqual(await policyReports(page), []);
    assertClean(assert, seen);
  });
});
