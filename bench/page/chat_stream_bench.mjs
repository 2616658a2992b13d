// The chat's live reply and its final drawing, in Debian's chromium.
//   node bench/page/chat_stream_bench.mjs [ROUNDS]
// 1. A reply of 2,000 answer pieces at 200 a second through the page's own
//    message handling (merge, typewriter, drawing): the main thread's task
//    time per piece, read from chromium's performance counters, against the
//    same pieces appended as text to a bare element of the same page, in the
//    same run; and the p95 of the frame times while each streams.
// 2. From the final bubble's arrival to the finished turn on screen (the
//    frame after it) for a 20,000-character answer with code and formulas,
//    against the same text's Markdown alone set into a bare element and shown
//    the same way. Medians over ROUNDS (default 9).
// The page is served by the page tests' loopback server from ui/dist/static
// or PLIMO_UI_STATIC_DIR. The test command's smoke run (PLIMO_BENCH_SMOKE=1)
// streams 100 pieces instead of 2,000.
import os from 'node:os';
import { startServer, launchBrowser, TOKEN } from '../../ui/test/page/harness.mjs';

const rounds = Number(process.argv[2] ?? 9);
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
const cdp = await context.newCDPSession(page);
await cdp.send('Performance.enable');
const taskSeconds = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'TaskDuration').value;

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const PIECES = process.env.PLIMO_BENCH_SMOKE === '1' ? 100 : 2000;

// Streams the pieces at 200 a second; `mode` "page" hands each to the page's
// message handling, "bare" appends it to a plain element. Answers the frame
// times seen meanwhile.
async function stream(mode, runId) {
  return page.evaluate(({ mode: m, runId: id, n }) => new Promise((resolve) => {
    const words = ['alpha ', 'beta ', 'gamma ', 'delta ', 'with `code` ', 'and more text ', '\n\n'];
    const bare = document.createElement('div');
    document.getElementById('messages').appendChild(bare);
    window.vyn.state.activeChatId = 'bench-chat';
    if (m === 'page') window.vyn.setTaskBusy('bench-chat', true, { runId: id });
    // The script time of the handling itself: each hand-over and each frame
    // callback of the page (the typewriter, the coalesced render) is timed.
    let script = 0;
    const raf = window.requestAnimationFrame.bind(window);
    window.requestAnimationFrame = (fn) => raf((ts) => {
      const t0 = performance.now();
      try { fn(ts); } finally { script += performance.now() - t0; }
    });
    const frames = [];
    let last = 0;
    let running = true;
    const tick = (ts) => {
      if (last) frames.push(ts - last);
      last = ts;
      if (running) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
    let sent = 0;
    const start = performance.now();
    const send = () => {
      // Catch up to the schedule: piece k is due at k * 5 ms.
      const due = Math.min(n, Math.floor((performance.now() - start) / 5) + 1);
      for (; sent < due; sent += 1) {
        const text = `${words[sent % words.length]}${sent} `;
        const t0 = performance.now();
        if (m === 'page') window.vyn.handleServer({ type: 'delta', run_id: id, text });
        else bare.appendChild(document.createTextNode(text));
        script += performance.now() - t0;
      }
      if (sent < n) setTimeout(send, 5);
      else {
        // Let the typewriter finish what it has.
        setTimeout(() => {
          running = false;
          window.requestAnimationFrame = raf;
          resolve({ frames, script });
        }, 1500);
      }
    };
    send();
  }), { mode, runId, n: PIECES });
}

const p95 = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length * 0.95)];
const streamRounds = Math.max(1, Math.min(3, rounds));
const perPiece = { page: [], bare: [] };
const scriptPerPiece = { page: [], bare: [] };
const frameP95 = { page: [], bare: [] };
for (let r = 0; r < streamRounds; r += 1) {
  for (const mode of ['bare', 'page']) {
    const before = await taskSeconds();
    const { frames, script } = await stream(mode, `bench-run-${r}`);
    const spent = (await taskSeconds()) - before;
    perPiece[mode].push((spent * 1e6) / PIECES);
    scriptPerPiece[mode].push((script * 1e3) / PIECES);
    frameP95[mode].push(p95(frames));
  }
  await page.evaluate((id) => window.vyn.handleServer({
    type: 'bubble', run_id: id, done: true, bubble: { type: 'ai', isDone: true, content: 'done' },
  }), `bench-run-${r}`);
}
const pp = median(perPiece.page);
const pb = median(perPiece.bare);
console.log(`stream of ${PIECES} pieces at 200/s: main-thread task time per piece ${pp.toFixed(1)} µs, bare append ${pb.toFixed(1)} µs, ratio ${(pp / pb).toFixed(2)} (${streamRounds} rounds, medians; the time includes the page's own timers and frames)`);
console.log(`script time of the handling per piece (hand-over and frame callbacks, the frame-timing probe included): page ${median(scriptPerPiece.page).toFixed(1)} µs, bare append ${median(scriptPerPiece.bare).toFixed(1)} µs`);
console.log(`frame time p95 while streaming: page ${median(frameP95.page).toFixed(1)} ms, bare append ${median(frameP95.bare).toFixed(1)} ms`);

