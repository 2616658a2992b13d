// The terminal dock against crafted messages on the scripted stand-in of the
// UI channels (ui/test/page/harness.mjs): unread marks and the badge, the
// dock closed by the user, replayed lists, hiding, resizes, palettes, texts
// and input that is not what the messages promise.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { suite, withPage, assertClean, resetUi, emitAndWait, shotPath, until } from '../page/harness.mjs';

const s = suite();
const A = { id: 'wa', name: 'alpha', path: '/tmp/alpha', type: 'local' };
const STORAGE = { 'vyn.disclaimer.ack': '1', plimo_workspaces: JSON.stringify([A]) };
const b64 = (text) => Buffer.from(text).toString('base64');
let ui;
beforeEach(() => { ui = resetUi(s.srv); });

const emitAll = (page, messages) => emitAndWait(ui, page, messages);
const session = (id, extra = {}) => ({ session_id: id, title: `t-${id}`, running: true, workspace_id: 'wa', ...extra });
const out = (id, text, ws = 'wa') => ({ type: 'terminal_out', session_id: id, seq: 1, data_b64: b64(text), workspace_id: ws });

async function focusA(page) {
  await ui.waitStream();
  await emitAll(page, [{ type: 'workspaces', workspaces: [A], focused_id: 'wa', collapsed: false }]);
  await page.evaluate(() => window.vyn.hideSplash());
}

// The dock as the user sees it.
const view = (page) => page.evaluate(() => {
  const T = window.vyn.state.terminal;
  const badge = document.getElementById('terminal-bar-badge');
  return {
    open: document.getElementById('preview-dock').classList.contains('terminal-expanded'),
    panelHidden: document.getElementById('terminal-panel').classList.contains('hidden'),
    tabs: [...document.querySelectorAll('#terminal-tabs .terminal-tab')].map((t) => t.dataset.sessionId
      + (t.classList.contains('is-active') ? '*' : '') + (t.querySelector('.terminal-tab-badge') ? '•' : '')
      + (t.querySelector('.terminal-tab-exit')?.textContent ?? '')),
    meta: document.getElementById('terminal-bar-meta').textContent,
    badge: badge.classList.contains('hidden') ? null : badge.textContent,
    userCollapsed: T.userCollapsed,
  };
});
// The widget's rows as text, once they hold `want`.
const rowsOf = async (page, id, want) => {
  await page.waitForFunction(([sid, text]) => {
    const t = window.vyn.state.terminal.terms.get(sid)?.term;
    if (!t) return false;
    const b = t.buffer.active;
    const lines = [];
    for (let i = 0; i < b.length; i += 1) lines.push(b.getLine(i).translateToString(true));
    window.__rows = lines.join('\n').replace(/\n+$/, '');
    return window.__rows.includes(text);
  }, [id, want]);
  return page.evaluate(() => window.__rows);
};
const commands = (type) => ui.commands.map((c) => c.cmd).filter((c) => c?.type === type);

