// The live browser view against crafted `browser_state` and `browser_status`
// messages on the scripted stand-in of the UI channels: the first frame
// opens the view, the status overlay and bar text in both languages, the
// user's close kept against later frames, and frames and fields that are
// not what the messages promise.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { suite, withPage, assertClean, resetUi, emitAndWait, until, shotPath } from '../page/harness.mjs';

const s = suite();
const A = { id: 'wa', name: 'alpha', path: '/tmp/alpha', type: 'local' };
const STORAGE = { 'vyn.disclaimer.ack': '1', plimo_workspaces: JSON.stringify([A]) };
let ui;
beforeEach(() => { ui = resetUi(s.srv); });

async function focusA(page) {
  await ui.waitStream();
  await emitAndWait(ui, page, [{ type: 'workspaces', workspaces: [A], focused_id: 'wa', collapsed: false }]);
  await page.evaluate(() => window.vyn.hideSplash());
}
const sent = (type) => ui.commands.map((c) => c.cmd).filter((c) => c?.type === type);
// A JPEG of one colour, made by the page's own encoder.
const jpeg = (page, colour, w = 320, h = 180) => page.evaluate(([c, cw, ch]) => {
  const canvas = document.createElement('canvas');
  canvas.width = cw;
  canvas.height = ch;
  const ctx = canvas.getContext('2d');
  ctx.fillStyle = c;
  ctx.fillRect(0, 0, cw, ch);
  return canvas.toDataURL('image/jpeg', 0.9).split(',')[1];
}, [colour, w, h]);
const centre = (page) => page.$eval('.browser-canvas', (c) => [...c.getContext('2d').getImageData(c.width >> 1, c.height >> 1, 1, 1).data].slice(0, 3));
const near = (a, b) => a.every((v, i) => Math.abs(v - b[i]) <= 12);
const view = (page) => page.evaluate(() => ({
  open: !document.getElementById('browser-stage').classList.contains('hidden'),
  overlay: document.querySelector('.browser-status')?.classList.contains('hidden') ? null : document.querySelector('.browser-status')?.textContent ?? null,
  bar: document.getElementById('browser-bar-meta').textContent,
  userCollapsed: window.vyn.state.browser.userCollapsed,
}));

test('frames open the view and draw; status texts; the user\'s close holds; bad frames and fields', async () => {
  await withPage(s, { storage: STORAGE }, async ({ page, seen }) => {
    await focusA(page);
    await emitAndWait(ui, page, [{ type: 'browser_status', workspace_id: 'wa', status: 'loading', message: 'Starting Chromium…', url: '' }]);
    assert.deepEqual(await view(page), { open: false, overlay: null, bar: 'Starting Chromium…', userCollapsed: false });

    const green = await jpeg(page, '#30a050');
    await emitAndWait(ui, page, [{ type: 'browser_state', workspace_id: 'wa', url: 'https://example.org/', frame_b64: green, viewport_w: 1280, viewport_h: 720 }]);
    await until(async () => near(await centre(page), [48, 160, 80]), 'the first frame drawn');
    assert.deepEqual(await view(page), { open: true, overlay: null, bar: 'https://example.org/', userCollapsed: false });
    assert.equal(sent('browser_subscribe').length, 1);
    assert.equal(await page.inputValue('.browser-url-input'), 'https://example.org/');

    // Not a JPEG, viewports as text, a frame as a number: the picture stays, nothing fails.
    const bad = [
      { type: 'browser_state', workspace_id: 'wa', url: 'https://example.org/2', frame_b64: 'bm90IGEganBlZw==', viewport_w: '800', viewport_h: [1] },
      { type: 'browser_state', workspace_id: 'wa', url: 7, frame_b64: '%%%', viewport_w: null },
      { type: 'browser_state', workspace_id: 'wb', url: 'https://other.example/', frame_b64: await jpeg(page, '#ff0000') },
      { type: 'browser_status', workspace_id: 'wa', status: ['x'], message: { m: 1 } },
    ];
    await emitAndWait(ui, page, bad);
    // A frame that decodes is drawn after them: the decodes before it settled.
    await emitAndWait(ui, page, [{ type: 'browser_state', workspace_id: 'wa', url: 'https://example.org/3', frame_b64: await jpeg(page, '#2040c0', 200, 400), viewport_w: 400, viewport_h: 800 }]);
    await until(async () => near(await centre(page), [32, 64, 192]), 'the good frame after the bad ones');
    const b = await page.evaluate(() => ({ w: window.vyn.state.browser.viewportW, h: window.vyn.state.browser.viewportH, url: window.vyn.state.browser.url }));
    assert.deepEqual(b, { w: 400, h: 800, url: 'https://example.org/3' });
    // A tall frame in a wide canvas: letter-boxed, the margin left and right.
    const edge = await page.$eval('.browser-canvas', (c) => [...c.getContext('2d').getImageData(1, c.height >> 1, 1, 1).data].slice(0, 3));
    assert.deepEqual(edge, [18, 24, 42]);

    for (const [status, message, want] of [['reconnecting', '', 'Reconnecting…'], ['error', 'Failed to start Chromium: x', 'Failed to start Chromium: x'], ['error', '', 'Browser error']]) {
      await emitAndWait(ui, page, [{ type: 'browser_status', workspace_id: 'wa', status, message }]);
      const v = await view(page);
      assert.deepEqual([v.overlay, v.bar], [want, want], status);
    }
    await page.screenshot({ path: shotPath('browser-scripted-error.png') });
    await emitAndWait(ui, page, [{ type: 'browser_status', workspace_id: 'wa', status: 'ready', message: '', url: 'about:blank' }]);
    assert.deepEqual(await view(page), { open: true, overlay: null, bar: '', userCollapsed: false });

    // The paste button asks for Ctrl+V over the page.
    await page.click('.browser-paste');
    assert.equal((await view(page)).overlay, 'Press Ctrl+V to paste text into the page');
    assert.equal(await page.evaluate(() => document.activeElement?.classList.contains('browser-clip-input')), true);

    // Closed by the user: frames do not open it again; the bar does.
    await page.click('#browser-bar');
    await emitAndWait(ui, page, [{ type: 'browser_state', workspace_id: 'wa', url: 'https://example.org/4', frame_b64: green }]);
    assert.deepEqual(await view(page), { open: false, overlay: null, bar: 'https://example.org/4', userCollapsed: true });
    assert.equal(sent('browser_unsubscribe').length, 1);
    await page.click('#browser-bar');
    await until(async () => near(await centre(page), [48, 160, 80]), 'the last frame drawn on reopening');
    assert.deepEqual(sent('browser_subscribe').length, 2);
    assertClean(assert, seen);
  });
});

