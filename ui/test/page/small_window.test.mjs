// A small window (400x300): the chat keeps a transcript one can read, with
// the footer folded away and the strips around the composer kept short; the
// composer stays usable. The attachment chip draws its paperclip as a
// figure, since none of the page's fonts has the emoji.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { suite, withPage, assertClean, resetUi, emitAndWait, pastSplash, shotPath } from './harness.mjs';

const s = suite();
const WS = { id: 'w1', name: 'proj', path: '/tmp/proj', type: 'local' };
const TS = '2026-12-18T09:00:00Z';
let ui;
beforeEach(() => { ui = resetUi(s.srv); });

const turns = (n) => Array.from({ length: n }, (_, k) => [
  { kind: 'user', id: `u${k}`, run_id: `r${k}`, text: `Question ${k}`, ts: TS },
  { kind: 'bubble', run_id: `r${k}`, ts: TS, bubble: { type: 'ai', content: `Answer ${k}`, contentSegments: [{ afterToolCallId: null, text: `Answer ${k}`, order: 0, closed: true }], isDone: true } },
]).flat();

async function ready(page) {
  await ui.waitStream();
  await page.waitForFunction(() => window.vyn.state.auth.known);
  await emitAndWait(ui, page, [
    { type: 'auth_ok', session_id: '' },
    { type: 'workspaces', workspaces: [WS], focused_id: 'w1', collapsed: false },
    { type: 'ready', ok: true, task_id: 'c1', workspace_id: 'w1', agent_mode: 'plan' },
    { type: 'chats', workspace_id: 'w1', active_task_id: 'c1', chats: [{ task_id: 'c1', title: 'Short window', updated_at: TS }] },
    { type: 'history', task_id: 'c1', workspace_id: 'w1', items: turns(8) },
    { type: 'todos', task_id: 'c1', items: [1, 2, 3, 4, 5].map((i) => ({ content: `step ${i}`, status: i === 1 ? 'in_progress' : 'pending' })) },
  ]);
  await pastSplash(page);
}

const geometry = (page) => page.evaluate(() => {
  const box = (sel) => {
    const n = document.querySelector(sel);
    if (!n) return null;
    const r = n.getBoundingClientRect();
    return { top: r.top, bottom: r.bottom, left: r.left, right: r.right, height: r.height };
  };
  return {
    window: { width: innerWidth, height: innerHeight }, transcript: box('#messages'), input: box('#composer-input'),
    send: box('#send-btn'), attach: box('#btn-attach'), footer: box('.site-footer'),
    scrolls: document.documentElement.scrollHeight > innerHeight + 1,
  };
});

// A control is usable when all of it lies inside the window and it is what
// a click at its centre reaches.
const reachable = (page, sel) => page.$eval(sel, (n) => {
  const r = n.getBoundingClientRect();
  const inside = r.width > 0 && r.height > 0 && r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth;
  const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
  return inside && (hit === n || n.contains(hit));
});

