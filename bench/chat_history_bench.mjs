// A chat's history in Debian's chromium.
//   node bench/chat_history_bench.mjs [ROUNDS]
// 1. The first paint of a 1,000-turn history window (2,000 items): from the
//    `history` message to the transcript shown, and the longest frame
//    meanwhile, against the same HTML the paint produced set as `innerHTML`
//    of a twin of the transcript element (laid out, to the next frame); as a
//    second figure, against the page's own synchronous pass (every animation
//    frame request answered at once). The three take turns.
// 2. A switch back to a chat whose view is cached: from the tab's click to
//    the next frame, against the first paint of the same chat (500 turns).
// Medians over ROUNDS (default 5). The page is served by the page tests'
// loopback server from ui/dist/static or PLIMO_UI_STATIC_DIR.
import { startServer, launchBrowser, TOKEN } from '../ui/test/page/harness.mjs';

const rounds = Number(process.argv[2] ?? 5);
const srv = await startServer();
const browser = await launchBrowser();
const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
await context.addInitScript(() => {
  localStorage.setItem('vyn.disclaimer.ack', '1');
  localStorage.setItem('vyn.openChats.w', '["A","B"]');
});
const page = await context.newPage();
const errors = [];
page.on('pageerror', (e) => errors.push(String(e)));
await page.goto(`${srv.base}/?token=${TOKEN}`);
await page.waitForFunction(() => window.vyn !== undefined);
await page.evaluate(() => window.vyn.hideSplash());

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// Sets the page up with chats A and B of workspace w (A active) and defines
// the helpers the rounds call.
await page.evaluate(() => {
  const v = window.vyn;
  v.handleServer({ type: 'ready', ok: true, workspace_id: 'w', task_id: 'A' });
  v.handleServer({
    type: 'chats', workspace_id: 'w', active_task_id: 'A',
    chats: [{ task_id: 'A', title: 'A', is_empty: false }, { task_id: 'B', title: 'B', is_empty: false }],
  });
  // Ids differ per call, so that no paint finds its items already on screen.
  const items = (chat, turns, tag) => {
    const out = [];
    for (let i = 0; i < turns; i++) {
      const text = `Answer ${i} with **bold**, a list:\n\n- one\n- two\n\nand \`code\`.`;
      out.push({ kind: 'user', id: `${chat}${tag}-u${i}`, run_id: `${chat}${tag}-r${i}`, text: `Question ${i} about the workspace`, ts: '2026-12-18T09:00:00Z' });
      out.push({
        kind: 'bubble', run_id: `${chat}${tag}-r${i}`, ts: '2026-12-18T09:00:00Z',
        bubble: { type: 'ai', content: text, contentSegments: [{ afterToolCallId: null, text, order: 0, closed: true }], isDone: true },
      });
    }
    return out;
  };
  const realRaf = window.requestAnimationFrame.bind(window);
  const painted = () => !v.state.history.painting && !document.getElementById('messages').classList.contains('is-painting');
  let serial = 0;
  // Hands a history over and answers {ms, longestFrame} once it is shown.
  window.__paint = (chat, turns, sync) => new Promise((resolve) => {
    serial += 1;
    const frames = [];
    let last = 0;
    let done = false;
    const tick = (ts) => {
      if (last) frames.push(ts - last);
      last = ts;
      if (!done) realRaf(tick);
    };
    realRaf(tick);
    const list = items(chat, turns, serial);
    realRaf(() => {
      if (sync) window.requestAnimationFrame = (fn) => { fn(performance.now()); return 0; };
      const t0 = performance.now();
      v.handleServer({ type: 'history', workspace_id: 'w', task_id: chat, items: list, has_more: false, hidden_count: serial });
      if (sync) window.requestAnimationFrame = realRaf;
      const wait = () => {
        if (!painted()) {
          realRaf(wait);
          return;
        }
        const ms = performance.now() - t0;
        realRaf(() => {
          done = true;
          resolve({ ms, longestFrame: Math.max(0, ...frames) });
        });
      };
      wait();
    });
  });
  // Sets `html` as innerHTML of a twin of the transcript element in its
  // place, lays it out and answers {ms} at the next frame.
  window.__innerHtml = (html) => new Promise((resolve) => {
    const messages = document.getElementById('messages');
    const twin = messages.cloneNode(false);
    twin.removeAttribute('id');
    messages.parentNode.insertBefore(twin, messages);
    messages.style.display = 'none';
    realRaf(() => {
      const t0 = performance.now();
      twin.innerHTML = html;
      void twin.offsetHeight;
      realRaf(() => {
        const ms = performance.now() - t0;
        twin.remove();
        messages.style.display = '';
        resolve({ ms });
      });
    });
  });
  // Clicks a chat's tab and answers the time to the next frame, and whether
  // its view came back from the cache (no loading line).
  window.__switch = (chat) => new Promise((resolve) => {
    const tab = document.querySelector(`#chat-tabs .chat-tab[data-chat-id="${chat}"]`);
    const t0 = performance.now();
    tab.click();
    realRaf(() => resolve({ ms: performance.now() - t0, cached: document.getElementById('chat-loading').classList.contains('hidden') }));
  });
});

