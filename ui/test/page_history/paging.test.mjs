// Paging a long chat back as the reader scrolls up (or through "Load
// earlier") against the scripted stand-in's stream: every turn reachable in
// order, the view kept as each page comes in, the document holding only a
// window of the chat, and the live turn streaming at the bottom while the
// reader is far up.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { suite, UNCAPPED_FRAMES, withPage, assertClean, until, resetUi, shotPath, pastSplash, emitAndWait } from '../page/harness.mjs';

const s = suite(undefined, UNCAPPED_FRAMES);
const ACK = { 'vyn.disclaimer.ack': '1' };
let ui;
beforeEach(() => { ui = resetUi(s.srv); });

const TS = '2026-12-18T09:00:00Z';
const user = (i) => ({ kind: 'user', id: `u${i}`, run_id: `r${i}`, text: `Question ${i}`, ts: TS });
// Answers of a few heights, one in Markdown with a list.
const reply = (i) => {
  const text = i % 3 === 0 ? `Answer ${i} with **bold**:\n\n- one\n- two\n\nand \`code\`.` : `Answer ${i}${' and more'.repeat(i % 5)}`;
  return {
    kind: 'bubble', run_id: `r${i}`, ts: TS,
    bubble: { type: 'ai', content: text, contentSegments: [{ afterToolCallId: null, text, order: 0, closed: true }], isDone: true },
  };
};
const pairs = (from, to) => Array.from({ length: to - from + 1 }, (_, k) => [user(from + k), reply(from + k)]).flat();
const labelOf = (item) => (item.kind === 'user' ? item.id : item.run_id);
const commands = (type) => ui.commands.map((c) => c.cmd).filter((c) => c && c.type === type);
const PAGE = 20;

// The chat's entries in order as labels, those the window keeps outside the
// document included.
const allShown = (page) => page.evaluate(() => {
  const win = window.vyn.state.historyWindow;
  const els = win ? [...win.elements()] : [...document.getElementById('messages').children];
  return els.filter((n) => n.classList.contains('msg-user') || n.classList.contains('ai-turn'))
    .map((n) => (n.classList.contains('msg-user') ? n.getAttribute('data-id') : n.getAttribute('data-run-id')));
});
// The window has drawn all it was given, and the frame after its last move went by.
const settled = (page) => page.waitForFunction(() => {
  const win = window.vyn.state.historyWindow;
  if (win && (win.pending.length || win.filling)) {
    window.__settledFrames = 0;
    return false;
  }
  window.__settledFrames = (window.__settledFrames ?? 0) + 1;
  return window.__settledFrames > 2;
}, null, { polling: 'raf', timeout: 20000 });
// Scrolled down from where the view is to the bottom, `stride` of a view at
// a time (at most `steps` strides): the entries in the order they came into
// view, each once. `atEach(page)`, when given, runs at each stride, the
// window settled.
async function scrolledDownInView(page, stride, steps, atEach = null) {
  const seenInView = [];
  for (let step = 0; step < steps; step++) {
    if (atEach) await atEach(page);
    const { ids, atEnd } = await page.$eval('#messages', (b) => {
      const view = b.getBoundingClientRect();
      const ids = [];
      for (const n of b.querySelectorAll(':scope > .msg-user, :scope > .ai-turn')) {
        const r = n.getBoundingClientRect();
        if (r.bottom > view.top && r.top < view.bottom) ids.push(n.classList.contains('msg-user') ? n.getAttribute('data-id') : n.getAttribute('data-run-id'));
      }
      return { ids, atEnd: b.scrollTop + b.clientHeight >= b.scrollHeight - 1 };
    });
    for (const id of ids) if (!seenInView.includes(id)) seenInView.push(id);
    if (atEnd) break;
    await page.$eval('#messages', (b, s) => { b.scrollTop += Math.floor(b.clientHeight * s); }, stride);
    await settled(page);
  }
  return seenInView;
}
// The entry at the top of the view (the first one whose bottom is below the
// view's top) and where it is.
const topEntry = (page) => page.$eval('#messages', (b) => {
  const view = b.getBoundingClientRect();
  for (const n of b.querySelectorAll(':scope > .msg-user, :scope > .ai-turn')) {
    const r = n.getBoundingClientRect();
    if (r.bottom > view.top) return { sel: n.classList.contains('msg-user') ? `.msg-user[data-id="${n.getAttribute('data-id')}"]` : `.ai-turn[data-run-id="${n.getAttribute('data-run-id')}"]`, top: Math.round(r.top) };
  }
  return null;
});
// The window's move after a scroll came: an entry stands across the view's top.
const inView = () => {
  const b = document.getElementById('messages');
  const view = b.getBoundingClientRect();
  return [...b.querySelectorAll(':scope > .msg-user, :scope > .ai-turn')].some((n) => {
    const r = n.getBoundingClientRect();
    return r.top <= view.top + 1 && r.bottom > view.top;
  });
};
const topOf = (page, sel) => page.$eval(`#messages > ${sel}`, (n) => Math.round(n.getBoundingClientRect().top));

