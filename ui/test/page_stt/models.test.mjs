// Dictation with the other models and backends: the model's one-time
// download with its question and progress, the speech model on spoken
// words, the large model whose final decode outlasts the stop, and a
// backend without the speech engine; the sign-in gate and both languages.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { assertClean, shotPath, until } from '../page/harness.mjs';
import { skip, startStandIns, startBackend, stopStandIns, signIn, wavOf, micBrowser } from './world.mjs';
import { openDictation, readyToDictate, field, button, dialogOpen, waitIdle, audioPosted, routes, pressUnder, toneWords, toldInPage } from './page.mjs';

let world;
let tones;
let words;

before(async () => {
  if (skip) return;
  world = await startStandIns({ hubPieceMs: 60 });
  tones = await micBrowser(wavOf(world, 'tones.f32'));
  words = await micBrowser(wavOf(world, 'three.f32'));
});

after(async () => {
  await tones?.close();
  await words?.close();
  await stopStandIns(world);
});

const detail = (page) => page.$eval('.voice-modal-detail', (p) => p.textContent);

test('model absent: the question, ways out of it, and the download in steps up to 100% before the microphone', { skip }, async () => {
  const b = await startBackend(world);
  // Cancel, the close button and Escape cancel; a backdrop click does nothing.
  for (const way of ['cancel', 'close', 'escape']) {
    const { context, page, stt, alerts } = await openDictation(tones, b);
    try {
      await page.click('#btn-voice');
      await page.waitForSelector('#voice-download-btn', { timeout: 15000 });
      assert.equal(await page.$eval('.voice-modal-text', (p) => p.textContent), 'Download speech recognition model?');
      assert.equal(await detail(page), '~225 MB (model.int8.onnx). The model is stored locally and works offline.');
      assert.equal(await page.$eval('#voice-modal-title', (h) => h.textContent), 'Voice Input');
      if (way === 'cancel') {
        await page.screenshot({ path: shotPath('stt-confirm.png') });
        await page.mouse.click(5, 5);
        assert.equal(await dialogOpen(page), true, 'a backdrop click leaves it open');
        await page.click('#voice-cancel-btn');
      } else if (way === 'close') await page.click('#voice-modal-close');
      else await page.keyboard.press('Escape');
      await waitIdle(page);
      assert.equal(await dialogOpen(page), false, way);
      await until(() => routes(stt).filter((r) => r === 'cancel').length === 1, `one cancel (${way})`);
      assert.deepEqual(routes(stt), ['start', 'cancel'], way);
      assert.deepEqual(alerts, []);
    } finally {
      await context.close();
    }
  }
  // Download: the progress in steps, then "ready" and the microphone.
  const { context, page, seen, stt, alerts } = await openDictation(tones, b);
  try {
    const shown = [];
    await page.exposeFunction('__progress', (text) => shown.push(text));
    await page.evaluate(() => new MutationObserver(() => {
      const label = document.querySelector('.voice-progress-label');
      if (label) window.__progress(label.textContent);
    }).observe(document.getElementById('voice-modal-body'), { childList: true, subtree: true }));
    await page.click('#btn-voice');
    await page.click('#voice-download-btn');
    await page.waitForSelector('.voice-progress-fill', { timeout: 5000 });
    await page.screenshot({ path: shotPath('stt-progress.png') });
    await page.waitForFunction(() => document.getElementById('btn-voice').title === 'Dictate', null, { timeout: 60000 });
    assert.equal(await dialogOpen(page), false);
    const pcts = shown.map((x) => Number.parseInt(x, 10));
    assert.equal(shown[0], '0%');
    assert.equal(pcts.at(-1), 100);
    assert.ok(new Set(pcts).size >= 5, `steps ${shown}`);
    assert.deepEqual(pcts, [...pcts].sort((x, y) => x - y));
    await audioPosted(stt, 1);
    await page.click('#btn-voice');
    await waitIdle(page);
    assert.deepEqual(alerts, []);
    assertClean(assert, seen, { allowStatus: [404] });
  } finally {
    await context.close();
  }
});

