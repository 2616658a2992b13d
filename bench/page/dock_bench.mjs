// The terminal dock and the agent's ui tool under load, in Debian's chromium.
//   node bench/page/dock_bench.mjs [ROUNDS] [MB]
// 1. `yes | head -c MB MiB` (default 50) in a dock terminal of a real
//    vyn-backend (PLIMO_VYN_BACKEND, PLIMO_STAND_INS; the world of the page's
//    workspace suites): the longest frame from the command to the widget's
//    last row, against writing the same bytes, in the chunks the dock got, to
//    a bare widget of the same size in the same page (as fast as it takes
//    them: at most 4 MiB ahead of its parser).
// 2. `ui_state` "all" on a page holding a 1,000-turn chat (the page tests'
//    loopback server): the frame that answers it, against reading the
//    document's outer HTML and the body's text directly in the same page.
// Each measured frame runs from a frame's start, through the work, to the
// start of the next frame. The sides take turns; medians over ROUNDS
// (default 3). The page comes from PLIMO_UI_STATIC_DIR (an absolute path).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startServer, launchBrowser, TOKEN, until } from '../../ui/test/page/harness.mjs';
import { startWorld, stopWorld, signIn, ready } from '../../ui/test/page_workspaces/world.mjs';

const rounds = Number(process.argv[2] ?? 3);
const mb = Number(process.argv[3] ?? 50);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fmt = (xs) => xs.map((x) => x.toFixed(1)).join(', ');
const load = () => os.loadavg()[0].toFixed(1);
const browser = await launchBrowser();

// ------------------------------------------------------------ terminal

