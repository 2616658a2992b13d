// The live browser view's drawing of screencast frames, in Debian's chromium.
//   node bench/page/browser_page_bench.mjs [ROUNDS] [FRAMES] [FPS]
// The page (the page tests' loopback server, PLIMO_UI_STATIC_DIR, an
// absolute path) opens the view; FRAMES (default 60) distinct 1920x1080
// JPEGs, made in the page beforehand, arrive as `browser_state` messages at
// FPS (default 30) through the page's own dispatcher (each message parsed
// from its JSON text first, as the transport does). Measured per frame: the
// main thread's time (the parse and the handler, plus the canvas drawing
// when the decoded picture is put on the canvas) and the longest animation
// frame meanwhile. The baseline, in the same page and the same rounds, sides
// taking turns: the same JPEGs drawn on a bare canvas of the view's size
// (an image per frame, drawn scaled on load). Each run has frames never seen
// before. Medians over ROUNDS (default 5).
import os from 'node:os';
import { startServer, launchBrowser, TOKEN } from '../../ui/test/page/harness.mjs';

const rounds = Number(process.argv[2] ?? 5);
const frames = Number(process.argv[3] ?? 60);
const fps = Number(process.argv[4] ?? 30);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fmt = (xs) => xs.map((x) => x.toFixed(2)).join(', ');
const load = () => os.loadavg()[0].toFixed(1);