for (const lang of ['en', 'ru']) {
  test(`a 400x300 window (${lang}): the transcript keeps at least 40% of the height, the composer is usable, with todos open and attachments`, async () => {
    await withPage(s, { viewport: { width: 400, height: 300 }, storage: { 'vyn.disclaimer.ack': '1', 'vyn.lang': lang, 'vyn.mobile.panel': 'chat', plimo_workspaces: JSON.stringify([WS]) } }, async ({ page, seen }) => {
      await ready(page);
      await page.waitForSelector('#todos-stick:not(.hidden)');
      // Two files attached, the todo strip shown: the strips over the composer at their fullest.
      await page.setInputFiles('#attach-input', [
        { name: 'a-rather-long-report-name.pdf', mimeType: 'application/pdf', buffer: Buffer.from('%PDF-1.4\n%%EOF\n') },
        { name: 'shot.png', mimeType: 'image/png', buffer: Buffer.from('89504e470d0a1a0a', 'hex') },
      ]);
      await page.waitForFunction(() => document.querySelectorAll('#attach-pills .chat-attachment-chip').length === 2);
      const g = await geometry(page);
      await page.screenshot({ path: shotPath(`small-window-${lang}.png`) });
      assert.deepEqual(g.window, { width: 400, height: 300 });
      assert.ok(g.transcript.height >= 0.4 * g.window.height, `the transcript is ${g.transcript.height} px high of ${g.window.height}`);
      assert.equal(g.scrolls, false, 'the page itself does not scroll');
      assert.equal(g.footer.height, 0, 'the footer is folded away');
      assert.ok(g.input.height >= 40, `the field is ${g.input.height} px high`);
      for (const sel of ['#composer-input', '#send-btn', '#btn-attach', '#todos-strip', '[data-mobile-panel="chat"]']) {
        assert.ok(await reachable(page, sel), `${sel} is in the window and takes a click`);
      }

      // The todo list, opened, floats over the transcript's bottom: the
      // transcript keeps its height and most of it stays in view.
      if ((await page.getAttribute('#todos-strip', 'aria-expanded')) !== 'true') await page.click('#todos-strip');
      await page.waitForSelector('#todos-list:not(.hidden)');
      const open = await geometry(page);
      const list = await page.$eval('#todos-body', (n) => n.getBoundingClientRect().toJSON());
      assert.equal(open.transcript.height, g.transcript.height);
      assert.ok(list.top - open.transcript.top >= 40, `the list leaves ${list.top - open.transcript.top} px of the transcript`);
      await page.screenshot({ path: shotPath(`small-window-todos-${lang}.png`) });
      await page.click('#todos-strip');
      await page.waitForSelector('#todos-list.hidden', { state: 'attached' });

      // A long text grows the field to a third of the window at most; it scrolls past that.
      await page.fill('#composer-input', Array.from({ length: 12 }, (_, i) => `line ${i}`).join('\n'));
      const tall = await geometry(page);
      assert.ok(tall.input.height <= 0.3 * 300 + 1, `the field grew to ${tall.input.height} px`);
      assert.ok(await page.$eval('#composer-input', (n) => n.scrollHeight > n.clientHeight), 'the field scrolls');
      await page.fill('#composer-input', '');

      // Typing and sending work from there.
      await page.click('#composer-input');
      await page.keyboard.type('From a small window');
      assert.equal(await page.inputValue('#composer-input'), 'From a small window');
      await page.click('#send-btn');
      await page.waitForFunction(() => [...document.querySelectorAll('#messages .msg-user')].some((n) => n.textContent.includes('From a small window')));
      assertClean(assert, seen);
    });
  });
}

test('the attachment chip draws its paperclip as a figure of the page, not as a character a font may lack', async () => {
  await withPage(s, { storage: { 'vyn.disclaimer.ack': '1', 'vyn.lang': 'en', plimo_workspaces: JSON.stringify([WS]) } }, async ({ page, seen }) => {
    await ready(page);
    await page.setInputFiles('#attach-input', [{ name: 'notes.pdf', mimeType: 'application/pdf', buffer: Buffer.from('%PDF-1.4\n%%EOF\n') }]);
    await page.waitForSelector('#attach-pills .chat-attachment-chip');
    const icon = await page.$eval('#attach-pills .chat-attachment-icon', (n) => {
      const svg = n.querySelector('svg');
      const r = svg?.getBoundingClientRect();
      return { text: n.textContent, svg: Boolean(svg), path: Boolean(svg?.querySelector('path')), hidden: n.getAttribute('aria-hidden'), w: r?.width, h: r?.height };
    });
    assert.deepEqual(icon, { text: '', svg: true, path: true, hidden: 'true', w: 12, h: 12 });
    // Nowhere in the composer is the emoji left.
    assert.equal(await page.$eval('.composer', (c) => c.textContent.includes('\u{1F4CE}')), false);
    await page.$eval('#attach-pills', (n) => n.scrollIntoView());
    await page.screenshot({ path: shotPath('attachment-chip.png'), clip: await page.locator('.composer').boundingBox() });
    assertClean(assert, seen);
  });
});
