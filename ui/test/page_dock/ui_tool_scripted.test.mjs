// The agent's ui tool in the page against crafted `client_action` and
// `client_permission` messages on the scripted stand-in of the UI channels:
// every action with its result or refusal, the chunked state reads, scripts
// and their values, the confirmation card and its time-out on the page clock.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  suite, withPage, assertClean, resetUi, emitAndWait, until, policyReports, shotPath, freePort, STATIC_DIR,
} from '../page/harness.mjs';

const s = suite();
const A = { id: 'wa', name: 'alpha', path: '/tmp/alpha', type: 'local' };
const STORAGE = { 'vyn.disclaimer.ack': '1', plimo_workspaces: JSON.stringify([A]) };
let ui;
let seq = 0;
beforeEach(() => { ui = resetUi(s.srv); });

async function focusA(page) {
  await ui.waitStream();
  await emitAndWait(ui, page, [{ type: 'workspaces', workspaces: [A], focused_id: 'wa', collapsed: false }]);
  await page.evaluate(() => window.vyn.hideSplash());
}
const results = () => ui.commands.map((c) => c.cmd).filter((c) => c?.type === 'client_action_result');

/// Sends one client_action and waits for its answer: {ok, result | error}.
async function act(page, action, args, extra = {}) {
  seq += 1;
  const id = `r${seq}`;
  await emitAndWait(ui, page, [{ type: 'client_action', request_id: id, action, args, workspace_id: 'wa', ...extra }]);
  await until(() => results().some((r) => r.request_id === id), `the answer to ${action}`);
  const { type, request_id, sid, ...rest } = results().find((r) => r.request_id === id);
  return rest;
}

// The console errors of the one fetch the page's policy refuses.
const withoutRefusedFetch = (seen) => ({ ...seen, errors: seen.errors.filter((e) => !/Refused to connect|directive: "connect-src/.test(e)) });

test('actions: results and refusals', async () => {
  await withPage(s, { storage: STORAGE }, async ({ page, seen, context }) => {
    await focusA(page);
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: s.srv.base });
    const cases = [
      ['set_panel', { panel: 'files' }, { ok: true, result: { panel: 'tree' } }],
      ['set_panel', { panel: ' Projects ' }, { ok: true, result: { panel: 'workspaces' } }],
      ['set_panel', { panel: 'x' }, { ok: false, error: 'panel must be projects|files|preview|chat' }],
      ['set_mode', { mode: 'PLAN' }, { ok: true, result: { mode: 'plan' } }],
      ['set_mode', { mode: 'fast' }, { ok: false, error: 'mode must be agent|ask|plan' }],
      ['focus_workspace', {}, { ok: false, error: 'workspace_id required' }],
      ['toast', { message: '  ' }, { ok: true, result: { message: 'Notice' } }],
      ['toast', [1, 2], { ok: true, result: { message: 'Notice' } }],
      ['scroll_chat', {}, { ok: true, result: { scrolled: true } }],
      ['terminal', { open: false }, { ok: true, result: { open: false } }],
      ['copy', { text: 'héllo' }, { ok: true, result: { bytes: 5 } }],
      ['set_composer', { text: 'one' }, { ok: true, result: { length: 3, append: false } }],
      ['set_composer', { text: 'two', append: true }, { ok: true, result: { length: 7, append: true } }],
      // A text that brings its own blank gets no second one: "one two three".
      ['set_composer', { text: ' three', append: true }, { ok: true, result: { length: 13, append: true } }],
      ['add_to_chat', { path: 'src/app.js', start: 12 }, { ok: true, result: { path: 'src/app.js', start: 12 } }],
      ['add_to_chat', { start: 1 }, { ok: false, error: 'path required' }],
      ['open_preview', { path: '' }, { ok: false, error: 'path required' }],
      ['close_preview', {}, { ok: true, result: { path: '' } }],
      ['browser_panel', { open: true }, { ok: true, result: { open: true } }],
      ['browser_panel', { open: false }, { ok: true, result: { open: false } }],
      ['x', {}, { ok: false, error: 'unknown action: x' }],
      [undefined, {}, { ok: false, error: 'unknown action: ' }],
    ];
    for (const [action, args, want] of cases) assert.deepEqual(await act(page, action, args), want, `${action} ${JSON.stringify(args)}`);
    assert.deepEqual(ui.commands.map((c) => c.cmd).filter((c) => c?.type === 'set_mode').map((c) => c.mode), ['plan']);
    assert.deepEqual(ui.commands.map((c) => c.cmd).filter((c) => c?.type?.startsWith('browser_sub') || c?.type === 'browser_unsubscribe').map((c) => [c.type, c.workspace_id]),
      [['browser_subscribe', 'wa'], ['browser_unsubscribe', 'wa']]);
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'héllo');
    assert.ok(await page.isHidden('#terminal-bar'));
    assert.equal(await page.textContent('#fs-toast-host'), 'NoticeNotice');
    const composer = await page.inputValue('#composer-input');
    assert.ok(composer.startsWith('one two three') && /app\.js(:12)?/.test(composer), composer);
    assert.deepEqual(await act(page, 'terminal', { open: true }), { ok: true, result: { open: true } });
    assert.ok(await page.isVisible('#terminal-panel'));

    // A reused request id: each message is answered once.
    const before = results().length;
    await emitAndWait(ui, page, [
      { type: 'client_action', request_id: 'same', action: 'scroll_chat', args: {}, workspace_id: 'wa' },
      { type: 'client_action', request_id: 'same', action: 'nope', args: {}, workspace_id: 'wa' },
    ]);
    await until(() => results().length === before + 2, 'two answers');
    assert.deepEqual(results().slice(before).map((r) => r.ok), [true, false]);
    // Another workspace's action gets no answer.
    await emitAndWait(ui, page, [{ type: 'client_action', request_id: 'other', action: 'scroll_chat', args: {}, workspace_id: 'wb' }]);
    await act(page, 'scroll_chat', {});
    assert.equal(results().filter((r) => r.request_id === 'other').length, 0);
    assertClean(assert, seen);
  });
});

