// The page's UI channel against bare browser calls on the same page, same run.
//   node bench/ui_channel_bench.mjs [ROUNDS]
// 1. Command round trip: `sendCommand` (ordered chain, time-out, reply
//    checks) against a bare `fetch` of the same POST with the same body and
//    headers, taking turns, ROUNDS each. Prints both medians and the ratio.
// 2. 1,000 messages written to the event stream: the time from the first
//    message's arrival in a bare EventSource listener until the last one has
//    been dispatched to its handler by the page (parse, resume id, filters,
//    registry), against the time until the last one arrived in that bare
//    listener. Both streams get every message at once. Medians of 5 rounds.
// The backend side is the page tests' loopback stand-in (ui/test/page/harness.mjs),
// so both figures measure the page, not a backend. The page comes from
// ui/dist/static or PLIMO_UI_STATIC_DIR.
import { startServer, launchBrowser, openPage, TOKEN } from '../ui/test/page/harness.mjs';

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

// 2. 1,000 messages to the page's stream and to a bare listener on the same page.
const COUNT = 1000;
await page.evaluate(({ count, token }) => {
  window.__bench = { count, bareFirst: 0, bareLast: 0, pageLast: 0, bareSeen: 0, pageSeen: 0 };
  window.vyn.on('bench_item', () => {
    const b = window.__bench;
    b.pageSeen += 1;
    if (b.pageSeen === b.count) b.pageLast = performance.now();
  });
  const es = new EventSource(`/api/ui/events?sid=bench&since=0&token=${token}`);
  es.onmessage = (ev) => {
    const b = window.__bench;
    JSON.parse(ev.data);
    b.bareSeen += 1;
    if (b.bareSeen === 1) b.bareFirst = performance.now();
    if (b.bareSeen === b.count) b.bareLast = performance.now();
  };
}, { count: COUNT, token: TOKEN });
await srv.ui.waitStream();
const bareStream = srv.ui.streams.find((st) => st.sid === 'bench');
const payload = { type: 'bench_item', task_id: '', workspace_id: '', ui_generation: 0, text: 'x'.repeat(200) };
const pageTimes = [];
const bareTimes = [];
for (let r = 0; r < 5; r += 1) {
  await page.evaluate(() => Object.assign(window.__bench, { bareFirst: 0, bareLast: 0, pageLast: 0, bareSeen: 0, pageSeen: 0 }));
  for (let i = 0; i < COUNT; i += 1) {
    const id = srv.ui.nextEventId++;
    // Neither stream is always written first.
    const order = (i + r) % 2 === 0 ? [stream, bareStream] : [bareStream, stream];
    for (const st of order) srv.ui.emit({ ...payload, n: i }, { id, stream: st });
  }
  await page.waitForFunction(() => window.__bench.pageLast > 0 && window.__bench.bareLast > 0, null, { timeout: 60000 });
  const b = await page.evaluate(() => window.__bench);
  pageTimes.push(b.pageLast - b.bareFirst);
  bareTimes.push(b.bareLast - b.bareFirst);
}
const msgOurs = median(pageTimes);
const msgBare = median(bareTimes);
console.log(`${COUNT} messages: dispatched by the page after ${msgOurs.toFixed(2)} ms, arrived in a bare EventSource after ${msgBare.toFixed(2)} ms, ratio ${(msgOurs / msgBare).toFixed(3)} (from the first arrival, 5 rounds, medians)`);

await context.close();
await browser.close();
await srv.close();
