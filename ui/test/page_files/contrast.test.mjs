// Every text of the preview, in the light and the dark theme, stands out of
// what lies under it by at least 4.5:1 (the contrast of WCAG level AA): code
// with its colouring and changes, Markdown, a notebook's cells and outputs,
// a sheet, slides, a document and an image's caption, on a real backend
// with the office programs' own files.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { shotPath } from '../page/harness.mjs';
import { clean, NEEDS_BACKEND, signedInSuite } from '../page_workspaces/world.mjs';
import { makeRepo, write, openOn, idleTree, ACK, DOCUMENTS, PNG } from './world.mjs';

const skip = NEEDS_BACKEND;
const NOTEBOOK = {
  metadata: { kernelspec: { language: 'python' } },
  cells: [
    { cell_type: 'markdown', source: ['# Title\n', 'Some *text* and `code`.'] },
    { cell_type: 'code', execution_count: 1, source: 'import os\ndef f(x):\n    return "s" + str(x)  # note\nprint(f(1), os.sep, 42)', outputs: [
      { output_type: 'stream', text: ['s1 / 42\n'] },
      { output_type: 'error', ename: 'ValueError', evalue: 'bad', traceback: [] },
      { output_type: 'execute_result', execution_count: 1, data: { 'text/plain': ['42'] } },
    ] },
    { cell_type: 'raw', source: 'raw text' },
  ],
};
const MARKDOWN = '# Title\n\nSome *text*, a [link](https://example.com), `inline` and:\n\n```python\ndef f():\n    return "x"  # c\n```\n\n> quoted\n\n| a | b |\n|---|---|\n| 1 | 2 |\n';
const FILES = ['a.py', 'README.md', 'nb.ipynb', 'book-calc.xlsx', 'deck-impress.pptx', 'report-writer.docx', 'pic.png'];

const s = signedInSuite(skip, {
  prepare: (w) => {
    w.project = path.join(w.home, 'project');
    makeRepo(w.project, { 'a.py': 'import os\n\ndef f(x):\n    return 1\n', 'README.md': MARKDOWN });
    // A change, so that the code shows its added and removed lines too.
    fs.writeFileSync(path.join(w.project, 'a.py'), 'import os\n\ndef f(x):\n    """Doc."""\n    return "s" + str(x)  # note\n');
    write(w.project, 'nb.ipynb', JSON.stringify(NOTEBOOK));
    write(w.project, 'pic.png', PNG);
    for (const f of ['report-writer.docx', 'book-calc.xlsx', 'deck-impress.pptx']) fs.copyFileSync(path.join(DOCUMENTS, f), path.join(w.project, f));
  },
});

// Every visible text node of the preview and its tabs: its colour over the colours
// under it (each element's own background, composited from the first
// opaque one up), with the element's opacity, and the ratio of the two.
const lowContrast = (page) => page.evaluate(() => {
  const parse = (c) => {
    const m = /rgba?\(([^)]+)\)/.exec(c || '');
    if (!m) return [0, 0, 0, 0];
    const p = m[1].split(/[\s,/]+/).filter(Boolean).map(Number);
    return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1];
  };
  const over = (top, under) => {
    const a = top[3];
    return [0, 1, 2].map((i) => top[i] * a + under[i] * (1 - a)).concat(1);
  };
  const lum = (c) => {
    const [r, g, b] = c.slice(0, 3).map((v) => {
      const s = v / 255;
      return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const backdrop = (node) => {
    const layers = [];
    let opacity = 1;
    for (let e = node; e; e = e.parentElement) {
      const cs = getComputedStyle(e);
      opacity *= Number(cs.opacity);
      const bg = parse(cs.backgroundColor);
      if (bg[3] > 0) layers.push(bg);
      if (bg[3] >= 1) break;
    }
    let base = [255, 255, 255, 1];
    for (const layer of layers.reverse()) base = over(layer, base);
    return { base, opacity };
  };
  const out = [];
  // The preview with its tab bar; the dock under it is not the preview.
  const root = document.getElementById('preview-panel');
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  const seen = new Set();
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const e = n.parentElement;
    if (!e || seen.has(e) || !n.textContent.trim()) continue;
    seen.add(e);
    const rect = e.getBoundingClientRect();
    const cs = getComputedStyle(e);
    if (!rect.width || !rect.height || cs.visibility === 'hidden' || e.closest('.hidden,[hidden],[aria-hidden="true"],#preview-dock')) continue;
    const { base, opacity } = backdrop(e);
    const fg = parse(cs.color);
    const text = over([fg[0], fg[1], fg[2], fg[3] * opacity], base);
    const [hi, lo] = [lum(text), lum(base)].sort((a, b) => b - a);
    const ratio = (hi + 0.05) / (lo + 0.05);
    if (ratio < 4.5) out.push({ text: n.textContent.trim().slice(0, 30), cls: e.className, ratio: Math.round(ratio * 100) / 100, color: cs.color, under: base.slice(0, 3).map(Math.round).join(',') });
  }
  return { out, count: seen.size };
});

