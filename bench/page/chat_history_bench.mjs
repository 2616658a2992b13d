// A long chat's history in Debian's chromium.
//   node bench/page/chat_history_bench.mjs [ROUNDS] [TURNS] [PARTS]
// 1. A history of TURNS turns (default 10,000; user message and reply each)
//    handed over at once: the newest window shown (from the `history`
//    message to the first frame that shows it) against a static page of
//    that window's HTML (navigation to first contentful paint); the whole
//    chat drawn and scrolled to its first turn against the same HTML set as
//    `innerHTML` in one go (to the frame after it); the longest frame
//    meanwhile and the elements in the document at the end. The three
//    longest frames of each round are printed with what ran in them (the
//    Long Animation Frames of the page: each script over 5 ms by its
//    invoker, function and place in the bundle, its time and forced
//    layout; the frame's rendering; the frame's number counted from the
//    `history` message, 0 being the frame it arrived in).
// 2. A switch back to a chat whose view is cached: from the tab's click to
//    its first frame (the view is back before it), against the first paint.
// 3. Paging back through "Load earlier": the newest 12 items of a chat of
//    TURNS turns handed over with the older ones left to the backend, then
//    the button clicked at the top of the transcript (the reader scrolled
//    to it) and each `load_older` answered at once with the next 20 older
//    items (the backend's page), clicks following each other in tasks of
//    2 ms, as fast as the page takes them, until the first turn is shown
//    at the top: against the whole chat's HTML set as `innerHTML` in one go,
//    in wall time, in the main thread's busy time (the DevTools
//    protocol's TaskDuration) and in the renderer processes' CPU time
//    (SystemInfo.getProcessInfo: what a busy machine stretches least); the time of the first and of the last 1,000
//    turns drawn (the same or less when a page costs the same however many
//    are already shown), the longest frame (rAF deltas), the frames over
//    50 ms and the long tasks (PerformanceObserver 'longtask'), what the
//    Long Animation Frames spent, the turns and elements in the transcript
//    at the end, and whether the chat's entries are all there in order.
// PARTS: a comma list of window, switch, paging (default all three).
// PLIMO_BENCH_TRACE=FILE: a timeline trace (the DevTools protocol's
// Tracing: tasks, script, style, layout, paint, collections, each with
// its wall and thread time) of the last paging round's walk is written to
// FILE, to see what the long frames held.
// Medians over ROUNDS (default 3). The page is served by the page tests'
// loopback server from ui/dist/static or PLIMO_UI_STATIC_DIR. After each
// round of 1. the heap is collected in full (the DevTools protocol's
// HeapProfiler.collectGarbage): the benchmark's own garbage of that round
// (every element's HTML read out, the `innerHTML` twin of the whole chat)
// is not left for the next round's paint to collect.
import os from 'node:os';
import { startServer, launchBrowser, TOKEN } from '../../ui/test/page/harness.mjs';

const rounds = Number(process.argv[2] ?? 3);
const turns = Number(process.argv[3] ?? 10000);
const parts = new Set(String(process.argv[4] ?? 'window,switch,paging').split(','));
const pages = {};
const srv = await startServer({ pages });
const browser = await launchBrowser();
const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
await context.addInitScript(() => {
  localStorage.setItem('vyn.disclaimer.ack', '1');
  localStorage.setItem('vyn.openChats.w', '["A","B"]');
});
const page = await context.newPage();
const cdp = await context.newCDPSession(page);
await cdp.send('HeapProfiler.enable');
const errors = [];
page.on('pageerror', (e) => errors.push(String(e)));
await page.goto(`${srv.base}/?token=${TOKEN}`);
await page.waitForFunction(() => window.vyn !== undefined);
await page.evaluate(() => window.vyn.hideSplash());

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