/// A chat of `turns` turns whose newest 200 entries are shown, the reader sent
/// up from the bottom (to the middle of what is shown, or `views` view
/// heights above the bottom) and settled there; the chat's items and the
/// count of those not shown.
async function startFarDown(page, turns, { views } = {}) {
  const all = pairs(1, turns);
  const end = all.length - 200;
  await start(page, all.slice(end), end);
  await settled(page);
  await page.$eval('#messages', (b, v) => {
    b.scrollTop = v === undefined ? Math.floor((b.scrollHeight - b.clientHeight) / 2) : b.scrollHeight - b.clientHeight * v;
  }, views);
  await page.waitForFunction(() => window.vyn.state.stickToBottom === false);
  await settled(page);
  return { all, end };
}

async function start(page, items, more) {
  await ui.waitStream();
  await emitAndWait(ui, page, [
    { type: 'ready', ok: true, workspace_id: 'w1', task_id: 'A' },
    { type: 'chats', workspace_id: 'w1', active_task_id: 'A', chats: [{ task_id: 'A', title: 'Alpha', is_empty: false }] },
    { type: 'history', workspace_id: 'w1', task_id: 'A', items, has_more: true, hidden_count: more },
  ]);
  await page.waitForFunction(() => !window.vyn.state.history.painting && !document.getElementById('messages').classList.contains('is-painting'));
  await pastSplash(page);
}

// Hands over every page older than `end` at once, as fast as the backend
// can answer; the page's `__watch` is called once the first is in (the
// history's window exists from then on). The number of pages.
async function prependAll(page, all, end) {
  let pages = 0;
  while (end > 0) {
    const from = Math.max(0, end - PAGE);
    ui.emit({ type: 'history_prepend', task_id: 'A', items: all.slice(from, end), has_more: from > 0, hidden_count: from });
    end = from;
    pages += 1;
    if (pages === 1) await page.evaluate(() => window.__watch());
  }
  return pages;
}

/// Waits until the window has drawn every older page it was given: nothing
/// pending, no slice under way, no chunk left in part.
// The window is made when the first older page arrives: until then nothing
// is drawn yet.
const olderPagesDrawn = (page) => page.waitForFunction(() => {
  const win = window.vyn.state.historyWindow;
  return !!win && win.pending.length === 0 && !win.filling && !win.partial;
}, null, { timeout: 60000 });

// Scrolls to the top of the transcript, which asks for the next older page
// by itself, and answers the `load_older` with the page older than `end`;
// the new `end`.
async function pageBack(page, all, end, clicks) {
  await page.$eval('#messages', (b) => { b.scrollTop = 0; });
  await until(() => commands('load_older').length === clicks, `load_older ${clicks}`);
  await settled(page);
  const from = Math.max(0, end - PAGE);
  ui.emit({ type: 'history_prepend', task_id: 'A', items: all.slice(from, end), has_more: from > 0, hidden_count: from });
  await page.waitForFunction((id) => {
    const win = window.vyn.state.historyWindow;
    if (!win || win.pending.length || win.filling) return false;
    for (const h of win.heads()) if (h.user || h.turn) return h.id === id || h.runId === id;
    return false;
  }, labelOf(all[from]), { timeout: 20000 });
  await settled(page);
  return from;
}

// A 40-turn chat shown from its last 12 and paged back once, the reader
// at the bottom, and the page has seen it there (the scroll's event may
// come after the next messages otherwise); its turns and the first shown.
async function pagedAtBottom(page) {
  const all = pairs(1, 40);
  const shown = all.length - 12;
  await start(page, all.slice(shown), shown);
  const end = await pageBack(page, all, shown, 1);
  await page.$eval('#messages', (b) => { b.scrollTop = b.scrollHeight; });
  await page.waitForFunction(() => window.vyn.state.stickToBottom === true);
  await settled(page);
  return { all, end };
}

test('paging a 300-turn chat back to its first turn: the view kept at each page, every turn reachable in order once, a window of it in the document', async () => {
  await withPage(s, { storage: ACK }, async ({ page, seen }) => {
    const TURNS = 300;
    const all = pairs(1, TURNS);
    const want = all.map(labelOf);
    let end = all.length - 12;
    await start(page, all.slice(end), end);
    let clicks = 0;
    const moved = [];
    while (end > 0 && clicks < 40) {
      clicks += 1;
      await page.$eval('#messages', (b) => { b.scrollTop = 0; });
      await settled(page);
      const before = await topEntry(page);
      end = await pageBack(page, all, end, clicks);
      const after = await topOf(page, before.sel);
      if (after !== before.top) moved.push(`page ${clicks}: ${before.sel} ${before.top} -> ${after}`);
      // The button's count is what the backend said is left.
      if (end > 0) assert.equal(await page.textContent('#messages .load-older'), `↑ Load earlier (${end})`);
    }
    assert.equal(end, 0, 'all pages asked for');
    assert.deepEqual(moved, [], 'the entry at the top of the view stayed where it was as each page came in');
    await page.waitForSelector('#messages .load-older', { state: 'detached' });
    assert.equal(commands('load_older').length, clicks);

    // In order, each once, nothing missing; the older pages carry their mark.
    assert.deepEqual(await allShown(page), want);
    assert.equal(await page.evaluate(() => [...window.vyn.state.historyWindow.elements()].filter((n) => n.getAttribute('data-server-page') === '1').length), all.length - 12);

    // The document holds a window of the chat: what is near the view, in
    // whole pages, and nothing far from it.
    const dom = await page.$eval('#messages', (b) => {
      const view = b.getBoundingClientRect();
      const entries = [...b.querySelectorAll(':scope > .msg-user, :scope > .ai-turn')];
      const far = entries.filter((n) => {
        const r = n.getBoundingClientRect();
        return r.bottom < view.top - 5 * view.height || r.top > view.bottom + 5 * view.height;
      });
      return { turns: b.querySelectorAll(':scope > .ai-turn').length, far: far.length, height: view.height };
    });
    assert.ok(dom.turns > 0 && dom.turns <= 60, `turns in the document: ${dom.turns} of ${TURNS}`);
    assert.equal(dom.far, 0, 'no entry in the document is more than five views away from the view');
    await page.screenshot({ path: shotPath('history-paged-top.png') });

    // Scrolled from the first turn to the last, the view shows every entry
    // in order, each at some point.
    await page.$eval('#messages', (b) => { b.scrollTop = 0; });
    await settled(page);
    assert.deepEqual(await scrolledDownInView(page, 0.6, 2000), want, 'every entry came into view, in order');
    const atBottom = await page.$eval('#messages', (b) => b.querySelectorAll(':scope > .ai-turn').length);
    assert.ok(atBottom <= 60, `turns in the document at the bottom: ${atBottom}`);
    assertClean(assert, seen);
  });
});

