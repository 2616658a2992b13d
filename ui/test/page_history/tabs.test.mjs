// The chat tabs and the chat list against the scripted stand-in's stream:
// new, close and switch as the user does them, the list grouped by local
// day, a remapped draft, a reload, and stored or sent garbage.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { suite, withPage, assertClean, until, resetUi, shotPath, pastSplash, emitAndWait } from '../page/harness.mjs';

const s = suite();
const ACK = { 'vyn.disclaimer.ack': '1' };
let ui;
beforeEach(() => { ui = resetUi(s.srv); });

const emitAll = (page, messages) => emitAndWait(ui, page, messages);

// The commands of one type as the page posted them (without the session id the transport adds).
const commands = (type) => ui.commands.map((c) => c.cmd).filter((c) => c && c.type === type).map(({ sid, ...rest }) => rest);
const tabs = (page) => page.$$eval('#chat-tabs .chat-tab', (list) => list.map((t) => ({
  id: t.dataset.chatId, title: t.querySelector('.chat-tab-title').textContent, active: t.classList.contains('is-active'),
  selected: t.getAttribute('aria-selected'), close: t.querySelector('.chat-tab-close').title,
})));
const chat = (id, title, updated, empty = false) => ({ task_id: id, title, updated_at: updated, is_empty: empty });
const NOW = new Date().toISOString();

// A workspace with chats A (non-empty) and B (empty), A active.
async function start(page, { chats, active = 'A' } = {}) {
  await ui.waitStream();
  await emitAll(page, [
    { type: 'ready', ok: true, workspace_id: 'w1', task_id: active },
    { type: 'chats', workspace_id: 'w1', active_task_id: active, chats: chats ?? [chat('A', 'Alpha', NOW), chat('B', 'Chat', NOW, true)] },
    { type: 'history', workspace_id: 'w1', task_id: active, items: [], has_more: false, hidden_count: 0 },
  ]);
  await pastSplash(page);
}

test('new, close and switch post what the backend needs', async () => {
  await withPage(s, { storage: { ...ACK, 'vyn.openChats.w1': '["A","B"]' } }, async ({ page, seen }) => {
    await start(page);
    assert.deepEqual(await tabs(page), [
      { id: 'A', title: 'Alpha', active: true, selected: 'true', close: 'Close tab (chat stays in history)' },
      { id: 'B', title: 'New chat', active: false, selected: 'false', close: 'Close tab (empty chat will be discarded)' },
    ]);
    await page.screenshot({ path: shotPath('history-tabs.png') });
    // A non-active empty chat's tab: abandoned. A non-active non-empty one would post nothing.
    await page.click('#chat-tabs .chat-tab[data-chat-id="B"] .chat-tab-close');
    await until(() => commands('abandon_chat').length === 1, 'abandon_chat');
    assert.deepEqual(commands('abandon_chat')[0], { type: 'abandon_chat', task_id: 'B' });
    assert.deepEqual(commands('switch_chat'), [], 'the close mark does not click the tab');
    assert.deepEqual(await page.evaluate(() => localStorage.getItem('vyn.openChats.w1')), '["A"]');
    // "+" on a non-empty chat: nothing is abandoned.
    await page.click('#btn-new-chat');
    await until(() => commands('new_chat').length === 1, 'new_chat');
    assert.deepEqual(commands('new_chat')[0], { type: 'new_chat', abandon_task_id: '' });
    // The new draft arrives; closing the only, empty tab abandons it with the next new chat.
    await emitAll(page, [
      { type: 'ready', ok: true, workspace_id: 'w1', task_id: 'D1' },
      { type: 'history', workspace_id: 'w1', task_id: 'D1', items: [], has_more: false, hidden_count: 0 },
      { type: 'chats', workspace_id: 'w1', active_task_id: 'D1', chats: [chat('A', 'Alpha', NOW), chat('D1', 'Chat', NOW, true)] },
    ]);
    assert.deepEqual((await tabs(page)).map((t) => [t.id, t.active]), [['A', false], ['D1', true]]);
    await page.click('#chat-tabs .chat-tab[data-chat-id="A"] .chat-tab-close');
    assert.deepEqual(commands('abandon_chat').length, 1, 'a non-empty chat is kept');
    await page.click('#chat-tabs .chat-tab[data-chat-id="D1"] .chat-tab-close');
    await until(() => commands('new_chat').length === 2, 'the second new_chat');
    assert.deepEqual(commands('new_chat')[1], { type: 'new_chat', abandon_task_id: 'D1' });
    assert.deepEqual(await tabs(page), []);
    // A chat whose tab was closed does not come back with the next list.
    await emitAll(page, [{ type: 'chats', workspace_id: 'w1', active_task_id: '', chats: [chat('A', 'Alpha', NOW)] }]);
    assert.deepEqual(await tabs(page), []);
    assertClean(assert, seen);
  });
});

