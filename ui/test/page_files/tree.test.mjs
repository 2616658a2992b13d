// The file tree against a real backend: listing, keeping up with changes,
// git marks, show-hidden, the refresh rules, the file operations, drops,
// downloads and listing errors.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { shotPath, until, answerAsk } from '../page/harness.mjs';
import { clean, NEEDS_BACKEND, signedInSuite } from '../page_workspaces/world.mjs';
import { makeRepo, write, openOn, treePaths, row, idleTree } from './world.mjs';

const skip = NEEDS_BACKEND;

const s = signedInSuite(skip, {
  prepare: (w) => {
    w.project = path.join(w.home, 'project');
    makeRepo(w.project, {
      'src/a.py': 'print(1)\n', 'src/lib/util.py': 'x = 1\n', 'README.md': '# Hi\n', '.env': 'A=1\n', 'node_modules/m/index.js': '1\n',
      'inner/one/f.txt': 'f\n', '<img src=x onerror=alert(1)>.txt': 'odd\n',
    });
    fs.appendFileSync(path.join(w.project, 'src/a.py'), 'print(2)\n');
  },
});

const toasts = (page) => page.$$eval('#fs-toast-host .fs-toast', (n) => n.map((x) => x.textContent));
const tabs = (page) => page.$$eval('#preview-tabs .preview-tab', (n) => n.map((x) => [x.dataset.path, x.classList.contains('is-active')]));
const expanded = (page) => page.evaluate(() => {
  const key = Object.keys(sessionStorage).find((k) => k.startsWith('vyn.tree.expanded::'));
  return JSON.parse(sessionStorage.getItem(key) || '[]').sort();
});