test('open_git without a root opens the workspace\'s repository and answers with it', async () => {
  // The workspace folder holds one repository, in a subfolder.
  ui.fsGit = () => ({ ok: true, roots: [{ path: 'app', branch: 'main' }], files: {}, dirs: {}, git_available: true });
  ui.answer = ((answer) => async (req, url) => (url.pathname === '/api/git/status'
    ? { status: 200, body: JSON.stringify({ ok: true, repo_root: 'app', branch: 'main', files: [] }) } : answer(req, url)))(ui.answer);
  await withPage(s, { storage: STORAGE }, async ({ page, seen }) => {
    await focusA(page);
    await page.waitForSelector('#tree-git-hint:not([hidden])', { timeout: 10000 });
    assert.deepEqual(await act(page, 'open_git', {}), { ok: true, result: { open: true, root: 'app' } });
    assert.ok(await page.isVisible('#git-modal'));
    assert.deepEqual(await act(page, 'open_git', { root: 'lib' }), { ok: true, result: { open: true, root: 'lib' } });
    assertClean(assert, seen);
  });
});

test('state reads: meta, all, chunks, scripts, styles, assets', async () => {
  await withPage(s, { storage: STORAGE }, async ({ page, seen }) => {
    await focusA(page);
    await emitAndWait(ui, page, [{ type: 'terminal_status', session_id: 's1', reason: 'created', workspace_id: 'wa' }]);
    await page.focus('#composer-input');
    const meta = (await act(page, 'state', { part: 'meta' })).result;
    const live = await page.evaluate(() => ({
      client: window.vyn.state.clientId, scripts: document.scripts.length, styles: document.querySelectorAll('style').length, url: location.href,
    }));
    assert.equal(meta.client_id, live.client);
    assert.equal(meta.workspace_id, 'wa');
    assert.deepEqual([meta.agent_mode, meta.busy, meta.terminal, meta.browser_panel], ['agent', false, { open: true, session_ids: ['s1'] }, { open: false }]);
    assert.deepEqual([meta.page.url, meta.page.ready_state, meta.page.mobile_tab, meta.page.viewport.width], [live.url, 'complete', 'tree', 1280]);
    assert.deepEqual(meta.page.active_element, { tag: 'textarea', id: 'composer-input', className: 'composer-input' });
    assert.equal(meta.code_index.scripts.length, live.scripts);
    assert.ok(meta.code_index.stylesheet_hrefs.includes(`${s.srv.base}/static/dock.css`));
    assert.deepEqual(meta.read_all.parts, ['meta', 'all', 'dom.html', 'dom.text', 'script', 'style', 'asset']);

    const all = (await act(page, 'state', { section: '', limit: 'abc' })).result;
    assert.equal(all.dom.html_length, all.sizes.dom_html_length);
    // A limit that is not a number reads the chunk rule's 80000.
    assert.equal(all.dom.html.length, Math.min(80000, all.dom.html_length));
    assert.deepEqual(all.code, all.code_index);
    const unknown = (await act(page, 'state', { part: 'nonsense', offset: 'x' })).result;
    assert.ok(unknown.dom && unknown.client_id === live.client);

    const inline = (await act(page, 'state', { part: 'script', index: 0 })).result;
    assert.ok(inline.chunk.content.includes('vyn.theme') && !('src' in inline), JSON.stringify(inline).slice(0, 200));
    const last = live.scripts - 1;
    const ext = (await act(page, 'state', { part: 'script', index: String(last) })).result;
    assert.equal(ext.src, `${s.srv.base}/static/app.js?v=t`);
    assert.equal(ext.chunk.length, fs.readFileSync(path.join(STATIC_DIR, 'app.js'), 'utf8').length);
    assert.deepEqual(await act(page, 'state', { part: 'script', index: 99 }), { ok: false, error: `script index out of range (0..${last})` });
    assert.ok((await act(page, 'state', { part: 'style' })).result.chunk.content.includes('#boot-splash'));
    assert.deepEqual(await act(page, 'state', { part: 'style', index: 50 }), { ok: false, error: `style index out of range (0..${live.styles - 1})` });
    const sheet = (await act(page, 'state', { part: 'stylesheet', href: '/static/dock.css', limit: 1000000 })).result;
    assert.deepEqual([sheet.href, sheet.content_type, sheet.chunk.content], [`${s.srv.base}/static/dock.css`, 'text/css; charset=utf-8', fs.readFileSync(path.join(STATIC_DIR, 'dock.css'), 'utf8')]);
    assert.deepEqual(await act(page, 'state', { part: 'asset' }), { ok: false, error: 'href required for part=asset' });
    assert.deepEqual(await act(page, 'state', { part: 'asset', href: '/static/none.css' }), { ok: false, error: 'asset fetch failed: HTTP 404' });
    const other = await act(page, 'state', { part: 'asset', href: `http://127.0.0.1:${await freePort()}/x.css` });
    assert.equal(other.ok, false);
    assert.equal((await policyReports(page)).length, 1);

    // Chunks of a known text: a body of 100,000 characters, then of 300,000.
    const setBody = (n) => page.evaluate((len) => { document.body.replaceChildren(Object.assign(document.createElement('div'), { textContent: 'a'.repeat(len) })); }, n);
    await setBody(100000);
    const { part, content, ...rest } = (await act(page, 'state', { part: 'dom.text', offset: 80000 })).result;
    assert.deepEqual([part, content.length], ['dom.text', 20000]);
    assert.deepEqual({ offset: rest.offset, limit: rest.limit, length: rest.length, next_offset: rest.next_offset, truncated: rest.truncated, done: rest.done },
      { offset: 80000, limit: 80000, length: 100000, next_offset: null, truncated: true, done: true });
    await setBody(300000);
    const cut = (await act(page, 'state', { part: 'text', limit: 0 })).result;
    assert.deepEqual([cut.content.length, cut.next_offset, cut.truncated, cut.done], [80000, 80000, true, false]);
    assert.equal((await act(page, 'state', { part: 'dom_text', limit: 1e6 })).result.content.length, 250000);
    // The asset that is not there is the one failed load.
    assertClean(assert, withoutRefusedFetch(seen), { allowStatus: [404] });
  });
});

