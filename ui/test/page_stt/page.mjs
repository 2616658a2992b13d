// One dictation page: a fresh context signed in at the backend, the
// microphone granted (unless told otherwise), the native dialogs (none are
// expected: the page says what went wrong in its toasts) and the dictation
// requests recorded in order.
import { openPage, pastSplash, until } from '../page/harness.mjs';

const ACK = { 'vyn.disclaimer.ack': '1' };

export async function openDictation(browser, backend, { grant = true, init = null, locale, ready = true } = {}) {
  const allow = (context) => context.grantPermissions(['microphone'], { origin: backend.base });
  // A page with a script of the test's goes in with it and the grant from its
  // first load; the others load first and are granted the microphone then.
  const prepare = init ? async (context) => {
    if (grant) await allow(context);
    await context.addInitScript(init);
  } : undefined;
  const opened = await openPage(browser, { base: backend.base }, { storage: ACK, locale, prepare });
  const { context, page } = opened;
  if (grant && !init) await allow(context);
  const alerts = [];
  page.on('dialog', (d) => { alerts.push(d.message()); d.dismiss().catch(() => {}); });
  // Every dictation request in order, with its body size and when it ended.
  const stt = [];
  // The most audio requests in flight at once.
  stt.audioInFlight = 0;
  stt.audioInFlightMax = 0;
  page.on('request', (r) => {
    const url = new URL(r.url());
    if (!url.pathname.startsWith('/api/stt/')) return;
    const route = url.pathname.slice(9);
    if (route === 'audio') stt.audioInFlightMax = Math.max(stt.audioInFlightMax, ++stt.audioInFlight);
    stt.push({ req: r, route, sid: url.searchParams.get('sid'), bytes: r.postDataBuffer()?.length ?? 0, body: r.postData(), done: false, at: Date.now() });
  });
  const finish = (r) => {
    const e = stt.find((x) => x.req === r);
    if (!e || e.done) return;
    e.done = true;
    if (e.route === 'audio') stt.audioInFlight -= 1;
  };
  page.on('requestfinished', finish);
  page.on('requestfailed', finish);
  if (ready) await readyToDictate(page, backend);
  return { ...opened, alerts, stt };
}

/// What the page told the user in its toasts, once it has told something.
export async function toldInPage(page, timeout = 30000) {
  await page.waitForSelector('.app-toast-text', { timeout });
  return page.$$eval('.app-toast-text', (ns) => ns.map((n) => n.textContent));
}

/// Signed in, past the splash, a workspace there (the composer stands
/// behind the empty-workspace card until then), the button enabled.
export async function readyToDictate(page, backend) {
  await page.waitForFunction(() => window.vyn.state.transport.streamAuthenticated, null, { timeout: 30000 });
  await pastSplash(page);
  if (await page.$eval('#workspace-empty', (e) => !e.classList.contains('hidden') && e.getClientRects().length > 0).catch(() => false)) {
    await page.evaluate((p) => window.vyn.sendCommand({ type: 'workspace_add', path: p }), backend.project);
    await page.waitForFunction(() => window.vyn.state.readyOk && window.vyn.state.readyTaskId, null, { timeout: 30000 });
  }
  await page.waitForFunction(() => !document.getElementById('btn-voice').disabled, null, { timeout: 30000 });
}

export const field = (page) => page.$eval('#composer-input', (i) => i.value);
export const button = (page) => page.$eval('#btn-voice', (b) => ({
  recording: b.classList.contains('recording'), pressed: b.getAttribute('aria-pressed'), title: b.title, disabled: b.disabled,
}));
export const dialogOpen = (page) => page.$eval('#voice-modal', (m) => !m.classList.contains('hidden'));

export async function waitIdle(page, ms = 15000) {
  await page.waitForFunction(() => {
    const b = document.getElementById('btn-voice');
    return !b.classList.contains('recording') && b.getAttribute('aria-pressed') === 'false';
  }, null, { timeout: ms });
}

/// Waits until the page has posted `seconds` of 16 kHz audio.
export async function audioPosted(stt, seconds, ms = 30000) {
  await until(() => stt.filter((x) => x.route === 'audio').reduce((n, x) => n + x.bytes, 0) >= seconds * 64000, `${seconds} s of audio`, ms);
}

/// The dictation requests' routes in order, the event stream left out.
export const routes = (stt) => stt.map((x) => x.route).filter((r) => r !== 'events');

/// A press of the button while the dialog covers it (as a keyboard or an
/// assistive tool can still give).
export const pressUnder = (page) => page.locator('#btn-voice').dispatchEvent('click');

/// The tone file's words with repeats folded: on a loaded machine the fake
/// microphone's capture may drop a few milliseconds inside a tone, which the
/// tone model hears as the same word twice; the file itself never repeats one.
export const toneWords = (text) => text.split(' ').filter((w, i, all) => i === 0 || w !== all[i - 1]).join(' ');