test('closing the active tab switches to the first one left; a non-empty last tab starts a chat without abandoning', async () => {
  await withPage(s, { storage: { ...ACK, 'vyn.openChats.w1': '["A","C"]' } }, async ({ page, seen }) => {
    await start(page, { chats: [chat('A', 'Alpha', NOW), chat('C', 'Gamma', NOW)], active: 'C' });
    await page.click('#chat-tabs .chat-tab[data-chat-id="C"] .chat-tab-close');
    await until(() => commands('switch_chat').length === 1, 'switch_chat');
    assert.deepEqual(commands('switch_chat')[0], { type: 'switch_chat', task_id: 'A' });
    assert.deepEqual(commands('abandon_chat'), []);
    assert.deepEqual((await tabs(page)).map((t) => [t.id, t.active]), [['A', true]]);
    await page.click('#chat-tabs .chat-tab[data-chat-id="A"] .chat-tab-close');
    await until(() => commands('new_chat').length === 1, 'new_chat');
    assert.deepEqual(commands('new_chat')[0], { type: 'new_chat', abandon_task_id: '' });
    assertClean(assert, seen);
  });
});

test('the list groups by local day, opens a chat with a click and closes on Escape', async () => {
  await withPage(s, { storage: ACK }, async ({ page, seen }) => {
    const now = Date.parse('2026-12-18T12:00:00');
    await page.clock.setFixedTime(now);
    const at = (d, h) => new Date(2026, 11, d, h).toISOString();
    await start(page, {
      chats: [
        chat('A', 'Alpha', at(18, 9)), chat('Y', 'Yesterday talk', at(17, 22)), chat('W', 'Chat', at(13, 8)),
        chat('O', 'Ancient', at(1, 8)), chat('E', 'Empty', at(18, 10), true), chat('N', 'No time', ''),
        chat('A', 'Duplicate of A', at(18, 11)), { title: 'no id' }, 'garbage',
      ],
    });
    await page.click('#btn-chat-list');
    assert.equal(await page.getAttribute('#btn-chat-list', 'aria-expanded'), 'true');
    const rows = await page.$$eval('#chat-list-body > *', (list) => list.map((n) => (n.classList.contains('chat-list-group')
      ? `# ${n.textContent}` : `${n.dataset.chatId} ${n.querySelector('.chat-list-item-title').textContent} | ${n.querySelector('.chat-list-item-meta').textContent}`)));
    assert.deepEqual(rows, [
      '# Today', 'A Alpha | Active · 09:00',
      '# Yesterday', 'Y Yesterday talk | Dec 17 · 22:00',
      '# Previous 7 days', 'W New chat | Dec 13 · 08:00',
      '# Older', 'O Ancient | Dec 1 · 08:00', 'N No time | ',
    ]);
    await page.screenshot({ path: shotPath('history-chat-list.png') });
    await page.keyboard.press('Escape');
    await page.waitForSelector('#chat-list-popover', { state: 'hidden' });
    await page.click('#btn-chat-list');
    await page.click('.chat-list-item[data-chat-id="Y"]');
    await page.waitForSelector('#chat-list-popover', { state: 'hidden' });
    await until(() => commands('switch_chat').length === 1, 'switch_chat');
    assert.deepEqual(commands('switch_chat')[0], { type: 'switch_chat', task_id: 'Y' });
    assert.deepEqual((await tabs(page)).map((t) => [t.id, t.active]), [['A', false], ['Y', true]]);
    assert.ok(await page.isVisible('#chat-loading'), 'loading until the history comes');
    // Russian: the labels follow the language.
    await page.evaluate(() => window.i18n.apply('ru'));
    await page.click('#btn-chat-list');
    assert.deepEqual(await page.$$eval('.chat-list-group', (l) => l.map((n) => n.textContent)), ['Сегодня', 'Вчера', 'Предыдущие 7 дней', 'Ранее']);
    await page.click('#messages', { position: { x: 10, y: 10 } });
    await page.waitForSelector('#chat-list-popover', { state: 'hidden' });
    assertClean(assert, seen);
  });
});

