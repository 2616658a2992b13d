// The page's UI channel against bare browser calls on the same page, same run.
//   node bench/page/ui_channel_bench.mjs [ROUNDS]
// 1. Command round trip: `sendCommand` (ordered chain, time-out, reply
//    checks) against a bare `fetch` of the same POST with the same body and
//    headers, taking turns, ROUNDS each. Prints both medians and the ratio.
// 2. 1,000 messages written to the event stream: from the first message's
//    arrival until the last one has been dispatched to its handler by the page
//    (parse, resume id, filters, registry), against the same 1,000 messages
//    arriving in a bare EventSource listener on the same page; in turns,
//    medians of 5 rounds each.
// The backend side is the page tests' loopback stand-in (ui/test/page/harness.mjs),
// so both figures measure the page, not a backend. The page comes from
// ui/dist/static or PLIMO_UI_STATIC_DIR.
import os from 'node:os';
import { startServer, launchBrowser, openPage, until, TOKEN } from '../../ui/test/page/harness.mjs';

const rounds = Number(process.argv[2] ?? 200);
const srv = await startServer();
const browser = await launchBrowser();
const { page, context } = await openPage(browser, srv, { storage: { 'vyn.disclaimer.ack': '1' } });
const stream = await srv.ui.waitStream();
await page.waitForFunction(() => window.vyn.state.transport.sseReady);

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// 1. Command round trips, measured inside the page.
const trips = await page.evaluate(async ({ n, token }) => {
  const cmd = { type: 'set_mode', mode: 'agent' };
  const ours = [];
  const bare = [];
  for (let i = 0; i < n; i += 1) {
    let t = performance.now();
    await window.vyn.sendCommand(cmd);
    ours.push(performance.now() - t);
    t = performance.now();
    const res = await fetch('/api/ui/cmd', {
      method: 'POST', credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json', 'X-Plimo-Token': token },
      body: JSON.stringify({ ...cmd, sid: window.vyn.state.sessionId }),
    });
    await res.json();
    bare.push(performance.now() - t);
  }
  return { ours, bare };
}, { n: rounds, token: TOKEN });
const cmdOurs = median(trips.ours);
const cmdBare = median(trips.bare);
console.log(`command round trip: sendCommand ${cmdOurs.toFixed(3)} ms, bare fetch ${cmdBare.toFixed(3)} ms, ratio ${(cmdOurs / cmdBare).toFixed(3)} (${rounds} each, medians)`);

// 2. 1,000 messages to the page's stream, and the same 1,000 to a bare
// listener on the same page, in turns: from the first message's arrival to
// the last one's (dispatched to its handler, or received by the bare listener).
const COUNT = 1000;
await page.evaluate(({ count, token }) => {
  const fresh = () => ({ first: 0, last: 0, seen: 0 });
  window.__bench = { count, page: fresh(), bare: fresh(), fresh };
  const tick = (b) => {
    b.seen += 1;
    if (b.seen === 1) b.first = performance.now();
    if (b.seen === window.__bench.count) b.last = performance.now();
  };
  window.vyn.on('bench_item', () => tick(window.__bench.page));
  const es = new EventSource(`/api/ui/events?sid=bench&since=0&token=${token}`);
  es.onmessage = (ev) => {
    JSON.parse(ev.data);
    tick(window.__bench.bare);
  };
}, { count: COUNT, token: TOKEN });
await until(() => srv.ui.streams.some((st) => st.sid === 'bench'), 'the bare stream');
const bareStream = srv.ui.streams.find((st) => st.sid === 'bench');
const payload = { type: 'bench_item', task_id: '', workspace_id: '', ui_generation: 0, text: 'x'.repeat(200) };
const pageTimes = [];
const bareTimes = [];
for (let r = 0; r < 10; r += 1) {
  const which = r % 2 === 0 ? 'page' : 'bare';
  await page.evaluate((w) => { window.__bench[w] = window.__bench.fresh(); }, which);
  for (let i = 0; i < COUNT; i += 1) srv.ui.emit({ ...payload, n: i }, { stream: which === 'page' ? stream : bareStream });
  await page.waitForFunction((w) => window.__bench[w].last > 0, which, { timeout: 60000 });
  const b = await page.evaluate((w) => window.__bench[w], which);
  (which === 'page' ? pageTimes : bareTimes).push(b.last - b.first);
}
const msgOurs = median(pageTimes);
const msgBare = median(bareTimes);
console.log(`${COUNT} messages: the page dispatched them in ${msgOurs.toFixed(2)} ms, a bare EventSource received them in ${msgBare.toFixed(2)} ms, ratio ${(msgOurs / msgBare).toFixed(3)} (first to last arrival, 5 rounds each, medians)`);

console.log(`machine load ${os.loadavg()[0].toFixed(1)} (one-minute average at the end)`);
await context.close();
await browser.close();
await srv.close();
