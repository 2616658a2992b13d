// The page's first paint and its bytes on the wire.
//   node bench/page/page_bench.mjs [ROUNDS]
// 1. Navigation to the shell's first paint (first-contentful-paint: the boot
//    splash over the whole page) against a blank page that references the same
//    style sheets and scripts, in the same run, taking turns, each in a fresh
//    browser context (cold cache). Prints both medians and the ratio.
// 2. Bytes transferred for everything the page loads with gzip against the raw
//    sizes, read from chromium's own count of encoded and decoded bytes.
// The page is served by the page tests' loopback server (gzip on, as the
// backend's compression layer does) from ui/dist/static or PLIMO_UI_STATIC_DIR.
// With PLIMO_PAGE_BASE (the address of a running vyn-backend started with
// PLIMO_LAUNCH_TOKEN set to the tests' token) the bytes are measured there.
import os from 'node:os';
import fs from 'node:fs';
import path from 'node:path';
import { startServer, launchBrowser, STATIC_DIR, TOKEN } from '../../ui/test/page/harness.mjs';

const rounds = Number(process.argv[2] ?? 15);
const page = fs.readFileSync(path.join(STATIC_DIR, 'index.html'), 'utf8');
const refs = [
  ...[...page.matchAll(/<link rel="stylesheet" href="([^"]+)">/g)].map((m) => `<link rel="stylesheet" href="${m[1]}">`),
  ...[...page.matchAll(/<script defer src="([^"]+)"><\/script>/g)].map((m) => `<script defer src="${m[1]}"></script>`),
];
const blank = `<!doctype html><html><head><meta charset="utf-8"><link rel="icon" href="data:,">${refs.join('')}</head><body><p>.</p></body></html>`;

const srv = await startServer({ pages: { '/bench-blank': blank }, gzip: true });
const browser = await launchBrowser();

async function paintMs(url) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const p = await context.newPage();
  await p.goto(url, { waitUntil: 'load' });
  const ms = await p.evaluate(() => new Promise((resolve) => {
    const done = () => {
      const e = performance.getEntriesByName('first-contentful-paint')[0];
      if (e) resolve(e.startTime);
      else requestAnimationFrame(done);
    };
    done();
  }));
  await context.close();
  return ms;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const shell = [];
const base = [];
await paintMs(`${srv.base}/?token=${TOKEN}`); // warm the browser process, not the page cache
for (let i = 0; i < rounds; i++) {
  base.push(await paintMs(`${srv.base}/bench-blank`));
  shell.push(await paintMs(`${srv.base}/?token=${TOKEN}`));
}
console.log(`first paint: shell ${median(shell).toFixed(1)} ms, blank page with the same files ${median(base).toFixed(1)} ms, ratio ${(median(shell) / median(base)).toFixed(3)} (${rounds} rounds, medians)`);

const context = await browser.newContext();
const p = await context.newPage();
const sizes = [];
p.on('requestfinished', async (req) => {
  const res = await req.response();
  if (!res) return;
  sizes.push(Promise.all([req.sizes(), res.body()]).then(([s, body]) => ({ url: req.url(), wire: s.responseBodySize, raw: body.length })));
});
const bytesBase = process.env.PLIMO_PAGE_BASE || srv.base;
await p.goto(`${bytesBase}/?token=${TOKEN}`, { waitUntil: 'networkidle' });
await p.evaluate(async () => {
  await document.fonts.load('16px Inter');
  await document.fonts.load('600 16px Inter');
  await document.fonts.load('16px "DM Mono"');
});
await p.waitForLoadState('networkidle');
const all = await Promise.all(sizes);
const wire = all.reduce((n, s) => n + s.wire, 0);
const raw = all.reduce((n, s) => n + s.raw, 0);
console.log(`bytes (${process.env.PLIMO_PAGE_BASE ? 'vyn-backend' : 'loopback stand-in'}): ${all.length} answers, ${wire} bytes transferred with gzip against ${raw} raw, ratio ${(wire / raw).toFixed(3)}`);
console.log(`machine load ${os.loadavg()[0].toFixed(1)} (one-minute average at the end)`);
await context.close();
await browser.close();
await srv.close();
