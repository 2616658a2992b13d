// The workspace column and the dialog's local tab against a real vyn-backend
// with the stand-ins, signed in, over a temporary HOME: adding a folder from
// an empty sidebar, the path suggestions and keys, a reload, the rows and
// the switches between two tabs, both languages and bad input.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { openPage, shotPath, until, TOKEN, answerAsk } from '../page/harness.mjs';
import { watchCommands, ready, rows, clean, NEEDS_BACKEND, signedInSuite } from './world.mjs';

const skip = NEEDS_BACKEND;
const ACK = { 'vyn.disclaimer.ack': '1' };

const s = signedInSuite(skip, {
  prepare: (w) => {
    for (const dir of ['tree/alpha1', 'tree/alpha2', 'tree/beta', 'second']) fs.mkdirSync(path.join(w.home, dir), { recursive: true });
  },
});

const stored = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('plimo_workspaces') ?? 'null'));
const focus = (page) => page.evaluate(() => window.vyn.state.focusedWorkspaceId);
const fieldValue = (page) => page.inputValue('#workspace-browse-path');

test('local: a new folder from an empty sidebar becomes the focused, stored row; a missing path keeps the dialog open', { skip }, async () => {
  const { context, page, seen } = await openPage(s.browser, { base: s.w.base }, { storage: ACK });
  try {
    const sent = watchCommands(page);
    await ready(page);
    await page.waitForSelector('#workspace-empty:not(.hidden)');
    assert.deepEqual(await rows(page), []);
    await page.click('#workspace-empty-add');
    await page.waitForSelector('#workspace-add-modal:not(.hidden)');
    await until(async () => (await fieldValue(page)) === s.w.home, 'the home folder');
    await page.waitForSelector('#workspace-browse-list .workspace-browse-item');
    assert.equal(await page.textContent('#workspace-browse-hint'), await page.evaluate(() => window.vyn.t('ws.init_hint')));

    await page.click('#workspace-browse-mkdir');
    await answerAsk(page, 'proj');
    await until(async () => (await fieldValue(page)) === path.join(s.w.home, 'proj'), 'the new folder');
    assert.ok(fs.statSync(path.join(s.w.home, 'proj')).isDirectory());
    await page.screenshot({ path: shotPath('ws-dialog-new-folder.png') });
    await page.click('#workspace-add-confirm');
    await page.waitForSelector('#workspace-add-modal', { state: 'hidden' });
    assert.deepEqual(sent.filter((c) => c.type === 'workspace_add').map((c) => c.path), [path.join(s.w.home, 'proj')]);
    await page.waitForFunction(() => document.querySelector('#workspace-list .workspace-item.is-active'));
    const [row] = await rows(page);
    assert.deepEqual({ mark: row.mark, name: row.name, active: row.active, badge: row.badge }, { mark: 'PR', name: 'proj', active: true, badge: null });
    assert.equal(await focus(page), row.id);
    assert.deepEqual((await stored(page)).map((r) => r.path), [path.join(s.w.home, 'proj')]);
    await page.waitForSelector('#workspace-empty', { state: 'hidden' });

    // A path typed while the dialog's listing is still loading stays when
    // the listing comes; one that does not exist: the error in the list,
    // the dialog open.
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    let listed;
    const answered = new Promise((resolve) => { listed = resolve; });
    await page.route('**/api/os/browse?*', async (route) => {
      await held;
      await route.continue();
      listed();
    });
    await page.click('#btn-workspace-add');
    await page.waitForSelector('#workspace-add-modal:not(.hidden)');
    await page.fill('#workspace-browse-path', path.join(s.w.home, 'no-such-folder'));
    release();
    await answered;
    await page.unroute('**/api/os/browse?*');
    await page.waitForFunction(() => document.querySelector('#workspace-browse-list').textContent === window.vyn.t('ws.no_subfolders'));
    assert.equal(await fieldValue(page), path.join(s.w.home, 'no-such-folder'));
    await page.click('#workspace-add-confirm');
    await page.waitForSelector('#workspace-browse-list .workspace-browse-note.is-error');
    assert.equal(await page.textContent('#workspace-browse-list'), `not found: ${path.join(s.w.home, 'no-such-folder')}`);
    assert.ok(await page.isVisible('#workspace-add-modal'));
    assert.equal(sent.filter((c) => c.type === 'workspace_add').length, 1);
    await page.keyboard.press('Escape');
    await page.waitForSelector('#workspace-add-modal', { state: 'hidden' });
    clean(seen, ['/api/os/browse']);
  } finally {
    await context.close();
  }
});