await page.evaluate(() => {
  const v = window.vyn;
  v.handleServer({ type: 'ready', ok: true, workspace_id: 'w', task_id: 'A' });
  v.handleServer({
    type: 'chats', workspace_id: 'w', active_task_id: 'A',
    chats: [{ task_id: 'A', title: 'A', is_empty: false }, { task_id: 'B', title: 'B', is_empty: false }],
  });
  // Ids differ per call, so that no paint finds its items already on screen.
  const items = (chat, n, tag) => {
    const out = [];
    for (let i = 0; i < n; i++) {
      const text = `Answer ${i} with **bold**, a list:\n\n- one\n- two\n\nand \`code\`.`;
      out.push({ kind: 'user', id: `${chat}${tag}-u${i}`, run_id: `${chat}${tag}-r${i}`, text: `Question ${i} about the workspace`, ts: '2026-12-18T09:00:00Z' });
      out.push({
        kind: 'bubble', run_id: `${chat}${tag}-r${i}`, ts: '2026-12-18T09:00:00Z',
        bubble: { type: 'ai', content: text, contentSegments: [{ afterToolCallId: null, text, order: 0, closed: true }], isDone: true },
      });
    }
    return out;
  };
  const raf = (fn) => requestAnimationFrame(fn);
  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)] ?? 0;
  const box = () => document.getElementById('messages');
  const shown = () => !v.state.history.painting && !box().classList.contains('is-painting');
  const filled = () => !v.state.historyWindow || !v.state.historyWindow.pending.length;
  let serial = 0;
  // Hands a history over; answers the time to its newest window's first
  // frame, to the first frame of its first turn after the whole chat was
  // drawn and scrolled to the top, the longest frame, and the HTML.
  window.__paint = (chat, n) => new Promise((resolve) => {
    serial += 1;
    const frames = [];
    const starts = [];
    let last = 0;
    let done = false;
    const loaf = [];
    const observer = new PerformanceObserver((list) => loaf.push(...list.getEntries()));
    observer.observe({ type: 'long-animation-frame' });
    const tick = (ts) => {
      if (last) {
        frames.push(ts - last);
        starts.push(last);
      }
      last = ts;
      if (!done) raf(tick);
    };
    raf(tick);
    const list = items(chat, n, serial);
    const firstId = list[0].id;
    raf(() => {
      const t0 = performance.now();
      v.handleServer({ type: 'history', workspace_id: 'w', task_id: chat, items: list, has_more: false, hidden_count: serial });
      let newest = 0;
      const wait = () => {
        if (!newest && shown()) newest = performance.now() - t0;
        if (!newest || !filled()) {
          raf(wait);
          return;
        }
        box().scrollTop = 0;
        const top = () => {
          const first = box().querySelector(`.msg-user[data-id="${firstId}"]`);
          if (!first) {
            raf(top);
            return;
          }
          raf(() => {
            const all = performance.now() - t0;
            done = true;
            observer.takeRecords().forEach((e) => loaf.push(e));
            observer.disconnect();
            // The three longest frames, each with the long animation frames
            // that overlap it.
            const arrival = starts.findIndex((s, i) => s <= t0 && s + frames[i] > t0);
            const longest = frames.map((ms, i) => ({ ms, i })).sort((a, b) => b.ms - a.ms).slice(0, 3).map(({ ms, i }) => {
              const from = starts[i];
              const to = from + ms;
              const parts = loaf.filter((e) => e.startTime < to && e.startTime + e.duration > from).map((e) => {
                const scripts = e.scripts.map((x) => `${x.invoker || x.invokerType} ${x.sourceFunctionName || '?'}@${x.sourceCharPosition}`
                  + ` ${x.duration.toFixed(0)} ms${x.forcedStyleAndLayoutDuration >= 1 ? ` (layout ${x.forcedStyleAndLayoutDuration.toFixed(0)})` : ''}`);
                const render = e.startTime + e.duration - e.renderStart;
                return `LoAF ${e.duration.toFixed(0)} ms: render ${e.renderStart ? render.toFixed(0) : 0} ms`
                  + `${e.styleAndLayoutStart ? ` (style+layout ${(e.startTime + e.duration - e.styleAndLayoutStart).toFixed(0)})` : ''}`
                  + `${scripts.length ? `; ${scripts.join('; ')}` : ''}`;
              });
              return `${ms.toFixed(1)} ms at frame ${i - arrival}${parts.length ? ` [${parts.join(' | ')}]` : ''}`;
            });
            const win = v.state.historyWindow;
            const els = win ? [...win.elements()] : [...box().children];
            const windowHtml = els.slice(-24).map((e) => e.outerHTML).join('');
            resolve({
              newest, all, longestFrame: Math.max(0, ...frames), longest, nodes: box().getElementsByTagName('*').length,
              html: els.map((e) => e.outerHTML).join(''), windowHtml,
            });
          });
        };
        raf(top);
      };
      raf(wait);
    });
  });
  // Paging back through "Load earlier" from the newest 12 items to the first
  // turn, each `load_older` answered at once with the next 20 older items,
  // the clicks in tasks of CLICKS_MS; answers the times, the frames and the
  // chat's HTML.
  const channel = new MessageChannel();
  const later = [];
  channel.port1.onmessage = () => later.shift()?.();
  const task = (fn) => {
    later.push(fn);
    channel.port2.postMessage(0);
  };
  // The chat's items, made before the walk (its time and busy time are the
  // page's own).
  window.__pagePrep = (chat, n) => {
    serial += 1;
    window.__list = items(chat, n, serial);
  };
  window.__pageBack = (chat, n) => new Promise((resolve) => {
    const list = window.__list;
    const firstId = list[0].id;
    const PAGE = 20;
    const CLICKS_MS = 2;
    let end = list.length - 12;
    const frames = [];
    let last = 0;
    let done = false;
    const longTasks = [];
    const lt = new PerformanceObserver((l) => longTasks.push(...l.getEntries().map((e) => e.duration)));
    lt.observe({ type: 'longtask' });
    // What the frames spent, from the Long Animation Frames (over 50 ms
    // each): script by invoker, and rendering.
    const loaf = [];
    const lo = new PerformanceObserver((l) => loaf.push(...l.getEntries()));
    lo.observe({ type: 'long-animation-frame' });
    // Each frame: how many turns are drawn (answered, less those the
    // window holds still to draw), marking each 1,000 reached.
    const tick = (ts) => {
      if (last) frames.push(ts - last);
      last = ts;
      const win = v.state.historyWindow;
      let waiting = 0;
      for (const p of win?.pending ?? []) waiting += p.length;
      const drawnTurns = Math.floor((list.length - end - waiting) / 2);
      while (t0 && drawnTurns >= (marks.length) * 1000 && marks.length <= n / 1000) marks.push(performance.now());
      if (!done) raf(tick);
    };
    v.handleServer({ type: 'history', workspace_id: 'w', task_id: chat, items: list.slice(end), has_more: true, hidden_count: end });
    const marks = [];
    const pageMs = [];
    const clicks = [];
    let work = 0;
    let t0 = 0;
    const page = (from = performance.now()) => {
      const btn = box().querySelector(':scope > .load-older');
      if (!btn) {
        finish();
        return;
      }
      const w0 = performance.now();
      clicks.push(w0);
      box().scrollTop = 0;
      btn.click();
      const start = Math.max(0, end - PAGE);
      const pageItems = list.slice(start, end);
      const w1 = performance.now();
      v.handleServer({ type: 'history_prepend', task_id: chat, items: pageItems, has_more: start > 0, hidden_count: start });
      const w2 = performance.now();
      work += w2 - w0;
      pageMs.push(w2 - w1);
      end = start;
      if (performance.now() - from < CLICKS_MS) page(from);
      else task(page);
    };
    // Once all is drawn, the reader goes to the top.
    const finish = () => {
      if (v.state.historyWindow?.pending.length) {
        raf(finish);
        return;
      }
      box().scrollTop = 0;
      const top = () => {
        const first = box().querySelector(`.msg-user[data-id="${firstId}"]`);
        if (!first || first.getBoundingClientRect().bottom < box().getBoundingClientRect().top) {
          box().scrollTop = 0;
          raf(top);
          return;
        }
        raf(() => {
          const all = performance.now() - t0;
          done = true;
          lt.takeRecords().forEach((e) => longTasks.push(e.duration));
          lt.disconnect();
          lo.takeRecords().forEach((e) => loaf.push(e));
          lo.disconnect();
          const spent = new Map();
          let render = 0;
          for (const e of loaf) {
            if (e.startTime < t0) continue;
            if (e.renderStart) render += e.startTime + e.duration - e.renderStart;
            for (const x of e.scripts) {
              const k = `${x.invoker || x.invokerType}`;
              spent.set(k, (spent.get(k) || 0) + x.duration);
            }
          }
          const loafText = `${loaf.length} long animation frames: rendering ${render.toFixed(0)} ms; `
            + [...spent].sort((a, b) => b[1] - a[1]).slice(0, 6).map(([k, ms]) => `${k} ${ms.toFixed(0)} ms`).join(', ');
          const per = [];
          for (let i = 1; i < marks.length; i++) per.push(marks[i] - marks[i - 1]);
          resolve({
            all, work, loafText, clickSpan: clicks[clicks.length - 1] - clicks[0],
            pageFirst: median(pageMs.slice(0, 50)), pageLast: median(pageMs.slice(-50)),
            frames, longestFrame: Math.max(0, ...frames), longTasks,
            firstThousand: per[0] ?? 0, lastThousand: per[per.length - 1] ?? 0,
            turnsInDom: box().querySelectorAll(':scope > .ai-turn').length, nodes: box().getElementsByTagName('*').length,
          });
        });
      };
      raf(top);
    };
    const wait = () => {
      if (!shown() || !box().querySelector(':scope > .load-older')) {
        raf(wait);
        return;
      }
      raf(() => {
        raf(tick);
        t0 = performance.now();
        marks.push(t0);
        task(page);
      });
    };
    raf(wait);
  });
  // After the walk: whether the chat's entries are all there in order, and
  // its HTML kept in the page for the `innerHTML` baseline.
  window.__pageCheck = () => {
    const win = v.state.historyWindow;
    const els = win ? [...win.elements()] : [...box().children];
    const ids = [];
    for (const e of els) {
      if (e.classList.contains('msg-user')) ids.push(e.getAttribute('data-id'));
      else if (e.classList.contains('ai-turn')) ids.push(e.getAttribute('data-run-id'));
    }
    const want = window.__list.map((it) => (it.kind === 'user' ? it.id : it.run_id));
    window.__html = els.map((e) => e.outerHTML).join('');
    return { inOrder: ids.length === want.length && ids.every((x, i) => x === want[i]), entries: ids.length };
  };
  // The same HTML set as innerHTML of a transcript-like box at once: the
  // time to the frame after it.
  window.__innerHtml = (html) => new Promise((resolve) => {
    const host = box();
    const clone = host.cloneNode(false);
    clone.id = 'bench-clone';
    host.after(clone);
    host.style.display = 'none';
    raf(() => {
      const t0 = performance.now();
      clone.innerHTML = html;
      clone.scrollTop = 0;
      raf(() => {
        const ms = performance.now() - t0;
        clone.remove();
        host.style.display = '';
        resolve(ms);
      });
    });
  });
  window.__switch = (chat) => new Promise((resolve) => {
    const tab = document.querySelector(`#chat-tabs .chat-tab[data-chat-id="${chat}"]`);
    const t0 = performance.now();
    tab.click();
    raf(() => resolve({ ms: performance.now() - t0, cached: document.getElementById('chat-loading').classList.contains('hidden') }));
  });
});

