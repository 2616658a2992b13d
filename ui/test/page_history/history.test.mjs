// History painting against the scripted stand-in's stream: the newest
// window and its older pages, repeated and overtaken histories, live
// messages held during a paint, the buffer's limit, single items, unloading,
// the per-chat view cache, and histories nobody should send.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { suite, UNCAPPED_FRAMES, withPage, assertClean, until, resetUi, shotPath, pastSplash, emitAndWait } from '../page/harness.mjs';

const s = suite(undefined, UNCAPPED_FRAMES);
const ACK = { 'vyn.disclaimer.ack': '1' };
let ui;
beforeEach(() => { ui = resetUi(s.srv); });

const emitAll = (page, messages) => emitAndWait(ui, page, messages);

const commands = (type) => ui.commands.map((c) => c.cmd).filter((c) => c && c.type === type);
const TS = '2026-12-18T09:00:00Z';
const user = (i, extra = {}) => ({ kind: 'user', id: `u${i}`, run_id: `r${i}`, text: `Question ${i}`, ts: TS, ...extra });
const reply = (i, text = `Answer ${i}`, extra = {}) => ({
  kind: 'bubble', run_id: `r${i}`, ts: TS,
  bubble: { type: 'ai', content: text, contentSegments: [{ afterToolCallId: null, text, order: 0, closed: true }], isDone: true, ...extra },
});
// Turns `from` .. `to` as user message and reply pairs.
const pairs = (from, to) => Array.from({ length: to - from + 1 }, (_, k) => [user(from + k), reply(from + k)]).flat();
const history = (task, items, more = {}) => ({ type: 'history', workspace_id: 'w1', task_id: task, items, has_more: false, hidden_count: 0, ...more });
// The chat's elements in order as labels, those a long history keeps
// outside the document included.
const allShown = (page) => page.evaluate(() => {
  const win = window.vyn.state.historyWindow;
  const els = win ? [...win.elements()] : [...document.getElementById('messages').children];
  return els.map((n) => (n.classList.contains('msg-user') ? n.getAttribute('data-id') || n.getAttribute('data-msg-id')
    : n.classList.contains('ai-turn') ? n.getAttribute('data-run-id') : n.className));
});
const painted = (page) => page.waitForFunction(() => !window.vyn.state.history.painting && !document.getElementById('messages').classList.contains('is-painting'));
// The transcript as short labels: u<n>, r<n>, "older" for the button, else the class.
const shown = (page) => page.$$eval('#messages > *', (list) => list.map((n) => {
  if (n.classList.contains('load-older')) return 'older';
  if (n.classList.contains('msg-user')) return n.getAttribute('data-id') || n.getAttribute('data-msg-id');
  if (n.classList.contains('ai-turn')) return n.getAttribute('data-run-id');
  return n.className;
}));

async function start(page, items, more = {}) {
  await ui.waitStream();
  await emitAll(page, [
    { type: 'ready', ok: true, workspace_id: 'w1', task_id: 'A' },
    { type: 'chats', workspace_id: 'w1', active_task_id: 'A', chats: [{ task_id: 'A', title: 'Alpha', is_empty: false }, { task_id: 'B', title: 'Beta', is_empty: false }] },
    history('A', items, more),
  ]);
  await painted(page);
  await pastSplash(page);
}