test('suggestions: one request for a burst, arrows and Enter browse, Ctrl+Backspace removes segments', { skip }, async () => {
  const { context, page, seen } = await openPage(s.browser, { base: s.w.base }, { storage: ACK });
  try {
    const suggests = [];
    page.on('request', (req) => { if (req.url().includes('/api/os/browse/suggest')) suggests.push(new URL(req.url()).searchParams.get('path')); });
    await ready(page);
    await page.click('#btn-workspace-add');
    await until(async () => (await fieldValue(page)) === s.w.home, 'the home folder');
    // The burst is typed while the page clock stands still, so however slow
    // the machine, the keystrokes come within the wait after the last one.
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 1000);
    await page.fill('#workspace-browse-path', `${s.w.home}/tree/`);
    await page.type('#workspace-browse-path', 'alp');
    await page.clock.resume();
    await page.waitForSelector('#workspace-path-suggest:not(.hidden) .path-suggest-item');
    const items = () => page.$$eval('#workspace-path-suggest .path-suggest-item', (list) => list.map((i) => [
      i.querySelector('.path-suggest-type').textContent, i.querySelector('.path-suggest-path').textContent, i.classList.contains('active')]));
    assert.deepEqual(await items(), [['dir', `${s.w.home}/tree/alpha1`, true], ['dir', `${s.w.home}/tree/alpha2`, false]]);
    assert.deepEqual(suggests, [`${s.w.home}/tree/alp`], 'one request for the burst');
    await page.keyboard.press('ArrowDown');
    assert.deepEqual((await items()).map((i) => i[2]), [false, true]);
    await page.keyboard.press('ArrowDown');
    assert.deepEqual((await items()).map((i) => i[2]), [true, false], 'wraps around');
    await page.keyboard.press('ArrowUp');
    await page.keyboard.press('Enter');
    await until(async () => (await fieldValue(page)) === `${s.w.home}/tree/alpha2`, 'browsed into alpha2');
    assert.ok(await page.isHidden('#workspace-path-suggest'));
    assert.equal(await page.textContent('#workspace-browse-list'), await page.evaluate(() => window.vyn.t('ws.no_subfolders')));

    // Escape closes the list, not the dialog.
    await page.fill('#workspace-browse-path', `${s.w.home}/tr`);
    await page.waitForSelector('#workspace-path-suggest:not(.hidden)');
    await page.keyboard.press('Escape');
    await page.waitForSelector('#workspace-path-suggest', { state: 'hidden' });
    assert.ok(await page.isVisible('#workspace-add-modal'));

    await page.fill('#workspace-browse-path', '/home/me/proj');
    await page.keyboard.press('Control+Backspace');
    assert.equal(await fieldValue(page), '/home/me');
    await page.keyboard.press('Control+Backspace');
    assert.equal(await fieldValue(page), '/home');
    await page.keyboard.press('Escape');
    await page.keyboard.press('Escape');
    await page.waitForSelector('#workspace-add-modal', { state: 'hidden' });
    clean(seen);
  } finally {
    await context.close();
  }
});