test('a reader scrolling up through a 2,000-turn chat reaches its first turn without a click: one page asked for at a time, the view never jumps, the document and the kept elements stay a window', async () => {
  await withPage(s, { storage: ACK }, async ({ page, seen }) => {
    const TURNS = 2000;
    const all = pairs(1, TURNS);
    let end = all.length - 12;
    await start(page, all.slice(end), end);
    await settled(page);
    const moved = [];
    const sizes = [];
    let answered = 0;
    let steps = 0;
    // The reader scrolls up by most of a view at a time; every `load_older`
    // that went out meanwhile is answered with the next page, and the entry
    // at the top of the view must stay where it was as the page goes in.
    for (; steps < 4000 && (end > 0 || !(await page.$('#messages > .msg-user[data-id="u1"]'))); steps++) {
      await page.$eval('#messages', (b) => { b.scrollTop = Math.max(0, b.scrollTop - Math.floor(b.clientHeight * 0.8)); });
      await settled(page);
      const asked = commands('load_older').length;
      assert.ok(asked <= answered + 1, `one page out at a time (${asked} asked, ${answered} answered)`);
      if (asked === answered || end === 0) continue;
      const before = await topEntry(page);
      const from = Math.max(0, end - PAGE);
      ui.emit({ type: 'history_prepend', task_id: 'A', items: all.slice(from, end), has_more: from > 0, hidden_count: from });
      answered += 1;
      await page.waitForFunction((id) => {
        const win = window.vyn.state.historyWindow;
        if (!win || win.pending.length || win.filling) return false;
        for (const h of win.heads()) if (h.user || h.turn) return h.id === id || h.runId === id;
        return false;
      }, labelOf(all[from]), { timeout: 20000 });
      await settled(page);
      end = from;
      const after = before && await topOf(page, before.sel);
      if (before && after !== before.top) moved.push(`page ${answered}: ${before.sel} ${before.top} -> ${after}`);
      if (answered % 50 === 0) {
        sizes.push(await page.evaluate(() => ({
          dom: document.querySelectorAll('#messages *').length,
          kept: [...window.vyn.state.historyWindow.parkedElements()].length,
        })));
      }
    }
    assert.equal(end, 0, `all pages asked for by scrolling (${answered} pages in ${steps} steps)`);
    assert.equal(answered, Math.ceil((all.length - 12) / PAGE));
    assert.equal(commands('load_older').length, answered, 'no page asked for twice, none after the last');
    assert.deepEqual(moved, [], 'the entry at the top of the view stayed where it was as each page came in');
    await page.waitForSelector('#messages .load-older', { state: 'detached' });
    assert.deepEqual(await allShown(page), all.map(labelOf));
    // Flat: the document and the elements kept outside it hold a window,
    // the same at 500 turns paged back as at 2,000.
    assert.equal(sizes.length, 4);
    for (const size of sizes) {
      assert.ok(size.dom < 3000, `elements in the transcript: ${JSON.stringify(sizes)}`);
      assert.ok(size.kept <= 200, `elements kept outside the document: ${JSON.stringify(sizes)}`);
    }
    const turns = await page.$eval('#messages', (b) => b.querySelectorAll(':scope > .ai-turn').length);
    assert.ok(turns > 0 && turns <= 60, `turns in the document: ${turns} of ${TURNS}`);
    await page.screenshot({ path: shotPath('history-2000-scrolled-top.png') });
    assertClean(assert, seen);
  });
});