test('eval: values, their text form, the cut preview, errors; no policy report', async () => {
  await withPage(s, { storage: STORAGE }, async ({ page, seen }) => {
    await focusA(page);
    const cases = [
      ['return 1+1', { ok: true, result: 2 }],
      ['return Promise.resolve({ a: [1, "x"] })', { ok: true, result: { a: [1, 'x'] } }],
      ['return function f() { return 3; }', { ok: true, result: 'function f() { return 3; }' }],
      ['const x = 1;', { ok: true, result: 'undefined' }],
      // One expression gives its value, as a console would.
      ['1+1', { ok: true, result: 2 }],
      ['document.title;\n', { ok: true, result: 'Plimo' }],
      ['({ a: 1 }) // an object', { ok: true, result: { a: 1 } }],
      ['Promise.resolve([2, 3])', { ok: true, result: [2, 3] }],
      ['void 0', { ok: true, result: 'undefined' }],
      ['1); (2', { ok: true, result: 1 }],
      ['const y = 2; y * 3', { ok: true, result: 'undefined' }],
      ['return document.title', { ok: true, result: 'Plimo' }],
      ['throw new Error("boom")', { ok: false, error: 'boom' }],
      ['return Promise.reject("no")', { ok: false, error: 'no' }],
      ['return (', { ok: false, error: 'Unexpected token \'}\'' }],
    ];
    for (const [js, want] of cases) assert.deepEqual(await act(page, 'eval', { js }), want, js);
    const big = (await act(page, 'eval', { js: 'return "z".repeat(200000)' })).result;
    assert.deepEqual([big.truncated, big.preview.length, big.preview.slice(0, 3)], [true, 100000, '"zz']);
    assert.deepEqual(await act(page, 'eval', {}), { ok: true, result: 'undefined' });
    assert.deepEqual(await policyReports(page), []);
    assert.equal(await page.evaluate(() => Object.keys(window).filter((k) => k.startsWith('__vynEval')).length), 0);
    assertClean(assert, seen);
  });
});