const browser = await launchBrowser();
const srv = await startServer();
try {
  const context = await browser.newContext({ viewport: { width: 1600, height: 1000 } });
  await context.addInitScript(() => localStorage.setItem('vyn.disclaimer.ack', '1'));
  const page = await context.newPage();
  page.on('pageerror', (e) => console.log('page error', String(e)));
  await page.goto(`${srv.base}/?token=${TOKEN}`);
  await page.waitForFunction(() => window.vyn !== undefined);
  await srv.ui.waitStream();
  const sizes = await page.evaluate(async (n) => {
    const v = window.vyn;
    v.hideSplash();
    v.handleServer({ type: 'workspaces', workspaces: [{ id: 'w', name: 'w', path: '/tmp/w', type: 'local' }], focused_id: 'w', collapsed: false });
    // Opened as a user does, by the bar.
    document.getElementById('browser-bar').click();
    // Distinct frames with detail (gradients, text, noise), as a page is.
    const c = document.createElement('canvas');
    c.width = 1920;
    c.height = 1080;
    const g = c.getContext('2d');
    // Every run gets frames of its own: the engine keeps images it has
    // seen by their address, and a screencast never repeats a frame.
    let made = 0;
    window.__make = () => {
    window.__texts = [];
    window.__b64 = [];
    for (let j = 0; j < n; j += 1) {
      const i = made;
      made += 1;
      const grad = g.createLinearGradient(0, 0, 1920, 1080);
      grad.addColorStop(0, `hsl(${(i * 7) % 360} 60% 70%)`);
      grad.addColorStop(1, `hsl(${(i * 7 + 120) % 360} 60% 40%)`);
      g.fillStyle = grad;
      g.fillRect(0, 0, 1920, 1080);
      g.fillStyle = '#111';
      g.font = '22px sans-serif';
      for (let y = 40; y < 1080; y += 30) g.fillText(`Frame ${i}, line ${y}: the quick brown fox jumps over the lazy dog 0123456789`, 20 + ((i * 13) % 40), y);
      const img = g.getImageData(0, 0, 400, 300);
      for (let k = 0; k < img.data.length; k += 4) img.data[k] = (img.data[k] + ((k * 2654435761 + i) >>> 24)) & 255;
      g.putImageData(img, 1400, 700);
      const b64 = c.toDataURL('image/jpeg', 0.8).split(',')[1];
      window.__b64.push(b64);
      window.__texts.push(JSON.stringify({ type: 'browser_state', workspace_id: 'w', url: `http://127.0.0.1:1/${i}`, frame_b64: b64, viewport_w: 1920, viewport_h: 1080, ui_generation: 0 }));
    }
    };
    window.__make();
    await new Promise((r) => requestAnimationFrame(r));
    const view = document.querySelector('.browser-canvas');
    // The bare side: a canvas of the view's backing size over the page.
    const bare = document.createElement('canvas');
    bare.width = view.width;
    bare.height = view.height;
    const box = view.getBoundingClientRect();
    bare.style.cssText = `position:fixed;left:${box.left}px;top:${box.top}px;width:${box.width}px;height:${box.height}px;z-index:5`;
    bare.hidden = true;
    document.body.appendChild(bare);
    window.__bare = bare;
    // Both sides' drawing is timed where it happens.
    window.__drawMs = 0;
    window.__draws = 0;
    for (const cv of [view, bare]) {
      const ctx = cv.getContext('2d');
      const draw = ctx.drawImage.bind(ctx);
      ctx.drawImage = (...args) => {
        const t = performance.now();
        draw(...args);
        window.__drawMs += performance.now() - t;
        window.__draws += 1;
      };
    }
    // One run: the frames at the given rate, then until the last one is on
    // the canvas (bounded); the longest animation frame meanwhile.
    window.__run = (side, count, rate) => new Promise((resolve) => {
      window.__make();
      window.__drawMs = 0;
      window.__draws = 0;
      bare.hidden = side !== 'bare';
      let handlerMs = 0;
      let parseMs = 0;
      let sent = 0;
      let last = 0;
      let longest = 0;
      let finished = false;
      const lastB64 = window.__b64[count - 1];
      const t0 = performance.now();
      const tick = (ts) => {
        if (last) longest = Math.max(longest, ts - last);
        last = ts;
        if (!finished) requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
      const bareDone = { n: 0 };
      const give = () => {
        const i = sent;
        sent += 1;
        const t = performance.now();
        if (side === 'page') {
          const msg = JSON.parse(window.__texts[i]);
          parseMs += performance.now() - t;
          window.vyn.handleServer(msg);
        } else {
          const img = new Image();
          img.onload = () => {
            const ctx = bare.getContext('2d');
            ctx.fillStyle = '#12182a';
            ctx.fillRect(0, 0, bare.width, bare.height);
            const s = Math.min(bare.width / img.naturalWidth, bare.height / img.naturalHeight);
            const w = img.naturalWidth * s;
            const h = img.naturalHeight * s;
            ctx.drawImage(img, (bare.width - w) / 2, (bare.height - h) / 2, w, h);
            bareDone.n += 1;
            if (i === count - 1) bareDone.last = true;
          };
          img.src = `data:image/jpeg;base64,${window.__b64[i]}`;
        }
        handlerMs += performance.now() - t;
        if (sent < count) setTimeout(give, 1000 / rate);
      };
      give();
      const check = () => {
        const pageDone = side === 'page' && sent === count && window.vyn.state.browser.frameB64 === lastB64 && window.__lastDrawnB64 === lastB64;
        const elapsed = performance.now() - t0;
        if (pageDone || (side === 'bare' && bareDone.last) || elapsed > 60000) {
          finished = true;
          resolve({ perFrame: (handlerMs + window.__drawMs) / count, parse: parseMs / count, draw: window.__drawMs / count, longest, draws: window.__draws, ms: elapsed, timedOut: elapsed > 60000 });
        } else setTimeout(check, 5);
      };
      check();
    });
    // The view's last drawn frame, seen through the drawing it does.
    const viewCtx = view.getContext('2d');
    const timed = viewCtx.drawImage;
    viewCtx.drawImage = (img, ...rest) => {
      timed(img, ...rest);
      window.__lastDrawnB64 = img?.src?.slice('data:image/jpeg;base64,'.length);
    };
    return { canvas: [view.width, view.height], kb: Math.round(window.__b64.reduce((a, b) => a + b.length * 0.75, 0) / n / 1024) };
  }, frames);
  const pageRuns = [];
  const bareRuns = [];
  // A warm-up of each side first, not counted.
  await page.evaluate(([n, r]) => window.__run('page', n, r), [frames, fps]);
  await page.evaluate(([n, r]) => window.__run('bare', n, r), [frames, fps]);
  for (let r = 0; r < rounds; r += 1) {
    const order = r % 2 ? ['bare', 'page'] : ['page', 'bare'];
    for (const side of order) {
      const res = await page.evaluate(([s, n, rate]) => window.__run(s, n, rate), [side, frames, fps]);
      if (res.timedOut) console.log(`${side} round ${r} did not finish`);
      (side === 'page' ? pageRuns : bareRuns).push(res);
    }
  }
  const pm = median(pageRuns.map((x) => x.perFrame));
  const bm = median(bareRuns.map((x) => x.perFrame));
  const pl = median(pageRuns.map((x) => x.longest));
  const bl = median(bareRuns.map((x) => x.longest));
  console.log(`${frames} frames 1920x1080 (${sizes.kb} KiB each) at ${fps}/s on a ${sizes.canvas.join('x')} canvas, ${rounds} rounds; load ${load()}`);
  console.log(`main thread per frame: view ${fmt(pageRuns.map((x) => x.perFrame))} ms vs bare ${fmt(bareRuns.map((x) => x.perFrame))} ms; median ${pm.toFixed(2)} vs ${bm.toFixed(2)} (ratio ${(pm / bm).toFixed(2)})`);
  console.log(`of it in the view: the message's JSON parse ${fmt(pageRuns.map((x) => x.parse))} ms, the canvas drawing ${fmt(pageRuns.map((x) => x.draw))} ms (bare drawing ${fmt(bareRuns.map((x) => x.draw))} ms)`);
  console.log(`longest frame: view ${fmt(pageRuns.map((x) => x.longest))} ms vs bare ${fmt(bareRuns.map((x) => x.longest))} ms; median ${pl.toFixed(1)} vs ${bl.toFixed(1)} (ratio ${(pl / bl).toFixed(2)})`);
  console.log(`frames drawn: view ${pageRuns.map((x) => x.draws).join(', ')}; bare ${bareRuns.map((x) => x.draws).join(', ')} of ${frames}`);
  await context.close();
} finally {
  await srv.close();
  await browser.close();
}
