// A large log in the preview, in Debian's chromium, against a real
// vyn-backend (PLIMO_VYN_BACKEND, PLIMO_STAND_INS; the world of the page's
// workspace suites).
//   node bench/page/preview_bench.mjs [ROUNDS] [MEGABYTES] [STEPS]
// A log of MEGABYTES (default 50) whose first part the backend sends (the
// preview's byte limit) is opened in the preview, then scrolled down in
// STEPS (default 60) steps of most of a view, one a frame, then to its end
// and back to its top: the long tasks (`longtask` entries) and the longest
// frame of the opening and of the scrolling, and the elements the preview
// holds. The baseline: the same text put into a bare `pre` of the same page
// and scrolled the same way (what the browser takes to show the text at
// all), and a log of ten lines opened the same way. The sides take turns;
// medians over ROUNDS (default 3). The page comes from PLIMO_UI_STATIC_DIR
// (an absolute path).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launchBrowser, TOKEN } from '../../ui/test/page/harness.mjs';
import { startWorld, stopWorld, signIn, ready } from '../../ui/test/page_workspaces/world.mjs';

const rounds = Number(process.argv[2] ?? 3);
const megabytes = Number(process.argv[3] ?? 50);
const steps = Number(process.argv[4] ?? 60);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fmt = (xs) => xs.map((x) => x.toFixed(0)).join(', ');
const load = () => os.loadavg()[0].toFixed(1);

// Log lines of the usual kind: a time, a level, a source and a message.
function writeLog(file, bytes) {
  const fd = fs.openSync(file, 'w');
  const levels = ['INFO', 'DEBUG', 'WARN', 'ERROR'];
  let size = 0;
  let chunk = [];
  for (let i = 0; size < bytes; i += 1) {
    const t = new Date(Date.UTC(2025, 0, 1, 0, 0, 0, i * 7)).toISOString();
    const line = `${t} ${levels[i % 4]} worker-${i % 13} request ${i} took ${(i * 37) % 1000} ms path=/api/items/${i % 997}\n`;
    chunk.push(line);
    size += line.length;
    if (chunk.length === 10000) {
      fs.writeSync(fd, chunk.join(''));
      chunk = [];
    }
  }
  fs.writeSync(fd, chunk.join(''));
  fs.closeSync(fd);
}

// Installed in the page: runs `work` and watches the frames and long tasks
// until `done()` holds (bounded: a view that never completes says so).
function installWatch() {
  window.__measure = (work, done) => new Promise((resolve) => {
    const tasks = [];
    const obs = new PerformanceObserver((list) => { for (const e of list.getEntries()) tasks.push(e.duration); });
    obs.observe({ type: 'longtask' });
    let last = 0;
    let longest = 0;
    const t0 = performance.now();
    const tick = (ts) => {
      if (last) longest = Math.max(longest, ts - last);
      last = ts;
      const ms = performance.now() - t0;
      if (done() || ms > 120000) {
        requestAnimationFrame((t) => {
          longest = Math.max(longest, t - last);
          // Long tasks are reported a little after they end.
          setTimeout(() => {
            obs.disconnect();
            resolve({ longest, ms, ended: ms <= 120000, longTasks: tasks.length, longestTask: tasks.length ? Math.max(...tasks) : 0 });
          }, 100);
        });
      } else requestAnimationFrame(tick);
    };
    requestAnimationFrame(() => {
      work();
      requestAnimationFrame(tick);
    });
  });
  // Scrolls `box` down a view at a time, one step a frame, then to the end
  // and back to the top.
  window.__scroll = (box, count) => {
    let i = 0;
    let ended = false;
    const step = () => {
      if (i < count) box.scrollTop += box.clientHeight * 0.9;
      else if (i === count) box.scrollTop = box.scrollHeight;
      else if (i === count + 1) box.scrollTop = 0;
      else {
        ended = true;
        return;
      }
      i += 1;
      requestAnimationFrame(step);
    };
    step();
    return () => ended;
  };
}

