// The page's own tooltips against the scripted stand-in: shown while the
// pointer rests on a titled element, gone when it leaves, presses, or when
// the element under a still pointer is drawn again or taken away; the
// element's title is what the page's code last wrote once the pointer left.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { suite, withPage, assertClean, resetUi, shotPath, pastSplash, emitAndWait } from './harness.mjs';

const s = suite();
const A = { id: 'wa', name: 'alpha', path: '/tmp/alpha', type: 'local' };
const STORAGE = { 'vyn.disclaimer.ack': '1', plimo_workspaces: JSON.stringify([A]) };
let ui;
beforeEach(() => {
  ui = resetUi(s.srv);
});

const tooltip = (page) => page.evaluate(() => {
  const node = document.getElementById('page-tooltip');
  if (!node || node.classList.contains('hidden')) return null;
  const r = node.getBoundingClientRect();
  return r.width > 0 && r.height > 0 ? node.textContent : null;
});
const waitTooltip = (page, text) => page.waitForFunction((want) => {
  const node = document.getElementById('page-tooltip');
  return node && !node.classList.contains('hidden') && node.textContent === want;
}, text, { timeout: 10000 });
const centre = async (page, selector) => {
  const box = await page.locator(selector).boundingBox();
  return [box.x + box.width / 2, box.y + box.height / 2];
};
// A bare spot of the page, with no title under it: the empty preview.
const bare = async (page) => {
  const box = await page.locator('#preview').boundingBox();
  return [box.x + box.width / 2, box.y + 40];
};

async function focusA(page) {
  await ui.waitStream();
  await emitAndWait(ui, page, [{ type: 'workspaces', workspaces: [A], focused_id: 'wa', collapsed: false }]);
  await pastSplash(page);
}

test('a tooltip shows on hover, follows the title the code writes, and goes as the pointer leaves or presses', async () => {
  await withPage(s, { storage: STORAGE }, async ({ page, seen }) => {
    await focusA(page);
    // The theme's dark button: its title is shown by the page, not by the web view.
    await page.mouse.move(...await centre(page, '[data-theme-mode="dark"]'));
    await waitTooltip(page, 'Dark theme');
    assert.equal(await page.getAttribute('[data-theme-mode="dark"]', 'title'), null, 'no title of its own for the web view to show');
    await page.screenshot({ path: shotPath('tooltip-shown.png') });
    // Another language, the pointer still: the page writes the title anew, the tooltip reads it.
    await page.locator('[data-lang-mode="ru"]').dispatchEvent('click');
    await waitTooltip(page, 'Тёмная тема');
    await page.locator('[data-lang-mode="en"]').dispatchEvent('click');
    await waitTooltip(page, 'Dark theme');
    await page.mouse.move(...await bare(page));
    await page.waitForFunction(() => document.getElementById('page-tooltip').classList.contains('hidden'));
    assert.equal(await tooltip(page), null);
    assert.equal(await page.getAttribute('[data-theme-mode="dark"]', 'title'), 'Dark theme');

    // A multi-line title (the indicator's), placed inside the window.
    ui.health = () => ({ ok: true, tunnel_stats: { up: false, attempt: 3, reconnects: 2 } });
    await page.evaluate(() => window.vyn.closeEvents());
    await page.evaluate(() => window.vyn.probeHealth());
    await page.waitForFunction(() => document.getElementById('conn-status').dataset.state === 'bad');
    const want = await page.getAttribute('#conn-status', 'title');
    await page.mouse.move(...await centre(page, '#conn-status .conn-dot'));
    await waitTooltip(page, want);
    const box = await page.locator('#page-tooltip').boundingBox();
    const size = page.viewportSize();
    assert.ok(box.x >= 0 && box.y >= 0 && box.x + box.width <= size.width && box.y + box.height <= size.height, JSON.stringify(box));
    await page.mouse.move(...await bare(page));
    await page.waitForFunction(() => document.getElementById('page-tooltip').classList.contains('hidden'));
    assert.equal(await page.getAttribute('#conn-status', 'title'), want);
    await page.evaluate(() => window.dispatchEvent(new Event('vyn-wake')));

    // A press ends it, the title back at once; it does not come back until the pointer leaves.
    await page.mouse.move(...await centre(page, '#btn-refresh-tree'));
    await waitTooltip(page, 'Refresh file tree');
    await page.mouse.down();
    assert.equal(await tooltip(page), null);
    assert.equal(await page.getAttribute('#btn-refresh-tree', 'title'), 'Refresh file tree');
    await page.mouse.up();
    const [x, y] = await centre(page, '#btn-refresh-tree');
    await page.mouse.move(x + 1, y);
    await page.evaluate(() => new Promise((r) => setTimeout(r, 800)));
    assert.equal(await tooltip(page), null);
    await page.mouse.move(...await bare(page));
    assertClean(assert, seen);
  });
});

test('an element drawn again or taken away under a still pointer takes its tooltip with it', async () => {
  await withPage(s, { storage: STORAGE }, async ({ page, seen }) => {
    await focusA(page);
    const session = (id, extra = {}) => ({ session_id: id, title: `t-${id}`, running: true, workspace_id: 'wa', ...extra });
    await emitAndWait(ui, page, [{ type: 'terminal_list', workspace_id: 'wa', sessions: [session('s1'), session('s2')], scrollback_b64: {} }]);
    await page.click('#terminal-bar');
    await page.waitForSelector('#terminal-tabs .terminal-tab[data-session-id="s1"]');

    // The tabs drawn again (a session's state changed): the pointer has not moved.
    await page.mouse.move(...await centre(page, '#terminal-tabs .terminal-tab[data-session-id="s1"] .terminal-tab-close'));
    await waitTooltip(page, 'Kill process');
    await emitAndWait(ui, page, [{ type: 'terminal_status', workspace_id: 'wa', ...session('s1', { running: false, exit_code: 0 }), reason: 'exited' }]);
    await page.waitForFunction(() => document.getElementById('page-tooltip').classList.contains('hidden'));
    assert.equal(await tooltip(page), null);

    // The element taken away: its session dismissed while the pointer rests on its ×.
    await page.mouse.move(...await bare(page));
    await page.mouse.move(...await centre(page, '#terminal-tabs .terminal-tab[data-session-id="s2"] .terminal-tab-close'));
    await waitTooltip(page, 'Kill process');
    await emitAndWait(ui, page, [{ type: 'terminal_status', workspace_id: 'wa', session_id: 's2', reason: 'dismissed', dismissed: true }]);
    await page.waitForFunction(() => document.getElementById('page-tooltip').classList.contains('hidden'));
    assert.equal(await page.locator('#terminal-tabs .terminal-tab[data-session-id="s2"]').count(), 0);
    // Nothing comes back by itself.
    await page.evaluate(() => new Promise((r) => setTimeout(r, 800)));
    assert.equal(await tooltip(page), null);
    await page.screenshot({ path: shotPath('tooltip-gone-after-redraw.png') });
    assertClean(assert, seen);
  });
});