async function terminalPart() {
  const w = await startWorld();
  try {
    const proj = path.join(w.home, 'proj');
    fs.mkdirSync(proj, { recursive: true });
    await signIn(w);
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    await context.addInitScript(() => localStorage.setItem('vyn.disclaimer.ack', '1'));
    const page = await context.newPage();
    page.on('crash', () => console.log('the page crashed'));
    page.on('pageerror', (e) => console.log('page error', String(e)));
    page.on('close', () => console.log('the page closed'));
    await page.goto(`${w.base}/?token=${TOKEN}`);
    await ready(page);
    await page.evaluate((p) => window.vyn.sendCommand({ type: 'workspace_add', path: p }), proj);
    await page.waitForFunction(() => window.vyn.state.focusedWorkspaceId !== '');
    await page.click('#terminal-bar');
    await page.click('#terminal-add');
    await page.waitForFunction(() => document.activeElement?.closest('.terminal-screen.is-active'), null, { timeout: 30000 });
    await page.evaluate(() => {
      const raf = (fn) => requestAnimationFrame(fn);
      window.__sizes = [];
      window.vyn.on('terminal_out', (m) => {
        if (!window.__recording || typeof m.data_b64 !== 'string') return;
        const s = m.data_b64;
        window.__sizes.push((s.length / 4) * 3 - (s.endsWith('==') ? 2 : s.endsWith('=') ? 1 : 0));
      });
      // The longest frame while `until` is false, polled each frame on the
      // widget's last rows (a cheap read).
      window.__watch = (term, done) => new Promise((resolve) => {
        let last = 0;
        let longest = 0;
        const t0 = performance.now();
        const tick = (ts) => {
          if (last) longest = Math.max(longest, ts - last);
          last = ts;
          const ms = performance.now() - t0;
          // Bounded: a stream that never ends is reported as such.
          if (done() || ms > 240000) resolve({ longest, ms, ended: ms <= 240000 });
          else raf(tick);
        };
        raf(tick);
      });
      window.__tail = (term) => {
        const b = term.buffer.active;
        let text = '';
        for (let i = Math.max(0, b.baseY + b.cursorY - 3); i <= b.baseY + b.cursorY; i += 1) text += b.getLine(i)?.translateToString(true) ?? '';
        return text;
      };
    });
    const dock = [];
    const bare = [];
    for (let r = 0; r < rounds; r += 1) {
      // The dock: the command typed, the output streamed by the backend.
      const mark = await page.evaluate(() => {
        const T = window.vyn.state.terminal;
        const term = T.terms.get(T.activeId).term;
        term.clear();
        window.__sizes = [];
        window.__recording = true;
        const m = `DONE-${Math.random().toString(36).slice(2, 8)}`;
        window.__pending = window.__watch(term, () => window.__tail(term).includes(`${m}-2`));
        return m;
      });
      // Typed, not pasted: the shell takes a pasted line break as text.
      await page.keyboard.type(`yes | head -c ${mb * 1024 * 1024}; echo ${mark}-$((1+1))\r`);
      const res = await page.evaluate(async () => {
        const out = await window.__pending;
        window.__recording = false;
        return { ...out, bytes: window.__sizes.reduce((a, b) => a + b, 0), chunks: window.__sizes.length };
      });
      dock.push(res);
      // A bare widget of the same size, the same chunks of "y" lines written at once.
      const base = await page.evaluate(async () => {
        const T = window.vyn.state.terminal;
        const shown = T.terms.get(T.activeId).el;
        const host = document.createElement('div');
        const box = shown.getBoundingClientRect();
        host.style.cssText = `position:fixed;left:${box.left}px;top:${box.top}px;width:${box.width}px;height:${box.height}px;z-index:5;background:#fff`;
        document.body.appendChild(host);
        const term = new window.Terminal({ fontSize: 13, scrollback: 5000, fontFamily: 'ui-monospace, SFMono-Regular, Menlo, Consolas, monospace' });
        term.open(host);
        const sizes = window.__sizes;
        const enc = new TextEncoder();
        // The terminal's own line ends: "y" and CR LF, as the pty sends them.
        const pattern = enc.encode('y\r\n'.repeat(30000));
        let finished = false;
        const watch = window.__watch(term, () => finished);
        // The widget drops what waits beyond its own mark (50 MB): the bytes
        // go in as fast as it takes them, at most 4 MiB ahead of its parser.
        let off = 0;
        let pending = 0;
        let wake = null;
        for (const n of sizes) {
          const chunk = new Uint8Array(n);
          for (let i = 0; i < n; i += pattern.length) chunk.set(pattern.subarray(0, Math.min(pattern.length, n - i)), i);
          if (pending > 4 * 1048576) await new Promise((r) => { wake = r; });
          pending += n;
          term.write(chunk, () => {
            pending -= n;
            if (wake && pending <= 4 * 1048576) {
              const w = wake;
              wake = null;
              w();
            }
          });
          off += n;
        }
        term.write('', () => { finished = true; });
        const out = await watch;
        term.dispose();
        host.remove();
        return { ...out, bytes: off };
      });
      bare.push(base);
      if (!res.ended) console.log(`terminal round ${r + 1}: the stream did not end in 240 s; its last rows: ${await page.evaluate(() => { const T = window.vyn.state.terminal; return window.__tail(T.terms.get(T.activeId).term); })}`);
      console.log(`terminal round ${r + 1}: dock longest ${dock[r].longest.toFixed(1)} ms (${(dock[r].ms / 1000).toFixed(1)} s, ${(dock[r].bytes / 1048576).toFixed(1)} MiB in ${dock[r].chunks} messages) vs bare widget ${base.longest.toFixed(1)} ms (${(base.ms / 1000).toFixed(1)} s); load ${load()}`);
    }
    const d = median(dock.map((x) => x.longest));
    const b = median(bare.map((x) => x.longest));
    console.log(`terminal, ${mb} MiB of yes: longest frame dock ${fmt(dock.map((x) => x.longest))} ms vs bare ${fmt(bare.map((x) => x.longest))} ms; median ${d.toFixed(1)} vs ${b.toFixed(1)} (ratio ${(d / b).toFixed(2)})`);
    await context.close();
  } finally {
    await stopWorld(w);
  }
}

// ------------------------------------------------------------ ui_state

