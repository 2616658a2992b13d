// The page's frame: column grid and splits, narrow layout, splash, disclaimer.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { suite, withPage, assertClean, shotPath, pastSplash } from './harness.mjs';

const s = suite();

const template = (page) => page.evaluate(() => document.getElementById('app').style.gridTemplateColumns);
const stored = (page, key) => page.evaluate((k) => localStorage.getItem(k), key);

test('the column grid from storage', async () => {
  const cases = [
    [{}, '44px 0px minmax(140px, 22fr) 5px minmax(180px, 43fr) 5px minmax(260px, 35fr)', 180],
    [{ 'vyn.layout.cols': '{"tree":5,"preview":5,"chat":90}', 'vyn.layout.ws_w': '500' },
      '44px 0px minmax(140px, 12fr) 5px minmax(180px, 18fr) 5px minmax(260px, 70fr)', 180],
    [{ 'vyn.layout.ws_w': 'wide' }, null, 180],
    [{ 'vyn.layout.ws_w': '419.6' }, null, 420],
  ];
  for (const [storage, want, wsWidth] of cases) {
    await withPage(s, { storage: { 'vyn.disclaimer.ack': '1', ...storage } }, async ({ page, seen }) => {
      if (want) assert.equal(await template(page), want, JSON.stringify(storage));
      assert.equal(await page.evaluate(() => window.vyn.state.wsWidth), wsWidth, JSON.stringify(storage));
      const wsBox = await page.locator('#workspace-panel').boundingBox();
      assert.equal(wsBox.width, 44);
      assertClean(assert, seen);
    });
  }
});

test('arrow keys on a split move it and store the result', async () => {
  await withPage(s, { storage: { 'vyn.disclaimer.ack': '1' } }, async ({ page, seen }) => {
    await page.evaluate(() => window.vyn.hideSplash());
    await page.waitForFunction(() => !document.body.classList.contains('is-booting'));
    await page.focus('[data-split="tree-preview"]');
    await page.keyboard.press('ArrowRight');
    assert.deepEqual(JSON.parse(await stored(page, 'vyn.layout.cols')), { tree: 23.5, preview: 41.5, chat: 35 });
    await page.focus('[data-split="preview-chat"]');
    await page.keyboard.press('Shift+ArrowLeft');
    assert.deepEqual(JSON.parse(await stored(page, 'vyn.layout.cols')), { tree: 23.5, preview: 37.5, chat: 39 });
    assert.match(await template(page), /minmax\(140px, 23\.5fr\) 5px minmax\(180px, 37\.5fr\) 5px minmax\(260px, 39fr\)$/);
    // A drag of the same split moves it too.
    const box = await page.locator('[data-split="preview-chat"]').boundingBox();
    await page.mouse.move(box.x + 2, box.y + 200);
    await page.mouse.down();
    await page.mouse.move(box.x + 60, box.y + 200, { steps: 3 });
    await page.mouse.up();
    const cols = JSON.parse(await stored(page, 'vyn.layout.cols'));
    assert.ok(cols.preview > 37.5 && cols.chat < 39, JSON.stringify(cols));
    assertClean(assert, seen);
  });
});

test('a narrow window starts on the file tree, whatever panel was stored but preview and chat', async () => {
  await withPage(s, {
    viewport: { width: 800, height: 700 }, storage: { 'vyn.disclaimer.ack': '1', 'vyn.mobile.panel': 'workspaces' }, clock: true,
  }, async ({ page, seen }) => {
    await page.clock.runFor(10600);
    await page.waitForSelector('#boot-splash', { state: 'detached', timeout: 5000 });
    assert.ok(await page.evaluate(() => document.getElementById('app').classList.contains('is-mobile-panel-tree')));
    assert.equal(await page.getAttribute('[data-mobile-panel="tree"]', 'aria-selected'), 'true');
    assert.ok(await page.isVisible('#tree-panel'));
    for (const hidden of ['#workspace-panel', '#preview-panel', '#chat-panel']) assert.ok(!(await page.isVisible(hidden)), hidden);
    await page.click('[data-mobile-panel="chat"]');
    assert.ok(await page.isVisible('#chat-panel'));
    assert.equal(await stored(page, 'vyn.mobile.panel'), 'chat');
    await page.screenshot({ path: shotPath('narrow.png') });
    assertClean(assert, seen);
  });
});

test('without the backend the splash leaves after 10 s of the page clock, and the disclaimer is agreed once', async () => {
  await withPage(s, { clock: true }, async ({ page, seen }) => {
    await page.clock.runFor(9800);
    assert.ok(await page.evaluate(() => document.body.classList.contains('is-booting')));
    await page.clock.runFor(400);
    assert.ok(await page.evaluate(() => !document.body.classList.contains('is-booting')));
    assert.equal(await page.getAttribute('#boot-splash', 'aria-busy'), 'false');
    assert.ok(await page.isVisible('#disclaimer-modal'));
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'disclaimer-ok');
    await page.screenshot({ path: shotPath('disclaimer.png') });
    await page.click('#disclaimer-ok');
    assert.ok(!(await page.isVisible('#disclaimer-modal')));
    assert.equal(await stored(page, 'vyn.disclaimer.ack'), '1');
    await page.reload();
    await page.waitForFunction(() => window.vyn !== undefined);
    assert.ok(!(await page.isVisible('#disclaimer-modal')));
    assertClean(assert, seen);
  });
});

test('the splash stays at least 120 ms even when asked to go at once', async () => {
  await withPage(s, { clock: true, token: false }, async ({ page, seen }) => {
    // Without a launch token the page hides the splash at once to show its notice.
    await page.clock.runFor(60);
    assert.ok(await page.evaluate(() => document.body.classList.contains('is-booting')));
    await page.clock.runFor(100);
    assert.ok(await page.evaluate(() => !document.body.classList.contains('is-booting')));
  });
});

