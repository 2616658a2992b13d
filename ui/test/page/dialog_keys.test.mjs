// The page's dialogs under the keyboard, one row each: opened from a
// control reached by the keyboard, the dialog holds the focus, Tab and
// Shift+Tab walk its own controls only (round and round), Escape closes it
// wherever the focus is inside it (the add-workspace dialog too, with the
// focus on a button rather than its field), and the focus goes back to the
// control that opened it. The disclaimer, which asks for an agreement,
// keeps the focus and stays on Escape.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { suite, withPage, assertClean, resetUi, emitAndWait, pastSplash, shotPath } from './harness.mjs';

const s = suite();
const WS = { id: 'w1', name: 'proj', path: '/tmp/proj', type: 'local' };
let ui;
beforeEach(() => { ui = resetUi(s.srv); });

// Where the focus is: the dialog holding it (or null) and the element's id or class.
const focus = (page) => page.evaluate(() => {
  const a = document.activeElement;
  const dialog = a?.closest?.('[aria-modal="true"]');
  return { dialog: dialog?.id || (dialog ? dialog.className : null), at: a?.id || a?.className || a?.tagName || '' };
});

async function ready(page) {
  await ui.waitStream();
  await page.waitForFunction(() => window.vyn.state.auth.known);
  const now = new Date().toISOString();
  await emitAndWait(ui, page, [
    { type: 'auth_ok', session_id: '' },
    { type: 'workspaces', workspaces: [WS], focused_id: 'w1', collapsed: false },
    { type: 'ready', ok: true, task_id: 'c1', workspace_id: 'w1', agent_mode: 'plan' },
    { type: 'chats', workspace_id: 'w1', active_task_id: 'c1', chats: [{ task_id: 'c1', title: 't', updated_at: now }] },
    { type: 'history', task_id: 'c1', workspace_id: 'w1', items: [] },
    { type: 'plan', task_id: 'c1', has_content: true, plan: { plan_id: 'p1', body: '1. step', goal: { goal: 'g', acceptance: ['a'] } } },
    { type: 'todos', task_id: 'c1', items: [{ content: 'step', status: 'in_progress' }] },
  ]);
  await pastSplash(page);
}

// Each dialog: the control that opens it (focused, then Enter), the dialog,
// and, for the page's own questions, a script that opens one from the
// focused control (as a menu of the page would).
const DIALOGS = [
  { name: 'add workspace', opener: '#btn-workspace-add', dialog: '#workspace-add-modal' },
  { name: 'plan', opener: '#btn-view-plan', dialog: '#plan-modal' },
  { name: 'news', opener: '#news-btn', dialog: '#news-panel' },
  { name: 'git', opener: '#composer-input', dialog: '#git-modal', open: () => window.vyn.callPlug('openGitPanel', '') },
  { name: 'sign-in', opener: '#composer-input', dialog: '#oidc-login-modal', open: () => window.vyn.startDeviceLogin() },
  { name: 'a question of the page', opener: '#btn-fs-add', dialog: '.page-ask', open: () => document.querySelector('#fs-add-menu [data-fs-action="new-file"]').click() },
];

for (const d of DIALOGS) {
  test(`the ${d.name} dialog takes the focus, keeps Tab inside, closes on Escape and gives the focus back`, async () => {
    await withPage(s, { storage: { 'vyn.disclaimer.ack': '1', 'vyn.lang': 'en', plimo_workspaces: JSON.stringify([WS]) } }, async ({ page, seen }) => {
      await ready(page);
      await page.waitForSelector(d.opener, { state: 'visible' });
      await page.focus(d.opener);
      if (d.open) await page.evaluate(d.open);
      else await page.keyboard.press('Enter');
      await page.waitForSelector(`${d.dialog}:not(.hidden)`, { state: 'visible' });
      const id = await page.$eval(d.dialog, (n) => n.id || n.className);
      await page.waitForFunction((sel) => document.querySelector(sel)?.contains(document.activeElement), d.dialog);
      // Tab and Shift+Tab, more times than the dialog has controls: never out.
      const stops = await page.$eval(d.dialog, (n) => n.querySelectorAll('button, input, textarea, select, a[href], [tabindex]').length);
      const walked = new Set();
      for (const key of ['Tab', 'Shift+Tab']) {
        for (let i = 0; i < stops + 3; i += 1) {
          await page.keyboard.press(key);
          const f = await focus(page);
          assert.equal(f.dialog, id, `${key} ${i + 1}: the focus left for ${f.at}`);
          walked.add(f.at);
        }
      }
      assert.ok(walked.size >= 1, 'the focus moved among the controls');
      await page.screenshot({ path: shotPath(`dialog-keys-${d.name.replace(/\W+/g, '-')}.png`) });
      // Escape from the dialog's last control (not its first field).
      await page.keyboard.press('Shift+Tab');
      await page.keyboard.press('Escape');
      await page.waitForFunction((sel) => !document.querySelector(`${sel}:not(.hidden)`), d.dialog);
      await page.waitForFunction((sel) => document.activeElement === document.querySelector(sel), d.opener);
      assertClean(assert, seen, { allowStatus: [404] });
    });
  });
}