test('reload: the stored rows are drawn before the backend answers, workspace_sync follows auth_ok', { skip }, async () => {
  const { context, page, seen } = await openPage(s.browser, { base: s.w.base }, { storage: ACK });
  try {
    await ready(page);
    await until(async () => ((await stored(page)) ?? []).length > 0, 'the stored list');
    const list = await stored(page);
    // A reload with the session held back: only storage can have drawn the row.
    const held = [];
    await page.route('**/api/ui/session', (route) => held.push(route));
    const sent = watchCommands(page);
    await page.evaluate(() => { sessionStorage.removeItem('vyn.ui.session_id'); });
    await page.reload();
    await page.waitForFunction(() => window.vyn !== undefined);
    await until(() => held.length === 1, 'the held session request');
    assert.deepEqual((await rows(page)).map((r) => [r.mark, r.active]), [['PR', true]]);
    assert.deepEqual(sent, []);
    await held[0].continue();
    await page.unroute('**/api/ui/session');
    await page.waitForFunction(() => window.vyn.state.transport.streamAuthenticated, null, { timeout: 30000 });
    await until(() => sent.some((c) => c.type === 'workspace_sync'), 'workspace_sync');
    assert.deepEqual(sent.find((c) => c.type === 'workspace_sync').workspaces, list);
    clean(seen);
  } finally {
    await context.close();
  }
});

test('rows and switching: two tabs keep their own focus; lists, disables, marks and busy states', { skip }, async () => {
  const { context, page, seen } = await openPage(s.browser, { base: s.w.base }, { storage: ACK });
  try {
    const sent = watchCommands(page);
    await ready(page);
    await page.evaluate((p) => window.vyn.sendCommand({ type: 'workspace_add', path: p }), path.join(s.w.home, 'second'));
    await page.waitForFunction(() => document.querySelectorAll('#workspace-list .workspace-item').length === 2);
    const two = await rows(page);
    const [a, b] = [two.find((r) => r.name === 'proj'), two.find((r) => r.name === 'second')];
    assert.ok(a && b, JSON.stringify(two));
    for (const target of [b, a]) {
      await page.click(`#workspace-list .workspace-item[data-workspace-id="${target.id}"]`);
      await until(async () => (await focus(page)) === target.id, `the focus on ${target.name}`);
    }
    await until(() => sent.filter((c) => c.type === 'workspace_focus').at(-1)?.workspace_id === a.id, 'workspace_focus');

    // A second tab of the same profile moves the backend's focus; the first keeps its own.
    await page.evaluate(() => window.vyn.on('workspaces', (m) => { window.__lastList = m; }));
    const other = await context.newPage();
    const otherErrors = [];
    other.on('pageerror', (e) => otherErrors.push(String(e)));
    await other.goto(`${s.w.base}/?token=${TOKEN}`);
    await ready(other);
    await other.waitForFunction(() => window.vyn.state.workspaces.length === 2);
    await other.click(`#workspace-list .workspace-item[data-workspace-id="${b.id}"]`);
    await until(async () => (await focus(other)) === b.id, 'the other tab on second');
    await page.waitForFunction((id) => window.__lastList?.focused_id === id, b.id);
    assert.equal(await focus(page), a.id);
    assert.deepEqual((await rows(page)).map((r) => [r.id, r.active]), [[a.id, true], [b.id, false]]);

    // An empty list does not clear the sidebar or the stored list.
    const before = await stored(page);
    await page.evaluate(() => window.vyn.handleServer({ type: 'workspaces', workspaces: [], focused_id: '' }));
    assert.equal((await rows(page)).length, 2);
    assert.deepEqual(await stored(page), before);

    // Busy dots, and a busy false for the shown chat ends its run.
    await page.evaluate(() => {
      window.vyn.state.activeChatId = 'c1';
      window.vyn.setTaskBusy('c1', true, { runId: 'r1', runStartedAt: 1700000000000 });
    });
    await page.evaluate((id) => window.vyn.handleServer({ type: 'workspace_status', workspace_id: id, busy: true, task_id: 'c9' }), b.id);
    assert.deepEqual((await rows(page)).map((r) => [r.id, r.busy]), [[a.id, false], [b.id, true]]);
    await page.screenshot({ path: shotPath('ws-rows-busy.png') });
    await page.evaluate((id) => window.vyn.handleServer({ type: 'workspace_status', workspace_id: id, busy: false }), b.id);
    assert.deepEqual(await page.evaluate(() => window.vyn.state.runs.get('c1')), { busy: false, runId: '', startedAt: 0 });
    assert.ok((await rows(page)).every((r) => !r.busy));

    // The column expands ("»"), and the backend hears of it; then disabling
    // the focused row: the backend's focus (the other tab's) follows.
    await page.click('#btn-workspace-expand');
    assert.equal(await page.getAttribute('#btn-workspace-collapse', 'aria-expanded'), 'true');
    await until(() => sent.some((c) => c.type === 'workspace_set_collapsed' && c.collapsed === false), 'workspace_set_collapsed');
    await page.screenshot({ path: shotPath('ws-rows-expanded.png') });
    const focusSent = sent.filter((c) => c.type === 'workspace_focus').length;
    await page.hover(`#workspace-list .workspace-item[data-workspace-id="${a.id}"]`);
    await page.click(`#workspace-list .workspace-item[data-workspace-id="${a.id}"] .workspace-item-disable`);
    await until(async () => (await rows(page)).length === 1, 'the disabled row gone');
    assert.equal(await focus(page), b.id);
    assert.deepEqual(sent.filter((c) => c.type === 'workspace_disable').map((c) => c.workspace_id), [a.id]);
    assert.equal(sent.filter((c) => c.type === 'workspace_focus').length, focusSent, 'the action does not reach the row');
    assert.deepEqual(otherErrors, []);
    await other.close();
    clean(seen);
  } finally {
    await context.close();
  }
});