test('toasts: info and error, retry, action, the shared timer', async () => {
  await withPage(s, { clock: true, storage: { 'vyn.disclaimer.ack': '1' } }, async ({ page, seen }) => {
    // The stream's opening clears the toasts: these come after it.
    await page.waitForFunction(() => window.vyn.state.transport.sseReady);
    await page.evaluate(() => {
      window.vyn.showToast('agent_busy', false, 15000, 'info');
      window.vyn.showToast('plain failure', true, 0, 'error');
    });
    // Raised during the splash: there, but not displayed until it goes.
    assert.equal(await page.locator('.app-toast').count(), 2);
    assert.ok(!(await page.isVisible('.app-toast')));
    await page.clock.runFor(16000);
    assert.equal(await page.locator('.app-toast').count(), 2, 'the first toast lost its timer to the second');
    assert.equal(await page.getAttribute('.app-toast.is-info', 'role'), 'status');
    assert.equal(await page.textContent('.app-toast.is-info .app-toast-text'), 'Agent is still working on the previous message');
    assert.equal(await page.getAttribute('.app-toast.is-error', 'role'), 'alert');
    assert.equal(await page.locator('.app-toast.is-error .app-toast-retry').count(), 1);
    await page.evaluate(() => window.vyn.showToast('x', false, 500, 'info', 'Undo', () => { window.undone = true; }));
    await page.clock.runFor(1000);
    await page.click('.app-toast-action');
    assert.ok(await page.evaluate(() => window.undone === true));
    await page.evaluate(() => window.vyn.showToast('gone soon', false, 500, 'info'));
    await page.clock.runFor(600);
    assert.equal(await page.locator('.app-toast').count(), 2);
    await page.click('.app-toast.is-info .app-toast-close');
    await page.evaluate(() => window.vyn.clearToasts());
    assert.equal(await page.locator('.app-toast').count(), 0);
    assertClean(assert, seen);
  });
});

test('toasts: the same one does not stack, and none covers the Send button', async () => {
  for (const viewport of [{ width: 1280, height: 800 }, { width: 800, height: 600 }]) {
    await withPage(s, { viewport, storage: { 'vyn.disclaimer.ack': '1' } }, async ({ page, seen }) => {
      await pastSplash(page);
      await page.waitForFunction(() => window.vyn.state.transport.sseReady);
      await page.evaluate(() => {
        for (let i = 0; i < 3; i += 1) window.vyn.showToast('plain failure', false, 0, 'error');
        window.vyn.showToast('plain failure', false, 0, 'info');
        window.vyn.showToast('other failure', false, 0, 'error');
        for (let i = 0; i < 3; i += 1) window.vyn.showFsToast(`Uploaded ${i + 1} files`, 'success');
        window.vyn.showFsToast('Upload failed: a.bin', 'error');
      });
      assert.deepEqual(await page.$$eval('.app-toast', (n) => n.map((t) => [t.className, t.querySelector('.app-toast-text').textContent])), [
        ['app-toast is-error', 'plain failure'], ['app-toast is-info', 'plain failure'], ['app-toast is-error', 'other failure'],
      ]);
      const overlaps = await page.evaluate(() => {
        const send = document.getElementById('send-btn').getBoundingClientRect();
        const hit = (r) => r.left < send.right && r.right > send.left && r.top < send.bottom && r.bottom > send.top;
        return [...document.querySelectorAll('.app-toast, .fs-toast')].filter((t) => hit(t.getBoundingClientRect())).map((t) => t.textContent);
      });
      assert.deepEqual(overlaps, [], `${viewport.width}x${viewport.height}`);
      await page.screenshot({ path: shotPath(`toasts-${viewport.width}.png`) });
      assertClean(assert, seen);
    });
  }
});

test('chat-ID popover, copyText and openExternal', async () => {
  await withPage(s, { storage: { 'vyn.disclaimer.ack': '1' } }, async ({ page, seen }) => {
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
    await pastSplash(page);
    await page.click('#chat-info-btn');
    assert.ok(!(await page.isVisible('#chat-info-popover')), 'no chat is current');
    await page.evaluate(() => { window.vyn.state.activeChatId = 'chat-42'; });
    await page.click('#chat-info-btn');
    assert.ok(await page.isVisible('#chat-info-popover'));
    assert.equal(await page.getAttribute('#chat-info-btn', 'aria-expanded'), 'true');
    assert.equal(await page.textContent('#chat-info-value'), 'chat-42');
    await page.click('#chat-info-copy');
    await page.waitForFunction(() => document.getElementById('chat-info-copy').textContent === 'Copied');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'chat-42');
    await page.waitForFunction(() => document.getElementById('chat-info-copy').textContent === 'Copy', null, { timeout: 5000 });
    await page.keyboard.press('Escape');
    assert.ok(!(await page.isVisible('#chat-info-popover')));
    assert.equal(await page.evaluate(() => window.vyn.copyText('')), false);
    // Outside the desktop a new window opens, without a way back to this page.
    const [popup] = await Promise.all([
      page.waitForEvent('popup'),
      page.evaluate((url) => window.vyn.openExternal(`  ${url}  `), `${s.srv.base}/seed`),
    ]);
    await popup.waitForLoadState();
    assert.equal(await popup.evaluate(() => window.opener), null);
    assert.equal(popup.url(), `${s.srv.base}/seed`);
    await popup.close();
    assertClean(assert, seen);
  });
});