test('unread dots, the badge to "99+", the dock closed by the user, "created" reopening it', async () => {
  await withPage(s, { storage: STORAGE }, async ({ page, seen }) => {
    await focusA(page);
    await emitAll(page, [{ type: 'terminal_list', workspace_id: 'wa', sessions: [session('s1'), session('s2', { running: false, exit_code: 3 })], scrollback_b64: {} }]);
    let v = await view(page);
    assert.deepEqual([v.open, v.tabs, v.meta, v.badge], [false, ['s1*', 's2↵3'], 't-s1 · 1 running', null]);

    // Output while the dock is closed counts; above 99 the badge says so.
    await emitAll(page, Array.from({ length: 120 }, (_, i) => out('s1', `line ${i}\r\n`)));
    assert.equal((await view(page)).badge, '99+');
    await page.click('#terminal-bar');
    v = await view(page);
    assert.deepEqual([v.open, v.panelHidden, v.badge, v.userCollapsed], [true, false, null, false]);
    assert.match(await rowsOf(page, 's1', 'line 119'), /line 0\n[\s\S]*line 119$/);

    // A background session's output raises its dot; selecting it clears the dot.
    await emitAll(page, [out('s2', 'late\r\n')]);
    assert.deepEqual((await view(page)).tabs, ['s1*', 's2•↵3']);
    await page.click('#terminal-tabs .terminal-tab[data-session-id="s2"] .terminal-tab-title');
    assert.deepEqual((await view(page)).tabs, ['s1', 's2*↵3']);

    // × sends the kill without selecting; the dismissals of both close the dock as the user's.
    await page.click('#terminal-tabs .terminal-tab[data-session-id="s1"] .terminal-tab-close');
    assert.deepEqual(commands('terminal_kill').map((c) => [c.session_id, c.workspace_id]), [['s1', 'wa']]);
    assert.deepEqual((await view(page)).tabs, ['s1', 's2*↵3']);
    await emitAll(page, [
      { type: 'terminal_status', session_id: 's1', reason: 'dismissed', dismissed: true, workspace_id: 'wa' },
      { type: 'terminal_status', session_id: 's2', reason: 'dismissed', dismissed: true, workspace_id: 'wa' },
    ]);
    v = await view(page);
    assert.deepEqual([v.open, v.tabs, v.userCollapsed, v.meta], [false, [], true, '']);
    assert.equal(await page.$$eval('.terminal-screen', (n) => n.length), 0);
    // New output of an unknown session adds its tab but leaves the dock shut; "created" opens it.
    await emitAll(page, [out('s3', 'x')]);
    v = await view(page);
    assert.deepEqual([v.open, v.tabs, v.badge], [false, ['s3*'], '1']);
    await emitAll(page, [{ type: 'terminal_status', session_id: 's4', reason: 'created', running: true, title: 'bash', workspace_id: 'wa' }]);
    v = await view(page);
    assert.deepEqual([v.open, v.tabs, v.meta], [true, ['s3', 's4*'], 'bash · 2 running']);
    await page.waitForFunction(() => document.activeElement?.closest('.terminal-screen')?.dataset.sessionId === 's4');
    // Escape in the widget goes to the composer.
    await page.keyboard.press('Escape');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'composer-input');
    assertClean(assert, seen);
  });
});

test('a replayed list resets before its scrollback; other workspaces stay apart; hiding keeps the sessions', async () => {
  await withPage(s, { storage: STORAGE }, async ({ page, seen }) => {
    await focusA(page);
    const list = {
      type: 'terminal_list', workspace_id: 'wa', sessions: [session('s1')],
      scrollback_b64: { s1: b64('$ echo hi\r\nhi\r\n') },
    };
    await emitAll(page, [list, list]);
    await page.click('#terminal-bar');
    assert.equal(await rowsOf(page, 's1', 'hi'), '$ echo hi\nhi');
    // Another workspace's list is ignored; its status only updates its record, its output is filtered out.
    await emitAll(page, [
      { ...list, workspace_id: 'wb', sessions: [session('b1', { workspace_id: 'wb' })] },
      { type: 'terminal_status', session_id: 'b1', reason: 'created', workspace_id: 'wb', title: 'other' },
      out('b1', 'nope', 'wb'),
    ]);
    assert.deepEqual((await view(page)).tabs, ['s1*']);
    assert.equal(await page.evaluate(() => window.vyn.state.terminal.sessions.get('b1')?.title), 'other');

    // Hiding: no bar, no panel, sessions kept; the toggle sits in the mode menu.
    await page.click('#mode-btn');
    assert.equal(await page.textContent('#toggle-terminal-hidden'), 'Hide terminal');
    await page.click('#toggle-terminal-hidden');
    assert.ok(await page.isHidden('#mode-menu'));
    assert.ok(await page.isHidden('#terminal-bar'));
    assert.ok(await page.isHidden('#terminal-panel'));
    assert.equal(await page.evaluate(() => localStorage.getItem('vyn.terminal.hidden')), '1');
    assert.deepEqual((await view(page)).tabs, ['s1*']);
    await page.click('#mode-btn');
    assert.deepEqual([await page.textContent('#toggle-terminal-hidden'), await page.getAttribute('#toggle-terminal-hidden', 'aria-pressed')], ['Show terminal', 'false']);
    await page.click('#toggle-terminal-hidden');
    assert.ok(await page.isVisible('#terminal-panel'));
    assert.equal(await rowsOf(page, 's1', 'hi'), '$ echo hi\nhi');
    assertClean(assert, seen);
  });
});

