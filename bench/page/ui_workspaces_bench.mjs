// The add-workspace dialog's path suggestions against a real vyn-backend.
//   PLIMO_VYN_BACKEND=... PLIMO_STAND_INS=... [PLIMO_UI_STATIC_DIR=...] node bench/page/ui_workspaces_bench.mjs [ROUNDS]
// (defaults: the programs and the page of build/clang).
// 1. From one keystroke in the path field (an input event) until the page has
//    drawn the suggestions, against the suggest route's own answer time: a bare
//    fetch of the same request from the same page, taking turns, ROUNDS each.
//    The keystroke's figure holds the 120 ms wait after the last keystroke;
//    the ratio is given with and without it.
// 2. The suggest requests the page makes for a burst of 20 keystrokes typed
//    30 ms apart, and 20 typed 200 ms apart.
import os from 'node:os';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
process.env.PLIMO_VYN_BACKEND ??= path.join(repo, 'build/clang/backend/vyn-backend');
process.env.PLIMO_STAND_INS ??= path.join(repo, 'build/clang/tools/stand_ins/plimo-stand-ins');
process.env.PLIMO_UI_STATIC_DIR ??= path.join(repo, 'build/clang/backend/static');
const { launchBrowser, openPage, until, TOKEN } = await import('../../ui/test/page/harness.mjs');
const { startWorld, stopWorld } = await import('../../ui/test/page_workspaces/world.mjs');

const rounds = Number(process.argv[2] ?? 100);
const DEBOUNCE_MS = 120;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const w = await startWorld();
const browser = await launchBrowser();
try {
  for (let i = 0; i < 40; i += 1) fs.mkdirSync(path.join(w.home, 'bench', `dir${String(i).padStart(3, '0')}`), { recursive: true });
  const prefix = `${w.home}/bench/dir0`;
  const { page } = await openPage(browser, { base: w.base }, { storage: { 'vyn.disclaimer.ack': '1' } });
  await page.evaluate(() => document.getElementById('btn-workspace-add').click());
  await page.waitForSelector('#workspace-browse-list .workspace-browse-item');

  // 1. In the page: a keystroke's input event to the drawn list, and a bare fetch.
  const times = await page.evaluate(async ({ n, token, value }) => {
    const field = document.getElementById('workspace-browse-path');
    const box = document.getElementById('workspace-path-suggest');
    const drawn = () => new Promise((resolve) => {
      const obs = new MutationObserver(() => {
        if (!box.classList.contains('hidden') && box.querySelector('.path-suggest-item')) {
          obs.disconnect();
          resolve(performance.now());
        }
      });
      obs.observe(box, { childList: true, attributes: true });
    });
    const ours = [];
    const bare = [];
    for (let i = 0; i < n; i += 1) {
      // Escape closes an open list (with the list closed it would close the dialog).
      if (!box.classList.contains('hidden')) field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
      field.value = value;
      const done = drawn();
      const t0 = performance.now();
      field.dispatchEvent(new Event('input', { bubbles: true }));
      ours.push((await done) - t0);
      const t1 = performance.now();
      const res = await fetch(`/api/os/browse/suggest?path=${encodeURIComponent(value)}`, { headers: { 'X-Plimo-Token': token }, cache: 'no-store' });
      await res.json();
      bare.push(performance.now() - t1);
    }
    return { ours, bare };
  }, { n: rounds, token: TOKEN, value: prefix });
  const ours = median(times.ours);
  const bare = median(times.bare);
  console.log(`keystroke to drawn suggestions ${ours.toFixed(2)} ms (of which the ${DEBOUNCE_MS} ms wait), the suggest route alone ${bare.toFixed(2)} ms; ratio ${(ours / bare).toFixed(2)}, without the wait ${((ours - DEBOUNCE_MS) / bare).toFixed(2)} (${rounds} each, medians)`);

  // 2. Requests for a burst of 20 keystrokes.
  const suggests = [];
  page.on('request', (req) => { if (req.url().includes('/api/os/browse/suggest')) suggests.push(req.url()); });
  for (const delay of [30, 200]) {
    await page.fill('#workspace-browse-path', `${w.home}/bench/`);
    await new Promise((r) => setTimeout(r, 400));
    const before = suggests.length;
    await page.type('#workspace-browse-path', 'dir0'.padEnd(20, '0'), { delay });
    await new Promise((r) => setTimeout(r, 400));
    await until(() => suggests.length > before, 'a suggest request');
    console.log(`20 keystrokes ${delay} ms apart: ${suggests.length - before} suggest request(s)`);
  }
  console.log(`machine load ${os.loadavg()[0].toFixed(1)} (one-minute average at the end)`);
} finally {
  await browser.close();
  await stopWorld(w);
}