test('the tree lists, keeps up, marks git states and runs the file operations', { skip }, async () => {
  const { context, page, seen } = await openOn(s.browser, s.w, s.w.project);
  try {
    const ws = await page.evaluate(() => window.vyn.state.focusedWorkspaceId);
    await idleTree(page);
    assert.deepEqual(await treePaths(page), ['inner', 'src', '<img src=x onerror=alert(1)>.txt', 'README.md']);
    assert.equal(await page.locator('#file-tree .tree-name', { hasText: '<img src=x onerror=alert(1)>.txt' }).count(), 1, 'a name with markup is text');

    // Expanding src shows a.py; the git marks: the file, its folder, the root's branch.
    await row(page, 'src').click();
    await page.waitForSelector('[data-path="src/a.py"]');
    await row(page, 'src/lib').click();
    await page.waitForSelector('[data-path="src/lib/util.py"]');
    await page.waitForSelector('[data-path="src/a.py"] > .tree-row.git-modified');
    assert.equal(await row(page, 'src').getAttribute('data-git'), 'modified');
    // The root's repository has its badge in the panel's title, with the branch.
    assert.equal(await page.textContent('#tree-git-root'), 'main');
    assert.equal(await page.getAttribute('#tree-git-root', 'title'), 'Workspace git branch: main');
    assert.ok(await page.isHidden('#tree-git-hint'));
    await page.screenshot({ path: shotPath('files-tree.png') });

    // Kept across a reload.
    await page.reload();
    await page.waitForSelector('[data-path="src/lib/util.py"]', { timeout: 30000 });
    assert.deepEqual(await expanded(page), ['src', 'src/lib']);

    // A file written through the file API comes through fs_changed in one refresh.
    let trees = [];
    page.on('request', (r) => { if (r.url().includes('/api/fs/tree')) trees.push(new URL(r.url()).searchParams.get('path')); });
    await idleTree(page);
    trees = [];
    await s.w.api(`/api/fs/write?workspace_id=${ws}`, { method: 'POST', body: JSON.stringify({ path: 'src/new.txt', content: 'n' }) });
    await page.waitForSelector('[data-path="src/new.txt"]', { timeout: 10000 });
    await idleTree(page);
    assert.deepEqual(trees.sort(), ['src', 'src/lib'], 'src and its open folder were listed again, the root not');
    // One at the root comes with the next poll (its light root listing).
    trees = [];
    await s.w.api(`/api/fs/write?workspace_id=${ws}`, { method: 'POST', body: JSON.stringify({ path: 'top.txt', content: 't' }) });
    await until(async () => (await page.evaluate(() => window.vyn.state.tree.treeRefreshTimer === null && !window.vyn.state.tree.treeBusy)), 'the light refresh');
    await idleTree(page);
    assert.deepEqual(trees, [], 'a root change lists no folder');
    assert.equal(await page.locator('[data-path="top.txt"]').count(), 0);
    await page.evaluate(() => window.vyn.callPlug('treeRefreshEvery', 300));
    await page.waitForSelector('[data-path="top.txt"]', { timeout: 10000 });
    await page.evaluate(() => window.vyn.callPlug('treeRefreshEvery', 15000));

    // A folder deleted on disk goes on the next refresh, with its stored descendants.
    await page.evaluate(() => {
      window.__fsChanged = [];
      window.vyn.on('fs_changed', (m) => window.__fsChanged.push(m));
    });
    fs.rmSync(path.join(s.w.project, 'src/lib'), { recursive: true });
    await page.click('#btn-refresh-tree');
    await page.waitForSelector('[data-path="src/lib"]', { state: 'detached' });
    // The backend's watcher reports the removal too, and the refresh it asks
    // for runs before the refresh rules are counted below.
    await page.waitForFunction(() => window.__fsChanged.some((m) => Array.isArray(m.paths) && m.paths.includes('src/lib')), null, { timeout: 20000 });
    await idleTree(page);
    assert.deepEqual(await expanded(page), ['src']);

    // Two requests inside 280 ms run once with the second's options; one asked
    // during a refresh runs once after it.
    const modes = await page.evaluate(async () => {
      const t = window.vyn.state.tree;
      const runs = [];
      const real = window.vyn.callPlug;
      const orig = t;
      window.vyn.callPlug('scheduleTreeRefresh', '', { light: true });
      window.vyn.callPlug('scheduleTreeRefresh', '', {});
      const started = [];
      const until = (f) => new Promise((r) => { const i = setInterval(() => { if (f()) { clearInterval(i); r(); } }, 5); });
      let gen = orig.treeGen;
      await until(() => orig.treeGen !== gen);
      await until(() => !orig.treeBusy && !orig.treeAgain && !orig.treeRefreshTimer);
      started.push(orig.treeGen - gen);
      gen = orig.treeGen;
      window.vyn.callPlug('refreshTree', {});
      window.vyn.callPlug('refreshTree', {});
      await until(() => !orig.treeBusy && !orig.treeAgain && !orig.treeRefreshTimer);
      runs.push(orig.treeGen - gen);
      return { first: started[0], again: runs[0], real: typeof real };
    });
    assert.equal(modes.first, 1);
    assert.equal(modes.again, 2, 'the queued refresh ran once after the first');

    // Show hidden shows node_modules and .env and is kept.
    await page.click('#btn-toggle-hidden');
    await page.waitForSelector('[data-path="node_modules"]');
    await page.waitForSelector('[data-path=".env"]');
    assert.equal(await page.evaluate(() => localStorage.getItem('vyn.tree.showHidden')), '1');
    assert.equal(await page.getAttribute('#btn-toggle-hidden', 'aria-pressed'), 'true');
    await page.click('#btn-toggle-hidden');
    await page.waitForSelector('[data-path="node_modules"]', { state: 'detached' });

    // New file from the + menu: created, toasted, opened.
    await page.click('#btn-fs-add');
    await page.click('#fs-add-menu [data-fs-action="new-file"]');
    await answerAsk(page, 'b.txt');
    await page.waitForSelector('[data-path="b.txt"]');
    assert.ok((await toasts(page)).includes('Created b.txt'));
    assert.ok(fs.existsSync(path.join(s.w.project, 'b.txt')));
    assert.deepEqual(await tabs(page), [['b.txt', true]]);

    // A protected name shows the backend's refusal and changes nothing.
    await page.click('#btn-fs-add');
    await page.click('#fs-add-menu [data-fs-action="new-file"]');
    await answerAsk(page, '.plimo/x');
    await page.waitForFunction(() => [...document.querySelectorAll('#fs-toast-host .is-error')].some((t) => /protected/.test(t.textContent)));
    assert.ok(!fs.existsSync(path.join(s.w.project, '.plimo/x')));

    // Renaming the open file keeps its tab.
    await row(page, 'b.txt').click({ button: 'right' });
    assert.deepEqual(await page.$$eval('#fs-context-menu [data-fs-ctx]', (n) => n.map((x) => x.dataset.fsCtx)),
      ['open', 'download', 'chat', 'rename', 'delete', 'new-file', 'new-folder', 'upload'], 'no desktop items in Chromium');
    await page.screenshot({ path: shotPath('files-context-menu.png') });
    await page.click('#fs-context-menu [data-fs-ctx="rename"]');
    await answerAsk(page, 'c.txt');
    await page.waitForSelector('[data-path="c.txt"]');
    assert.deepEqual(await tabs(page), [['c.txt', true]]);

    // Deleting a folder (confirmed) closes the tabs below it.
    await row(page, 'inner').click();
    await row(page, 'inner/one').click();
    await row(page, 'inner/one/f.txt').click();
    await page.waitForFunction(() => document.querySelectorAll('#preview-tabs .preview-tab').length === 2);
    await row(page, 'inner').click({ button: 'right' });
    await page.click('#fs-context-menu [data-fs-ctx="delete"]');
    assert.deepEqual(await answerAsk(page, true), { kind: 'confirm', message: 'Delete folder "inner" and all contents?' });
    await page.waitForSelector('[data-path="inner"]', { state: 'detached' });
    assert.deepEqual(await tabs(page), [['c.txt', true]]);

    // Two files dropped on src go there, and the panel gets no drop of its own.
    const uploads = [];
    page.on('request', (r) => { if (r.url().includes('/api/fs/upload')) uploads.push(r.url()); });
    await page.evaluate(() => {
      const dt = new DataTransfer();
      dt.items.add(new File(['one'], 'u1.txt'));
      dt.items.add(new File(['two'], 'u2.txt'));
      const target = document.querySelector('[data-path="src"] > .tree-row .tree-name');
      target.dispatchEvent(new DragEvent('dragover', { dataTransfer: dt, bubbles: true, cancelable: true }));
      target.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
    });
    await page.waitForFunction(() => [...document.querySelectorAll('#fs-toast-host .fs-toast')].some((t) => t.textContent === 'Uploaded 2 files'));
    assert.equal(uploads.length, 2);
    assert.equal(fs.readFileSync(path.join(s.w.project, 'src/u2.txt'), 'utf8'), 'two');
    assert.ok(!fs.existsSync(path.join(s.w.project, 'u1.txt')));
    assert.equal(await page.locator('.is-dragover, .is-drop-target').count(), 0);

    // A download saves the file's bytes under its name.
    const [download] = await Promise.all([page.waitForEvent('download'), row(page, 'README.md').locator('.tree-download').click({ force: true })]);
    assert.equal(download.suggestedFilename(), 'README.md');
    const saved = path.join(s.w.tmp, 'dl-readme');
    await download.saveAs(saved);
    assert.equal(fs.readFileSync(saved, 'utf8'), '# Hi\n');
    assert.ok(!(await page.evaluate(() => document.documentElement.outerHTML)).includes('token='), 'the download link is gone');

    // 403 and 404 listings show their texts in place.
    await page.route((u) => u.pathname === '/api/fs/tree' && u.searchParams.get('path') === 'src', (r) =>
      r.fulfill({ status: 403, contentType: 'application/json', body: JSON.stringify({ error: 'protected path' }) }));
    await page.click('#btn-refresh-tree');
    await page.waitForSelector('[data-path="src"] .tree-error-msg');
    assert.equal(await page.textContent('[data-path="src"] .tree-error-msg'), 'That path is protected and cannot be modified');
    await page.unroute((u) => u.pathname === '/api/fs/tree' && u.searchParams.get('path') === 'src');
    await page.route((u) => u.pathname === '/api/fs/tree' && u.searchParams.get('path') === '.', (r) =>
      r.fulfill({ status: 404, contentType: 'application/json', body: JSON.stringify({ error: 'not found: .' }) }));
    await page.click('#btn-refresh-tree');
    await page.waitForSelector('#file-tree > .tree-error-msg');
    assert.equal(await page.textContent('#file-tree > .tree-error-msg'), 'File or folder not found');
    clean(seen, ['/api/fs/write', '/api/fs/tree']);
  } finally {
    await context.close();
  }
});