test('the dialog reads right in English and in Russian', { skip }, async () => {
  const { context, page, seen } = await openPage(s.browser, { base: s.w.base }, { storage: ACK });
  try {
    await ready(page);
    await page.click('#btn-workspace-add');
    await page.waitForSelector('#workspace-browse-list .workspace-browse-item');
    const texts = () => page.evaluate(() => {
      const q = (id) => document.getElementById(id);
      return [q('workspace-add-title').textContent, q('workspace-add-tab-local').textContent, q('workspace-add-tab-ssh').textContent,
        q('workspace-browse-home').textContent, q('workspace-browse-mkdir').textContent, q('workspace-add-cancel').textContent,
        q('workspace-add-confirm').textContent, q('workspace-browse-path').placeholder, q('workspace-browse-hint').textContent,
        q('workspace-browse-up').getAttribute('aria-label')];
    });
    const want = (lang) => page.evaluate((l) => ['workspace.add_title', 'workspace.local', 'workspace.ssh', 'workspace.home',
      'workspace.new_folder', 'workspace.cancel', 'workspace.use_folder', 'workspace.path_placeholder', 'ws.init_hint',
      'workspace.parent_folder'].map((k) => window.i18n.dict[l][k]), lang);
    assert.deepEqual(await texts(), await want('en'));
    await page.screenshot({ path: shotPath('ws-dialog-local-en.png') });
    await page.evaluate(() => document.querySelector('#lang-seg [data-lang-mode="ru"]').click());
    assert.deepEqual(await texts(), await want('ru'));
    assert.equal(await page.getAttribute('#btn-workspace-add', 'title'), 'Добавить рабочее пространство');
    await page.screenshot({ path: shotPath('ws-dialog-local-ru.png') });
    await page.click('#workspace-add-tab-ssh');
    await page.click('#workspace-ssh-check');
    assert.equal(await page.textContent('#workspace-ssh-status'), 'Сначала введите псевдоним Host');
    await page.screenshot({ path: shotPath('ws-dialog-ssh-ru.png') });
    await page.evaluate(() => document.querySelector('#lang-seg [data-lang-mode="en"]').click());
    assert.equal(await page.textContent('#workspace-ssh-status'), 'Enter the Host alias first');
    assert.equal(await page.textContent('#workspace-add-ssh-confirm'), 'Add SSH workspace');
    await page.screenshot({ path: shotPath('ws-dialog-ssh-en.png') });
    clean(seen);
  } finally {
    await context.close();
  }
});