test('the ui_eval card: the whole script, one decision, the 30 s time-out on the page clock, Russian', async () => {
  await withPage(s, { storage: STORAGE, clock: true }, async ({ page, seen }) => {
    await focusA(page);
    const script = `// step\n${'const a = 1;\n'.repeat(60)}return a;`;
    const resolves = () => ui.commands.map((c) => c.cmd).filter((c) => c?.type === 'resolve_client_permission').map((c) => [c.request_id, c.decision]);
    await emitAndWait(ui, page, [{ type: 'client_permission', request_id: 'p1', preview: script, workspace_id: 'wa' }]);
    const card = '.perm-card[data-perm="p1"]';
    assert.equal(await page.getAttribute(card, 'data-client-perm'), '1');
    assert.equal(await page.textContent(`${card} .perm-preview`), script);
    assert.equal(await page.textContent(`${card} .perm-countdown`), 'Auto-deny in 30s if no response');
    assert.equal(await page.textContent(`${card} .perm-desc`), 'The agent wants to run JavaScript in this tab (ui_eval). Confirmation is required every time — even in agent mode.');
    await page.clock.runFor(1000);
    assert.equal(await page.textContent(`${card} .perm-countdown`), 'Auto-deny in 29s if no response');
    await page.screenshot({ path: shotPath('dock-ui-eval-card.png') });
    await page.click(`${card} button[data-dec="deny"]`);
    await page.click(`${card} button[data-dec="approve"]`, { force: true }).catch(() => {});
    await page.clock.runFor(500);
    await until(() => resolves().length === 1, 'the decision');
    assert.deepEqual(resolves(), [['p1', 'deny']]);
    assert.equal(await page.$(card), null);

    // Silence: one "deny" after 30 s, whatever comes after.
    await emitAndWait(ui, page, [{ type: 'client_permission', request_id: 'p2', preview: 'return 1', workspace_id: 'wa' }]);
    await page.clock.runFor(29000);
    assert.deepEqual(resolves(), [['p1', 'deny']]);
    await page.clock.runFor(1500);
    await until(() => resolves().length === 2, 'the time-out');
    await page.clock.runFor(5000);
    assert.deepEqual(resolves(), [['p1', 'deny'], ['p2', 'deny']]);
    assert.equal(await page.$('.perm-card'), null);

    // Allow once; a second card of the same id replaces the first.
    await emitAndWait(ui, page, [
      { type: 'client_permission', request_id: 'p3', preview: 'return 1', workspace_id: 'wa' },
      { type: 'client_permission', request_id: 'p3', preview: 'return 2', workspace_id: 'wa' },
    ]);
    assert.deepEqual(await page.$$eval('.perm-card .perm-preview', (n) => n.map((x) => x.textContent)), ['return 2']);
    await page.click('#lang-seg [data-lang-mode="ru"]');
    await page.clock.runFor(1000);
    assert.equal(await page.textContent('.perm-card .perm-countdown'), 'Автоотказ через 29 с без ответа');
    await page.click('.perm-card button.allow');
    await until(() => resolves().length === 3, 'the approval');
    assert.deepEqual(resolves()[2], ['p3', 'approve']);
    assertClean(assert, seen);
  });
});