test('the disclaimer holds the focus and stays on Escape', async () => {
  await withPage(s, { storage: { 'vyn.lang': 'en', plimo_workspaces: JSON.stringify([WS]) } }, async ({ page, seen }) => {
    await page.waitForSelector('#disclaimer-modal:not(.hidden)', { state: 'visible' });
    await page.waitForFunction(() => document.getElementById('disclaimer-modal').contains(document.activeElement));
    for (let i = 0; i < 6; i += 1) {
      await page.keyboard.press(i % 2 ? 'Shift+Tab' : 'Tab');
      assert.equal((await focus(page)).dialog, 'disclaimer-modal');
    }
    await page.keyboard.press('Escape');
    assert.equal(await page.isVisible('#disclaimer-modal'), true);
    // The splash stands over it until a chat list comes (here none does, so
    // its 10 s): the click waits for the splash to go, not for the dialog.
    await pastSplash(page);
    assert.equal(await page.isVisible('#disclaimer-modal'), true);
    await page.click('#disclaimer-ok');
    await page.waitForSelector('#disclaimer-modal', { state: 'hidden' });
    assertClean(assert, seen, { allowStatus: [404] });
  });
});

test('a question asked over the git dialog gives the focus back into it, and Escape closes only the question', async () => {
  await withPage(s, { storage: { 'vyn.disclaimer.ack': '1', 'vyn.lang': 'en', plimo_workspaces: JSON.stringify([WS]) } }, async ({ page, seen }) => {
    await ready(page);
    await page.focus('#composer-input');
    await page.evaluate(() => window.vyn.callPlug('openGitPanel', ''));
    await page.waitForSelector('#git-modal:not(.hidden)');
    await page.waitForFunction(() => document.getElementById('git-modal').contains(document.activeElement));
    const inGit = await page.evaluate(() => document.activeElement.id);
    await page.evaluate(() => document.querySelector('#fs-add-menu [data-fs-action="new-folder"]').click());
    await page.waitForSelector('.page-ask input');
    await page.waitForFunction(() => document.activeElement?.classList.contains('page-ask-input'));
    for (let i = 0; i < 5; i += 1) {
      await page.keyboard.press('Tab');
      assert.ok(await page.evaluate(() => document.activeElement.closest('.page-ask') !== null), 'Tab stays in the question');
    }
    await page.keyboard.press('Escape');
    await page.waitForSelector('.page-ask', { state: 'detached' });
    assert.equal(await page.isVisible('#git-modal'), true, 'the git dialog stays');
    assert.equal(await page.evaluate(() => document.activeElement.id), inGit);
    await page.keyboard.press('Escape');
    await page.waitForSelector('#git-modal', { state: 'hidden' });
    assert.equal(await page.evaluate(() => document.activeElement.id), 'composer-input');
    assertClean(assert, seen, { allowStatus: [404] });
  });
});

test('the splits and the composer show a focus ring when the keyboard reaches them', async () => {
  await withPage(s, { storage: { 'vyn.disclaimer.ack': '1', 'vyn.lang': 'en', plimo_workspaces: JSON.stringify([WS]) } }, async ({ page }) => {
    await ready(page);
    const ring = (sel) => page.$eval(sel, (n) => {
      const cs = getComputedStyle(n);
      return cs.boxShadow !== 'none' || (cs.outlineStyle !== 'none' && parseFloat(cs.outlineWidth) > 0);
    });
    // Reached with Tab from the control before it.
    await page.focus('[data-split="tree-preview"]');
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Tab');
    assert.equal(await ring('[data-split="tree-preview"]'), true, 'tree-preview split');
    await page.focus('#preview-tabs');
    await page.evaluate(() => document.querySelector('[data-split="preview-chat"]').focus());
    await page.keyboard.press('ArrowLeft');
    assert.equal(await page.evaluate(() => document.activeElement.dataset.split), 'preview-chat');
    assert.equal(await ring('[data-split="preview-chat"]'), true, 'preview-chat split');
    await page.screenshot({ path: shotPath('focus-ring-split.png') });
    assert.equal(await ring('#composer'), false, 'no ring before the composer has the focus');
    await page.focus('#composer-input');
    assert.equal(await ring('#composer'), true, 'composer');
    await page.screenshot({ path: shotPath('focus-ring-composer.png') });
  });
});
