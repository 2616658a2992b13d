// The file panel under large input, in Debian's chromium, against a real
// vyn-backend (PLIMO_VYN_BACKEND, PLIMO_STAND_INS; the world of the page's
// workspace suites).
//   node bench/files_bench.mjs [ROUNDS] [ENTRIES] [BYTES] [CHANGED]
// 1. A folder of ENTRIES files (default 10,000) opened in the tree: the
//    longest frame from the click to its last row, listed by the backend and
//    reconciled by the tree, against appending the same rows' names as bare
//    elements to a box of the same page in one go.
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
import { launchBrowser, TOKEN } from '../ui/test/page/harness.mjs';
import { startWorld, stopWorld, signIn, ready } from '../ui/test/page_workspaces/world.mjs';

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
  const tree = [];
  const bareRows = [];
  for (let r = 0; r < rounds; r += 1) {
    tree.push(await page.evaluate(async ({ folder, n }) => {
      const node = document.querySelector(`#file-tree .tree-node[data-path="${folder}"]`);
      const box = node.querySelector(':scope > .tree-children');
      await new Promise((res) => requestAnimationFrame(res));
      const watch = window.__watch(() => box.childElementCount >= n);
      node.firstElementChild.click();
      return watch;
    }, { folder: `big${r}`, n: entries }));
    // The same names as bare rows, in a box beside the tree.
    bareRows.push(await page.evaluate(async ({ folder }) => {
      const names = [...document.querySelectorAll(`#file-tree .tree-node[data-path="${folder}"] > .tree-children > .tree-node .tree-name`)].map((x) => x.textContent);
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
    }, { folder: `big${r}` }));
    // Closed again, so that the next round's tree is as small as this one's.
    await page.evaluate((folder) => document.querySelector(`#file-tree .tree-node[data-path="${folder}"] > .tree-row`).click(), `big${r}`);
    console.log(`tree round ${r + 1}: ${entries} entries, longest ${tree[r].longest.toFixed(1)} ms (${(tree[r].ms / 1000).toFixed(2)} s, ${tree[r].over50} frames over 50 ms${tree[r].ended ? '' : ', never complete'}) vs ${bareRows[r].rows} bare rows ${bareRows[r].longest.toFixed(1)} ms; load ${load()}`);
  }
  const t = median(tree.map((x) => x.longest));
  const tb = median(bareRows.map((x) => x.longest));
  console.log(`tree, a folder of ${entries}: longest frame ${fmt(tree.map((x) => x.longest))} ms vs bare rows ${fmt(bareRows.map((x) => x.longest))} ms; median ${t.toFixed(1)} vs ${tb.toFixed(1)} (ratio ${(t / tb).toFixed(2)}); load ${load()}`);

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