test('the newest window, older pages without a jump, deferred Markdown, "[system:" hidden, and the end of older pages', async () => {
  await withPage(s, { storage: ACK }, async ({ page, seen }) => {
    // The newest 12 items of a chat of 60 turns; one reply in Markdown, one instruction for the agent.
    const items = pairs(55, 60);
    items[1] = reply(55, 'Some **bold** words');
    items[2] = user(56, { text: '  [SYSTEM: keep going]' });
    await start(page, items, { has_more: true, hidden_count: 108 });
    assert.deepEqual(await shown(page), ['older', 'u55', 'r55', 'r56', 'u57', 'r57', 'u58', 'r58', 'u59', 'r59', 'u60', 'r60']);
    assert.equal(await page.textContent('#messages .load-older'), '↑ Load earlier (108)');
    await page.waitForSelector('.ai-turn[data-run-id="r55"] .md strong');
    assert.ok(await page.isHidden('#chat-loading'));
    await page.screenshot({ path: shotPath('history-window.png') });

    // The reader scrolls up to the top, where the button is: the older items
    // are asked for without a click, and come in above what they read,
    // which stays where it is.
    const top = () => page.$eval('.msg-user[data-id="u55"]', (n) => Math.round(n.getBoundingClientRect().top));
    await page.$eval('#messages', (b) => { b.scrollTop = 0; });
    await until(() => commands('load_older').length === 1, 'load_older');
    const before = await top();
    assert.equal(await page.textContent('#messages .load-older'), 'Loading…');
    assert.ok(await page.$eval('#messages .load-older', (b) => b.disabled));
    ui.emit({ type: 'history_prepend', task_id: 'A', items: pairs(45, 54), has_more: true, hidden_count: 88 });
    await page.waitForSelector('.msg-user[data-id="u45"]');
    await page.waitForFunction(() => !document.querySelector('#messages [data-raw-md]'));
    assert.equal(await top(), before, 'the view did not jump');
    const labels = await shown(page);
    assert.deepEqual(labels.slice(0, 4), ['older', 'u45', 'r45', 'u46']);
    assert.equal(await page.$$eval('[data-server-page="1"]', (l) => l.length), 20);
    assert.equal(await page.textContent('#messages .load-older'), '↑ Load earlier (88)');

    // No chat session behind the workspace: the answer is history_older and "Loading…" ends.
    await page.$eval('#messages', (b) => { b.scrollTop = 0; });
    await until(() => commands('load_older').length === 2, 'the second load_older');
    ui.emit({ type: 'history_older', messages: [], has_more: false });
    await page.waitForSelector('#messages .load-older', { state: 'detached' });
    assert.equal(await page.evaluate(() => window.vyn.state.loadingOlder), false);
    assertClean(assert, seen);
  });
});

test('"Load earlier" stays for the keyboard: a chat shorter than its view asks for nothing by itself, and Enter on the button pages back', async () => {
  await withPage(s, { storage: ACK }, async ({ page, seen }) => {
    await start(page, pairs(9, 10), { has_more: true, hidden_count: 16 });
    assert.ok(await page.$eval('#messages', (b) => b.scrollHeight <= b.clientHeight), 'the transcript does not scroll');
    // A few frames go by: nothing is asked for without the reader.
    await page.evaluate(() => new Promise((done) => {
      const step = (left) => (left ? requestAnimationFrame(() => step(left - 1)) : done());
      step(10);
    }));
    assert.equal(commands('load_older').length, 0);
    await page.focus('#messages .load-older');
    await page.keyboard.press('Enter');
    await until(() => commands('load_older').length === 1, 'load_older');
    assert.equal(await page.textContent('#messages .load-older'), 'Loading…');
    ui.emit({ type: 'history_prepend', task_id: 'A', items: pairs(1, 8), has_more: false, hidden_count: 0 });
    await page.waitForSelector('.msg-user[data-id="u1"]');
    await page.waitForSelector('#messages .load-older', { state: 'detached' });
    assert.equal(commands('load_older').length, 1);
    assertClean(assert, seen);
  });
});

test('a history whose older turns are still being counted offers "Load earlier"; the same history with the count updates the button only', async () => {
  await withPage(s, { storage: ACK }, async ({ page, seen }) => {
    const items = pairs(55, 60);
    await start(page, items, { has_more: true, hidden_count: 0 });
    assert.equal((await page.textContent('#messages .load-older')).trim(), await page.evaluate(() => window.vyn.t('chat.load_earlier')));
    const firstTurn = await page.$('.msg-user[data-id="u55"]');
    ui.emit(history('A', items, { has_more: true, hidden_count: 588 }));
    await page.waitForFunction(() => /\(588\)/.test(document.querySelector('#messages .load-older')?.textContent || ''));
    // Not painted again: the same elements, in the same order.
    assert.ok(await firstTurn.evaluate((n) => n.isConnected));
    assert.deepEqual(await shown(page), ['older', ...pairs(55, 60).map((it) => (it.kind === 'user' ? it.id : it.run_id))]);
    assertClean(assert, seen);
  });
});

