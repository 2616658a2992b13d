// The preview against a real backend (crafted answers where the fixtures
// have no such case): code with its changes in both modes, Markdown and
// notebooks, sheets, slides, documents, images, binaries, long files, the
// selection bar, copying, the tabs' rules and bad input.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { shotPath, TOKEN } from '../page/harness.mjs';
import { clean, NEEDS_BACKEND, signedInSuite } from '../page_workspaces/world.mjs';
import { makeRepo, write, openOn, row, idleTree, DOCUMENTS, PNG } from './world.mjs';

const skip = NEEDS_BACKEND;
const NOTEBOOK = {
  metadata: { kernelspec: { language: 'python' } },
  cells: [
    { cell_type: 'markdown', source: ['# Title\n', 'text'] },
    { cell_type: 'code', execution_count: 1, source: 'print(1)', outputs: [
      { output_type: 'stream', text: ['1\n'] },
      { output_type: 'error', ename: 'ValueError', evalue: 'bad', traceback: [] },
      { output_type: 'display_data', data: { 'image/png': PNG.toString('base64') } },
      { output_type: 'display_data', data: { 'text/html': '<b>x</b>' } },
    ] },
  ],
};

const s = signedInSuite(skip, {
  prepare: (w) => {
    w.project = path.join(w.home, 'project');
    const lines = Array.from({ length: 40 }, (_, i) => `line_${i + 1} = ${i + 1}`).join('\n');
    makeRepo(w.project, { 'a.py': 'def f():\n    return 1\n\nx = f()\nprint(x)\ny = 2\nz = 3\n', 'c.py': `${lines}\n`, 'README.md': '# Title\n\nSome *text*.\n' });
    fs.writeFileSync(path.join(w.project, 'a.py'), 'def f():\n    return 2\n\nx = f()\nprint(x)\ny = 2\nz = 3\nadded = 1\n');
    write(w.project, 'nb.ipynb', JSON.stringify(NOTEBOOK));
    write(w.project, 'bad.ipynb', '{not json');
    write(w.project, 'pic.png', PNG);
    write(w.project, 'blob.bin', Buffer.from([1, 0, 2, 3]));
    write(w.project, 'big.txt', 'x'.repeat(1200000));
    for (const f of ['s.xlsx', 'p.pptx', 'd.docx', 'odd.txt']) write(w.project, f, 'stand-in');
    // Office files saved by the office programs, read by the backend's own readers.
    for (const f of ['report-writer.docx', 'book-calc.xlsx', 'deck-impress.pptx']) fs.copyFileSync(path.join(DOCUMENTS, f), path.join(w.project, f));
  },
});

const json = (body) => (r) => r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(body) });
const fileRoute = (name) => (u) => u.pathname === '/api/fs/file' && u.searchParams.get('path') === name;
const diffRoute = (name) => (u) => u.pathname === '/api/fs/diff' && u.searchParams.get('path') === name;
const tabs = (page) => page.$$eval('#preview-tabs .preview-tab', (n) => n.map((x) => [x.dataset.path, x.classList.contains('is-active')]));
const open = async (page, p) => {
  await page.evaluate((x) => window.vyn.callPlug('openPreview', x), p);
  await page.waitForFunction((x) => window.vyn.state.preview.cache?.path === x, p, { timeout: 10000 });
};
const codeLines = (page) => page.$$eval('#preview .code-line', (n) => n.map((x) => (x.classList.contains('code-gap') ? `gap:${x.querySelector('.code-ln').dataset.label}`
  : x.classList.contains('is-del') ? `del:${x.textContent}` : x.dataset.line)));