test('Russian texts of the view', async () => {
  await withPage(s, { storage: { ...STORAGE, 'vyn.lang': 'ru' } }, async ({ page, seen }) => {
    await focusA(page);
    await page.click('#browser-bar');
    const texts = await page.evaluate(() => ({
      back: document.querySelector('.browser-back').title,
      paste: document.querySelector('.browser-paste').title,
      width: document.querySelectorAll('.browser-size-input')[0].placeholder,
      follow: document.querySelector('.browser-follow').textContent,
      overlay: document.querySelector('.browser-status').textContent,
      label: document.querySelector('#browser-bar .dock-bar-label').textContent,
    }));
    assert.deepEqual(texts, {
      back: 'Назад', paste: 'Вставить из буфера обмена (Ctrl-V)', width: 'Ширина (300–1920)', follow: ' размер панели',
      overlay: 'Откройте адрес или дождитесь, пока агент перейдёт на страницу…', label: texts.label,
    });
    assert.notEqual(texts.label, 'Browser');
    await emitAndWait(ui, page, [{ type: 'browser_status', workspace_id: 'wa', status: 'reconnecting', message: '' }]);
    assert.equal((await view(page)).bar, 'Переподключение…');
    // Back to English: the built view's titles follow.
    await page.click('#lang-seg [data-lang-mode="en"]');
    assert.equal(await page.getAttribute('.browser-back', 'title'), 'Back');
    assert.equal((await view(page)).bar, 'Reconnecting…');
    assertClean(assert, seen);
  });
});

test('the narrow layout shows the preview panel while the view is open, and the panel before after it', async () => {
  await withPage(s, { storage: { ...STORAGE, 'vyn.mobile.panel': 'chat' }, viewport: { width: 800, height: 900 } }, async ({ page, seen }) => {
    await focusA(page);
    const panel = () => page.evaluate(() => window.vyn.state.mobilePanel);
    assert.equal(await panel(), 'chat');
    await emitAndWait(ui, page, [{ type: 'browser_state', workspace_id: 'wa', url: 'https://example.org/', frame_b64: await jpeg(page, '#30a050') }]);
    assert.deepEqual([await panel(), (await view(page)).open], ['preview', true]);
    await until(async () => near(await centre(page), [48, 160, 80]), 'the frame drawn in the narrow layout');
    await page.screenshot({ path: shotPath('browser-scripted-narrow.png') });
    await page.click('#browser-bar');
    assert.deepEqual([await panel(), (await view(page)).open], ['chat', false]);
    assertClean(assert, seen);
  });
});