// A static page of the newest window's HTML, with the page's own styles:
// navigation start to first contentful paint.
async function staticPage(html) {
  pages['/bench-window'] = `<!doctype html><html><head><link rel="stylesheet" href="/static/app.css">`
    + `</head><body><div class="chat-panel"><div class="messages" style="height:760px">${html}</div></div></body></html>`;
  const p = await context.newPage();
  await p.goto(`${srv.base}/bench-window`, { waitUntil: 'load' });
  await p.waitForFunction(() => performance.getEntriesByName('first-contentful-paint').length > 0);
  const ms = await p.evaluate(() => performance.getEntriesByName('first-contentful-paint')[0].startTime);
  await p.close();
  return ms;
}

const newest = [];
const all = [];
const frames = [];
const statics = [];
const inner = [];
const attribution = [];
let nodes = 0;
for (let r = 0; parts.has('window') && r < rounds; r++) {
  const a = await page.evaluate((n) => window.__paint('A', n).then((x) => ({ ...x, html: undefined, windowHtml: undefined, len: x.html.length })), turns);
  newest.push(a.newest);
  all.push(a.all);
  frames.push(a.longestFrame);
  attribution.push(a.longest);
  nodes = a.nodes;
  const html = await page.evaluate(() => {
    const v = window.vyn;
    const win = v.state.historyWindow;
    const els = win ? [...win.elements()] : [...document.getElementById('messages').children];
    return { all: els.map((e) => e.outerHTML).join(''), window: els.slice(-24).map((e) => e.outerHTML).join('') };
  });
  statics.push(await staticPage(html.window));
  inner.push(await page.evaluate((h) => window.__innerHtml(h), html.all));
  await cdp.send('HeapProfiler.collectGarbage');
}