test('a folder opened as a refresh starts is listed in full', { skip }, async () => {
  for (let i = 0; i < 1000; i += 1) write(s.w.project, `many/f${String(i).padStart(4, '0')}.txt`, '');
  const { context, page, seen } = await openOn(s.browser, s.w, s.w.project);
  try {
    await idleTree(page);
    await page.waitForSelector('[data-path="many"]');
    // The poll's light refresh starts while the folder's listing is on its way.
    await page.evaluate(() => {
      document.querySelector('#file-tree .tree-node[data-path="many"] > .tree-row').click();
      window.vyn.callPlug('refreshTree', { light: true, skipGit: true });
    });
    // All 1000 are listed, and the last one is drawn when scrolled to.
    await page.waitForFunction(() => window.vyn.state.tree.kids.get('many')?.entries.length === 1000, null, { timeout: 20000 });
    await page.evaluate(() => { const t = document.getElementById('file-tree'); t.scrollTop = t.scrollHeight; });
    await page.waitForSelector('#file-tree .tree-node[data-path="many/f0999.txt"]', { timeout: 20000 });
    assert.deepEqual(seen.pageErrors, []);
    clean(seen);
  } finally {
    await context.close();
    fs.rmSync(path.join(s.w.project, 'many'), { recursive: true, force: true });
  }
});