// 1. A 1,000-turn window, staged against one synchronous pass.
const staged = [];
const staggedFrames = [];
const sync = [];
const syncFrames = [];
const bare = [];
for (let r = 0; r < rounds; r++) {
  const a = await page.evaluate(() => window.__paint('A', 1000, false));
  staged.push(a.ms);
  staggedFrames.push(a.longestFrame);
  const html = await page.evaluate(() => document.getElementById('messages').innerHTML);
  bare.push((await page.evaluate((h) => window.__innerHtml(h), html)).ms);
  const b = await page.evaluate(() => window.__paint('A', 1000, true));
  sync.push(b.ms);
  syncFrames.push(b.longestFrame);
}

// 2. A and B painted, then back to A from the cache.
const firstPaint = [];
const cachedSwitch = [];
let allCached = true;
for (let r = 0; r < rounds; r++) {
  const a = await page.evaluate(() => window.__paint('A', 500, false));
  firstPaint.push(a.ms);
  await page.evaluate(() => window.__switch('B'));
  await page.evaluate(() => window.vyn.handleServer({ type: 'ready', ok: true, workspace_id: 'w', task_id: 'B' }));
  await page.evaluate(() => window.__paint('B', 50, false));
  const back = await page.evaluate(() => window.__switch('A'));
  cachedSwitch.push(back.ms);
  allCached &&= back.cached;
  await page.evaluate(() => window.vyn.handleServer({ type: 'ready', ok: true, workspace_id: 'w', task_id: 'A' }));
}

const f = (x) => x.toFixed(1);
const loadavg = (await import('node:fs')).readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
console.log(`machine: load ${loadavg} on ${(await import('node:os')).cpus().length} cpus`);
console.log(`history paint, 1,000 turns: staged ${f(median(staged))} ms, the same HTML as innerHTML ${f(median(bare))} ms; `
  + `ratio ${(median(staged) / median(bare)).toFixed(2)}`);
console.log(`  2nd, the page's own synchronous pass: staged ${f(median(staged))} ms (longest frame ${f(median(staggedFrames))} ms), `
  + `one synchronous pass ${f(median(sync))} ms (longest frame ${f(median(syncFrames))} ms); `
  + `total ratio ${(median(staged) / median(sync)).toFixed(2)}, longest-frame ratio ${(median(staggedFrames) / median(syncFrames)).toFixed(3)}`);
console.log(`switch to a cached chat (500 turns): ${f(median(cachedSwitch))} ms to the next frame, first paint ${f(median(firstPaint))} ms; `
  + `ratio ${(median(cachedSwitch) / median(firstPaint)).toFixed(3)}${allCached ? '' : ' (a switch missed the cache)'}`);
if (errors.length) console.log(`page errors: ${errors.join('; ')}`);
await browser.close();
await srv.close();