test('a press during the download cancels it; the texts in Russian', { skip }, async () => {
  const b = await startBackend(world);
  const { context, page, stt, alerts } = await openDictation(tones, b, { locale: 'ru-RU' });
  try {
    assert.equal(await page.$eval('#btn-voice', (x) => x.title), 'Диктовать');
    await page.click('#btn-voice');
    await page.waitForSelector('#voice-download-btn', { timeout: 15000 });
    assert.equal(await page.$eval('.voice-modal-text', (p) => p.textContent), 'Скачать модель распознавания речи?');
    assert.equal(await detail(page), '~225 МБ (model.int8.onnx). Модель сохраняется локально и будет работать без интернета.');
    assert.equal(await page.$eval('#voice-download-btn', (x) => x.textContent), 'Скачать');
    assert.equal(await page.$eval('#voice-modal-title', (h) => h.textContent), 'Голосовой ввод');
    await page.click('#voice-download-btn');
    await page.waitForFunction(() => /^[1-9]\d?%$/.test(document.querySelector('.voice-progress-label')?.textContent ?? ''), null, { timeout: 15000 });
    assert.equal(await page.$eval('.voice-modal-text', (p) => p.textContent), 'Загрузка модели…');
    await pressUnder(page);
    await waitIdle(page);
    assert.equal(await dialogOpen(page), false);
    assert.equal((await button(page)).title, 'Диктовать');
    await until(() => routes(stt).filter((r) => r === 'cancel').length === 1, 'one cancel');
    assert.deepEqual(alerts, []);
  } finally {
    await context.close();
  }
});

test('an event without a size hint shows the default size', { skip }, async () => {
  const b = world.backends[0];
  const { context, page } = await openDictation(tones, b);
  try {
    await page.route('**/api/stt/events**', (r) => r.fulfill({
      status: 200, contentType: 'text/event-stream', body: `data: ${JSON.stringify({ type: 'model_status', present: false })}\n\n`,
    }));
    await page.click('#btn-voice');
    await page.waitForSelector('#voice-download-btn', { timeout: 15000 });
    assert.equal(await detail(page), '~225 MB. The model is stored locally and works offline.');
    await page.keyboard.press('Escape');
    await waitIdle(page);
  } finally {
    await context.close();
  }
});

test('the speech model writes three spoken words', { skip }, async () => {
  const b = await startBackend(world, { model: 'voice' });
  const { context, page, stt, alerts } = await openDictation(words, b);
  try {
    await page.click('#btn-voice');
    await page.waitForFunction(() => document.getElementById('btn-voice').title === 'Dictate', null, { timeout: 30000 });
    await audioPosted(stt, 4);
    await page.click('#btn-voice');
    await waitIdle(page);
    await until(async () => (await field(page)) === 'word word word', 'the three words', 15000);
    assert.deepEqual(alerts, []);
  } finally {
    await context.close();
  }
});

test('a slow final decode: the whole final reaches the field after the last block, and an edit after stop wins', { skip }, async () => {
  // Partials see only the last 2 s; the final sees all of it.
  const b = await startBackend(world, { model: 'large', env: { STT_PARTIAL_WINDOW: '2' } });
  for (const edit of [false, true]) {
    const { context, page, stt, alerts } = await openDictation(tones, b);
    try {
      await page.fill('#composer-input', 'A');
      await page.click('#btn-voice');
      await page.waitForFunction(() => document.getElementById('btn-voice').title === 'Dictate', null, { timeout: 30000 });
      await audioPosted(stt, 5.5, 60000);
      await page.click('#btn-voice');
      if (edit) await page.evaluate(() => { const i = document.getElementById('composer-input'); i.value = 'mine'; i.dispatchEvent(new Event('input', { bubbles: true })); });
      await waitIdle(page);
      await until(() => stt.some((x) => x.route === 'stop' && x.done), 'the stop answer', 60000);
      const stop = stt.findIndex((x) => x.route === 'stop');
      const lastAudio = stt.map((x) => x.route).lastIndexOf('audio');
      assert.ok(lastAudio < stop, 'the last block goes before the stop request');
      assert.ok(stt.slice(0, stop).every((x) => x.route !== 'audio' || x.done));
      if (edit) {
        // The final has been handled once the page let its event stream go.
        await until(() => stt.filter((x) => x.route === 'events').every((x) => x.done), 'the stream closed', 10000);
        assert.equal(await field(page), 'mine');
      } else {
        await until(async () => toneWords(await field(page)) === 'A low high low', 'the whole final', 10000);
      }
      assert.deepEqual(alerts, []);
    } finally {
      await context.close();
    }
  }
});