test('an identical history paints once; a later one overtakes a paint under way; held deltas follow in order', async () => {
  await withPage(s, { storage: ACK }, async ({ page, seen }) => {
    await start(page, pairs(1, 3));
    await page.evaluate(() => { window.__first = document.querySelector('.msg-user[data-id="u1"]'); });
    await emitAll(page, [history('A', pairs(1, 3))]);
    assert.ok(await page.evaluate(() => window.__first.isConnected && !window.vyn.state.history.painting), 'not painted again');

    // Deltas are recorded with what the transcript held when they were handled.
    await page.evaluate(() => {
      window.__deltas = [];
      window.vyn.on('delta', (m) => window.__deltas.push([m.text, Boolean(document.querySelector('#messages .msg-user[data-id="u151"]')), window.vyn.state.history.painting]));
    });
    ui.emit(history('A', pairs(100, 300)));
    ui.emit(history('A', [...pairs(1, 150), user(151)]));
    for (let i = 0; i < 5; i++) ui.emit({ type: 'delta', task_id: 'A', run_id: 'r151', text: `piece ${i} ` });
    await page.waitForFunction(() => window.__deltas.length === 5, null, { timeout: 20000 });
    await painted(page);
    const deltas = await page.evaluate(() => window.__deltas);
    assert.deepEqual(deltas, [0, 1, 2, 3, 4].map((i) => [`piece ${i} `, true, false]));
    await page.waitForFunction(() => !window.vyn.state.historyWindow?.pending.length);
    const labels = await allShown(page);
    assert.equal(labels.filter((l) => /^[ur]\d+$/.test(l) && Number(l.slice(1)) >= 200).length, 0, 'nothing of the overtaken paint');
    // 301 items and the live turn of r151, in order: a long history is
    // windowed, so nothing is unloaded from its top.
    assert.deepEqual(labels.filter((l) => /^[ur]\d+$/.test(l)), [...pairs(1, 150).map((i) => i.id ?? i.run_id), 'u151', 'r151']);
    assert.equal(await page.evaluate(() => window.vyn.state.offloadedOlder.length), 0);
    assertClean(assert, seen);
  });
});

test('messages that come while a long history is still being handled land after it, once: a repeat of it, a send, its row and reply', async () => {
  await withPage(s, { storage: ACK }, async ({ page, seen }) => {
    await start(page, pairs(1, 3));
    const during = await page.evaluate(({ long, row, answer }) => {
      const v = window.vyn;
      const token = v.state.historyRenderToken;
      v.handleServer(long);
      // Nothing of the walk over its items has run yet.
      const at = { painting: v.state.history.painting, finished: v.state.finalizedRuns.size };
      v.handleServer(long);
      v.addOptimisticMessage('m3001', 'Question 3001');
      v.handleServer({ type: 'history_item', workspace_id: 'w1', task_id: 'A', item: row });
      v.handleServer({ type: 'bubble', workspace_id: 'w1', task_id: 'A', run_id: 'r3001', done: true, bubble: answer });
      return { ...at, paints: v.state.historyRenderToken - token };
    }, { long: history('A', pairs(1, 3000)), row: user(3001, { id: 'm3001' }), answer: reply(3001).bubble });
    assert.deepEqual(during, { painting: true, finished: 0, paints: 1 });
    await painted(page);
    await page.waitForFunction(() => !window.vyn.state.historyWindow?.pending.length);
    const labels = (await allShown(page)).filter((l) => /^[umr]\d+$/.test(l));
    assert.deepEqual(labels, [...pairs(1, 3000).map((i) => i.id ?? i.run_id), 'm3001', 'r3001']);
    assert.equal(await page.$$eval('#messages .msg-user.is-optimistic', (l) => l.length), 0, 'the send is confirmed in place');
    assert.equal((await page.textContent('#messages .ai-turn[data-run-id="r3001"] .md')).trim(), 'Answer 3001');
    assertClean(assert, seen);
  });
});