test('each kind of file shows in the preview', { skip }, async () => {
  const { context, page, seen } = await openOn(s.browser, s.w, s.w.project);
  try {
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: s.w.base });
    await idleTree(page);
    // The modified file: colouring and both marks.
    await row(page, 'a.py').click();
    await page.waitForSelector('#preview.has-diff .code-line.is-add');
    assert.ok(await page.locator('#preview .code-lc .hljs-keyword').count() > 0, 'coloured');
    assert.deepEqual(await page.$$eval('#preview .code-mark[data-mark="+"], #preview .code-mark[data-mark="−"]', (n) => n.map((x) => x.dataset.mark)), ['−', '+', '+']);
    assert.match(await page.textContent('.preview-diff-bar'), /modified · \+2 −1/);
    await page.screenshot({ path: shotPath('files-preview-code.png') });

    // Lines 3 to 7 selected: the bar's label and the reference it inserts.
    await page.evaluate(() => {
      const lc = (n) => document.querySelector(`#preview .code-line[data-line="${n}"] .code-lc`);
      const r = document.createRange();
      r.setStart(lc(3).firstChild, 0);
      r.setEnd(lc(7).querySelector('code'), 1);
      getSelection().removeAllRanges();
      getSelection().addRange(r);
    });
    const box = await page.locator('#preview .code-line[data-line="7"]').boundingBox();
    await page.mouse.move(box.x + 60, box.y + 5);
    await page.mouse.up();
    await page.waitForSelector('#selection-bar:not(.hidden)');
    assert.equal(await page.textContent('#preview-sel-label'), 'a.py · L3–7');
    // Copying takes the code only, whole lines.
    await page.keyboard.press('Control+C');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), '\nx = f()\nprint(x)\ny = 2\nz = 3');
    await page.screenshot({ path: shotPath('files-preview-selection.png') });
    await page.click('#preview-sel-to-chat');
    assert.match(await page.inputValue('#composer-input'), /`a\.py:3-7`/);

    // Compact mode: windows and gap rows; removed lines outside the file last.
    await page.route(diffRoute('c.py'), json({ ok: true, has_diff: true, status: 'modified', added: [10, '20'], deleted: [{ after_line: 99, text: 'gone' }] }));
    await open(page, 'c.py');
    await page.click('.diff-compact-btn');
    await page.waitForSelector('#preview .code-gap');
    const compact = await codeLines(page);
    assert.deepEqual(compact.filter((x) => x.startsWith('gap')), ['gap:⋯ 6 lines', 'gap:⋯ 3 lines']);
    assert.deepEqual(compact.slice(0, 3), ['gap:⋯ 6 lines', '7', '8']);
    assert.equal(compact.at(-1), 'del:gone');
    assert.equal(await page.textContent('.diff-compact-btn'), 'Show all');
    await page.unroute(diffRoute('c.py'));
    await page.route(diffRoute('c.py'), json({ ok: true, has_diff: true, status: 'modified', added: [10, 15], deleted: [] }));
    await page.evaluate(() => window.vyn.callPlug('loadPreview', 'c.py'));
    await page.waitForFunction(() => document.querySelectorAll('#preview .code-line:not(.code-gap)').length === 12);
    const one = (await codeLines(page)).filter((x) => !x.startsWith('gap'));
    assert.deepEqual([one[0], one.at(-1), one.length], ['7', '18', 12]);
    await page.click('.diff-compact-btn');

    // Markdown rendered and raw, the mode kept.
    await open(page, 'README.md');
    await page.waitForSelector('#preview .preview-md-rendered h1');
    await page.click('.preview-md-toggle [data-mode="raw"]');
    await page.waitForSelector('#preview .code-view.language-markdown');
    assert.equal(await page.evaluate(() => localStorage.getItem('vyn.preview.mdMode')), 'raw');
    await page.click('.preview-md-toggle [data-mode="rendered"]');

    // A notebook's cells and outputs; one that is not JSON.
    await open(page, 'nb.ipynb');
    await page.waitForSelector('.preview-nb-rendered .nb-cell-code');
    assert.deepEqual(await page.$$eval('.nb-cell-head', (n) => n.map((x) => x.textContent)), ['Markdown', 'In [1]:']);
    assert.equal(await page.textContent('.nb-out-error'), 'ValueError: bad');
    assert.equal(await page.locator('.nb-out-img').count(), 1);
    assert.equal(await page.textContent('.nb-out-meta'), '[unsupported output: text/html]');
    await page.screenshot({ path: shotPath('files-preview-notebook.png') });
    await open(page, 'bad.ipynb');
    assert.match(await page.textContent('.nb-parse-error'), /^Invalid notebook JSON: /);

    // A sheet of two with columns past Z; a remembered sheet that is gone.
    const row30 = Array.from({ length: 30 }, (_, i) => `<c${i}>`);
    await page.route(fileRoute('s.xlsx'), json({ path: 's.xlsx', kind: 'xlsx', sheets: [{ name: 'One', rows: [row30, ['a']] }, { name: 'Two', rows: [['b']], truncated: true, shown_rows: 1 }], preview_rows: 200, preview_cols: 40 }));
    await page.evaluate(() => window.vyn.state.preview.sheetByPath.set('s.xlsx', 'Gone'));
    await open(page, 's.xlsx');
    assert.equal(await page.textContent('.xlsx-tab.is-active'), 'One');
    const heads = await page.$$eval('.xlsx-table thead th', (n) => n.map((x) => x.textContent));
    assert.deepEqual([heads.length, heads[26], heads[27], heads[30]], [31, 'Z', 'AA', 'AD']);
    assert.equal(await page.textContent('.xlsx-table tbody td'), '<c0>');
    await page.screenshot({ path: shotPath('files-preview-sheet.png') });
    await page.click('.xlsx-tab:nth-child(2)');
    assert.equal(await page.textContent('.xlsx-sheet-note'), 'Sheet truncated (showing 1 rows).');

    // Slides with an empty one; a document.
    await page.route(fileRoute('p.pptx'), json({ path: 'p.pptx', kind: 'pptx', slides: [{ index: 1, text: 'Hello' }, { index: 2, text: '  ' }] }));
    await open(page, 'p.pptx');
    await page.click('.pptx-chip:nth-child(2)');
    assert.equal(await page.textContent('.pptx-slide-text'), '(empty slide)');
    await page.screenshot({ path: shotPath('files-preview-slides.png') });
    await page.route(fileRoute('d.docx'), json({ path: 'd.docx', kind: 'docx', content: '# Doc\n\n<script>x</script>', truncated: true, note: 'note.' }));
    await open(page, 'd.docx');
    assert.equal(await page.textContent('.preview-trunc-banner'), 'Preview text truncated. note.');
    assert.equal(await page.textContent('.preview-md-rendered h1'), 'Doc');
    assert.equal(await page.locator('#preview script').count(), 0);

    // An image from a blob address; no launch token in the markup.
    await open(page, 'pic.png');
    await page.waitForSelector('#preview img.preview-img');
    assert.match(await page.getAttribute('#preview img.preview-img', 'src'), /^blob:/);
    assert.ok(!(await page.evaluate(() => document.documentElement.outerHTML)).includes(TOKEN), 'no token in the page');
    await page.screenshot({ path: shotPath('files-preview-image.png') });

    // A binary file; a long text with its banner; a wrong-typed answer.
    await page.evaluate(() => window.vyn.callPlug('openPreview', 'blob.bin'));
    await page.waitForFunction(() => document.querySelector('#preview').textContent.includes('Binary file'));
    await open(page, 'big.txt');
    assert.equal(await page.textContent('.preview-trunc-banner'), 'File is 1.1 MB — preview shows the first 0.95 MB only.');
    await page.route(fileRoute('odd.txt'), json({ path: 'odd.txt', kind: 7, content: 9, size: 'x', limit: null }));
    await page.route(diffRoute('odd.txt'), json({ ok: true, has_diff: true, status: 5, added: ['x', '1'], deleted: 'no' }));
    await open(page, 'odd.txt');

    // Tabs: closing the middle of three activates the right one; a click on
    // the active clean tab sends nothing; they survive a reload.
    await page.evaluate(() => window.vyn.callPlug('closeAllPreviewTabs'));
    for (const p of ['a.py', 'c.py', 'README.md']) await open(page, p);
    await page.click('#preview-tabs .preview-tab[data-path="c.py"]');
    await page.waitForFunction(() => window.vyn.state.preview.cache?.path === 'c.py');
    await page.click('#preview-tabs .preview-tab[data-path="c.py"] .preview-tab-close');
    assert.deepEqual(await tabs(page), [['a.py', false], ['README.md', true]]);
    const asked = [];
    page.on('request', (r) => { if (r.url().includes('/api/fs/file')) asked.push(r.url()); });
    await page.waitForFunction(() => window.vyn.state.preview.cache?.path === 'README.md');
    asked.length = 0;
    await page.click('#preview-tabs .preview-tab[data-path="README.md"]');
    await page.waitForTimeout(200);
    assert.deepEqual(asked, []);
    await page.reload();
    await page.waitForSelector('#preview-tabs .preview-tab', { timeout: 30000 });
    assert.deepEqual(await tabs(page), [['a.py', false], ['README.md', true]]);
    clean(seen);
  } finally {
    await context.close();
  }
});