// A 500-turn chat A and a small chat B painted, then back to A from the cache.
const firstPaint = [];
const cachedSwitch = [];
let allCached = true;
for (let r = 0; parts.has('switch') && r < rounds; r++) {
  const a = await page.evaluate(() => window.__paint('A', 500).then((x) => x.newest));
  firstPaint.push(a);
  await page.evaluate(() => window.__switch('B'));
  await page.evaluate(() => window.vyn.handleServer({ type: 'ready', ok: true, workspace_id: 'w', task_id: 'B' }));
  await page.evaluate(() => window.__paint('B', 50));
  const back = await page.evaluate(() => window.__switch('A'));
  cachedSwitch.push(back.ms);
  allCached &&= back.cached;
  await page.evaluate(() => window.vyn.handleServer({ type: 'ready', ok: true, workspace_id: 'w', task_id: 'A' }));
}

// Paging back through "Load earlier" (chat A, fresh ids each round).
// The main thread's busy time over a call (the DevTools protocol's
// TaskDuration: all of the renderer's main-thread tasks, script, style,
// layout and paint), in ms.
await cdp.send('Performance.enable');
const busy = async () => {
  const { metrics } = await cdp.send('Performance.getMetrics');
  return 1000 * metrics.find((m) => m.name === 'TaskDuration').value;
};
// The CPU time of the browser's renderer processes (all their threads:
// the main thread, the compositor, raster), in ms: what a busy machine does
// not stretch the way it stretches wall time, as other work takes the
// cores between the page's tasks.
const browserCdp = await browser.newBrowserCDPSession();
const rendererCpu = async () => {
  const { processInfo } = await browserCdp.send('SystemInfo.getProcessInfo');
  return 1000 * processInfo.filter((p) => p.type === 'renderer').reduce((sum, p) => sum + p.cpuTime, 0);
};
const paged = [];
const pagedInner = [];
for (let r = 0; parts.has('paging') && r < rounds; r++) {
  await page.evaluate((n) => window.__pagePrep('A', n), turns);
  // PLIMO_BENCH_TRACE=FILE: a timeline trace of the last round's walk.
  const trace = process.env.PLIMO_BENCH_TRACE && r === rounds - 1;
  if (trace) {
    await browser.startTracing(page, {
      path: process.env.PLIMO_BENCH_TRACE,
      categories: ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'v8', 'blink.user_timing', 'disabled-by-default-devtools.timeline.frame'],
    });
  }
  let b0 = await busy();
  let c0 = await rendererCpu();
  const a = await page.evaluate((n) => window.__pageBack('A', n), turns);
  if (trace) await browser.stopTracing();
  a.busy = await busy() - b0;
  a.cpu = await rendererCpu() - c0;
  Object.assign(a, await page.evaluate(() => window.__pageCheck()));
  b0 = await busy();
  c0 = await rendererCpu();
  pagedInner.push(await page.evaluate(() => window.__innerHtml(window.__html)));
  a.innerBusy = await busy() - b0;
  a.innerCpu = await rendererCpu() - c0;
  await page.evaluate(() => { window.__html = ''; window.__list = null; });
  paged.push(a);
  await cdp.send('HeapProfiler.collectGarbage');
}