test('the 513th held message drops the buffer and the stream is opened again', async () => {
  await withPage(s, { storage: ACK }, async ({ page, seen }) => {
    await ui.waitStream();
    await pastSplash(page);
    await page.evaluate(() => {
      window.__got = 0;
      window.vyn.on('thinking_full', () => { window.__got += 1; });
    });
    const sid = await page.evaluate(() => window.vyn.state.sessionId);
    await emitAll(page, [{ type: 'auth_ok', session_id: sid, client_id: 'c1', user: { preferred_username: 'tester' } }]);
    assert.equal(await page.evaluate(() => window.vyn.state.history.awaiting), true);
    const messages = Array.from({ length: 512 }, (_, i) => ({ type: 'thinking_full', run_id: 'r1', block_index: i, content: 'x' }));
    await emitAll(page, messages);
    assert.equal(ui.streamRequests.length, 1, 'still open with 512 held');
    ui.emit({ type: 'thinking_full', run_id: 'r1', block_index: 512, content: 'x' });
    await until(() => ui.streamRequests.length === 2, 'a new stream');
    assert.equal(await page.evaluate(() => window.__got), 0, 'the held messages were dropped, not replayed');
    assert.equal(await page.evaluate(() => window.vyn.state.snapshotRepairCount), 1);
    assertClean(assert, seen);
  });
});

test('a history item confirms the optimistic message in place; a bubble above 40 elements unloads the oldest pair; they come back', async () => {
  await withPage(s, { storage: ACK }, async ({ page, seen }) => {
    await start(page, [...pairs(1, 22), user(23)]);
    assert.equal(await page.$$eval('#messages > *', (l) => l.length), 45);
    await page.evaluate(() => window.vyn.setTaskBusy('A', true, { runId: 'r23' }));
    await emitAll(page, [{ type: 'bubble', task_id: 'A', run_id: 'r23', done: true, bubble: reply(23).bubble }]);
    await page.waitForSelector('#messages .load-older');
    let labels = await shown(page);
    assert.deepEqual(labels.slice(0, 3), ['older', 'u3', 'r3']);
    assert.deepEqual(labels.slice(-2), ['u23', 'r23']);
    assert.equal(await page.textContent('#messages .load-older'), '↑ Load earlier (4)');
    // The reader scrolls up to them: they come back from the page.
    await page.$eval('#messages', (b) => { b.scrollTop = 0; });
    await page.waitForSelector('#messages .load-older', { state: 'detached' });
    labels = await shown(page);
    assert.deepEqual(labels.slice(0, 6), ['u1', 'r1', 'u2', 'r2', 'u3', 'r3']);
    assert.equal(commands('load_older').length, 0, 'the unloaded items came from the page');

    // An optimistic message and the backend's item for it: one element, confirmed.
    await page.evaluate(() => window.vyn.addOptimisticMessage('m-1', 'Hello there', [], 'A'));
    await emitAll(page, [{ type: 'history_item', task_id: 'A', item: { kind: 'user', id: 'm-1', run_id: 'r24', text: 'Hello there', ts: TS } }]);
    const mine = await page.$$eval('#messages .msg-user', (l) => l.filter((n) => n.textContent.includes('Hello there'))
      .map((n) => [n.dataset.id, n.dataset.msgId, n.dataset.runId, n.classList.contains('is-optimistic')]));
    assert.deepEqual(mine, [['m-1', 'm-1', 'r24', false]]);
    // Another chat's item is not drawn here; an unknown kind draws nothing.
    await emitAll(page, [
      { type: 'history_item', task_id: 'B', item: { kind: 'user', id: 'x', text: 'elsewhere' } },
      { type: 'history_item', task_id: 'A', item: { kind: 'hologram', id: 'h' } },
      { type: 'history_item', task_id: 'A', item: 'garbage' },
      { type: 'history_item', task_id: 'A', item: { kind: 'error', text: 'It broke' } },
    ]);
    assert.equal(await page.$$eval('#messages .msg-user', (l) => l.filter((n) => n.textContent.includes('elsewhere')).length), 0);
    assert.match(await page.textContent('#messages > :last-child'), /It broke/);
    assertClean(assert, seen);
  });
});

