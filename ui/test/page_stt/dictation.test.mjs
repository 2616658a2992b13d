// Dictation in the page against a real vyn-backend with the real speech
// engine and the generated models: the fake microphone of chromium plays
// the tone file (a low, a high and a low tone, which the tone model writes
// as words), the three-word speech file, or nothing at all.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { assertClean, shotPath, until } from '../page/harness.mjs';
import { skip, startStandIns, startBackend, stopStandIns, wavOf, micBrowser } from './world.mjs';
import { openDictation, field, button, dialogOpen, waitIdle, audioPosted, routes, pressUnder, toneWords, toldInPage } from './page.mjs';

let world;
let browser;
let tone;

before(async () => {
  if (skip) return;
  world = await startStandIns();
  tone = await startBackend(world, { model: 'tone' });
  browser = await micBrowser(wavOf(world, 'tones.f32'));
});

after(async () => {
  await browser?.close();
  await stopStandIns(world);
});

async function dictateTones(page, stt) {
  await page.click('#btn-voice');
  await page.waitForFunction(() => document.getElementById('btn-voice').title === 'Dictate', null, { timeout: 30000 });
  await audioPosted(stt, 5.5);
}

test('the tones dictate into the field after its text, the second press keeps them, and the audio goes in order', { skip }, async () => {
  const { context, page, seen, alerts, stt } = await openDictation(browser, tone);
  try {
    await page.fill('#composer-input', 'A');
    let inputs = 0;
    await page.exposeFunction('__countInput', () => { inputs += 1; });
    await page.evaluate(() => document.getElementById('composer').addEventListener('input', () => window.__countInput()));
    await page.click('#btn-voice');
    assert.deepEqual(await button(page), { recording: true, pressed: 'true', title: 'Loading model…', disabled: false });
    await page.waitForFunction(() => document.getElementById('composer-input').value.startsWith('A low'), null, { timeout: 30000 });
    assert.equal((await button(page)).title, 'Dictate');
    await page.screenshot({ path: shotPath('stt-recording.png') });
    await audioPosted(stt, 5.5);
    const pressedAt = Date.now();
    await page.click('#btn-voice');
    await waitIdle(page);
    await until(async () => toneWords(await field(page)) === 'A low high low', 'the final text', 15000);
    assert.ok(inputs > 0, 'the field fired bubbling input events');
    assert.deepEqual(await button(page), { recording: false, pressed: 'false', title: 'Dictate', disabled: false });
    // Open, start with the id, audio blocks of 4096 samples one at a time, stop last.
    const r = routes(stt);
    assert.deepEqual(r.slice(0, 2), ['start', 'start']);
    assert.equal(JSON.parse(stt.filter((x) => x.route === 'start')[1].body).type, 'start');
    // The blocks still queued go out before the stop, unless sending them
    // takes longer than the page's 2 s bound (a starved machine): then the
    // stop overtakes them and only audio may follow it.
    const stopAt = stt.find((x) => x.route === 'stop').at;
    if (stopAt - pressedAt < 1800) assert.equal(r.at(-1), 'stop');
    else assert.ok(r.slice(r.indexOf('stop') + 1).every((x) => x === 'audio'), r.join(','));
    const audio = stt.filter((x) => x.route === 'audio');
    assert.ok(audio.every((x) => x.bytes === 16384), `block sizes ${[...new Set(audio.map((x) => x.bytes))]}`);
    assert.ok(audio.every((x) => x.sid === stt.at(-1).sid));
    assert.equal(stt.audioInFlightMax, 1, 'one audio request at a time');
    assert.deepEqual(alerts, []);
    assertClean(assert, seen, { allowStatus: [404] });
  } finally {
    await context.close();
  }
});