test('a workspace switch during a listing discards it', { skip }, async () => {
  const other = path.join(s.w.home, 'other');
  makeRepo(other, { 'only-here.txt': '1\n' });
  const { context, page } = await openOn(s.browser, s.w, s.w.project);
  try {
    const first = await page.evaluate(() => window.vyn.state.focusedWorkspaceId);
    await page.evaluate((p) => window.vyn.sendCommand({ type: 'workspace_add', path: p }), other);
    await page.waitForFunction((f) => window.vyn.state.focusedWorkspaceId !== f, first, { timeout: 30000 });
    const second = await page.evaluate(() => window.vyn.state.focusedWorkspaceId);
    await page.waitForSelector('[data-path="only-here.txt"]', { timeout: 30000 });
    // The first workspace's listings are held until the focus has moved on.
    let release;
    const held = new Promise((r) => { release = r; });
    let holding = 0;
    await page.route((u) => u.pathname === '/api/fs/tree' && u.searchParams.get('workspace_id') === first, async (r) => {
      holding += 1;
      await held;
      await r.continue();
    });
    await page.evaluate((id) => window.vyn.callPlug('focusWorkspace', id), first);
    await until(() => holding > 0, 'a held listing', 10000);
    await page.evaluate((id) => window.vyn.callPlug('focusWorkspace', id), second);
    await page.waitForSelector('[data-path="only-here.txt"]', { timeout: 30000 });
    release();
    await idleTree(page);
    await page.waitForTimeout(300);
    assert.deepEqual(await treePaths(page), ['only-here.txt']);
  } finally {
    await context.close();
  }
});