test('switching A, B, A shows the cached views with their scroll positions and open sections', async () => {
  await withPage(s, { storage: { ...ACK, 'vyn.openChats.w1': '["A","B"]' } }, async ({ page, seen }) => {
    const thoughtful = reply(30, 'Deep answer', { thinking: [{ content: 'Pondering it', closed: true, order: 0 }] });
    await start(page, [...pairs(1, 29), user(30), thoughtful]);
    await page.click('.ai-turn[data-run-id="r30"] .message-activity-strip');
    await page.waitForSelector('.ai-turn[data-run-id="r30"] .message-activity-section.is-expanded');
    await page.evaluate(() => {
      const box = document.getElementById('messages');
      box.scrollTop = 300;
      window.__a = document.querySelector('.msg-user[data-id="u10"]');
    });
    const scrollA = await page.$eval('#messages', (b) => b.scrollTop);

    await page.click('#chat-tabs .chat-tab[data-chat-id="B"]');
    await until(() => commands('switch_chat').length === 1, 'switch_chat B');
    assert.ok(await page.isVisible('#chat-loading'));
    await emitAll(page, [{ type: 'ready', ok: true, workspace_id: 'w1', task_id: 'B' }, history('B', pairs(201, 203))]);
    await painted(page);
    assert.deepEqual(await shown(page), ['u201', 'r201', 'u202', 'r202', 'u203', 'r203']);

    await page.click('#chat-tabs .chat-tab[data-chat-id="A"]');
    // At once, before the backend answers: the same elements, scrolled and opened as they were.
    await page.waitForFunction(() => window.__a.isConnected);
    await page.waitForFunction((top) => document.getElementById('messages').scrollTop === top, scrollA);
    assert.ok(await page.isHidden('#chat-loading'));
    assert.ok(await page.$('.ai-turn[data-run-id="r30"] .message-activity-section.is-expanded'));
    // The backend's history of A is what is already there: nothing is painted again.
    await emitAll(page, [{ type: 'ready', ok: true, workspace_id: 'w1', task_id: 'A' }, history('A', [...pairs(1, 29), user(30), thoughtful])]);
    assert.ok(await page.evaluate(() => window.__a.isConnected));
    assert.equal(await page.$eval('#messages', (b) => b.scrollTop), scrollA);
    await page.screenshot({ path: shotPath('history-cached-switch.png') });
    assertClean(assert, seen);
  });
});