test('a context at 48 kHz or 44.1 kHz sends each block resampled to 16 kHz', { skip }, async () => {
  for (const [rate, sizes] of [[48000, [1365, 1366]], [44100, [1486, 1487]]]) {
    const init = `(() => {
      const Real = window.AudioContext;
      window.AudioContext = class extends Real {
        constructor(options) {
          if (options && options.sampleRate) throw new DOMException('rate refused', 'NotSupportedError');
          super({ sampleRate: ${rate} });
        }
      };
    })();`;
    const { context, page, stt, alerts } = await openDictation(browser, tone, { init });
    try {
      await dictateTones(page, stt);
      await page.click('#btn-voice');
      await waitIdle(page);
      await until(async () => toneWords(await field(page)) === 'low high low', `the final text at ${rate}`, 15000);
      const samples = new Set(stt.filter((x) => x.route === 'audio').map((x) => x.bytes / 4));
      assert.deepEqual([...samples].sort(), sizes, `${rate}`);
      assert.deepEqual(alerts, []);
    } finally {
      await context.close();
    }
  }
});

test('Escape while listening cancels: no final is asked for and the text is the last partial', { skip }, async () => {
  const { context, page, stt } = await openDictation(browser, tone);
  try {
    await page.click('#btn-voice');
    await page.waitForFunction(() => document.getElementById('composer-input').value.startsWith('low'), null, { timeout: 30000 });
    // The key is taken: its default is prevented.
    const taken = await page.evaluate(() => !document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true })));
    assert.equal(taken, true);
    await waitIdle(page);
    // Idle with the dialog closed, Escape is the page's again.
    assert.equal(await page.evaluate(() => !document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }))), false);
    await until(() => routes(stt).includes('cancel'), 'the cancel request');
    assert.ok(!routes(stt).includes('stop'));
    assert.ok((await field(page)).startsWith('low'));
  } finally {
    await context.close();
  }
});

test('microphone failures: refused without the grant, a late grant stopped at once', { skip }, async () => {
  {
    const { context, page, stt, alerts } = await openDictation(browser, tone, { grant: false });
    try {
      await page.click('#btn-voice');
      assert.deepEqual(await toldInPage(page), ['Microphone access was refused. Allow it to dictate.']);
      assert.deepEqual(alerts, []);
      await waitIdle(page);
      await until(() => routes(stt).includes('stop'), 'the stop request');
    } finally {
      await context.close();
    }
  }
  // No microphone: the browser's own words for it differ, the page's do not.
  // The advice on sound packages is the desktop window's; a tab is told to
  // check the browser.
  const missing = [
    [false, /^No microphone was found\. Connect one, and check that this browser may use it\.$/],
    [true, /^No microphone was found\. .*gstreamer1\.0-pipewire.*gstreamer1\.0-pulseaudio/],
  ];
  for (const [desktop, words] of missing) {
    for (const [name, message] of [['NotFoundError', 'Requested device not found'], ['OverconstrainedError', 'Invalid constraint']]) {
      // The page's own script names the window by the flag the backend
      // writes into it; a fixed property stands in for the window's flag.
      const init = `${desktop ? "Object.defineProperty(window, '__PLIMO_DESKTOP__', { value: '1', writable: false });" : ''}
        navigator.mediaDevices.getUserMedia = () => Promise.reject(new DOMException(${JSON.stringify(message)}, ${JSON.stringify(name)}));`;
      const { context, page, alerts } = await openDictation(browser, tone, { init });
      try {
        await page.click('#btn-voice');
        const said = await toldInPage(page);
        assert.equal(said.length, 1, said.join(' | '));
        assert.match(said[0], words, `${desktop ? 'window' : 'tab'}: ${name}`);
        assert.deepEqual(alerts, []);
        await waitIdle(page);
        if (desktop && name === 'OverconstrainedError') await page.screenshot({ path: shotPath('dictation-no-microphone.png') });
      } finally {
        await context.close();
      }
    }
  }
  {
    // The grant comes only once the test lets it, after the second press.
    const init = `(() => {
      const real = navigator.mediaDevices.getUserMedia.bind(navigator.mediaDevices);
      window.__tracks = [];
      navigator.mediaDevices.getUserMedia = (c) => new Promise((resolve, reject) => {
        window.__releaseGrant = () => real(c).then((s) => { window.__tracks.push(...s.getTracks()); resolve(s); }, reject);
      });
    })();`;
    const { context, page, stt, alerts } = await openDictation(browser, tone, { init });
    try {
      await page.click('#btn-voice');
      await page.waitForFunction(() => typeof window.__releaseGrant === 'function', null, { timeout: 30000 });
      await page.click('#btn-voice');
      await waitIdle(page);
      await page.evaluate(() => window.__releaseGrant());
      await page.waitForFunction(() => window.__tracks.length > 0 && window.__tracks.every((t) => t.readyState === 'ended'), null, { timeout: 10000 });
      assert.ok(routes(stt).includes('cancel'));
      assert.ok(!routes(stt).includes('audio'));
      assert.deepEqual(alerts, []);
    } finally {
      await context.close();
    }
  }
});