for (const theme of ['light', 'dark']) {
  test(`every preview text meets 4.5:1 in the ${theme} theme`, { skip }, async () => {
    const { context, page, seen } = await openOn(s.browser, s.w, s.w.project, { storage: { ...ACK, 'vyn.theme': theme } });
    try {
      await idleTree(page);
      assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-theme') === 'dark'), theme === 'dark');
      const faults = {};
      for (const file of FILES) {
        await page.evaluate((x) => window.vyn.callPlug('openPreview', x), file);
        await page.waitForFunction((x) => window.vyn.state.preview.cache?.path === x && !document.querySelector('#preview .preview-loading'), file, { timeout: 20000 });
        // The notebook's code and the Markdown's code blocks are coloured once drawn.
        if (file === 'nb.ipynb' || file === 'a.py') await page.waitForSelector('#preview .hljs-keyword, #preview [class*="hljs-"]', { timeout: 10000 });
        const { out, count } = await lowContrast(page);
        assert.ok(count > 0, `${file}: no text found`);
        if (out.length) faults[file] = out;
        await page.screenshot({ path: shotPath(`files-contrast-${theme}-${file.replace(/\W/g, '_')}.png`) });
      }
      assert.deepEqual(faults, {}, JSON.stringify(faults, null, 1));
      // The image is shown from a blob address of the page's own origin.
      clean({ ...seen, requests: seen.requests.filter((u) => !u.startsWith(`blob:${s.w.base}/`)) });
    } finally {
      await context.close();
    }
  });
}

// Every class the code colouring gives, on each kind of line the code view
// draws (plain, added, removed) and in a Markdown code block: its colour
// from the page's computed styles against what lies under it, in both
// themes. Real files first (a template literal's substitution, `console`),
// then each class on a line of a real code view.
const HLJS = ['keyword', 'built_in', 'type', 'literal', 'number', 'operator', 'punctuation', 'property', 'regexp', 'string', 'subst', 'symbol',
  'class', 'function', 'variable', 'title', 'params', 'comment', 'doctag', 'meta', 'section', 'tag', 'name', 'attr', 'attribute',
  'bullet', 'code', 'emphasis', 'strong', 'formula', 'link', 'quote', 'selector-tag', 'selector-id', 'selector-class', 'selector-attr',
  'selector-pseudo', 'template-tag', 'template-variable', 'addition', 'deletion', 'char escape_', 'title function_', 'title class_',
  'variable language_', 'meta keyword', 'meta string'];
for (const theme of ['light', 'dark']) {
  test(`every code colour meets 4.5:1 on every kind of line in the ${theme} theme`, { skip }, async () => {
    write(s.w.project, 'app.js', 'const who = "x";\nconsole.log(`hi ${who + 1}`);\n// note\nclass A extends B { static m() { return /re+/g; } }\n');
    write(s.w.project, 'run.sh', '#!/bin/sh\nexport A="$(date)"\necho "$A" > /tmp/x # c\n');
    const { context, page } = await openOn(s.browser, s.w, s.w.project, { storage: { ...ACK, 'vyn.theme': theme } });
    try {
      await idleTree(page);
      const faults = {};
      for (const file of ['app.js', 'run.sh']) {
        await page.evaluate((x) => window.vyn.callPlug('openPreview', x), file);
        await page.waitForFunction((x) => window.vyn.state.preview.cache?.path === x && document.querySelector('#preview .hljs-string'), file, { timeout: 20000 });
        const { out } = await lowContrast(page);
        if (out.length) faults[file] = out;
      }
      assert.ok(await page.locator('#preview .hljs-subst').count() > 0, 'a substitution is coloured');
      // Each class on a plain, an added and a removed line of the code view,
      // and in a code block of rendered Markdown.
      await page.evaluate((classes) => {
        const code = document.querySelector('#preview .code-view');
        const line = code.querySelector('.code-line[data-line]');
        for (const kind of ['', 'is-add', 'is-del']) {
          const row = line.cloneNode(true);
          if (kind) row.classList.add(kind);
          row.querySelector('code').replaceChildren(...classes.map((c) => {
            const span = document.createElement('span');
            span.className = c.split(' ').map((x, i) => (i ? x : `hljs-${x}`)).join(' ');
            span.textContent = `${c} `;
            return span;
          }));
          line.before(row);
        }
        const md = document.createElement('div');
        md.className = 'preview-md-rendered md';
        md.innerHTML = `<pre><code class="hljs">${classes.map((c) => `<span class="${c.split(' ').map((x, i) => (i ? x : `hljs-${x}`)).join(' ')}">${c}</span>`).join(' ')}</code></pre>`;
        code.before(md);
      }, HLJS);
      const { out } = await lowContrast(page);
      if (out.length) faults.classes = out;
      await page.screenshot({ path: shotPath(`files-contrast-${theme}-classes.png`) });
      assert.deepEqual(faults, {}, JSON.stringify(faults, null, 1));
    } finally {
      await context.close();
    }
  });
}