test('the live turn streams at the bottom while the reader is far up in a paged chat; a page that comes in meanwhile goes above', async () => {
  await withPage(s, { storage: ACK }, async ({ page, seen }) => {
    const all = pairs(1, 120);
    let end = all.length - 12;
    await start(page, all.slice(end), end);
    let clicks = 0;
    for (let k = 0; k < 4; k++) end = await pageBack(page, all, end, ++clicks);

    // A new turn starts at the bottom; the reader goes back to the top.
    const live = (text, done = false) => ({
      type: 'bubble', task_id: 'A', run_id: 'r121', done,
      bubble: { type: 'ai', content: text, contentSegments: [{ afterToolCallId: null, text, order: 0, closed: done }], isDone: done },
    });
    await emitAndWait(ui, page, [
      { type: 'history_item', task_id: 'A', item: { kind: 'user', id: 'u121', run_id: 'r121', text: 'Question 121', ts: TS } },
      live('Streaming part one'),
    ]);
    await page.waitForSelector('#messages > .ai-turn[data-run-id="r121"]');
    await page.$eval('#messages', (b) => { b.scrollTop = 0; });
    await settled(page);
    const before = await topEntry(page);

    // Pieces arrive while the reader is up there, and one more page.
    for (const text of ['Streaming part one, two', 'Streaming part one, two, three']) {
      ui.emit(live(text));
      await page.waitForFunction((t) => document.querySelector('#messages > .ai-turn[data-run-id="r121"]')?.textContent.includes(t), text);
    }
    end = await pageBack(page, all, end, ++clicks);
    ui.emit(live('Streaming part one, two, three. Done.', true));
    await page.waitForFunction(() => document.querySelector('#messages > .ai-turn[data-run-id="r121"]')?.textContent.includes('Done.'));
    await settled(page);

    const turn = await page.$eval('#messages', (b) => {
      const turns = b.querySelectorAll(':scope > .ai-turn[data-run-id="r121"]');
      const entries = [...b.querySelectorAll(':scope > .msg-user, :scope > .ai-turn')];
      return { count: turns.length, last: entries[entries.length - 1] === turns[0], live: turns[0]?.classList.contains('is-live') };
    });
    assert.deepEqual(turn, { count: 1, last: true, live: false });
    // The reader was left where they were: the view did not follow the
    // stream, and the page went in above them.
    assert.equal(await page.evaluate(() => window.vyn.state.stickToBottom), false);
    assert.equal(await topOf(page, before.sel), before.top);
    const labels = await allShown(page);
    assert.deepEqual(labels, [...all.slice(end).map(labelOf), 'u121', 'r121']);
    assertClean(assert, seen);
  });
});

