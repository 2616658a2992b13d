// Dictation's cost on the page's main thread, in Debian's chromium against a
// real vyn-backend with the speech engine and the generated tone model, the
// fake microphone playing the tone file:
// 1. each 4096-frame block of a 48 kHz context: the page's block handler
//    (resample, copy, queue) plus the synchronous part of its audio POST,
//    against copying the same block alone, timed in the same handler call
//    just before it (so the two take turns block by block); beside it, the
//    synchronous part of a bare fetch POST of the same bytes;
// 2. a "partial" event to its text in the composer (the field's input
//    event), against a bare text area given the same text in the same
//    event's listener.
//   PLIMO_VYN_BACKEND=... PLIMO_STAND_INS=... PLIMO_STT_TEST_DATA=... \
//   PLIMO_UI_STATIC_DIR=BUILD/backend/static node bench/page/stt_page_bench.mjs [SECONDS] [ROUNDS]
// The page's clock ticks in coarse steps (100 us without cross-origin
// isolation, with jitter): the figures are means over every block.
import os from 'node:os';
import { until } from '../../ui/test/page/harness.mjs';
import { startStandIns, startBackend, stopStandIns, wavOf, micBrowser } from '../../ui/test/page_stt/world.mjs';
import { openDictation, waitIdle } from '../../ui/test/page_stt/page.mjs';

const seconds = Number(process.argv[2] ?? 5);
const rounds = Number(process.argv[3] ?? 3);

const INIT = `(() => {
  const Real = window.AudioContext;
  window.__blocks = { page: [], copy: [], handler: [], post: [], barePost: [] };
  window.__partials = { page: [], bare: [] };
  let fetchMs = 0;
  const realFetch = window.fetch.bind(window);
  window.fetch = (url, init) => {
    const t0 = performance.now();
    const p = realFetch(url, init);
    if (String(url).includes('/api/stt/audio')) fetchMs += performance.now() - t0;
    return p;
  };
  window.AudioContext = class extends Real {
    constructor(options) {
      if (options && options.sampleRate) throw new DOMException('rate refused', 'NotSupportedError');
      super({ sampleRate: 48000 });
    }
    createScriptProcessor(...args) {
      const node = super.createScriptProcessor(...args);
      let handler = null;
      Object.defineProperty(node, 'onaudioprocess', {
        get: () => handler,
        set: (fn) => {
          handler = fn;
          node.addEventListener('audioprocess', (e) => {
            if (!handler) return;
            const c0 = performance.now();
            const copy = new Float32Array(e.inputBuffer.getChannelData(0));
            const c1 = performance.now();
            if (copy.length !== 4096) return;
            // A bare POST of the same bytes to a route that refuses it: the
            // browser's own cost of starting a request, for comparison.
            const b0 = performance.now();
            realFetch('/api/stt/audio?sid=none', { method: 'POST', body: copy }).catch(() => {});
            window.__blocks.barePost.push(performance.now() - b0);
            fetchMs = 0;
            const h0 = performance.now();
            handler(e);
            const h1 = performance.now();
            // The queued POST starts in a microtask right after the handler.
            queueMicrotask(() => queueMicrotask(() => {
              window.__blocks.page.push(h1 - h0 + fetchMs);
              window.__blocks.handler.push(h1 - h0);
              window.__blocks.post.push(fetchMs);
              window.__blocks.copy.push(c1 - c0);
            }));
          });
        },
      });
      return node;
    }
  };
  const RealES = window.EventSource;
  window.EventSource = class extends RealES {
    constructor(...a) {
      super(...a);
      const bare = document.createElement('textarea');
      this.addEventListener('message', (e) => {
        let ev;
        try { ev = JSON.parse(e.data); } catch { return; }
        if (!ev || ev.type !== 'partial') return;
        const t0 = performance.now();
        const input = document.getElementById('composer-input');
        const seen = () => { window.__partials.page.push(performance.now() - t0); };
        input.addEventListener('input', seen, { once: true });
        setTimeout(() => input.removeEventListener('input', seen), 0);
        const b0 = performance.now();
        bare.value = String(ev.text) + ' ';
        bare.dispatchEvent(new Event('input', { bubbles: true }));
        window.__partials.bare.push(performance.now() - b0);
      });
    }
  };
})();`;

const mean = (xs) => xs.reduce((a, b) => a + b, 0) / Math.max(1, xs.length);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const world = await startStandIns();
try {
  const backend = await startBackend(world, { model: 'tone', env: { STT_PARTIAL_INTERVAL: '0.1' } });
  const browser = await micBrowser(wavOf(world, 'tones.f32'));
  const rows = [];
  for (let r = 0; r < rounds; r += 1) {
    const { context, page, stt } = await openDictation(browser, backend, { init: INIT });
    await page.click('#btn-voice');
    await until(() => stt.filter((x) => x.route === 'audio').length >= Math.ceil((seconds * 48000) / 4096), `${seconds} s of blocks`, 60000 + seconds * 2000);
    await page.click('#btn-voice');
    await waitIdle(page);
    const blocks = await page.evaluate(() => window.__blocks);
    const partials = await page.evaluate(() => window.__partials);
    await context.close();
    rows.push({ page: mean(blocks.page), copy: mean(blocks.copy), n: blocks.page.length, handler: mean(blocks.handler), post: mean(blocks.post), barePost: mean(blocks.barePost),
      partial: mean(partials.page), bare: mean(partials.bare), np: partials.page.length });
  }
  await browser.close();
  for (const x of rows) {
    console.log(`block at 48 kHz: ${(x.page * 1000).toFixed(1)} us vs copy alone ${(x.copy * 1000).toFixed(1)} us (${(x.page / Math.max(x.copy, 1e-6)).toFixed(2)}) over ${x.n} blocks `
      + `(handler ${(x.handler * 1000).toFixed(1)} us, POST call ${(x.post * 1000).toFixed(1)} us vs a bare fetch call ${(x.barePost * 1000).toFixed(1)} us); `
      + `partial to field ${(x.partial * 1000).toFixed(1)} us vs bare text area ${(x.bare * 1000).toFixed(1)} us (${(x.partial / Math.max(x.bare, 1e-6)).toFixed(2)}) over ${x.np} partials`);
  }
  console.log(`median block ${(median(rows.map((x) => x.page)) * 1000).toFixed(1)} us vs ${(median(rows.map((x) => x.copy)) * 1000).toFixed(1)} us; `
    + `median partial ${(median(rows.map((x) => x.partial)) * 1000).toFixed(1)} us vs ${(median(rows.map((x) => x.bare)) * 1000).toFixed(1)} us; load ${os.loadavg().map((l) => l.toFixed(1)).join(' ')}`);
} finally {
  await stopStandIns(world);
}