// A 50 MB log: its first part shown with the note of what is not, drawn by
// the lines in view (the same few dozen elements at its top, its middle and
// its end), and a selection from its second line to its last, made across a
// scroll that drew the lines between away: the bar names the whole range,
// and a copy takes every line of it.
test('a long log is drawn by the lines in view; selection and copy span the lines scrolled away', { skip }, async () => {
  const line = (i) => `2025-01-01T00:00:00.${String(i % 1000).padStart(3, '0')}Z INFO request ${i} took ${i % 97} ms`;
  const fd = fs.openSync(path.join(s.w.project, 'huge.log'), 'w');
  for (let i = 0, size = 0; size < 50 * 1048576; i += 20000) {
    const text = `${Array.from({ length: 20000 }, (_, k) => line(i + k)).join('\n')}\n`;
    fs.writeSync(fd, text);
    size += text.length;
  }
  fs.closeSync(fd);
  const { context, page, seen } = await openOn(s.browser, s.w, s.w.project);
  try {
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: s.w.base });
    await idleTree(page);
    await open(page, 'huge.log');
    await page.waitForSelector('#preview .code-view[data-complete="1"]');
    assert.match(await page.textContent('.preview-trunc-banner'), /^File is 50\.0 MB — preview shows the first 0\.95 MB only\.$/);
    const content = await page.evaluate(() => window.vyn.state.preview.cache.content);
    const lines = content.split('\n');
    assert.ok(lines.length > 10000, `${lines.length} lines`);
    const drawn = () => page.$$eval('#preview .code-line', (n) => n.map((x) => Number(x.dataset.line)));
    const top = await drawn();
    assert.ok(top.length > 10 && top.length < 200, `${top.length} lines drawn at the top`);
    assert.deepEqual(top.slice(0, 3), [1, 2, 3]);
    // Its middle and its end, scrolled to: those lines and their neighbours only.
    for (const at of [Math.floor(lines.length / 2), lines.length]) {
      await page.evaluate((n) => {
        const box = document.getElementById('preview');
        const row = box.querySelector('.code-line').getBoundingClientRect().height;
        box.scrollTop = (n - 1) * row;
      }, at);
      await page.waitForFunction((n) => document.querySelector(`#preview .code-line[data-line="${n}"]`), at);
      const shown = await drawn();
      assert.ok(shown.length < 200, `${shown.length} lines drawn at line ${at}`);
      assert.equal(await page.textContent(`#preview .code-line[data-line="${at}"] .code-lc`), lines[at - 1] || '\u00a0');
    }
    await page.screenshot({ path: shotPath('files-preview-long-log-end.png') });

    // From line 2, back at the top, to the last line, at the end.
    await page.evaluate(() => { document.getElementById('preview').scrollTop = 0; });
    await page.waitForFunction(() => document.querySelector('#preview .code-line[data-line="2"]'));
    await page.evaluate(() => {
      const lc = document.querySelector('#preview .code-line[data-line="2"] .code-lc code');
      getSelection().setBaseAndExtent(lc.firstChild, 0, lc.firstChild, 1);
    });
    await page.evaluate(() => { const b = document.getElementById('preview'); b.scrollTop = b.scrollHeight; });
    await page.waitForFunction((n) => document.querySelector(`#preview .code-line[data-line="${n}"]`), lines.length);
    await page.evaluate((n) => {
      const lc = document.querySelector(`#preview .code-line[data-line="${n}"] .code-lc code`);
      getSelection().extend(lc.firstChild, lc.firstChild.length);
    }, lines.length);
    assert.ok(await page.evaluate(() => document.querySelector('#preview .code-line[data-line="2"]')?.isConnected), 'the selection\'s first line stays drawn');
    const end = await page.locator(`#preview .code-line[data-line="${lines.length}"]`).boundingBox();
    await page.mouse.move(end.x + 80, end.y + 5);
    await page.mouse.up();
    await page.waitForSelector('#selection-bar:not(.hidden)');
    assert.equal(await page.textContent('#preview-sel-label'), `huge.log · L2–${lines.length}`);
    await page.keyboard.press('Control+C');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), lines.slice(1).join('\n'));
    assert.ok((await drawn()).length < 250, 'the lines between were not drawn for it');
    clean(seen);
  } finally {
    await context.close();
    fs.rmSync(path.join(s.w.project, 'huge.log'), { force: true });
  }
});