const f = (x) => x.toFixed(1);
const ratio = (a, b) => (a / b).toFixed(2);
paged.forEach((a, r) => console.log(`paging back ${turns} turns, round ${r + 1}: first turn shown after ${f(a.all)} ms, the same HTML as innerHTML ${f(pagedInner[r])} ms `
  + `(ratio ${ratio(a.all, pagedInner[r])}); the main thread busy ${f(a.busy)} ms vs ${f(a.innerBusy)} ms (ratio ${ratio(a.busy, a.innerBusy)}); `
  + `renderer CPU ${f(a.cpu)} ms vs ${f(a.innerCpu)} ms (ratio ${ratio(a.cpu, a.innerCpu)}); first 1,000 turns ${f(a.firstThousand)} ms, last 1,000 ${f(a.lastThousand)} ms; `
  + `script of the clicks and pages ${f(a.work)} ms, a page's answer (median) ${f(a.pageFirst)} ms in the first 50 pages, ${f(a.pageLast)} ms in the last 50; longest frame ${f(a.longestFrame)} ms, `
  + `frames over 50 ms ${a.frames.filter((x) => x > 50).length} of ${a.frames.length}, long tasks ${a.longTasks.length} (longest ${f(Math.max(0, ...a.longTasks))} ms); `
  + `${a.turnsInDom} turns and ${a.nodes} elements in the transcript at the end; ${a.entries} entries${a.inOrder ? ' all in order' : ' NOT IN ORDER'}; ${a.loafText}; clicks over ${f(a.clickSpan)} ms`));