async function uiStatePart() {
  const srv = await startServer();
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  await context.addInitScript(() => {
    localStorage.setItem('vyn.disclaimer.ack', '1');
    localStorage.setItem('vyn.openChats.w', '["A"]');
  });
  const page = await context.newPage();
  await page.goto(`${srv.base}/?token=${TOKEN}`);
  await page.waitForFunction(() => window.vyn !== undefined);
  await srv.ui.waitStream();
  await page.evaluate(() => window.vyn.hideSplash());
  await page.evaluate(async () => {
    const v = window.vyn;
    v.handleServer({ type: 'ready', ok: true, workspace_id: 'w', task_id: 'A' });
    v.handleServer({ type: 'chats', workspace_id: 'w', active_task_id: 'A', chats: [{ task_id: 'A', title: 'A', is_empty: false }] });
    const items = [];
    for (let i = 0; i < 1000; i += 1) {
      const text = `Answer ${i} with **bold**, a list:\n\n- one\n- two\n\nand \`code\`.`;
      items.push({ kind: 'user', id: `u${i}`, run_id: `r${i}`, text: `Question ${i} about the workspace`, ts: '2026-12-18T09:00:00Z' });
      items.push({ kind: 'bubble', run_id: `r${i}`, ts: '2026-12-18T09:00:00Z', bubble: { type: 'ai', content: text, contentSegments: [{ afterToolCallId: null, text, order: 0, closed: true }], isDone: true } });
    }
    v.handleServer({ type: 'history', workspace_id: 'w', task_id: 'A', items, has_more: false });
    const frame = () => new Promise((r) => requestAnimationFrame(r));
    for (let k = 0; k < 600 && (v.state.history.painting || (v.state.historyWindow && v.state.historyWindow.pending.length)); k += 1) await frame();
    // Scrolled to the first turn, so that the whole chat is in the document.
    const box = document.getElementById('messages');
    for (let k = 0; k < 3000 && !box.querySelector('.msg-user[data-id="u0"]'); k += 1) {
      box.scrollTop = 0;
      await frame();
    }
  });
  const turnsShown = await page.evaluate(() => document.querySelectorAll('#messages .msg-user').length);
  const sizes = await page.evaluate(() => ({ html: document.documentElement.outerHTML.length, text: document.body.innerText.length }));
  let id = 0;
  const tool = [];
  const direct = [];
  for (let r = 0; r < rounds * 3; r += 1) {
    id += 1;
    const before = srv.ui.commands.length;
    tool.push(await page.evaluate(async (rid) => {
      const frame = () => new Promise((res) => requestAnimationFrame(res));
      await frame();
      const t0 = performance.now();
      window.vyn.handleServer({ type: 'client_action', request_id: rid, action: 'state', args: {} });
      await frame();
      return performance.now() - t0;
    }, `b${id}`));
    await until(() => srv.ui.commands.slice(before).some((c) => c.cmd?.request_id === `b${id}`), 'the answer');
    direct.push(await page.evaluate(async () => {
      const frame = () => new Promise((res) => requestAnimationFrame(res));
      await frame();
      const t0 = performance.now();
      window.__keep = [document.documentElement.outerHTML.length, document.body.innerText.length];
      await frame();
      return performance.now() - t0;
    }));
  }
  const a = median(tool);
  const b = median(direct);
  console.log(`ui_state "all", ${turnsShown} turns in the document (outer HTML ${(sizes.html / 1e6).toFixed(2)} M characters, text ${(sizes.text / 1e6).toFixed(2)} M): frame ${fmt(tool)} ms vs direct reads ${fmt(direct)} ms; median ${a.toFixed(1)} vs ${b.toFixed(1)} (ratio ${(a / b).toFixed(2)}); load ${load()}`);
  await context.close();
  await srv.close();
}

try {
  if (process.env.PLIMO_VYN_BACKEND && process.env.PLIMO_STAND_INS) await terminalPart();
  else console.log('terminal part skipped: PLIMO_VYN_BACKEND and PLIMO_STAND_INS name the programs');
  await uiStatePart();
} finally {
  await browser.close();
}