test('office documents show their own text, cells and slides', { skip }, async () => {
  const { context, page, seen } = await openOn(s.browser, s.w, s.w.project);
  try {
    await idleTree(page);
    // The document as Markdown: its headings, emphasis, lists and table.
    await open(page, 'report-writer.docx');
    await page.waitForSelector('#preview .preview-docx h1');
    assert.equal(await page.textContent('#preview .preview-docx h1'), 'Quarterly report');
    assert.deepEqual(await page.$$eval('#preview .preview-docx h2', (n) => n.map((x) => x.textContent)), ['Highlights', 'Steps', 'Figures']);
    assert.equal(await page.textContent('#preview .preview-docx strong'), 'every');
    assert.deepEqual(await page.$$eval('#preview .preview-docx td', (n) => n.map((x) => x.textContent)), ['North', '120', 'South', '95']);
    await page.screenshot({ path: shotPath('files-preview-docx.png') });

    // The workbook: both sheets, stored results as cells, the second sheet's dates.
    await open(page, 'book-calc.xlsx');
    await page.waitForSelector('.xlsx-table');
    assert.deepEqual(await page.$$eval('.xlsx-tab', (n) => n.map((x) => x.textContent)), ['Sales', 'Dates']);
    const cells = () => page.$$eval('.xlsx-table tbody tr', (n) => n.map((r) => [...r.querySelectorAll('td')].map((c) => c.textContent)));
    const sales = await cells();
    assert.deepEqual(sales.slice(0, 3), [['Region', 'Q1', 'Q2', 'Total'], ['North', '120', '95.5', '215.5'], ['South', '80', '101.25', '181.25']]);
    assert.deepEqual(sales[5], ['Sum', '242', '196.75001', '#DIV/0!']);
    await page.screenshot({ path: shotPath('files-preview-xlsx.png') });
    await page.click('.xlsx-tab:nth-child(2)');
    await page.waitForFunction(() => document.querySelector('.xlsx-tab.is-active')?.textContent === 'Dates');
    assert.deepEqual((await cells())[0], ['2024-03-05 00:00:00']);

    // The deck: four slides, each slide's own text.
    await open(page, 'deck-impress.pptx');
    await page.waitForSelector('.pptx-chip');
    assert.equal(await page.locator('.pptx-chip').count(), 4);
    const slide = () => page.textContent('.pptx-slide-text');
    assert.match(await slide(), /Quarterly review[\s\S]*Plimo team/);
    await page.click('.pptx-chip:nth-child(2)');
    await page.waitForFunction(() => /Agenda/.test(document.querySelector('.pptx-slide-text')?.textContent));
    assert.match(await slide(), /Agenda[\s\S]*Results[\s\S]*Plans[\s\S]*Questions/);
    await page.click('.pptx-chip:nth-child(3)');
    await page.waitForFunction(() => /Figures/.test(document.querySelector('.pptx-slide-text')?.textContent));
    assert.match(await slide(), /North[\s\S]*120[\s\S]*South[\s\S]*95/);
    await page.screenshot({ path: shotPath('files-preview-pptx.png') });
    clean(seen);
  } finally {
    await context.close();
  }
});