if (paged.length) {
  const wall = median(paged.map((a) => a.all));
  const busyMs = median(paged.map((a) => a.busy));
  const innerBusyMs = median(paged.map((a) => a.innerBusy));
  const cpuRatios = paged.map((a) => a.cpu / a.innerCpu);
  console.log(`paging back, median: ${f(wall)} ms vs innerHTML ${f(median(pagedInner))} ms (ratio ${ratio(wall, median(pagedInner))}); `
    + `busy ${f(busyMs)} ms vs ${f(innerBusyMs)} ms (ratio ${ratio(busyMs, innerBusyMs)}); `
    + `ratio by round ${paged.map((a, r) => ratio(a.all, pagedInner[r])).join(', ')} (median ${median(paged.map((a, r) => a.all / pagedInner[r])).toFixed(2)}); `
    + `renderer CPU ratio by round ${cpuRatios.map((x) => x.toFixed(2)).join(', ')} (median ${median(cpuRatios).toFixed(2)}); `
    + `frames over 50 ms by round ${paged.map((a) => a.frames.filter((x) => x > 50).length).join(', ')}; `
    + `longest frame ${f(median(paged.map((a) => a.longestFrame)))} ms (by round: ${paged.map((a) => f(a.longestFrame)).join(', ')})`);
}
if (parts.has('window')) console.log(`${turns} turns: newest window shown ${f(median(newest))} ms, static page of it ${f(median(statics))} ms (ratio ${ratio(median(newest), median(statics))}); `
  + `whole chat at its first turn ${f(median(all))} ms, the same HTML as innerHTML ${f(median(inner))} ms (ratio ${ratio(median(all), median(inner))}); `
  + `longest frame ${f(median(frames))} ms (by round: ${frames.map(f).join(', ')}); ${nodes} elements in the transcript at the end`);
attribution.forEach((list, r) => console.log(`round ${r + 1}, longest frames: ${list.join('; ')}`));
if (parts.has('switch')) console.log(`switch to a cached chat (500 turns): first frame ${f(median(cachedSwitch))} ms, its first paint ${f(median(firstPaint))} ms`
  + `${allCached ? '' : ' (a switch missed the cache)'}`);
if (errors.length) console.log(`page errors: ${errors.join('; ')}`);
console.log(`machine load ${os.loadavg()[0].toFixed(1)} (one-minute average at the end)`);
await browser.close();
await srv.close();