test('a remapped draft keeps its tab place, its running timer and the stored last chat', async () => {
  await withPage(s, { storage: { ...ACK, 'vyn.openChats.w1': '["A","draft-1","C"]' } }, async ({ page, seen }) => {
    await start(page, { chats: [chat('A', 'Alpha', NOW), chat('draft-1', 'Chat', NOW), chat('C', 'Gamma', NOW)], active: 'draft-1' });
    await emitAll(page, [{ type: 'status', task_id: 'draft-1', run_id: 'r1', busy: true, run_started_at: 1766000000000, text: 'running' }]);
    await page.evaluate(() => window.vyn.setTaskBusy('draft-1', true, { runId: 'r1', runStartedAt: 1766000000000 }));
    await emitAll(page, [{ type: 'task_remapped', from: 'draft-1', to: 'T-9' }, { type: 'task_remapped', from: 'x', to: 'x' }, { type: 'task_remapped' }]);
    assert.deepEqual((await tabs(page)).map((t) => [t.id, t.active]), [['A', false], ['T-9', true], ['C', false]]);
    const view = await page.evaluate(() => ({
      stored: localStorage.getItem('vyn.activeChat.w1'), open: localStorage.getItem('vyn.openChats.w1'),
      active: window.vyn.state.activeChatId, run: window.vyn.state.runs.get('T-9'), old: window.vyn.state.runs.has('draft-1'),
    }));
    assert.deepEqual(view, {
      stored: 'T-9', open: '["A","T-9","C"]', active: 'T-9', run: { busy: true, runId: 'r1', startedAt: 1766000000000 }, old: false,
    });
    assertClean(assert, seen);
  });
});

// A chat's history as the backend sends it when it takes a switch to it.
const shown = (id, text) => [
  { type: 'ready', ok: true, workspace_id: 'w1', task_id: id },
  { type: 'history', workspace_id: 'w1', task_id: id, items: [{ kind: 'user', id: `u-${id}`, text }], has_more: false, hidden_count: 0 },
];
const userTexts = (page) => page.$$eval('#messages .msg-user-text', (l) => l.map((n) => n.textContent));

test('the answer to a switch the user has since overtaken does not take the view back', async () => {
  await withPage(s, { storage: { ...ACK, 'vyn.openChats.w1': '["A","B","C"]' } }, async ({ page, seen }) => {
    await start(page, { chats: [chat('A', 'Alpha', NOW), chat('B', 'Beta', NOW), chat('C', 'Gamma', NOW)] });
    const active = async () => (await tabs(page)).find((t) => t.active)?.id;
    // B, then C before the backend has taken B: its answer to B comes first.
    await page.click('#chat-tabs .chat-tab[data-chat-id="B"]');
    await page.click('#chat-tabs .chat-tab[data-chat-id="C"]');
    await until(() => commands('switch_chat').length === 2, 'both switches');
    await emitAll(page, shown('B', 'in B'));
    assert.equal(await active(), 'C');
    assert.deepEqual(await userTexts(page), []);
    assert.equal(await page.evaluate(() => localStorage.getItem('vyn.activeChat.w1')), 'C', 'a reload comes back to C');
    await emitAll(page, shown('C', 'in C'));
    assert.equal(await active(), 'C');
    // The event is in; its paint may come a frame later.
    await until(async () => (await userTexts(page)).join('|') === 'in C', 'the history of C painted');
    assert.deepEqual(await userTexts(page), ['in C']);
    // With no switch under way, the backend's own move is followed (another window's switch).
    await emitAll(page, shown('A', 'in A'));
    assert.equal(await active(), 'A');

    // A switch to the chat the backend is on brings only its list, which ends the wait as well.
    await page.click('#chat-tabs .chat-tab[data-chat-id="B"]');
    await emitAll(page, [{ type: 'chats', workspace_id: 'w1', active_task_id: 'B', chats: [chat('A', 'Alpha', NOW), chat('B', 'Beta', NOW), chat('C', 'Gamma', NOW)] }]);
    await emitAll(page, shown('A', 'in A again'));
    assert.equal(await active(), 'A');

    // A new stream while a switch has no answer: the switch is posted again.
    await page.click('#chat-tabs .chat-tab[data-chat-id="C"]');
    await until(() => commands('switch_chat').filter((c) => c.task_id === 'C').length === 2, 'the switch to C');
    const stream = await ui.waitStream();
    await emitAll(page, [{ type: 'auth_ok', session_id: stream.sid, client_id: 'client-1', user: { preferred_username: 'tester' } }]);
    await until(() => commands('switch_chat').filter((c) => c.task_id === 'C').length === 3, 'the switch posted again');
    await emitAll(page, shown('A', 'the snapshot of the new stream'));
    assert.equal(await active(), 'C');
    assertClean(assert, seen);
  });
});