test('a folder of thousands of files: a bounded number of rows drawn, every file reachable by scrolling and by the keys', { skip }, async () => {
  const N = 3000;
  const name = (i) => `big/f${String(i).padStart(4, '0')}.txt`;
  for (let i = 0; i < N; i += 1) write(s.w.project, name(i), `file ${i}\n`);
  write(s.w.project, 'big/zz/inner.txt', 'inner\n');
  const { context, page, seen } = await openOn(s.browser, s.w, s.w.project);
  const drawn = () => page.$$eval('#file-tree .tree-node', (n) => n.map((x) => x.dataset.path));
  // The focused row's path when that row is wholly inside the tree's visible part.
  const focusedInView = () => page.evaluate(() => {
    const tree = document.getElementById('file-tree');
    const rowEl = document.activeElement?.closest?.('.tree-row');
    if (!rowEl || !tree.contains(rowEl)) return 'no focused row';
    const t = tree.getBoundingClientRect();
    const r = rowEl.getBoundingClientRect();
    const p = rowEl.parentElement.dataset.path;
    return r.top >= t.top - 1 && r.bottom <= t.bottom + 1 ? p : `${p} out of view`;
  });
  try {
    await idleTree(page);
    await row(page, 'big').click();
    await page.waitForFunction((n) => window.vyn.state.tree.kids.get('big')?.entries.length === n + 1, N, { timeout: 30000 });
    await page.waitForSelector(`#file-tree .tree-node[data-path="${name(0)}"]`);
    const bound = (await drawn()).length;
    assert.ok(bound < 150, `rows drawn: ${bound}`);

    // Scrolling from top to bottom draws every row once on the way, never many at once.
    const seenPaths = new Set();
    let most = 0;
    const steps = await page.evaluate(() => { const t = document.getElementById('file-tree'); return Math.ceil(t.scrollHeight / t.clientHeight) + 1; });
    assert.ok(steps > 10 && steps < 1000, `steps: ${steps}`);
    for (let s = 0; s <= steps; s += 1) {
      await page.evaluate((k) => { const t = document.getElementById('file-tree'); t.scrollTop = k * t.clientHeight; }, s);
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      const now = await drawn();
      most = Math.max(most, now.length);
      for (const p of now) seenPaths.add(p);
    }
    for (let i = 0; i < N; i += 1) assert.ok(seenPaths.has(name(i)), `${name(i)} reached`);
    assert.ok(seenPaths.has('big/zz') && seenPaths.has('README.md'));
    assert.ok(most < 150, `rows drawn at most: ${most}`);

    // The git marks of rows drawn anew: the new folder is untracked.
    await page.evaluate(() => { document.getElementById('file-tree').scrollTop = 0; });
    await page.waitForSelector('#file-tree .tree-node[data-path="big"] > .tree-row[data-git]');
    assert.equal(await row(page, 'big').getAttribute('data-git'), 'untracked');

    // The keys: from the last files down to the tree's last row (clamped), then
    // far down from the top, the focused row scrolled into view each time.
    const order = await page.evaluate(() => window.vyn.state.tree.rows.filter((r) => r.entry).map((r) => r.entry.path));
    assert.equal(order.indexOf('big/zz'), order.indexOf('big') + 1, 'folders first');
    const from = order.indexOf(name(N - 3));
    await page.evaluate(() => { const t = document.getElementById('file-tree'); t.scrollTop = t.scrollHeight; });
    await row(page, name(N - 3)).click();
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    assert.equal(await focusedInView(), name(N - 1));
    for (let k = from + 2; k < order.length - 1; k += 1) await page.keyboard.press('ArrowDown');
    assert.equal(await focusedInView(), order[order.length - 1], 'the last row of the tree');
    await page.keyboard.press('ArrowDown');
    assert.equal(await focusedInView(), order[order.length - 1], 'clamped at the end');
    await page.evaluate(() => { document.getElementById('file-tree').scrollTop = 0; });
    await row(page, 'big').focus();
    // big, then zz, then the files.
    for (let k = 0; k < 81; k += 1) await page.keyboard.press('ArrowDown');
    assert.equal(await focusedInView(), name(79));
    // The focused row keeps working after it is scrolled away.
    await page.evaluate(() => { document.getElementById('file-tree').scrollTop = 0; });
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await page.keyboard.press('ArrowUp');
    assert.equal(await focusedInView(), name(78));
    // ArrowLeft on a file goes to its folder's row, far above.
    await page.keyboard.press('ArrowLeft');
    assert.equal(await focusedInView(), 'big');

    // The scroll position and the rows shown survive a full refresh.
    await page.evaluate(() => { const t = document.getElementById('file-tree'); t.scrollTop = Math.floor(t.scrollHeight / 2); });
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const before = await page.evaluate(() => document.getElementById('file-tree').scrollTop);
    const shownBefore = (await drawn()).filter((p) => p.startsWith('big/f')).sort();
    await page.click('#btn-refresh-tree');
    await idleTree(page);
    assert.equal(await page.evaluate(() => document.getElementById('file-tree').scrollTop), before);
    assert.deepEqual((await drawn()).filter((p) => p.startsWith('big/f')).sort(), shownBefore);

    // Opening a file deep in the list: its preview, its row marked, its breadcrumbs.
    await page.evaluate(() => { const t = document.getElementById('file-tree'); t.scrollTop = t.scrollHeight; });
    await row(page, name(N - 1)).click();
    await page.waitForFunction((p) => document.querySelector('#preview-tabs .preview-tab.is-active')?.dataset.path === p, name(N - 1), { timeout: 20000 });
    await page.waitForFunction(() => /file 2999/.test(document.getElementById('preview')?.textContent || ''), null, { timeout: 20000 });
    assert.ok(await row(page, name(N - 1)).evaluate((r) => r.classList.contains('active')));
    assert.equal(await page.locator('#tree-breadcrumbs .tree-crumb.is-current').textContent(), 'f2999.txt');

    // Many preview tabs: the active one stays in view as files are opened.
    for (let i = 0; i < 30; i += 1) await page.evaluate((p) => window.vyn.callPlug('openPreview', p), name(i));
    await page.waitForFunction((p) => {
      const bar = document.getElementById('preview-tabs');
      const tab = bar.querySelector('.preview-tab.is-active');
      if (!tab || tab.dataset.path !== p || !bar.clientWidth) return false;
      const b = bar.getBoundingClientRect();
      const t = tab.getBoundingClientRect();
      return bar.scrollWidth > bar.clientWidth && t.left >= b.left - 1 && t.right <= b.right + 1;
    }, name(29), { timeout: 20000 });
    await page.screenshot({ path: shotPath('files-tree-big.png') });
    assert.deepEqual(seen.pageErrors, []);
    clean(seen);
  } finally {
    await context.close();
    fs.rmSync(path.join(s.w.project, 'big'), { recursive: true, force: true });
  }
});