test('the tree, its menu, the preview and the git dialog read in Russian', { skip }, async () => {
  const { context, page, seen } = await openOn(s.browser, s.w, s.w.project);
  try {
    await idleTree(page);
    await page.click('#lang-seg [data-lang-mode="ru"]');
    await page.waitForFunction(() => document.documentElement.lang === 'ru');
    const ru = (keys) => page.evaluate((k) => k.map((x) => window.i18n.dict.ru[x]), keys);
    const panel = () => page.evaluate(() => [document.querySelector('[data-i18n="files.title"]').textContent,
      document.getElementById('btn-refresh-tree').title, document.getElementById('btn-fs-add').title]);
    assert.deepEqual(await panel(), await ru(['files.title', 'files.refresh', 'files.new_or_upload']));

    // A file's menu.
    await row(page, 'a.py').click({ button: 'right' });
    assert.deepEqual(await page.$$eval('#fs-context-menu .fs-ctx-item', (n) => n.map((x) => x.textContent)),
      await ru(['ctx.open', 'common.download', 'preview.add_to_chat', 'ctx.rename', 'ctx.delete', 'ctx.new_file', 'ctx.new_folder', 'files.upload_files']));
    await page.screenshot({ path: shotPath('files-menu-ru.png') });
    await page.keyboard.press('Escape');

    // The modified file with its compact switch; Markdown's two modes.
    await open(page, 'a.py');
    await page.waitForSelector('#preview.has-diff .code-line.is-add');
    assert.equal(await page.textContent('.diff-compact-btn'), (await ru(['diff.compact']))[0]);
    assert.equal(await page.getAttribute('#preview-tabs .preview-tab[data-path="a.py"] .preview-tab-close', 'aria-label'), 'Закрыть a.py');
    await page.screenshot({ path: shotPath('files-preview-code-ru.png') });
    await open(page, 'README.md');
    await page.waitForSelector('#preview .preview-md-rendered h1');
    assert.deepEqual(await page.$$eval('.preview-md-toggle button', (n) => n.map((x) => x.textContent)), await ru(['preview.rendered', 'preview.raw']));

    // The git dialog.
    await page.evaluate(() => window.vyn.callPlug('openGitPanel', '.'));
    await page.waitForSelector('#git-diff-list .git-diff-file');
    assert.deepEqual(await page.evaluate(() => ['git-btn-add', 'git-btn-commit', 'git-btn-push'].map((id) => document.getElementById(id).textContent)
      .concat(document.getElementById('git-commit-input').placeholder, document.getElementById('git-modal-close').title)),
    await ru(['git.add_all', 'git.commit', 'git.push', 'git.commit_placeholder', 'git.close']));
    await page.screenshot({ path: shotPath('files-git-dialog-ru.png') });
    await page.keyboard.press('Escape');

    // Back in English, the same places read in English again.
    await page.click('#lang-seg [data-lang-mode="en"]');
    await page.waitForFunction(() => document.documentElement.lang === 'en');
    assert.deepEqual(await panel(), ['Files', 'Refresh file tree', 'New file, folder or upload']);
    clean(seen);
  } finally {
    await context.close();
  }
});

test('garbage in stored tabs and folders is dropped quietly', { skip }, async () => {
  const { context, page, seen } = await openOn(s.browser, s.w, s.w.project);
  try {
    const ws = await page.evaluate(() => window.vyn.state.focusedWorkspaceId);
    await page.evaluate((id) => {
      sessionStorage.setItem(`vyn.tree.expanded::${id}`, '{"x":');
      sessionStorage.setItem(`vyn.preview.tabs::${id}`, '{"tabs":[{"path":5},{"path":"__browser__"},{"path":"a.py"}],"active":["z"]}');
    }, ws);
    await page.reload();
    await page.waitForSelector('#preview-tabs .preview-tab', { timeout: 30000 });
    assert.deepEqual(await tabs(page), [['a.py', true]]);
    await idleTree(page);
    assert.deepEqual(seen.pageErrors, []);
    clean(seen);
  } finally {
    await context.close();
  }
});