test('turns that come in at the bottom of a paged chat join its window: parked once the view leaves them, whole when back; the live turn streams, the view stays at the bottom, a jump to the bottom shows the newest', async () => {
  await withPage(s, { storage: ACK }, async ({ page, seen }) => {
    const { all, end } = await pagedAtBottom(page);
    const atBottom = () => page.$eval('#messages', (b) => b.scrollHeight - b.scrollTop - b.clientHeight <= 2);

    // 80 turns come in at the bottom, each streamed and finished, the reader
    // at the bottom all along; then one that is still streaming.
    const text = (i) => `Answer ${i} with **bold**:\n\n- one\n- two\n\nand [a link](https://example.com/${i}).`;
    const bubble = (i, t, done) => ({
      type: 'bubble', task_id: 'A', run_id: `r${i}`, done,
      bubble: { type: 'ai', content: t, contentSegments: [{ afterToolCallId: null, text: t, order: 0, closed: done }], isDone: done },
    });
    const NEW_FROM = 41;
    const LIVE = 121;
    for (let i = NEW_FROM; i < LIVE; i += 8) {
      const batch = [];
      for (let k = i; k < Math.min(LIVE, i + 8); k++) {
        batch.push({ type: 'history_item', task_id: 'A', item: user(k) }, bubble(k, 'Answer', false), bubble(k, text(k), true));
      }
      await emitAndWait(ui, page, batch);
    }
    await emitAndWait(ui, page, [{ type: 'history_item', task_id: 'A', item: user(LIVE) }, bubble(LIVE, 'Streaming part one', false)]);
    await page.waitForSelector(`#messages > .ai-turn.is-live[data-run-id="r${LIVE}"]`);
    await settled(page);
    const newLabels = [];
    for (let i = NEW_FROM; i < LIVE; i++) newLabels.push(`u${i}`, `r${i}`);
    const want = [...all.slice(end).map(labelOf), ...newLabels, `u${LIVE}`, `r${LIVE}`];
    assert.deepEqual(await allShown(page), want, 'every entry once, in order, the new ones after the paged ones');

    // The new turns far above the view are parked (by the window's moves
    // after they came in): the document holds a window at the bottom, the
    // live turn last in it, the view at the bottom.
    await page.waitForFunction(() => !document.querySelector('#messages > .ai-turn[data-run-id="r41"]'), null, { timeout: 20000 });
    await settled(page);
    const bottom = await page.$eval('#messages', (b) => {
      const entries = [...b.querySelectorAll(':scope > .msg-user, :scope > .ai-turn')];
      const last = entries[entries.length - 1];
      return {
        turns: b.querySelectorAll(':scope > .ai-turn').length, first: Boolean(b.querySelector(':scope > .ai-turn[data-run-id="r41"]')),
        last: last.getAttribute('data-run-id'), live: last.classList.contains('is-live'),
        parked: window.vyn.state.historyWindow.chunks.filter((c) => c.placeholder && window.vyn.state.historyWindow.headsOf(c).some((h) => h.runId === 'r60')).length,
      };
    });
    assert.ok(bottom.turns <= 50, `turns in the document: ${bottom.turns} of ${LIVE}`);
    assert.deepEqual({ ...bottom, turns: 0 }, { turns: 0, first: false, last: `r${LIVE}`, live: true, parked: 1 });
    assert.ok(await atBottom(), 'the view stayed at the bottom');

    // The live turn keeps streaming, the view with it.
    for (const t of ['Streaming part one, two', 'Streaming part one, two, three']) {
      ui.emit(bubble(LIVE, t, false));
      await page.waitForFunction((x) => document.querySelector('#messages > .ai-turn[data-run-id="r121"]')?.textContent.includes(x), t);
    }
    await settled(page);
    assert.ok(await atBottom(), 'the view followed the stream');
    await page.screenshot({ path: shotPath('history-bottom-parked-live.png') });

    // The reader goes up; the live turn ends and a new exchange comes in
    // below: the view stays where the reader is.
    await page.$eval('#messages', (b) => { b.scrollTop = Math.floor(b.scrollHeight / 3); });
    await page.waitForFunction(inView, null, { timeout: 20000 });
    await settled(page);
    const before = await topEntry(page);
    await emitAndWait(ui, page, [
      bubble(LIVE, 'Streaming part one, two, three. Done.', true),
      { type: 'history_item', task_id: 'A', item: user(LIVE + 1) }, bubble(LIVE + 1, text(LIVE + 1), true),
    ]);
    await settled(page);
    assert.equal(await topOf(page, before.sel), before.top, 'the entry at the top of the view stayed where it was');
    assert.equal(await page.evaluate(() => window.vyn.state.stickToBottom), false);

    // A jump to the bottom shows the newest turn at the bottom of the view.
    await page.evaluate(() => window.vyn.callPlug('scrollToBottom', true));
    await page.waitForFunction(() => {
      const b = document.getElementById('messages');
      const t = b.querySelector(':scope > .ai-turn[data-run-id="r122"]');
      return t && b.scrollHeight - b.scrollTop - b.clientHeight <= 2 && t.getBoundingClientRect().bottom <= b.getBoundingClientRect().bottom + 1;
    });
    await settled(page);
    assert.ok(await atBottom(), 'still at the bottom once the window settled');
    assert.deepEqual(await allShown(page), [...want, `u${LIVE + 1}`, `r${LIVE + 1}`]);

    // A turn parked at the bottom comes back whole: its Markdown, its link,
    // its question, the run index and its copy text.
    await page.evaluate(() => { navigator.clipboard.writeText = async (t) => { window.__clip = t; }; });
    await page.evaluate(() => {
      const win = window.vyn.state.historyWindow;
      const c = win.chunks.find((x) => win.headsOf(x).some((h) => h.runId === 'r60'));
      const box = document.getElementById('messages');
      const at = c.placeholder ?? c.nodes[0];
      box.scrollTop += at.getBoundingClientRect().top - box.getBoundingClientRect().top;
    });
    const r60 = '#messages > .ai-turn[data-run-id="r60"]';
    await page.waitForSelector(r60);
    await settled(page);
    assert.deepEqual(await page.$eval(r60, (t) => ({
      question: t.previousElementSibling.__chatItem?.text, strong: t.querySelector('.md strong')?.textContent,
      items: t.querySelectorAll('.md li').length, link: t.querySelector('.md a')?.getAttribute('href'),
      indexed: window.vyn.state.turnElsByRun.get('r60') === t, live: t.classList.contains('is-live'),
    })), { question: 'Question 60', strong: 'bold', items: 2, link: 'https://example.com/60', indexed: true, live: false });
    await page.$eval(r60, (t) => t.scrollIntoView({ block: 'center' }));
    await page.click(`${r60} .ai-msg-action`);
    await page.waitForFunction(() => window.__clip === 'Answer 60 with **bold**:\n\n- one\n- two\n\nand [a link](https://example.com/60).');
    await page.screenshot({ path: shotPath('history-bottom-parked-back.png') });
    assertClean(assert, seen);
  });
});