test('service failures: a refused open request, and a page outside a secure context', { skip }, async () => {
  {
    const { context, page, stt, alerts } = await openDictation(browser, tone);
    try {
      await page.route('**/api/stt/start', (r) => r.fulfill({ status: 403, contentType: 'application/json', body: '{"error": "origin check failed"}' }));
      await page.click('#btn-voice');
      assert.deepEqual(await toldInPage(page), ['Could not open the speech service: origin check failed']);
      assert.deepEqual(alerts, []);
      await waitIdle(page);
      assert.deepEqual(routes(stt), ['start']);
    } finally {
      await context.close();
    }
  }
  {
    // The built page under a plain-http name that is not local, no backend address.
    const context = await browser.newContext();
    const page = await context.newPage();
    const alerts = [];
    const asked = [];
    page.on('dialog', (d) => { alerts.push(d.message()); d.dismiss().catch(() => {}); });
    await context.route('http://plimo.test/**', async (r) => {
      const url = new URL(r.request().url());
      if (url.pathname.startsWith('/api/stt/')) asked.push(url.pathname);
      if (url.pathname === '/' || url.pathname.startsWith('/static/')) {
        const res = await fetch(`${tone.base}${url.pathname}`);
        return r.fulfill({ status: res.status, headers: { 'content-type': res.headers.get('content-type') ?? 'text/plain' }, body: Buffer.from(await res.arrayBuffer()) });
      }
      return r.fulfill({ status: 404, body: '' });
    });
    try {
      await page.goto('http://plimo.test/');
      await page.waitForSelector('#btn-voice');
      await page.evaluate(() => { document.getElementById('btn-voice').disabled = false; document.getElementById('btn-voice').click(); });
      assert.deepEqual(await toldInPage(page), ['Microphone access requires a secure (HTTPS) context.']);
      assert.deepEqual(alerts, []);
      assert.deepEqual(asked, []);
      assert.deepEqual(await button(page), { recording: false, pressed: 'false', title: 'Dictate', disabled: false });
    } finally {
      await context.close();
    }
  }
});

test('bad events are ignored, a closed stream shows nothing, and a press still cancels', { skip }, async () => {
  const { context, page, seen, stt } = await openDictation(browser, tone);
  try {
    let served = 0;
    const big = 'x'.repeat(1024 * 1024);
    await page.route('**/api/stt/events**', (r) => {
      served += 1;
      if (served > 1) return r.fulfill({ status: 404, contentType: 'application/json', body: '{"error": "stt session not found"}' });
      const frames = ['not json', '{"type": "mystery"}', '[1, 2]', JSON.stringify({ type: 'model_status', present: false }),
        JSON.stringify({ type: 'download_progress', percent: '55' }), JSON.stringify({ type: 'partial', text: big }),
        JSON.stringify({ type: 'partial' })];
      return r.fulfill({ status: 200, contentType: 'text/event-stream', body: frames.map((d) => `id: 0\nevent: message\ndata: ${d}\n\n`).join('') });
    });
    await page.fill('#composer-input', 'A');
    await page.click('#btn-voice');
    // The text percent counts as none; the big partial went in, the empty one took it out.
    await page.waitForFunction(() => document.querySelector('.voice-progress-label')?.textContent === '0%', null, { timeout: 10000 });
    await until(async () => (await field(page)) === 'A', 'the empty partial');
    await until(() => served >= 2, 'the reconnection refused');
    assert.equal(await dialogOpen(page), true);
    await pressUnder(page);
    await waitIdle(page);
    assert.equal(await dialogOpen(page), false);
    await until(() => routes(stt).filter((r) => r === 'cancel').length === 1, 'one cancel request');
    assert.deepEqual(seen.pageErrors, []);
  } finally {
    await context.close();
  }
});