test('turns parked far from the view come back whole: thinking opens and stays open, the answer copies, the run index, a cached switch', async () => {
  await withPage(s, { storage: { ...ACK, 'vyn.openChats.w1': '["A","B"]' } }, async ({ page, seen }) => {
    const items = pairs(1, 300);
    items[5] = reply(3, 'Third **answer**', { thinking: [{ content: 'Weighing the third', closed: true, order: 0 }] });
    await start(page, items);
    // Drawn whole, and what is parked kept as HTML (in tasks after the move that parked it).
    await page.waitForFunction(() => window.vyn.state.historyWindow && !window.vyn.state.historyWindow.pending.length && !window.vyn.state.historyWindow.storing);
    const r3 = '#messages > .ai-turn[data-run-id="r3"]';
    const parked = await page.evaluate(() => {
      const win = window.vyn.state.historyWindow;
      // A chunk whose HTML would not give back its elements is drawn again
      // from its items (it may come back in pieces, the first one itself).
      window.__redrawn = win.chunks[1];
      window.__redrawn.stored.count += 1;
      navigator.clipboard.writeText = async (t) => { window.__clip = t; };
      return { chunks: win.chunks.length, elements: [...win.parkedElements()].length, indexed: window.vyn.state.turnElsByRun.has('r3') };
    });
    assert.ok(parked.chunks > 20, `${parked.chunks} chunks`);
    assert.deepEqual({ elements: parked.elements, indexed: parked.indexed }, { elements: 0, indexed: false });

    const top = async () => {
      await page.$eval('#messages', (b) => { b.scrollTop = 0; });
      await page.waitForSelector(r3);
      return page.evaluate((sel) => {
        const turn = document.querySelector(sel);
        const q = turn.previousElementSibling;
        return {
          indexed: window.vyn.state.turnElsByRun.get('r3') === turn, item: turn.__chatItem?.run_id, question: q.getAttribute('data-run-id'),
          text: q.__chatItem?.text, strong: turn.querySelector('.md strong')?.textContent,
          thought: turn.querySelector('.ai-thinking-content:not(.hidden)')?.textContent ?? null,
        };
      }, r3);
    };
    const first = await top();
    assert.deepEqual(first, { indexed: true, item: 'r3', question: 'r3', text: 'Question 3', strong: 'answer', thought: null });
    await page.click(`${r3} .message-activity-strip`);
    await page.click(`${r3} .ai-thinking-toggle`);
    await page.click(`${r3} .ai-msg-action`);
    await page.waitForFunction((sel) => document.querySelector(`${sel} .ai-msg-action`).classList.contains('is-copied'), r3);
    assert.equal(await page.evaluate(() => window.__clip), 'Third **answer**');

    // Away to the bottom (the turn is parked again once its "Copied" mark is
    // gone), to chat B and back from the cache, then up again.
    await page.waitForFunction(() => !document.querySelector('.ai-msg-action.is-copied'));
    await page.$eval('#messages', (b) => { b.scrollTop = b.scrollHeight; });
    await page.waitForFunction((sel) => !document.querySelector(sel) && !window.vyn.state.historyWindow.storing, r3);
    assert.equal(await page.evaluate(() => [...window.vyn.state.historyWindow.parkedElements()].length), 0);
    await page.click('#chat-tabs .chat-tab[data-chat-id="B"]');
    await until(() => commands('switch_chat').length === 1, 'switch_chat B');
    await emitAll(page, [{ type: 'ready', ok: true, workspace_id: 'w1', task_id: 'B' }, history('B', pairs(401, 403))]);
    await painted(page);
    await page.click('#chat-tabs .chat-tab[data-chat-id="A"]');
    await page.waitForSelector('#messages > .ai-turn[data-run-id="r300"]');
    await page.evaluate(() => { window.__clip = ''; });
    const again = await top();
    assert.deepEqual(again, { ...first, thought: 'Weighing the third' });
    await page.screenshot({ path: shotPath('history-parked-restored.png') });
    await page.click(`${r3} .ai-msg-action`);
    await page.waitForFunction(() => window.__clip === 'Third **answer**');

    await page.evaluate(() => {
      const box = document.getElementById('messages');
      const c = window.__redrawn;
      box.scrollTop += (c.placeholder ?? c.nodes[0]).getBoundingClientRect().top - box.getBoundingClientRect().top;
    });
    await page.waitForSelector('#messages > .ai-turn[data-run-id="r13"]');
    assert.deepEqual(await page.$eval('#messages > .ai-turn[data-run-id="r13"]', (t) => [
      t.previousElementSibling.__chatItem?.text, t.querySelector('.md').textContent.trim(), window.vyn.state.turnElsByRun.get('r13') === t,
    ]), ['Question 13', 'Answer 13', true]);
    assertClean(assert, seen);
  });
});

