// The composer and the todo strip under load, in Debian's chromium.
//   node bench/page/composer_bench.mjs [ROUNDS]
// 1. Typing into a composer of 5,000 lines that holds 200 short reference
//    tokens (the mirror, the pills, the height and the send button follow
//    every keystroke): the longest frame of 40 keystrokes, against the same
//    texts set into a bare text area of the same page.
// 2. One `todos` of 500 items and one `context` of 1,000 parts drawn: the
//    frame that draws them, against appending the same items to a bare list
//    of the same page.
// Each measured frame runs from a frame's start, through the work, to the
// start of the next frame (so a light frame is about one display refresh).
// Medians over ROUNDS (default 5). The page is served by the page tests'
// loopback server from ui/dist/static or PLIMO_UI_STATIC_DIR.
// The test command's smoke run (PLIMO_BENCH_SMOKE=1) takes a twentieth of
// every size: 250 lines, 4 keystrokes, 25 todos and 50 context parts.
import os from 'node:os';
import { startServer, launchBrowser, TOKEN } from '../../ui/test/page/harness.mjs';

const rounds = Number(process.argv[2] ?? 5);
const part = process.env.PLIMO_BENCH_SMOKE === '1' ? 20 : 1;
const sizes = { lines: 5000 / part, keys: 40 / part, todos: 500 / part, parts: 1000 / part };
const srv = await startServer();
const browser = await launchBrowser();
const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
await context.addInitScript(() => localStorage.setItem('vyn.disclaimer.ack', '1'));
const page = await context.newPage();
const errors = [];
page.on('pageerror', (e) => errors.push(String(e)));
await page.goto(`${srv.base}/?token=${TOKEN}`);
await page.waitForFunction(() => window.vyn !== undefined);
await page.evaluate(() => window.vyn.hideSplash());

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// The composer's text: 5,000 lines, 200 of them with a token; the map holds the 200.
async function typing(mode) {
  return page.evaluate(async ({ m, n }) => {
    const frame = () => new Promise((r) => requestAnimationFrame(r));
    const lines = [];
    const tokens = [];
    for (let i = 0; i < n.lines; i += 1) {
      if (i % 25 === 0) {
        const token = `@file${i}.py`;
        tokens.push(token);
        lines.push(`see ${token} for the part ${i}`);
      } else lines.push(`line ${i} of the long draft with some words`);
    }
    const text = lines.join('\n');
    let box;
    if (m === 'page') {
      box = document.getElementById('composer-input');
      box.disabled = false;
      const map = window.vyn.state.shortPathMap;
      map.clear();
      for (const t of tokens) map.set(t, `\`src/${t.slice(1)}\``);
    } else {
      box = document.createElement('textarea');
      box.style.cssText = 'position:fixed;left:0;top:0;width:400px;height:200px';
      document.body.appendChild(box);
    }
    box.value = text;
    box.dispatchEvent(new Event('input', { bubbles: true }));
    await frame();
    await frame();
    let longest = 0;
    let typed = text;
    for (let k = 0; k < n.keys; k += 1) {
      await frame();
      const t0 = performance.now();
      typed += k % 10 === 9 ? '\n' : 'x';
      box.value = typed;
      box.dispatchEvent(new Event('input', { bubbles: true }));
      await frame();
      longest = Math.max(longest, performance.now() - t0);
    }
    if (m === 'page') {
      box.value = '';
      box.dispatchEvent(new Event('input', { bubbles: true }));
    } else box.remove();
    return longest;
  }, { m: mode, n: sizes });
}

// 500 todos and 1,000 context parts, through the page's messages or into bare lists.
async function drawing(mode, round) {
  return page.evaluate(async ({ m, r, n }) => {
    const frame = () => new Promise((res) => requestAnimationFrame(res));
    const statuses = ['pending', 'in_progress', 'completed', 'cancelled'];
    const items = Array.from({ length: n.todos }, (_, i) => ({ content: `Todo ${r}-${i}: do the step`, status: statuses[i % 4], activeForm: `Doing ${i}` }));
    const parts = Array.from({ length: n.parts }, (_, i) => ({ title: `part ${r}-${i}`, approx_tokens: 100 + i }));
    await frame();
    const t0 = performance.now();
    if (m === 'page') {
      window.vyn.state.todosCollapsed = false;
      window.vyn.handleServer({ type: 'todos', items });
      window.vyn.handleServer({ type: 'context', context: { llm_tokens: 50000, threshold_tokens: 200000, parts } });
    } else {
      const host = document.createElement('div');
      host.style.cssText = 'position:fixed;left:0;top:0;width:300px;height:200px;overflow:auto';
      const ul = document.createElement('ul');
      for (const it of items) {
        const li = document.createElement('li');
        li.className = 'todos-item';
        li.append(document.createElement('span'), document.createTextNode(it.content));
        ul.appendChild(li);
      }
      const list = document.createElement('div');
      for (const p of parts) {
        const row = document.createElement('div');
        row.append(document.createTextNode(p.title), document.createTextNode(String(p.approx_tokens)));
        list.appendChild(row);
      }
      host.append(ul, list);
      document.body.appendChild(host);
      await frame();
      const spent = performance.now() - t0;
      host.remove();
      return spent;
    }
    await frame();
    return performance.now() - t0;
  }, { m: mode, r: round, n: sizes });
}

const typed = { page: [], bare: [] };
const drawn = { page: [], bare: [] };
for (let r = 0; r < rounds; r += 1) {
  for (const mode of ['bare', 'page']) {
    typed[mode].push(await typing(mode));
    drawn[mode].push(await drawing(mode, r));
  }
}
const tp = median(typed.page);
const tb = median(typed.bare);
const dp = median(drawn.page);
const db = median(drawn.bare);
console.log(`keystroke in a composer of 5,000 lines with 200 tokens: longest frame ${tp.toFixed(1)} ms, bare text area ${tb.toFixed(1)} ms, ratio ${(tp / tb).toFixed(2)} (${rounds} rounds of 40 keystrokes, medians)`);
console.log(`500 todos and 1,000 context parts drawn: frame ${dp.toFixed(1)} ms, bare lists ${db.toFixed(1)} ms, ratio ${(dp / db).toFixed(2)} (${rounds} rounds, medians)`);
if (errors.length) console.log(`page errors: ${errors.join('; ')}`);
console.log(`machine load ${os.loadavg()[0].toFixed(1)} (one-minute average at the end)`);
await browser.close();
await srv.close();