test('a press while the final is still coming closes that stream first; the late final stays out of the new dictation', { skip }, async () => {
  const b = world.backends.find((x) => x.model === 'large');
  // The page's own order of events: dictation streams closed (numbered in
  // the order they opened; the page's own event stream is not one of them),
  // the stop's answer in.
  const init = `(() => {
    window.__order = [];
    const RealES = window.EventSource;
    let n = 0;
    window.EventSource = class extends RealES {
      constructor(...a) { super(...a); this.__n = String(a[0]).includes('/api/stt/') ? ++n : 0; }
      close() { if (this.__n) window.__order.push('close ' + this.__n); super.close(); }
    };
    const realFetch = window.fetch.bind(window);
    window.fetch = (url, init) => {
      const p = realFetch(url, init);
      if (String(url).includes('/api/stt/stop')) p.then(() => window.__order.push('stop answered'), () => {});
      return p;
    };
  })();`;
  const { context, page, stt, alerts } = await openDictation(tones, b, { init });
  try {
    await page.fill('#composer-input', 'A');
    await page.click('#btn-voice');
    await page.waitForFunction(() => document.getElementById('btn-voice').title === 'Dictate', null, { timeout: 30000 });
    await audioPosted(stt, 5.5, 60000);
    await page.click('#btn-voice');
    await until(() => stt.some((x) => x.route === 'stop'), 'the stop request', 10000);
    // The field as the second press found it, the first final still to come.
    const base = await page.evaluate(() => {
      const value = document.getElementById('composer-input').value;
      document.getElementById('btn-voice').click();
      return value;
    });
    assert.equal(stt.find((x) => x.route === 'stop').done, false, 'the final decode outlasts the second press');
    await until(() => stt.filter((x) => x.route === 'start').length === 3, 'the second open request');
    await until(() => stt.some((x) => x.route === 'stop' && x.done), 'the first stop answer', 60000);
    // Escape in the task that sees the new dictation listening: a partial
    // of its own audio, which a press a moment later would keep, cannot
    // come between the two.
    await page.evaluate(() => new Promise((resolve, reject) => {
      const b = document.getElementById('btn-voice');
      const escape = () => { document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })); resolve(); };
      if (b.title === 'Dictate') return escape();
      const timer = setTimeout(() => { o.disconnect(); reject(new Error('the new dictation never listened')); }, 30000);
      const o = new MutationObserver(() => {
        if (b.title !== 'Dictate') return;
        o.disconnect();
        clearTimeout(timer);
        escape();
      });
      o.observe(b, { attributes: true, attributeFilter: ['title'] });
    }));
    await waitIdle(page);
    assert.equal(await field(page), base);
    // The first stream went at the second press, before the first final came.
    const order = await page.evaluate(() => window.__order);
    assert.ok(order.indexOf('close 1') >= 0 && order.indexOf('close 1') < order.indexOf('stop answered'), order.join(', '));
    assert.deepEqual(alerts, []);
  } finally {
    await context.close();
  }
});

test('without the speech engine: the service error; the sign-in gate disables the button', { skip }, async () => {
  const b = await startBackend(world, { model: 'tone', engineDir: '/nonexistent/engine', signedIn: false });
  const { context, page, alerts, stt } = await openDictation(tones, b, { ready: false });
  try {
    // Signed out: the gate is up and the button with the attach button disabled.
    await page.waitForFunction(() => !document.getElementById('chat-auth-gate').classList.contains('hidden'), null, { timeout: 30000 });
    assert.deepEqual(await page.$$eval('#composer .chat-attach-button', (bs) => bs.map((x) => [x.id, x.disabled])), [['btn-voice', true], ['btn-attach', true]]);
    await signIn(b);
    await page.reload();
    await readyToDictate(page, b);
    await page.click('#btn-voice');
    assert.deepEqual(await toldInPage(page), ['Could not open the speech service: sherpa-onnx is not available in this build']);
    assert.deepEqual(alerts, []);
    await waitIdle(page);
    assert.ok(!routes(stt).includes('audio'));
  } finally {
    await context.close();
  }
});