test('one resize per grid; palettes follow the theme; Russian texts', async () => {
  await withPage(s, { storage: STORAGE }, async ({ page, seen }) => {
    await focusA(page);
    await emitAll(page, [{ type: 'terminal_status', session_id: 's1', reason: 'created', running: true, title: 'bash', workspace_id: 'wa' }]);
    const resizes = () => commands('terminal_resize');
    await page.waitForFunction(() => window.vyn.state.terminal.terms.get('s1').lastCols > 0);
    await page.evaluate(() => { window.dispatchEvent(new Event('resize')); window.dispatchEvent(new Event('resize')); });
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
    await new Promise((r) => setTimeout(r, 200));
    assert.equal(resizes().length, 1);
    const first = resizes()[0];
    assert.ok(first.cols > 10 && first.rows > 3 && first.workspace_id === 'wa', JSON.stringify(first));
    await page.setViewportSize({ width: 1280, height: 600 });
    await page.waitForFunction((n) => window.vyn.state.terminal.terms.get('s1').lastRows !== n, first.rows);
    await new Promise((r) => setTimeout(r, 200));
    assert.equal(resizes().length, 2);
    assert.ok(resizes()[1].rows < first.rows);

    const theme = () => page.evaluate(() => window.vyn.state.terminal.terms.get('s1').term.options.theme);
    assert.deepEqual([(await theme()).background, (await theme()).cursor], ['#ffffff', '#02b2bf']);
    await page.click('#theme-seg [data-theme-mode="dark"]');
    assert.deepEqual([(await theme()).background, (await theme()).brightMagenta], ['#12151b', '#d2a8ff']);
    await emitAll(page, [out('s1', '\x1b[31mred\x1b[0m ok\r\n')]);
    await rowsOf(page, 's1', 'red ok');
    await page.screenshot({ path: shotPath('dock-terminal-dark.png') });

    await page.click('#lang-seg [data-lang-mode="ru"]');
    assert.equal(await page.textContent('#terminal-bar-meta'), 'bash · работает: 1');
    assert.equal(await page.textContent('.terminal-hint'), 'Вводите здесь пароли по запросу — агент не увидит нажатия клавиш в чате.');
    assert.equal(await page.getAttribute('#terminal-add', 'title'), 'Новый терминал');
    assert.equal(await page.textContent('#toggle-terminal-hidden'), 'Скрыть терминал');
    await page.screenshot({ path: shotPath('dock-terminal-ru.png') });
    assertClean(assert, seen);
  });
});

test('many small messages and a large one between them reach the widget whole and in order', async () => {
  await withPage(s, { storage: STORAGE }, async ({ page, seen }) => {
    await focusA(page);
    await emitAll(page, [{ type: 'terminal_status', session_id: 's1', reason: 'created', workspace_id: 'wa' }]);
    // Two-byte letters and a three-byte mark: the widget's pieces cut
    // characters, which it must put together again.
    const lines = Array.from({ length: 3000 }, (_, i) => `строка ${i} ✓`);
    const big = Array.from({ length: 1500 }, (_, i) => `ёжик ${i}`);
    const line = (text) => out('s1', `${text}\r\n`);
    await emitAll(page, [
      ...lines.slice(0, 1500).map(line), out('s1', big.map((l) => `${l}\r\n`).join('')), ...lines.slice(1500).map(line),
      out('s1', 'the end'),
    ]);
    const rows = await rowsOf(page, 's1', 'the end');
    assert.equal(rows, [...lines.slice(0, 1500), ...big, ...lines.slice(1500), 'the end'].join('\n'));
    assertClean(assert, seen);
  });
});