test('a run whose turn is parked at the bottom of a paged chat streams again: its own turn comes back and takes it, no second turn, the order kept, the view at the bottom', async () => {
  await withPage(s, { storage: ACK }, async ({ page, seen }) => {
    const { all, end } = await pagedAtBottom(page);
    const bubble = (i, t, done) => ({
      type: 'bubble', task_id: 'A', run_id: `r${i}`, done,
      bubble: { type: 'ai', content: t, contentSegments: [{ afterToolCallId: null, text: t, order: 0, closed: done }], isDone: done },
    });
    const NEW_FROM = 41;
    const LAST = 100;
    for (let i = NEW_FROM; i <= LAST; i += 10) {
      const batch = [];
      for (let k = i; k < Math.min(LAST + 1, i + 10); k++) batch.push({ type: 'history_item', task_id: 'A', item: user(k) }, bubble(k, `Answer ${k}`, true));
      await emitAndWait(ui, page, batch);
    }
    await settled(page);
    const want = [...all.slice(end).map(labelOf)];
    for (let i = NEW_FROM; i <= LAST; i++) want.push(`u${i}`, `r${i}`);
    // r45 is parked: not in the document, its HTML kept by the window.
    await page.waitForFunction(() => {
      const win = window.vyn.state.historyWindow;
      return !document.querySelector('#messages > .ai-turn[data-run-id="r45"]')
        && win.chunks.some((c) => c.placeholder && c.stored && c.stored.heads.some((h) => h.runId === 'r45'));
    }, null, { timeout: 20000 });
    assert.deepEqual(await allShown(page), want);
    const turnsOf45 = () => page.evaluate(() => {
      const win = window.vyn.state.historyWindow;
      const turns = [...win.elements()].filter((n) => n.classList.contains('ai-turn') && n.getAttribute('data-run-id') === 'r45');
      return { count: turns.length, text: turns[0]?.querySelector('.md')?.textContent.trim() };
    });

    // Its final bubble re-sent is a replay of what the turn shows: nothing changes.
    await emitAndWait(ui, page, [bubble(45, 'Answer 45, sent again', true)]);
    await settled(page);
    assert.deepEqual(await allShown(page), want);
    assert.deepEqual(await turnsOf45(), { count: 1, text: 'Answer 45' });

    // The run streams again: the parked turn is the one that shows it.
    // (Once done, the window may park it again: its entries are looked at
    // wherever they are.)
    const shows45 = (text) => page.waitForFunction((t) => [...window.vyn.state.historyWindow.elements()]
      .some((n) => n.classList.contains('ai-turn') && n.getAttribute('data-run-id') === 'r45' && n.textContent.includes(t)), text, { timeout: 20000 });
    await emitAndWait(ui, page, [bubble(45, 'Answer 45, going on', false)]);
    await shows45('going on');
    await emitAndWait(ui, page, [bubble(45, 'Answer 45, going on and done', true)]);
    await shows45('and done');
    await settled(page);
    assert.deepEqual(await allShown(page), want, 'every entry once, in order: no second turn of r45');
    assert.deepEqual(await turnsOf45(), { count: 1, text: 'Answer 45, going on and done' });
    const last = await page.$eval('#messages', (b) => [...b.querySelectorAll(':scope > .ai-turn')].pop()?.getAttribute('data-run-id'));
    assert.equal(last, `r${LAST}`);
    assertClean(assert, seen);
  });
});

test('a reader who scrolls up while the page is taking the view to the bottom keeps their place', async () => {
  await withPage(s, { storage: ACK }, async ({ page, seen }) => {
    await start(page, pairs(1, 40), 0);
    await settled(page);
    const frames = (n) => page.evaluate((k) => new Promise((done) => {
      const step = (left) => (left ? requestAnimationFrame(() => step(left - 1)) : done());
      step(k);
    }), n);
    const place = () => page.$eval('#messages', (b) => ({ top: b.scrollTop, stick: window.vyn.state.stickToBottom }));
    assert.ok(await page.$eval('#messages', (b) => b.scrollHeight > b.clientHeight + 500), 'the chat scrolls');
    // Before the page's first frame of it: the reader's scroll comes first.
    await page.evaluate(() => {
      window.vyn.callPlug('scrollToBottom', true);
      document.getElementById('messages').scrollTop = 100;
    });
    await frames(5);
    assert.deepEqual(await place(), { top: 100, stick: false });
    // Within a frame of the page's own scroll to the bottom.
    await page.evaluate(() => new Promise((done) => {
      window.vyn.callPlug('scrollToBottom', true);
      requestAnimationFrame(() => setTimeout(() => {
        document.getElementById('messages').scrollTop = 200;
        done();
      }, 0));
    }));
    await frames(5);
    assert.deepEqual(await place(), { top: 200, stick: false });
    assertClean(assert, seen);
  });
});