test('bad input: rows without ids, twice the same id, 1,000 rows, a 403 listing, a refused folder name', { skip }, async () => {
  const { context, page, seen } = await openPage(s.browser, { base: s.w.base }, { storage: ACK });
  try {
    await ready(page);
    // The tab's own local rows that a list leaves out stay listed (a folder
    // that vanished): these made-up lists start from an empty stored list.
    await page.evaluate(() => localStorage.removeItem('plimo_workspaces'));
    const odd = [{ name: 'no id' }, { id: 'dup', name: 'one' }, { id: 'dup', name: 'two' }, null, 'text', 7,
      { id: 5, name: '<img src=x onerror="window.__hit=1">', type: 'SSH', host: 'h<b>', user: '' }, { id: 'off', enabled: false }];
    await page.evaluate((list) => window.vyn.handleServer({ type: 'workspaces', workspaces: list, focused_id: 'nope', statuses: [null, { busy: true }] }), odd);
    assert.deepEqual((await rows(page)).map((r) => [r.id, r.mark, r.name, r.active, r.badge]), [
      ['', 'NI', 'no id', false, null], ['dup', 'ON', 'one', true, null], ['dup', 'TW', 'two', true, null],
      ['5', '<S', '<img src=x onerror="window.__hit=1">', false, 'h<b>'],
    ]);
    assert.equal(await page.$$eval('#workspace-list img, #workspace-list b', (n) => n.length), 0);
    assert.equal(await focus(page), 'dup');
    await page.click('#workspace-list .workspace-item[data-workspace-id=""]');
    assert.equal(await focus(page), 'dup', 'a row without an id takes no focus');

    const many = Array.from({ length: 1000 }, (_, i) => ({ id: `w${i}`, name: `ws ${i}`, path: `/p/${i}` }));
    await page.evaluate((list) => window.vyn.handleServer({ type: 'workspaces', workspaces: list, focused_id: 'w500' }), many);
    assert.equal((await rows(page)).length, 1000);
    assert.equal(await focus(page), 'w500');
    assert.equal((await stored(page)).length, 1000);

    // A listing refused with 403: its message, as text, in the list.
    await page.route('**/api/os/browse?*', (route) => route.fulfill({
      status: 403, contentType: 'application/json', body: JSON.stringify({ error: 'permission denied: /srv/<secret>' }),
    }));
    await page.click('#btn-workspace-add');
    await page.fill('#workspace-browse-path', '/srv/<secret>');
    await page.click('#workspace-add-confirm');
    await page.waitForSelector('#workspace-browse-list .workspace-browse-note.is-error');
    assert.equal(await page.textContent('#workspace-browse-list'), 'permission denied: /srv/<secret>');
    assert.ok(await page.isVisible('#workspace-add-modal'));
    await page.unroute('**/api/os/browse?*');

    // A folder name of 129 characters: the backend's refusal in the hint and an alert.
    await page.click('#workspace-browse-home');
    await until(async () => (await fieldValue(page)) === s.w.home, 'the home folder');
    await page.click('#workspace-browse-mkdir');
    await answerAsk(page, 'a'.repeat(129));
    assert.deepEqual(await answerAsk(page, true), { kind: 'tell', message: 'folder name is too long' });
    assert.equal(await page.textContent('#workspace-browse-hint'), 'folder name is too long');
    assert.equal(await page.evaluate(() => window.__hit), undefined);
    // The focused row "dup" names no workspace the backend holds: the file
    // panel's reads of it are refused as such.
    clean(seen, ['/api/os/browse', '/api/os/mkdir', '/api/fs/tree', '/api/fs/git']);
  } finally {
    await context.close();
  }
});