test('bad input: 10 MB in one burst, invalid base64, a 10 KB session id, lists of the wrong shape', async () => {
  await withPage(s, { storage: STORAGE }, async ({ page, seen }) => {
    await focusA(page);
    const big = 'y\r\n'.repeat(3_500_000);
    const longId = 'x'.repeat(10_000);
    const warnings = [];
    page.on('console', (m) => { if (m.type() === 'warning') warnings.push(m.text()); });
    await emitAll(page, [
      { type: 'terminal_status', session_id: 's1', reason: 'created', workspace_id: 'wa' },
      out('s1', big),
      { type: 'terminal_out', session_id: 's1', data_b64: '%%%not base64', workspace_id: 'wa' },
      out(longId, 'long id\r\n'),
      { type: 'terminal_list', workspace_id: 'wa', sessions: 'nope', scrollback_b64: [] },
      { type: 'terminal_list', workspace_id: 'wa', sessions: [null, 5, { session_id: 's1' }], scrollback_b64: { s1: 7 } },
      { type: 'terminal_status', session_id: 's1', running: 'yes', exit_code: 'x', seq: 'q', workspace_id: 'wa' },
      { type: 'terminal_error', message: 'terminal_input failed: gone' },
    ]);
    assert.deepEqual((await view(page)).tabs, ['s1*']);
    assert.ok(warnings.some((w) => w.includes('[terminal] terminal_input failed: gone')), JSON.stringify(warnings));
    assert.ok(warnings.some((w) => w.includes('is not base64')));
    assert.equal(await page.evaluate(() => window.vyn.state.terminal.sessions.get('s1').running), true);
    await emitAll(page, [out('s1', 'after\r\n')]);
    await rowsOf(page, 's1', 'after');
    // More than the widget takes at once, then a last line: the middle may
    // be skipped (when the widget falls behind), the last line is not.
    await emitAll(page, [...Array.from({ length: 5 }, () => out('s1', 'z\r\n'.repeat(1_000_000))), out('s1', '\r\nthe end')]);
    assert.match(await rowsOf(page, 's1', 'the end'), /z\n\nthe end$/);
    assertClean(assert, seen);
  });
});

test('the dock opens with a terminal: one shell asked for when it opens with none, once the list says so; "+" asks for one only', async () => {
  await withPage(s, { storage: STORAGE }, async ({ page, seen }) => {
    await focusA(page);
    const starts = () => commands('terminal_start').map((c) => [c.title, c.workspace_id]);
    // Opened before the backend listed the workspace's terminals: it waits for the list.
    await page.click('#terminal-bar');
    assert.equal((await view(page)).open, true);
    await emitAll(page, [{ type: 'x' }]);
    assert.deepEqual(starts(), []);
    await emitAll(page, [{ type: 'terminal_list', workspace_id: 'wa', sessions: [], scrollback_b64: {} }]);
    await until(() => starts().length === 1, 'the shell asked for');
    assert.deepEqual(starts(), [['', 'wa']]);
    // A second list before the shell came asks for no second one.
    await emitAll(page, [{ type: 'terminal_list', workspace_id: 'wa', sessions: [], scrollback_b64: {} }]);
    assert.equal(starts().length, 1);
    await emitAll(page, [{ type: 'terminal_status', workspace_id: 'wa', reason: 'created', ...session('n1') }]);
    let v = await view(page);
    assert.deepEqual([v.open, v.tabs], [true, ['n1*']]);
    await page.screenshot({ path: shotPath('dock-opens-with-terminal.png') });

    // Closed and opened again with a terminal there: nothing asked for.
    await page.click('#terminal-bar');
    await page.click('#terminal-bar');
    await emitAll(page, [{ type: 'x' }]);
    assert.equal(starts().length, 1);

    // The last one killed closes the dock; opening it again asks for a new one.
    await emitAll(page, [{ type: 'terminal_status', workspace_id: 'wa', session_id: 'n1', reason: 'dismissed', dismissed: true }]);
    v = await view(page);
    assert.deepEqual([v.open, v.tabs], [false, []]);
    await page.click('#terminal-bar');
    await until(() => starts().length === 2, 'a shell asked for again');
    // "+" while that shell is on its way asks for one more, its own, and only that.
    await page.click('#terminal-add');
    await until(() => starts().length === 3, 'the "+" shell');
    await emitAll(page, [{ type: 'x' }]);
    assert.equal(starts().length, 3);
    assertClean(assert, seen);
  });
});