// A 20,000-character answer with code blocks, formulas, lists and tables.
function longAnswer() {
  const parts = [];
  let i = 0;
  while (parts.join('\n\n').length < 20000) {
    i += 1;
    parts.push(`## Part ${i}\n\nThe energy $E=mc^2$ and the sum $$\\sum_{k=1}^{${i}} k^2 = \\frac{n(n+1)(2n+1)}{6}$$ hold; see **bold** and \`inline\` code.`);
    parts.push(`\`\`\`python\ndef step_${i}(x):\n    # comment ${i}\n    return [v * ${i} for v in range(x) if v % 2 == 0]\n\`\`\``);
    parts.push(`- item ${i}a with [a link](https://example.test/${i})\n- item ${i}b\n\n| a | b |\n|---|---|\n| ${i} | ${i * 2} |`);
  }
  return parts.join('\n\n').slice(0, 20000);
}
const text = longAnswer();

const finalRounds = [];
const bareRounds = [];
for (let r = 0; r < rounds; r += 1) {
  const runId = `final-${r}`;
  // The page: the stream ran up to the final bubble, which then arrives.
  const ms = await page.evaluate(({ id, answer }) => new Promise((resolve) => {
    window.vyn.state.activeChatId = 'bench-chat';
    window.vyn.setTaskBusy('bench-chat', true, { runId: id });
    window.vyn.handleServer({ type: 'delta', run_id: id, text: answer.slice(0, 5000) });
    requestAnimationFrame(() => requestAnimationFrame(() => {
      const t0 = performance.now();
      window.vyn.handleServer({
        type: 'bubble', run_id: id, done: true,
        bubble: { type: 'ai', isDone: true, content: answer, contentSegments: [{ afterToolCallId: null, text: answer, order: 0 }] },
      });
      requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - t0), 0));
    }));
  }), { id: runId, answer: text });
  finalRounds.push(ms);
  const bareMs = await page.evaluate((answer) => new Promise((resolve) => {
    const t0 = performance.now();
    const bare = document.createElement('div');
    bare.innerHTML = window.marked.parse(answer);
    document.getElementById('messages').appendChild(bare);
    requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - t0), 0));
  }), text);
  bareRounds.push(bareMs);
  // Keep the transcript small between rounds.
  await page.evaluate(() => { document.getElementById('messages').replaceChildren(); });
}
const fm = median(finalRounds);
const bm = median(bareRounds);
const shown = await page.evaluate(() => document.querySelectorAll('.katex').length);
console.log(`final bubble to finished turn, ${text.length} characters with code and formulas: ${fm.toFixed(1)} ms, its Markdown alone in a bare element ${bm.toFixed(1)} ms, ratio ${(fm / bm).toFixed(2)} (${rounds} rounds, medians)`);
if (errors.length) console.log(`page errors: ${errors.join('; ')}`);
void shown;
console.log(`machine load ${os.loadavg()[0].toFixed(1)} (one-minute average at the end)`);
await browser.close();
await srv.close();