test('pages that pour in while the reader is far down go in behind the spacer: the view never moves in any frame, each move of the window sees the spacer at its whole height, and all turns are there in order', async () => {
  await withPage(s, { storage: ACK }, async ({ page, seen }) => {
    // The reader in the middle of what is shown, well away from the top.
    const { all, end } = await startFarDown(page, 1200);
    const before = await topEntry(page);
    // Every frame from here, where that entry is; every move of the window,
    // whether the spacer it looked at had the height of all its chunks.
    // (The window is made by the first page.)
    await page.evaluate((sel) => {
      window.__tops = [];
      window.__spacerChecks = [];
      window.__sampling = true;
      const watch = (win) => {
        if (!win || win.__watched) return;
        win.__watched = true;
        const update = win.update;
        win.update = function moved(...args) {
          const out = update.apply(this, args);
          if (this.spacer) window.__spacerChecks.push(Math.abs(parseFloat(this.spacer.style.height) - Math.round(this.spacerHeight)) < 1);
          return out;
        };
      };
      window.__watch = () => watch(window.vyn.state.historyWindow);
      const sample = () => {
        watch(window.vyn.state.historyWindow);
        const n = document.querySelector(`#messages > ${sel}`);
        window.__tops.push(n ? Math.round(n.getBoundingClientRect().top) : null);
        if (window.__sampling) requestAnimationFrame(sample);
      };
      requestAnimationFrame(sample);
    }, before.sel);
    // 110 pages handed over at once, as fast as the backend can answer.
    assert.equal(await prependAll(page, all, end), 110);
    // Halfway through the drawing the reader scrolls a little: the window's
    // move sees the spacer whole.
    await page.waitForFunction(() => {
      const win = window.vyn.state.historyWindow;
      return Boolean(win.spacer) || !(win.pending.length || win.filling);
    }, null, { timeout: 20000 });
    await page.$eval('#messages', (b) => { b.scrollTop += 1; });
    await page.waitForFunction(() => window.vyn.state.historyWindow.pending.length === 0 && !window.vyn.state.historyWindow.filling, null, { timeout: 60000 });
    await settled(page);
    const { tops, checks } = await page.evaluate(() => {
      window.__sampling = false;
      return { tops: window.__tops, checks: window.__spacerChecks };
    });
    // The reader's own pixel aside, the entry stayed where it was.
    const moved = tops.filter((t) => t === null || Math.abs(t - before.top) > 2.5);
    assert.deepEqual(moved, [], `the entry at the top of the view moved in ${moved.length} of ${tops.length} frames`);
    assert.ok(checks.length > 0, 'the window moved while the spacer held chunks');
    assert.ok(checks.every(Boolean), `each move saw the spacer at its whole height: ${checks.join(',')}`);
    assert.deepEqual(await allShown(page), all.map(labelOf));
    // The first turn is reached from the top.
    await page.$eval('#messages', (b) => { b.scrollTop = 0; });
    await page.waitForSelector('#messages > .msg-user[data-id="u1"]', { timeout: 20000 });
    assertClean(assert, seen);
  });
});

test('a move of the window that takes its frame leaves the older pages\' drawing to the next frame: no chunk goes in after it in the same frame, and the chat still comes in whole, in order, its first turn reachable', async () => {
  await withPage(s, { storage: ACK }, async ({ page, seen }) => {
    const all = pairs(1, 400);
    const end = all.length - 12;
    await start(page, all.slice(end), end);
    await settled(page);
    // The reader at the top, sent back there every frame, as a reader who
    // keeps asking for older turns is; every move of the window made slow
    // (12 ms, past what leaves room for a slice). Each move and each chunk
    // that goes in is noted with its frame (the document timeline's time,
    // the frame's time stamp in its callbacks). The window is made by the
    // first page.
    await page.evaluate(() => {
      window.__slowFrames = new Set();
      window.__after = [];
      window.__moves = 0;
      window.__adds = 0;
      window.__sampling = true;
      const watch = (win) => {
        if (!win || win.__watched) return;
        win.__watched = true;
        const { update, addParked } = win;
        win.update = function slowMove(...args) {
          const t0 = performance.now();
          const out = update.apply(this, args);
          while (performance.now() - t0 < 12);
          window.__moves += 1;
          window.__slowFrames.add(document.timeline.currentTime);
          return out;
        };
        win.addParked = function added(...args) {
          window.__adds += 1;
          if (window.__slowFrames.has(document.timeline.currentTime)) window.__after.push(document.timeline.currentTime);
          return addParked.apply(this, args);
        };
      };
      window.__watch = () => watch(window.vyn.state.historyWindow);
      const keepTop = () => {
        watch(window.vyn.state.historyWindow);
        const b = document.getElementById('messages');
        if (b.scrollTop !== 0) b.scrollTop = 0;
        if (window.__sampling) requestAnimationFrame(keepTop);
      };
      requestAnimationFrame(keepTop);
    });
    await prependAll(page, all, end);
    await olderPagesDrawn(page);
    const got = await page.evaluate(() => {
      window.__sampling = false;
      return { after: window.__after, moves: window.__moves, adds: window.__adds };
    });
    assert.ok(got.moves > 3 && got.adds > 3, `the window moved (${got.moves}) and took chunks (${got.adds}) while the pages were drawn`);
    assert.deepEqual(got.after, [], `chunks went in after a slow move in the same frame ${got.after.length} times`);
    await settled(page);
    assert.deepEqual(await allShown(page), all.map(labelOf));
    await page.$eval('#messages', (b) => { b.scrollTop = 0; });
    await page.waitForSelector('#messages > .msg-user[data-id="u1"]', { timeout: 20000 });
    assertClean(assert, seen);
  });
});

