// The file panel under large input, in Debian's chromium, against a real
// vyn-backend (PLIMO_VYN_BACKEND, PLIMO_STAND_INS; the world of the page's
// workspace suites).
//   node bench/page/files_bench.mjs [ROUNDS] [ENTRIES] [BYTES] [CHANGED]
// 1. A folder of ENTRIES files (default 10,000) opened in the tree: the time
//    from the click to its first rows and the longest task (`longtask`
//    entries) until it is listed in full, against a folder of 10 files opened
//    the same way; the longest frame, against appending the same names as
//    bare elements to a box of the same page in one go; then its last file
//    opened in the preview (until the preview holds it and its row is
//    marked), against the last file of the folder of 10.
// 2. A source file of BYTES (default 1,000,000) with CHANGED lines (default
//    5,000) differing from its last commit opened in the preview: the longest
//    frame from the call to the code view's last line, coloured and marked,
//    against putting the same text into a bare `pre` of the same page.
// Each measured frame runs from a frame's start, through the work, to the
// start of the next frame. The sides take turns; medians over ROUNDS
// (default 3). The page comes from PLIMO_UI_STATIC_DIR (an absolute path).
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launchBrowser, TOKEN } from '../../ui/test/page/harness.mjs';
import { startWorld, stopWorld, signIn, ready } from '../../ui/test/page_workspaces/world.mjs';

const rounds = Number(process.argv[2] ?? 3);
const entries = Number(process.argv[3] ?? 10000);
const bytes = Number(process.argv[4] ?? 1000000);
const changed = Number(process.argv[5] ?? 5000);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fmt = (xs) => xs.map((x) => x.toFixed(1)).join(', ');
const load = () => os.loadavg()[0].toFixed(1);

const git = (cwd, ...args) => execFileSync('git', args, {
  cwd, encoding: 'utf8',
  env: { ...process.env, GIT_AUTHOR_NAME: 'b', GIT_AUTHOR_EMAIL: 'b@e', GIT_COMMITTER_NAME: 'b', GIT_COMMITTER_EMAIL: 'b@e', GIT_CONFIG_NOSYSTEM: '1' },
});

// The project: one big folder a round (a fresh listing each time) and one
// source file a round, committed and then changed on every n-th line (the
// same length, so that the file keeps its size).
function makeProject(dir) {
  fs.mkdirSync(dir, { recursive: true });
  git(dir, 'init', '-q', '-b', 'main');
  for (let r = 0; r < rounds; r += 1) {
    const folder = path.join(dir, `big${r}`);
    fs.mkdirSync(folder);
    for (let i = 0; i < entries; i += 1) fs.writeFileSync(path.join(folder, `entry_${String(i).padStart(5, '0')}.txt`), '');
    const few = path.join(dir, `small${r}`);
    fs.mkdirSync(few);
    for (let i = 0; i < 10; i += 1) fs.writeFileSync(path.join(few, `entry_${String(i).padStart(5, '0')}.txt`), '');
  }
  const lines = [];
  let size = 0;
  for (let i = 0; size < bytes; i += 1) {
    const line = `value_${String(i).padStart(6, '0')} = compute(${i}, "text ${i % 97}")  # note`;
    lines.push(line);
    size += line.length + 1;
  }
  const text = `${lines.join('\n')}\n`.slice(0, bytes - 1) + '\n';
  const every = Math.max(1, Math.floor(lines.length / changed));
  const edited = text.split('\n').map((l, i) => (i % every === 0 && i / every < changed ? l.replace('# note', '# edit') : l)).join('\n');
  for (let r = 0; r < rounds; r += 1) fs.writeFileSync(path.join(dir, `source${r}.py`), text);
  git(dir, 'add', '-A');
  git(dir, 'commit', '-qm', 'first');
  for (let r = 0; r < rounds; r += 1) fs.writeFileSync(path.join(dir, `source${r}.py`), edited);
  return { lines: text.split('\n').length - 1, every };
}