test('bad input: 10,000 items, unknown kinds, a chat nobody asked for, items that are not objects', async () => {
  await withPage(s, { storage: ACK, clock: true }, async ({ page, seen }) => {
    await ui.waitStream();
    await emitAll(page, [
      { type: 'ready', ok: true, workspace_id: 'w1', task_id: 'A' },
      { type: 'chats', workspace_id: 'w1', active_task_id: 'A', chats: [{ task_id: 'A', title: 'Alpha' }] },
    ]);
    const items = [];
    for (let i = 0; i < 5000; i++) items.push({ kind: 'user', id: `u${i}`, text: `m${i}` }, { kind: i % 2 ? 'mystery' : 'permission', pending: false });
    items.push(null, 7, 'text', [], { kind: 'user', id: 'last', text: 5 });
    await emitAll(page, [history('Z', [{ kind: 'user', id: 'zz', text: 'elsewhere' }]), history('A', items, { has_more: 'yes', hidden_count: -4 })]);
    assert.equal(await page.evaluate(() => window.vyn.state.history.painting), true);
    assert.equal(await page.$$eval('#messages .history-staging, #messages > .msg-user', (l) => l.length), 0, 'nothing is drawn before a frame');
    // The newest window comes first, the older chunks after it.
    await page.clock.runFor(200);
    await page.waitForFunction(() => !window.vyn.state.history.painting);
    const newest = await page.$$eval('#messages > .msg-user', (l) => l.map((n) => n.dataset.id));
    assert.equal(newest.at(-1), 'last');
    await page.clock.runFor(200);
    await page.waitForFunction(() => !window.vyn.state.historyWindow?.pending.length);
    const users = (await allShown(page)).filter((l) => l === 'last' || /^u\d+$/.test(l));
    assert.deepEqual(users, [...Array.from({ length: 5000 }, (_, i) => `u${i}`), 'last']);
    assert.ok(await page.$$eval('#messages > .msg-user', (l) => l.length) < 200, 'the document holds a window of them');
    assert.equal(await page.$$eval('#messages .msg-user[data-id="zz"]', (l) => l.length), 0, 'the other chat drew nothing');
    assert.equal(await page.$('#messages .load-older'), null);
    assertClean(assert, seen);
  });
});