test('a page brought back near the view comes back in pieces of whole turns, a few a move: the reader never looks at a placeholder, and the chat still comes in whole, in order, its first turn reachable', async () => {
  await withPage(s, { storage: ACK }, async ({ page, seen }) => {
    const all = pairs(1, 400);
    const end = all.length - 12;
    await start(page, all.slice(end), end);
    await settled(page);
    // The reader at the top, sent back there every frame, as a reader who
    // keeps asking for older turns is. Each move of the window: the
    // entries of every chunk it brought back, and whether a placeholder
    // stood in the view once it was done. The window is made by the first
    // page.
    await page.evaluate(() => {
      window.__brought = [];
      window.__blank = [];
      window.__moves = 0;
      window.__sampling = true;
      const watch = (win) => {
        if (!win || win.__watched) return;
        win.__watched = true;
        const { update, unpark } = win;
        let moving = false;
        win.unpark = function counted(chunk) {
          if (moving) window.__brought.push(chunk.nodes ? chunk.nodes.length : chunk.stored.tops);
          return unpark.call(this, chunk);
        };
        win.update = function watched(...args) {
          moving = true;
          try {
            return update.apply(this, args);
          } finally {
            moving = false;
            window.__moves += 1;
            const b = this.host;
            const view = b.getBoundingClientRect();
            for (const n of b.querySelectorAll(':scope > .history-placeholder')) {
              const r = n.getBoundingClientRect();
              if (r.bottom > view.top + 1 && r.top < view.bottom - 1) window.__blank.push(Math.round(r.bottom - r.top));
            }
          }
        };
      };
      window.__watch = () => watch(window.vyn.state.historyWindow);
      const keepTop = () => {
        watch(window.vyn.state.historyWindow);
        const b = document.getElementById('messages');
        if (b.scrollTop !== 0) b.scrollTop = 0;
        if (window.__sampling) requestAnimationFrame(keepTop);
      };
      requestAnimationFrame(keepTop);
    });
    await prependAll(page, all, end);
    await olderPagesDrawn(page);
    await settled(page);
    const got = await page.evaluate(() => {
      window.__sampling = false;
      return { brought: window.__brought, blank: window.__blank, moves: window.__moves };
    });
    // A page is 20 entries (ten turns); a piece at most 10 (five turns).
    assert.ok(got.moves > 3 && got.brought.length > 3, `the window moved (${got.moves}) and brought chunks back (${got.brought.length})`);
    const big = got.brought.filter((n) => n > 10);
    assert.deepEqual(big, [], `chunks of more than a piece's entries brought back at once: ${big.length} of ${got.brought.length}`);
    assert.deepEqual(got.blank, [], 'no placeholder stood in the view after a move');
    assert.deepEqual(await allShown(page), all.map(labelOf));
    await page.$eval('#messages', (b) => { b.scrollTop = 0; });
    await page.waitForSelector('#messages > .msg-user[data-id="u1"]', { timeout: 20000 });
    // Scrolled down from there to the bottom, every entry comes into view
    // in order, each at some point.
    assert.deepEqual(await scrolledDownInView(page, 0.8, 4000), all.map(labelOf), 'every entry came into view, in order');
    assertClean(assert, seen);
  });
});

test('older pages drawn while the reader is far down keep their texts raw until they go into the transcript: every text in it is rendered, and the chat comes in whole and in order', async () => {
  await withPage(s, { storage: ACK }, async ({ page, seen }) => {
    // The reader well away from the top.
    const { all, end } = await startFarDown(page, 400, { views: 2 });
    assert.ok(await page.$eval('#messages', (b) => b.scrollTop > b.clientHeight * 3), 'the reader is more than three views from the top');
    await page.evaluate(() => { window.__watch = () => {}; });
    await prependAll(page, all, end);
    await olderPagesDrawn(page);
    await settled(page);
    // What the window keeps outside the document holds the older texts raw:
    // they were never rendered.
    const raw = await page.evaluate(() => window.vyn.state.historyWindow.chunks.filter((c) => c.placeholder
      && (c.stored ? c.stored.html.includes('data-raw-md') : c.nodes.some((n) => n.querySelector('[data-raw-md]')))).length);
    assert.ok(raw > 0, 'parked chunks keep their texts raw');
    // Asked for, the chat's elements come with their texts rendered.
    assert.equal(await page.evaluate(() => [...window.vyn.state.historyWindow.elements()].filter((n) => n.matches('[data-raw-md], .stream-plain') || n.querySelector('[data-raw-md], .stream-plain')).length), 0);
    assert.deepEqual(await allShown(page), all.map(labelOf));
    // From the top down to the bottom: at each stride nothing raw in the
    // transcript, and each answer written in Markdown there shows it
    // rendered (its bold, its list and its code), whether its chunk came
    // back from its kept HTML or was drawn just now.
    const bad = [];
    const check = async (p) => {
      const got = await p.$eval('#messages', (b) => {
        const out = [];
        if (b.querySelector('[data-raw-md], .md.stream-plain')) out.push('raw text in the transcript');
        for (const t of b.querySelectorAll(':scope > .ai-turn')) {
          const i = Number(t.getAttribute('data-run-id').slice(1));
          if (i % 3 === 0 && !(t.querySelector('.md strong') && t.querySelectorAll('.md li').length === 2 && t.querySelector('.md code'))) out.push(`r${i} not rendered`);
          if (i % 3 !== 0 && t.querySelector('.md strong, .md li')) out.push(`r${i} rendered wrong`);
        }
        return out;
      });
      bad.push(...got);
    };
    await page.$eval('#messages', (b) => { b.scrollTop = 0; });
    await page.waitForSelector('#messages > .msg-user[data-id="u1"]', { timeout: 20000 });
    await settled(page);
    assert.deepEqual(await scrolledDownInView(page, 0.8, 4000, check), all.map(labelOf), 'every entry came into view, in order');
    assert.deepEqual([...new Set(bad)], [], 'every text in the transcript rendered');
    assertClean(assert, seen);
  });
});