// The page's frame watch: the longest frame until `done()` holds, polled each
// frame (bounded: a view that never completes is reported as such).
function installWatch() {
  window.__watch = (done) => new Promise((resolve) => {
    let last = 0;
    let longest = 0;
    let over50 = 0;
    const t0 = performance.now();
    const frame = (ts) => {
      if (last) {
        longest = Math.max(longest, ts - last);
        if (ts - last > 50) over50 += 1;
      }
      last = ts;
    };
    const tick = (ts) => {
      frame(ts);
      const ms = performance.now() - t0;
      if (done() || ms > 120000) {
        // One more frame: the paint of the last piece of work.
        requestAnimationFrame((t) => {
          frame(t);
          resolve({ longest, over50, ms, ended: ms <= 120000 });
        });
      } else requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
}

const browser = await launchBrowser();
const w = await startWorld();
try {
  const proj = path.join(w.home, 'bench-project');
  const made = makeProject(proj);
  await signIn(w);
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  await context.addInitScript(() => localStorage.setItem('vyn.disclaimer.ack', '1'));
  const page = await context.newPage();
  page.on('pageerror', (e) => console.log('page error', String(e)));
  await page.goto(`${w.base}/?token=${TOKEN}`);
  await ready(page);
  await page.evaluate((p) => window.vyn.sendCommand({ type: 'workspace_add', path: p }), proj);
  await page.waitForFunction(() => window.vyn.state.focusedWorkspaceId !== '' && document.querySelector('#file-tree [data-path="big0"]'), null, { timeout: 60000 });
  await page.waitForFunction(() => { const t = window.vyn.state.tree; return !t.treeBusy && !t.treeAgain; }, null, { timeout: 60000 });
  await page.evaluate(installWatch);

  // ---------------------------------------------------------- the tree
  // A folder opened: the time to its first rows and the longest task (the
  // page's `longtask` entries) until it is listed in full, against a folder
  // of ten entries opened the same way (what opening costs at all), and the
  // longest frame against bare rows. Then the last file of the big folder
  // opened in the preview against a file of the small folder.
  const openFolder = (folder, n) => page.evaluate(async ({ folder: f, n: count }) => {
    const node = document.querySelector(`#file-tree .tree-node[data-path="${f}"]`);
    const first = `${f}/entry_00000.txt`;
    // Listed in full: the tree's data holds every entry, or (a tree that
    // draws every row) the folder's box holds every row.
    const listed = () => window.vyn.state.tree.kids?.get?.(f)?.entries?.length >= count
      || (node.querySelector(':scope > .tree-children')?.childElementCount ?? 0) >= count;
    // The floor, first (so that the tree's own request is not the colder
    // one): the same listing fetched and parsed, nothing drawn.
    const ws = window.vyn.state.focusedWorkspaceId;
    const f0 = performance.now();
    const answer = await (await window.vyn.backendFetch(`/api/fs/tree?path=${encodeURIComponent(f)}&show_hidden=0`, { cache: 'no-store' }, { workspace_id: ws })).json();
    const fetchMs = performance.now() - f0;
    const tasks = [];
    const obs = new PerformanceObserver((list) => { for (const e of list.getEntries()) tasks.push(e.duration); });
    obs.observe({ type: 'longtask' });
    await new Promise((res) => requestAnimationFrame(res));
    let firstRows = -1;
    const t0 = performance.now();
    const watch = window.__watch(() => {
      if (firstRows < 0 && document.querySelector(`#file-tree .tree-node[data-path="${first}"]`)) firstRows = performance.now() - t0;
      return firstRows >= 0 && listed();
    });
    node.firstElementChild.click();
    const out = await watch;
    await new Promise((res) => setTimeout(res, 50));
    obs.disconnect();
    return { ...out, firstRows, fetchMs, fetched: answer?.entries?.length ?? 0, longTasks: tasks.length, longestTask: tasks.length ? Math.max(...tasks) : 0 };
  }, { folder, n });
  const openLast = (folder, n) => page.evaluate(async ({ folder: f, n: count }) => {
    const file = `${f}/entry_${String(count - 1).padStart(5, '0')}.txt`;
    const tree = document.getElementById('file-tree');
    tree.scrollTop = tree.scrollHeight;
    // Bounded: the row is drawn within a few frames of the scroll.
    for (let i = 0; i < 120 && !document.querySelector(`#file-tree .tree-node[data-path="${file}"]`); i += 1) await new Promise((res) => requestAnimationFrame(res));
    const rowEl = document.querySelector(`#file-tree .tree-node[data-path="${file}"] > .tree-row`);
    const tasks = [];
    const obs = new PerformanceObserver((list) => { for (const e of list.getEntries()) tasks.push(e.duration); });
    obs.observe({ type: 'longtask' });
    const t0 = performance.now();
    const watch = window.__watch(() => window.vyn.state.preview.cache?.path === file && rowEl.classList.contains('active'));
    rowEl.click();
    const out = await watch;
    const openMs = performance.now() - t0;
    obs.disconnect();
    return { ...out, openMs, openTasks: tasks.length };
  }, { folder, n });
  const closeFolder = async (folder) => {
    await page.evaluate(() => window.vyn.callPlug('closeAllPreviewTabs'));
    await page.evaluate((f) => {
      document.getElementById('file-tree').scrollTop = 0;
      return new Promise((res) => requestAnimationFrame(() => requestAnimationFrame(res)));
    });
    await page.evaluate((f) => document.querySelector(`#file-tree .tree-node[data-path="${f}"] > .tree-row`).click(), folder);
  };
  const tree = [];
  const small = [];
  const bareRows = [];
  const openBig = [];
  const openSmall = [];
  for (let r = 0; r < rounds; r += 1) {
    small.push(await openFolder(`small${r}`, 10));
    openSmall.push(await openLast(`small${r}`, 10));
    await closeFolder(`small${r}`);
    tree.push(await openFolder(`big${r}`, entries));
    openBig.push(await openLast(`big${r}`, entries));
    // The same names as bare rows, in a box beside the tree.
    bareRows.push(await page.evaluate(async ({ n }) => {
      const names = Array.from({ length: n }, (_, i) => `entry_${String(i).padStart(5, '0')}.txt`);
      const host = document.createElement('div');
      host.style.cssText = 'position:fixed;left:0;top:0;width:300px;height:600px;overflow:auto;z-index:5;background:#fff';
      document.body.appendChild(host);
      await new Promise((res) => requestAnimationFrame(res));
      let done = false;
      const watch = window.__watch(() => done);
      setTimeout(() => {
        for (const name of names) {
          const row = document.createElement('div');
          row.textContent = name;
          host.appendChild(row);
        }
        done = true;
      }, 0);
      const out = await watch;
      host.remove();
      return { ...out, rows: names.length };
    }, { n: entries }));
    // Closed again, so that the next round's tree is as small as this one's.
    await closeFolder(`big${r}`);
    const x = tree[r];
    console.log(`tree round ${r + 1}: ${entries} entries: first rows ${x.firstRows.toFixed(1)} ms (the listing's bare fetch and parse ${x.fetchMs.toFixed(1)} ms, ${x.fetched} entries), listed ${x.ms.toFixed(1)} ms, `
      + `${x.longTasks} long tasks (longest ${x.longestTask.toFixed(0)} ms), longest frame ${x.longest.toFixed(1)} ms${x.ended ? '' : ', never complete'}; `
      + `10 entries: first rows ${small[r].firstRows.toFixed(1)} ms, ${small[r].longTasks} long tasks; bare rows longest frame ${bareRows[r].longest.toFixed(1)} ms; `
      + `last file opened ${openBig[r].openMs.toFixed(1)} ms (${openBig[r].openTasks} long tasks) vs in the small folder ${openSmall[r].openMs.toFixed(1)} ms; load ${load()}`);
  }
  const m = (list, k) => median(list.map((x) => x[k]));
  const t = m(tree, 'longest');
  const tb = m(bareRows, 'longest');
  console.log(`tree, a folder of ${entries}: first rows median ${m(tree, 'firstRows').toFixed(1)} ms vs a folder of 10 ${m(small, 'firstRows').toFixed(1)} ms (ratio ${(m(tree, 'firstRows') / m(small, 'firstRows')).toFixed(2)}), `
    + `vs the listing's bare fetch and parse ${m(tree, 'fetchMs').toFixed(1)} ms (ratio ${(m(tree, 'firstRows') / m(tree, 'fetchMs')).toFixed(2)}); `
    + `longest task ${m(tree, 'longestTask').toFixed(0)} ms (${m(tree, 'longTasks')} long tasks; the folder of 10: ${m(small, 'longestTask').toFixed(0)} ms); `
    + `longest frame ${fmt(tree.map((x) => x.longest))} ms vs bare rows ${fmt(bareRows.map((x) => x.longest))} ms, median ${t.toFixed(1)} vs ${tb.toFixed(1)} (ratio ${(t / tb).toFixed(2)}); `
    + `its last file opened ${m(openBig, 'openMs').toFixed(1)} ms vs a file of the folder of 10 ${m(openSmall, 'openMs').toFixed(1)} ms (ratio ${(m(openBig, 'openMs') / m(openSmall, 'openMs')).toFixed(2)}); load ${load()}`);

  // ---------------------------------------------------------- the preview
  const view = [];
  const barePre = [];
  for (let r = 0; r < rounds; r += 1) {
    view.push(await page.evaluate(async (file) => {
      await new Promise((res) => requestAnimationFrame(res));
      const watch = window.__watch(() => window.vyn.state.preview.cache?.path === file
        && document.querySelector('#preview .code-view')?.dataset.complete === '1');
      window.vyn.callPlug('openPreview', file);
      const out = await watch;
      return { ...out, rows: document.querySelectorAll('#preview .code-line').length,
        added: document.querySelectorAll('#preview .code-line.is-add').length,
        removed: document.querySelectorAll('#preview .code-line.is-del').length,
        chars: window.vyn.state.preview.cache.content.length };
    }, `source${r}.py`));
    barePre.push(await page.evaluate(async () => {
      const text = window.vyn.state.preview.cache.content;
      const host = document.createElement('pre');
      host.style.cssText = 'position:fixed;left:0;top:0;width:700px;height:600px;overflow:auto;z-index:5;background:#fff;margin:0';
      document.body.appendChild(host);
      await new Promise((res) => requestAnimationFrame(res));
      let done = false;
      const watch = window.__watch(() => done);
      setTimeout(() => {
        host.textContent = text;
        done = true;
      }, 0);
      const out = await watch;
      host.remove();
      return out;
    }));
    await page.evaluate(() => window.vyn.callPlug('closeAllPreviewTabs'));
    console.log(`preview round ${r + 1}: ${view[r].chars} characters, ${view[r].rows} rows (${view[r].added} added, ${view[r].removed} removed), longest ${view[r].longest.toFixed(1)} ms (${(view[r].ms / 1000).toFixed(2)} s, ${view[r].over50} frames over 50 ms${view[r].ended ? '' : ', never complete'}) vs bare pre ${barePre[r].longest.toFixed(1)} ms; load ${load()}`);
  }
  const v = median(view.map((x) => x.longest));
  const vb = median(barePre.map((x) => x.longest));
  console.log(`preview, ${bytes} bytes (${made.lines} lines, ${changed} changed): longest frame ${fmt(view.map((x) => x.longest))} ms vs bare pre ${fmt(barePre.map((x) => x.longest))} ms; median ${v.toFixed(1)} vs ${vb.toFixed(1)} (ratio ${(v / vb).toFixed(2)}); load ${load()}`);
  await context.close();
} finally {
  await browser.close();
  await stopWorld(w);
}