test('a chat of 10,000 turns: the newest turns at once, then every turn reachable in order from the first, in short frames', async () => {
  await withPage(s, { storage: ACK }, async ({ page, seen }) => {
    await ui.waitStream();
    await emitAll(page, [
      { type: 'ready', ok: true, workspace_id: 'w1', task_id: 'A' },
      { type: 'chats', workspace_id: 'w1', active_task_id: 'A', chats: [{ task_id: 'A', title: 'Alpha', is_empty: false }] },
    ]);
    await page.evaluate(() => {
      window.__frames = [];
      let last = 0;
      // The frames the test's own screenshot holds up are not the page's.
      const tick = (ts) => {
        if (window.__framesPaused) last = 0;
        else if (last) window.__frames.push(ts - last);
        if (!window.__framesPaused) last = ts;
        if (!window.__framesDone) requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    });
    ui.emit(history('A', pairs(1, 10000)));
    await page.waitForSelector('#messages > .ai-turn[data-run-id="r10000"]');
    await pastSplash(page);
    await page.evaluate(() => { window.__framesPaused = true; });
    await page.screenshot({ path: shotPath('history-10000-newest.png') });
    await page.evaluate(() => { window.__framesPaused = false; });
    await page.waitForFunction(() => !window.vyn.state.history.painting && window.vyn.state.historyWindow
      && !window.vyn.state.historyWindow.pending.length, null, { timeout: 180000, polling: 250 });
    const { longest, total } = await page.evaluate(() => {
      window.__framesDone = true;
      return { longest: Math.max(...window.__frames), total: window.__frames.reduce((a, b) => a + b, 0) };
    });
    // A paint done as one task takes seconds for this chat, nearly all of
    // the paint in one frame. The longest frame here is the history's own
    // arrival (its 20,000 items parsed and handed over in one message),
    // about 150 ms alone or beside two busy cores. A machine loaded enough
    // to stretch that past the bound stretches the whole paint with it, so
    // the bound is the larger of 500 ms and a quarter of the paint. The
    // tight figure is the chat history benchmark's.
    assert.ok(longest < Math.max(500, total / 4), `the longest frame took ${longest} ms of ${total} ms`);
    assert.ok(await page.$$eval('#messages *', (l) => l.length) < 3000, 'the document holds a window of the chat');

    // From the top, a screen and a half at a time (the window reaches beyond
    // the view): every question and answer comes into the document, in order.
    const seq = await page.evaluate(async () => {
      const box = document.getElementById('messages');
      const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      box.scrollTop = 0;
      await frames();
      const out = [];
      for (let guard = 0; guard < 20000; guard++) {
        for (const n of box.querySelectorAll(':scope > .msg-user .msg-user-text, :scope > .ai-turn .md')) {
          const text = n.textContent.trim();
          if (out[out.length - 1] !== text && !out.includes(text, Math.max(0, out.length - 400))) out.push(text);
        }
        if (box.scrollTop + box.clientHeight >= box.scrollHeight - 1) break;
        box.scrollTop += box.clientHeight * 1.5;
        await frames();
      }
      return out;
    });
    const expected = [];
    for (let i = 1; i <= 10000; i++) expected.push(`Question ${i}`, `Answer ${i}`);
    assert.equal(seq.length, expected.length);
    assert.ok(seq.every((t, i) => t === expected[i]), `out of order at ${seq.findIndex((t, i) => t !== expected[i])}`);
    await page.$eval('#messages', (b) => { b.scrollTop = 0; });
    await page.waitForSelector('#messages > .msg-user[data-id="u1"]');
    await page.screenshot({ path: shotPath('history-10000-top.png') });
    assertClean(assert, seen);
  });
});

// Texts a long chat's older chunks render together; with raw HTML let
// through to reach the sanitiser, some of them try to leave their turn.
const TRICKY = [
  'Some **bold** and `code`, $x^2$.', 'Closes early </div> then **more**', 'Opens <div class="x">and never closes',
  '<img src="data:," onerror="window.__hit=1"> after', '<script>window.__hit=2</script>gone', '</p></div></div><p>three out',
  '- a\n- b\n\n| t | u |\n|---|---|\n| 1 | 2 |',
];

test('older chunks: texts rendered together come out each in its own turn, as when rendered alone, none live', async () => {
  await withPage(s, { storage: ACK }, async ({ page, seen }) => {
    await ui.waitStream();
    await page.evaluate(() => window.marked.use({ renderer: { html: (token) => token.text } }));
    const items = pairs(1, 150);
    TRICKY.forEach((text, k) => { items[2 * (k * 3) + 1] = reply(k * 3 + 1, text); });
    await start(page, items);
    await page.waitForFunction(() => window.vyn.state.historyWindow && !window.vyn.state.historyWindow.pending.length);
    const out = await page.evaluate((texts) => {
      const win = window.vyn.state.historyWindow;
      const turns = [...win.elements()].filter((n) => n.classList.contains('ai-turn'));
      const alone = (t) => {
        const box = document.createElement('div');
        box.innerHTML = window.vyn.renderMarkdown(t);
        return box.innerHTML;
      };
      return {
        count: turns.length,
        mismatched: texts.map((t, k) => [k, turns[k * 3].querySelector('.md').innerHTML === alone(t)]).filter(([, same]) => !same),
        plain: turns.filter((n, i) => i % 3 !== 0 || i >= texts.length * 3).every((n, i) => /^Answer \d+$/.test(n.querySelector('.md').textContent.trim())),
        live: turns.reduce((sum, n) => sum + n.querySelectorAll('script, [onerror]').length, 0),
        hit: window.__hit,
      };
    }, TRICKY);
    assert.deepEqual(out, { count: 150, mismatched: [], plain: true, live: 0, hit: undefined });
    assertClean(assert, seen);
  });
});