const browser = await launchBrowser();
const w = await startWorld();
try {
  const proj = path.join(w.home, 'bench-project');
  fs.mkdirSync(proj, { recursive: true });
  for (let r = 0; r < rounds; r += 1) {
    writeLog(path.join(proj, `big${r}.log`), megabytes * 1048576);
    fs.writeFileSync(path.join(proj, `small${r}.log`), Array.from({ length: 10 }, (_, i) => `2025-01-01T00:00:0${i}.000Z INFO line ${i}\n`).join(''));
  }
  await signIn(w);
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  await context.addInitScript(() => localStorage.setItem('vyn.disclaimer.ack', '1'));
  const page = await context.newPage();
  page.on('pageerror', (e) => console.log('page error', String(e)));
  await page.goto(`${w.base}/?token=${TOKEN}`);
  await ready(page);
  await page.evaluate((p) => window.vyn.sendCommand({ type: 'workspace_add', path: p }), proj);
  await page.waitForFunction(() => window.vyn.state.focusedWorkspaceId !== '' && document.querySelector('#file-tree [data-path="big0.log"]'), null, { timeout: 60000 });
  await page.evaluate(installWatch);

  const open = (file) => page.evaluate(async (f) => {
    const out = await window.__measure(() => window.vyn.callPlug('openPreview', f),
      () => window.vyn.state.preview.cache?.path === f && document.querySelector('#preview .code-view')?.dataset.complete === '1');
    const c = window.vyn.state.preview.cache;
    return { ...out, chars: c.content.length, lines: c.content.split('\n').length, elements: document.getElementById('preview').querySelectorAll('*').length,
      banner: document.querySelector('#preview .preview-trunc-banner')?.textContent ?? '' };
  }, file);
  const scroll = () => page.evaluate(async (n) => {
    const box = document.getElementById('preview');
    let ended = null;
    const out = await window.__measure(() => { ended = window.__scroll(box, n); }, () => ended !== null && ended());
    return { ...out, elements: box.querySelectorAll('*').length };
  }, steps);
  // The baseline: the same text in a bare `pre` the size of the preview.
  const bare = () => page.evaluate(async (n) => {
    const text = window.vyn.state.preview.cache.content;
    const r = document.getElementById('preview').getBoundingClientRect();
    const host = document.createElement('pre');
    host.style.cssText = `position:fixed;left:${r.left}px;top:${r.top}px;width:${r.width}px;height:${r.height}px;overflow:auto;z-index:50;background:#fff;margin:0;font:12.5px/1.55 monospace`;
    document.body.appendChild(host);
    const opened = await window.__measure(() => { host.textContent = text; }, () => host.scrollHeight > host.clientHeight);
    let ended = null;
    const scrolled = await window.__measure(() => { ended = window.__scroll(host, n); }, () => ended !== null && ended());
    host.remove();
    return { opened, scrolled };
  }, steps);

  const big = [];
  const bigScroll = [];
  const small = [];
  const pre = [];
  for (let r = 0; r < rounds; r += 1) {
    small.push(await open(`small${r}.log`));
    big.push(await open(`big${r}.log`));
    bigScroll.push(await scroll());
    pre.push(await bare());
    await page.evaluate(() => window.vyn.callPlug('closeAllPreviewTabs'));
    const b = big[r];
    const s = bigScroll[r];
    console.log(`round ${r + 1}: ${b.chars} characters, ${b.lines} lines ("${b.banner}"): opened in ${b.ms.toFixed(0)} ms, ${b.longTasks} long tasks (longest ${b.longestTask.toFixed(0)} ms), `
      + `longest frame ${b.longest.toFixed(0)} ms, ${b.elements} elements${b.ended ? '' : ', never complete'}; scrolled: ${s.longTasks} long tasks (longest ${s.longestTask.toFixed(0)} ms), `
      + `longest frame ${s.longest.toFixed(0)} ms, ${s.elements} elements; bare pre: shown ${pre[r].opened.longTasks} long tasks (longest ${pre[r].opened.longestTask.toFixed(0)} ms), `
      + `scrolled ${pre[r].scrolled.longTasks} long tasks (longest ${pre[r].scrolled.longestTask.toFixed(0)} ms, frame ${pre[r].scrolled.longest.toFixed(0)} ms); `
      + `ten lines: opened in ${small[r].ms.toFixed(0)} ms, longest task ${small[r].longestTask.toFixed(0)} ms; load ${load()}`);
  }
  const m = (list, k) => median(list.map((x) => x[k]));
  console.log(`preview of a ${megabytes} MB log: opened longest task ${fmt(big.map((x) => x.longestTask))} ms (median ${m(big, 'longestTask').toFixed(0)}, `
    + `${m(big, 'longTasks')} long tasks), longest frame median ${m(big, 'longest').toFixed(0)} ms vs ten lines ${m(small, 'longest').toFixed(0)} ms (ratio ${(m(big, 'longest') / m(small, 'longest')).toFixed(2)}) `
    + `vs the bare pre ${median(pre.map((x) => x.opened.longest)).toFixed(0)} ms; `
    + `scrolled longest task ${fmt(bigScroll.map((x) => x.longestTask))} ms (median ${m(bigScroll, 'longestTask').toFixed(0)}, ${m(bigScroll, 'longTasks')} long tasks), `
    + `longest frame median ${m(bigScroll, 'longest').toFixed(0)} ms vs the bare pre ${median(pre.map((x) => x.scrolled.longest)).toFixed(0)} ms `
    + `(ratio ${(m(bigScroll, 'longest') / median(pre.map((x) => x.scrolled.longest))).toFixed(2)}); ${m(big, 'elements')} elements in the preview; load ${load()}`);
  await context.close();
} finally {
  await browser.close();
  await stopWorld(w);
}