test('a reload brings back the tabs and the last active chat; garbage in storage and in the list is survived', async () => {
  await withPage(s, { storage: { ...ACK, 'vyn.openChats.w1': '["A","B"]', 'vyn.openChats.w2': '{not json', 'vyn.openChats.w3': '[1,null,{}]' } }, async ({ page, seen }) => {
    await start(page, { chats: [chat('A', 'Alpha', NOW), chat('B', 'Beta', NOW)] });
    await page.click('#chat-tabs .chat-tab[data-chat-id="B"]');
    await until(() => commands('switch_chat').length === 1, 'switch_chat');
    assert.equal(await page.evaluate(() => localStorage.getItem('vyn.activeChat.w1')), 'B');

    const before = ui.commands.length;
    await page.reload();
    await page.waitForFunction(() => window.vyn !== undefined);
    // The backend still names A as its chat: the page goes back to B, the last one shown.
    await start(page, { chats: [chat('A', 'Alpha', NOW), chat('B', 'Beta', NOW)] });
    await until(() => ui.commands.slice(before).some((c) => c.cmd?.type === 'switch_chat' && c.cmd.task_id === 'B'), 'the restored switch');
    assert.deepEqual((await tabs(page)).map((t) => [t.id, t.active]), [['A', false], ['B', true]]);

    // Other workspaces' garbage reads as no tabs.
    for (const ws of ['w2', 'w3']) {
      await emitAll(page, [{ type: 'ready', ok: true, workspace_id: ws, task_id: 'Z' },
        { type: 'chats', workspace_id: ws, active_task_id: 'Z', chats: [{ task_id: 'Z' }, { task_id: 'Z', title: 'dup' }, {}, null] }]);
      assert.deepEqual((await tabs(page)).map((t) => [t.id, t.title]), [['Z', 'New chat']]);
    }
    // A list for another workspace than the focused one changes nothing.
    await emitAll(page, [{ type: 'chats', workspace_id: 'w1', active_task_id: 'A', chats: [chat('A', 'Alpha', NOW)] }]);
    assert.deepEqual((await tabs(page)).map((t) => t.id), ['Z']);
    assertClean(assert, seen);
  });
});

test('with many tabs the active one stays in view: on activation, on open and on resize', async () => {
  const ids = Array.from({ length: 30 }, (_, i) => `C${i}`);
  const list = ids.map((id) => chat(id, `Chat number ${id} with a long title`, NOW));
  await withPage(s, { storage: { ...ACK, 'vyn.openChats.w1': JSON.stringify(ids) } }, async ({ page, seen }) => {
    // Whether the active tab lies wholly inside the strip's visible part.
    const activeShown = () => page.evaluate(() => {
      const bar = document.getElementById('chat-tabs');
      const tab = bar.querySelector('.chat-tab.is-active');
      if (!tab) return 'no active tab';
      if (!bar.clientWidth) return 'the strip is not shown';
      const b = bar.getBoundingClientRect();
      const t = tab.getBoundingClientRect();
      return t.left >= b.left - 1 && t.right <= b.right + 1 ? tab.dataset.chatId : `${tab.dataset.chatId} out of view`;
    });
    const shownBy = (id) => page.waitForFunction((want) => {
      const bar = document.getElementById('chat-tabs');
      const tab = bar.querySelector('.chat-tab.is-active');
      if (!tab || tab.dataset.chatId !== want || !bar.clientWidth) return false;
      const b = bar.getBoundingClientRect();
      const t = tab.getBoundingClientRect();
      return t.left >= b.left - 1 && t.right <= b.right + 1;
    }, id, { timeout: 10000 }).catch(() => {});
    await start(page, { chats: list, active: 'C29' });
    assert.ok(await page.evaluate(() => { const b = document.getElementById('chat-tabs'); return b.scrollWidth > b.clientWidth * 3; }), 'the tabs overflow');
    await shownBy('C29');
    assert.equal(await activeShown(), 'C29', 'the last tab, active at start');
    // Activated from the chat list, far to the left.
    await page.click('#btn-chat-list');
    await page.click('#chat-list-popover .chat-list-item:has-text("Chat number C0 ")');
    await until(() => commands('switch_chat').some((c) => c.task_id === 'C0'), 'switch_chat C0');
    await shownBy('C0');
    assert.equal(await activeShown(), 'C0');
    // A new chat opens as the last tab.
    await page.click('#btn-new-chat');
    await until(() => commands('new_chat').length === 1, 'new_chat');
    await emitAll(page, [
      { type: 'ready', ok: true, workspace_id: 'w1', task_id: 'D1' },
      { type: 'history', workspace_id: 'w1', task_id: 'D1', items: [], has_more: false, hidden_count: 0 },
      { type: 'chats', workspace_id: 'w1', active_task_id: 'D1', chats: [...list, chat('D1', 'Chat', NOW, true)] },
    ]);
    await shownBy('D1');
    assert.equal(await activeShown(), 'D1');
    // The user scrolls the strip away, then the window narrows: the active tab comes back.
    await page.evaluate(() => { document.getElementById('chat-tabs').scrollLeft = 0; });
    await page.setViewportSize({ width: 1040, height: 800 });
    await shownBy('D1');
    assert.equal(await activeShown(), 'D1');
    await page.screenshot({ path: shotPath('history-tabs-many.png') });
    assertClean(assert, seen);
  });
});
