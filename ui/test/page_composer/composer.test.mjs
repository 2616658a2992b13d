// The composer and the chat's working aids against the scripted UI
// channels: keys, attachments, "@" suggestions and references, drafts, the
// todo strip and plan dialog, the context gauge and run menus, the
// sub-agent panel, both languages and bad input.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { suite, withPage, assertClean, resetUi, pastSplash, shotPath, until, emitAndWait } from '../page/harness.mjs';

const s = suite();
const ACK = { 'vyn.disclaimer.ack': '1' };
let ui;
beforeEach(() => { ui = resetUi(s.srv); });

const emitAll = (page, messages) => emitAndWait(ui, page, messages);
// A history's sub-agent views are restored in a task after its paint, which
// can come after the messages' marker: wait for them (a timeout leaves the
// assertion after it to show what differs).
const viewsRestored = (page, count) => page.waitForFunction((n) => window.vyn.state.subagentViews.length === n, count, { timeout: 10000 }).catch(() => {});
const commandsOf = (type) => ui.commands.map((c) => c.cmd).filter((c) => c?.type === type).map(({ sid, ...rest }) => rest);
const toasts = (page) => page.$$eval('.app-toast-text', (n) => n.map((x) => x.textContent));
const clearToasts = (page) => page.evaluate(() => window.vyn.clearToasts());
const chips = (page) => page.$$eval('#attach-pills .chat-attachment-chip', (n) => n.map((c) => c.querySelector('.chat-attachment-name').textContent));
const value = (page) => page.inputValue('#composer-input');
const busy = (run, task = 'c1') => ({ type: 'status', task_id: task, run_id: run, busy: true, text: 'running' });
const idle = (run, task = 'c1') => ({ type: 'status', task_id: task, run_id: run, busy: false, text: 'succeeded' });
const sendReply = (cmd) => (cmd.type === 'send'
  ? { ok: true, accepted: true, committed: true, queued: false, phase: 'committed', msg_id: cmd.msg_id, task_id: 'c1', text: cmd.text }
  : { ok: true });

// A signed-in tab viewing chat c1 of workspace w1, its empty history painted.
async function ready(page, extra = {}) {
  await ui.waitStream();
  await page.waitForFunction(() => window.vyn.state.auth.known && window.vyn.state.auth.signedIn);
  await emitAll(page, [
    { type: 'auth_ok', session_id: '' },
    { type: 'ready', ok: true, task_id: 'c1', workspace_id: 'w1', ...extra },
    { type: 'history', task_id: 'c1', workspace_id: 'w1', items: [] },
  ]);
  await pastSplash(page);
}

// Files made in the page and handed over as a drop (or a paste) would.
function dropFiles(page, files, { paste = false } = {}) {
  return page.evaluate(({ list, paste: asPaste }) => {
    const dt = new DataTransfer();
    for (const f of list) dt.items.add(new File([new Uint8Array(f.size)], f.name, { type: f.type || 'image/png' }));
    const box = document.getElementById('composer-input');
    if (asPaste) box.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
    else box.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
  }, { list: files, paste });
}
const settle = (page, n) => page.waitForFunction((k) => window.vyn.state.composerAttachments.length === k, n);

test('keys: Shift+Enter makes a line, Enter sends, an empty Enter stops a busy run, the field grows to 200 px', async () => {
  await withPage(s, { storage: ACK }, async ({ page, seen }) => {
    ui.command = sendReply;
    await ready(page);
    await page.focus('#composer-input');
    await page.keyboard.press('Enter');
    await page.keyboard.press('Shift+Enter');
    assert.equal(await value(page), '\n');
    await page.fill('#composer-input', '');
    await page.keyboard.press('Enter');
    assert.deepEqual(commandsOf('send'), [], 'an empty idle composer sends nothing');
    await page.keyboard.type('one');
    await page.keyboard.press('Shift+Enter');
    await page.keyboard.type('two');
    await page.keyboard.press('Enter');
    await until(() => commandsOf('send').length === 1, 'the send');
    assert.equal(commandsOf('send')[0].text, 'one\ntwo');
    assert.equal(await value(page), '');
    await emitAll(page, [busy('r1')]);
    let answer;
    ui.command = (cmd) => (cmd.type === 'cancel' ? new Promise((r) => { answer = r; }).then(() => ({ ok: true })) : { ok: true });
    await page.keyboard.press('Enter');
    await until(() => commandsOf('cancel').length === 1, 'the cancel');
    assert.equal(await page.textContent('#send-btn'), 'Stopping…');
    answer();
    await emitAll(page, [idle('r1')]);
    const height = () => page.evaluate(() => {
      const b = document.getElementById('composer-input');
      return { h: b.getBoundingClientRect().height, scrolls: b.scrollHeight > b.clientHeight, overflow: b.style.overflowY };
    });
    assert.equal((await height()).h, 44);
    await page.fill('#composer-input', Array.from({ length: 30 }, (_, i) => `line ${i + 1}`).join('\n'));
    assert.deepEqual(await height(), { h: 200, scrolls: true, overflow: 'auto' });
    await page.fill('#composer-input', 'a\nb\nc');
    const three = await height();
    assert.ok(three.h > 44 && three.h < 200 && !three.scrolls, JSON.stringify(three));
    assertClean(assert, seen);
  });
});

test('during a run the send button follows the run: the agent\'s ui tool filling the composer leaves Stop, the user\'s typing makes Queue', async () => {
  await withPage(s, { storage: ACK }, async ({ page, seen }) => {
    ui.command = sendReply;
    await ready(page);
    await emitAll(page, [busy('r1')]);
    const look = () => page.getAttribute('#send-btn', 'data-look');
    let seq = 0;
    const fill = async (args) => {
      seq += 1;
      const id = `fill${seq}`;
      await emitAll(page, [{ type: 'client_action', request_id: id, action: 'set_composer', args, workspace_id: 'w1' }]);
      await until(() => commandsOf('client_action_result').some((r) => r.request_id === id), 'the ui tool\'s answer');
    };
    assert.equal(await look(), 'stop');
    // The agent writes, then appends to its own text: still its text, still Stop, and a click stops the run.
    await fill({ text: 'from the agent' });
    await fill({ text: 'and more', append: true });
    assert.equal(await value(page), 'from the agent and more');
    assert.equal(await look(), 'stop');
    await page.click('#send-btn');
    await until(() => commandsOf('cancel').length === 1, 'the cancel');
    assert.deepEqual(commandsOf('send'), [], 'the agent\'s text is not sent by a click meant to stop');
    await page.waitForFunction(() => !document.getElementById('send-btn').classList.contains('is-stopping'));
    // The user edits that text: it is the user's now, and the button queues it.
    await page.focus('#composer-input');
    await page.keyboard.press('End');
    await page.keyboard.type('!');
    assert.equal(await look(), 'queue');
    await page.click('#send-btn');
    await until(() => commandsOf('send').length === 1, 'the queued send');
    assert.equal(commandsOf('send')[0].text, 'from the agent and more!');
    assert.equal(commandsOf('cancel').length, 1);
    // The user's own text with the agent's appended stays the user's: Queue.
    await page.fill('#composer-input', 'mine');
    await fill({ text: 'theirs', append: true });
    assert.equal(await value(page), 'mine theirs');
    assert.equal(await look(), 'queue');
    // Attachments are always the user's.
    await fill({ text: 'agent again' });
    assert.equal(await look(), 'stop');
    await dropFiles(page, [{ name: 'pic.png', size: 4 }]);
    await settle(page, 1);
    assert.equal(await look(), 'queue');
    // Once the run ends the button sends, whoever wrote the text.
    await page.click('.chat-attachment-remove');
    assert.equal(await look(), 'stop');
    await emitAll(page, [idle('r1')]);
    assert.equal(await look(), 'send');
    assertClean(assert, seen);
  });
});

test('attachments: at most five, duplicates in any case, the size limit, types, paste, ×, the send and the gate', async () => {
  await withPage(s, { storage: ACK }, async ({ page, seen }) => {
    ui.command = sendReply;
    await ready(page);
    await dropFiles(page, [1, 2, 3, 4, 5, 6].map((i) => ({ name: `p${i}.png`, size: 10 })));
    await settle(page, 5);
    assert.deepEqual(await chips(page), ['p1.png', 'p2.png', 'p3.png', 'p4.png', 'p5.png']);
    assert.deepEqual(await toasts(page), ['At most 5 attachments']);
    assert.equal(await page.locator('.app-toast-retry').count(), 0, 'nothing to retry in a refused attachment');
    await page.screenshot({ path: shotPath('composer-attachments.png') });
    await clearToasts(page);
    await page.click('.chat-attachment-chip:nth-child(5) .chat-attachment-remove');
    assert.deepEqual(await chips(page), ['p1.png', 'p2.png', 'p3.png', 'p4.png']);
    assert.equal(await page.getAttribute('.chat-attachment-chip .chat-attachment-remove', 'aria-label'), 'Remove p1.png');
    await dropFiles(page, [{ name: 'P1.PNG', size: 10 }]);
    await until(async () => (await toasts(page)).length === 1, 'the duplicate toast');
    assert.deepEqual(await toasts(page), ['Duplicate attachment: P1.PNG']);
    await clearToasts(page);
    for (let i = 0; i < 3; i += 1) await page.click('.chat-attachment-chip .chat-attachment-remove');
    await dropFiles(page, [{ name: 'big.png', size: 10485760 }, { name: 'bigger.png', size: 10485761 }, { name: 'notes.txt', size: 3, type: 'text/plain' }]);
    await until(async () => (await toasts(page)).length === 2, 'two refusals');
    assert.deepEqual(await chips(page), ['p4.png', 'big.png']);
    assert.deepEqual(await toasts(page), ['File too large (max 10 MiB): bigger.png', 'Unsupported file type: notes.txt']);
    await clearToasts(page);
    await dropFiles(page, [{ name: 'image.png', size: 4 }], { paste: true });
    await settle(page, 3);
    await page.fill('#composer-input', 'with files');
    await page.keyboard.press('Enter');
    await until(() => commandsOf('send').length === 1, 'the send');
    const sent = commandsOf('send')[0].attachments;
    assert.deepEqual(sent.map((a) => [a.name, a.content_type, Buffer.from(a.data_base64, 'base64').length]),
      [['p4.png', 'ARTIFACT_CONTENT_TYPE_PNG', 10], ['big.png', 'ARTIFACT_CONTENT_TYPE_PNG', 10485760], ['image.png', 'ARTIFACT_CONTENT_TYPE_PNG', 4]]);
    assert.deepEqual(Object.keys(sent[0]).sort(), ['content_type', 'data_base64', 'name']);
    assert.deepEqual(await chips(page), []);
    assert.equal(await page.isVisible('#attach-pills'), false);
    assertClean(assert, seen);
  });
  ui = resetUi(s.srv);
  ui.authStatus = () => ({ authenticated: false });
  await withPage(s, { storage: ACK }, async ({ page, seen }) => {
    await page.waitForFunction(() => !document.getElementById('chat-auth-gate').classList.contains('hidden'));
    assert.equal(await page.isDisabled('#btn-attach'), true);
    assertClean(assert, seen);
  });
});

// The search answers by query; `delays` holds an answer back (ms by query).
function routeSearch(page, { items, delays = {}, status = 200 }) {
  const seenQueries = [];
  page.route('**/api/fs/search?**', async (route) => {
    const url = new URL(route.request().url());
    const q = url.searchParams.get('q');
    seenQueries.push(Object.fromEntries(url.searchParams));
    if (delays[q]) await new Promise((r) => setTimeout(r, delays[q]));
    await route.fulfill({ status, contentType: 'application/json', body: JSON.stringify(status === 200 ? { items: items(q) } : { error: 'boom' }) });
  });
  return seenQueries;
}
const suggestions = (page) => page.$$eval('#path-suggest:not(.hidden) .path-suggest-item', (n) => n.map((b) => ({
  path: b.querySelector('.path-suggest-path').textContent, type: b.querySelector('.path-suggest-type').textContent, active: b.classList.contains('active'),
})));

test('"@" suggestions and references: the debounce, the keys, tokens and pills, stale answers, typed paths', async () => {
  await withPage(s, { storage: ACK }, async ({ page, seen }) => {
    ui.command = sendReply;
    const files = { ma: [{ path: 'docs/main.md', type: 'file' }, { path: 'main.py', type: 'file' }], s: [{ path: 'src', type: 'dir' }], sl: [{ path: 'slow.txt', type: 'file' }], slo: [{ path: 'slot.txt', type: 'file' }] };
    const queries = routeSearch(page, { items: (q) => files[q] ?? [], delays: { sl: 700 } });
    await ready(page);
    await page.focus('#composer-input');
    await page.keyboard.type('see @ma');
    await page.waitForSelector('#path-suggest .path-suggest-item');
    assert.deepEqual(queries, [{ q: 'ma', limit: '30', show_hidden: '0', workspace_id: 'w1' }], 'one request for the burst');
    assert.deepEqual(await suggestions(page), [{ path: 'docs/main.md', type: 'file', active: true }, { path: 'main.py', type: 'file', active: false }]);
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowUp');
    assert.deepEqual((await suggestions(page)).map((x) => x.active), [false, true]);
    await page.keyboard.press('Enter');
    assert.equal(await value(page), 'see @main.py ');
    assert.equal(await page.isVisible('#path-suggest'), false);
    assert.deepEqual(await page.$$eval('#ref-pills .ref-pill', (n) => n.map((p) => [p.textContent, p.title])), [['@main.py', '`main.py`']]);
    assert.deepEqual(await page.$$eval('#input-mirror .ref-highlight', (n) => n.map((x) => x.textContent)), ['@main.py']);
    await page.keyboard.type('and @s');
    await page.waitForSelector('#path-suggest .path-suggest-item');
    assert.deepEqual(await suggestions(page), [{ path: 'src/', type: 'dir', active: true }]);
    await page.screenshot({ path: shotPath('composer-suggestions.png') });
    await page.click('#path-suggest .path-suggest-item');
    await page.keyboard.type('and @/src/app.js');
    await page.keyboard.press('Escape');
    assert.equal(await page.isVisible('#path-suggest'), false);
    await page.screenshot({ path: shotPath('composer-references.png') });
    await page.keyboard.press('Enter');
    await until(() => commandsOf('send').length === 1, 'the send');
    assert.equal(commandsOf('send')[0].text, 'see `main.py` and `src/` and `src/app.js`');
    assert.equal(await page.isVisible('#ref-pills'), false);

    // An "@" right after a letter asks nothing.
    const before = queries.length;
    await page.keyboard.type('mail a@m');
    await page.waitForTimeout(400);
    assert.equal(queries.length, before);
    // An answer older than the last request is dropped.
    await page.fill('#composer-input', '');
    await page.keyboard.type('@sl');
    await until(() => queries.some((q) => q.q === 'sl'), 'the slow request');
    await page.keyboard.type('o');
    await page.waitForSelector('#path-suggest .path-suggest-item');
    await page.waitForTimeout(900);
    assert.deepEqual((await suggestions(page)).map((x) => x.path), ['slot.txt']);
    await page.keyboard.press('Escape');
    // A reference put behind a word, and code lines.
    await page.fill('#composer-input', 'read');
    await page.evaluate(() => window.vyn.insertPathReference('docs/a.md', 'file'));
    assert.equal(await value(page), 'read @a.md ');
    assert.deepEqual(await page.evaluate(() => [...window.vyn.state.shortPathMap]), [['@a.md', '`docs/a.md`']]);
    await page.evaluate(() => window.vyn.insertLineReference('src/x.py', 3, 9));
    assert.equal(await value(page), 'read @a.md `src/x.py:3-9` ');
    assertClean(assert, seen);
  });
});

test('a failed search closes the list; bad stored keys and bad messages change nothing for the worse', async () => {
  const storage = { ...ACK, 'vyn.todos.collapsed': '{garbage', 'vyn.tree.showHidden': '1' };
  await withPage(s, { storage }, async ({ page, seen }) => {
    const queries = routeSearch(page, { items: () => [], status: 500 });
    await page.evaluate(() => sessionStorage.setItem('vyn.subagentViews.c1', '{"views":[{"run_id":5},"x"],"viewing":7}'));
    await ready(page);
    await page.focus('#composer-input');
    await page.keyboard.type('@x');
    await until(() => queries.length === 1, 'the search');
    assert.equal(queries[0].show_hidden, '1');
    await page.waitForTimeout(300);
    assert.equal(await page.isVisible('#path-suggest'), false);
    await emitAll(page, [
      { type: 'todos', task_id: 'c1', todos: { a: 1 } },
      { type: 'todos', task_id: 'c1', items: { a: 1 } },
      { type: 'plan', task_id: 'c1', plan: { plan_id: 9, body: 5, goal: { goal: 3, acceptance: 'x' } } },
      { type: 'context', context: { llm_tokens: '150000', threshold_tokens: '200000', parts: 'x' } },
      { type: 'subagent_view', task_id: 'c1', bubble: { type: 'ai' } },
      { type: 'subagent_view_closed' },
      { type: 'ready_patch', models: 'x', agent_mode: 7, model_id: null },
    ]);
    assert.equal(await page.isVisible('#todos-stick'), false);
    assert.equal(await page.getAttribute('#ctx-btn', 'title'), 'Context 0% (—)');
    assert.equal(await page.textContent('#ctx-detail'), 'No parts yet');
    assert.equal(await page.textContent('#mode-btn'), 'Agent');
    assert.equal(await page.isVisible('#subagent-panel'), false);
    // The stored garbage counts as no views: only the history's sub-agent is listed.
    await emitAll(page, [
      { type: 'history', task_id: 'c1', workspace_id: 'w1', items: [{ kind: 'bubble', run_id: 'r1', bubble: SUB_BUBBLE('finished') }] },
      { type: 'todos', task_id: 'c1', items: [{ content: 'one' }] },
    ]);
    await viewsRestored(page, 1);
    assert.deepEqual(await page.evaluate(() => window.vyn.state.subagentViews), [{ run_id: 'child-1', title: 'Find the config files', prompt: 'Find the config files', is_done: true }]);
    assert.deepEqual(await page.evaluate(() => JSON.parse(sessionStorage.getItem('vyn.subagentViews.c1')).views.length), 1);
    const stick = await strip(page);
    assert.deepEqual([stick.shown, stick.open, stick.counts], [true, false, '0 done · 1 left'], 'an unreadable collapse key means collapsed');
    assertClean(assert, seen, { allowStatus: [500] });
  });
});

test('drafts: per chat, else the workspace\'s last, and per workspace across switches, attachments with them', async () => {
  await withPage(s, { storage: { ...ACK, 'vyn.openChats.w1': '["c1","c2","c3"]' } }, async ({ page, seen }) => {
    await ready(page);
    await emitAll(page, [
      { type: 'workspaces', focused_id: 'w1', collapsed: false, statuses: [], workspaces: [
        { id: 'w1', name: 'one', path: '/tmp/one', type: 'local', enabled: true }, { id: 'w2', name: 'two', path: '/tmp/two', type: 'local', enabled: true }] },
      { type: 'chats', workspace_id: 'w1', active_task_id: 'c1', chats: ['c1', 'c2', 'c3'].map((id) => ({ task_id: id, title: id.toUpperCase(), updated_at: new Date().toISOString() })) },
    ]);
    await page.fill('#composer-input', 'draft of c1');
    await dropFiles(page, [{ name: 'shot.png', size: 8 }]);
    await settle(page, 1);
    await page.click('#chat-tabs .chat-tab[data-chat-id="c2"]');
    assert.equal(await value(page), 'draft of c1', 'a chat without a draft shows the workspace\'s last one');
    assert.deepEqual(await chips(page), ['shot.png']);
    await page.fill('#composer-input', 'draft of c2');
    await page.click('.chat-attachment-remove');
    await page.click('#chat-tabs .chat-tab[data-chat-id="c1"]');
    assert.equal(await value(page), 'draft of c1');
    assert.deepEqual(await chips(page), ['shot.png']);
    await page.click('#chat-tabs .chat-tab[data-chat-id="c3"]');
    assert.equal(await value(page), 'draft of c1');
    await page.click('#chat-tabs .chat-tab[data-chat-id="c2"]');
    assert.equal(await value(page), 'draft of c2');
    assert.deepEqual(await chips(page), []);

    await page.click('.workspace-item[data-workspace-id="w2"]');
    await until(() => commandsOf('workspace_focus').length === 1, 'the focus');
    assert.equal(await value(page), '');
    await page.fill('#composer-input', 'draft of w2');
    await page.click('.workspace-item[data-workspace-id="w1"]');
    await until(() => commandsOf('workspace_focus').length === 2, 'the focus back');
    assert.equal(await value(page), 'draft of c2');
    await page.click('.workspace-item[data-workspace-id="w2"]');
    await until(() => commandsOf('workspace_focus').length === 3, 'the focus again');
    assert.equal(await value(page), 'draft of w2');
    assertClean(assert, seen);
  });
});

test('drafts: "+" leaves the draft with its chat and starts empty; each chat\'s draft survives tab switches and a reload', async () => {
  const WS = { type: 'workspaces', focused_id: 'w1', collapsed: false, statuses: [], workspaces: [{ id: 'w1', name: 'one', path: '/tmp/one', type: 'local', enabled: true }] };
  const list = (ids) => ({ type: 'chats', workspace_id: 'w1', active_task_id: ids.active, chats: ids.chats.map((id) => ({ task_id: id, title: id.toUpperCase(), updated_at: new Date().toISOString(), is_empty: false })) });
  await withPage(s, { storage: { ...ACK, 'vyn.openChats.w1': '["c1","c2"]' } }, async ({ page, seen }) => {
    await ready(page);
    await emitAll(page, [WS, list({ active: 'c1', chats: ['c1', 'c2'] })]);
    await page.fill('#composer-input', 'draft of c1');
    await dropFiles(page, [{ name: 'shot.png', size: 8 }]);
    await settle(page, 1);
    await page.click('#btn-new-chat');
    await until(() => commandsOf('new_chat').length === 1, 'new_chat');
    assert.equal(await value(page), '', 'a new chat starts empty');
    assert.deepEqual(await chips(page), []);
    // Typed before the new chat's id arrives: the text is the new chat's.
    await page.fill('#composer-input', 'draft of n1');
    await emitAll(page, [
      { type: 'ready', ok: true, workspace_id: 'w1', task_id: 'n1' },
      { type: 'history', task_id: 'n1', workspace_id: 'w1', items: [] },
      list({ active: 'n1', chats: ['c1', 'c2', 'n1'] }),
    ]);
    assert.equal(await value(page), 'draft of n1');
    const tab = (id) => page.click(`#chat-tabs .chat-tab[data-chat-id="${id}"]`);
    await tab('c1');
    assert.equal(await value(page), 'draft of c1', 'the chat left by "+" kept its draft');
    assert.deepEqual(await chips(page), ['shot.png']);
    await tab('n1');
    assert.equal(await value(page), 'draft of n1');
    assert.deepEqual(await chips(page), []);
    await tab('c2');
    await page.fill('#composer-input', 'draft of c2');
    await tab('c1');
    assert.equal(await value(page), 'draft of c1');

    // A reload: the chat on screen shows its draft with the first history, the others when switched to.
    await page.reload();
    await page.waitForFunction(() => window.vyn !== undefined);
    await ready(page);
    await emitAll(page, [WS, list({ active: 'c1', chats: ['c1', 'c2', 'n1'] })]);
    await page.waitForFunction(() => document.getElementById('composer-input').value === 'draft of c1', null, { timeout: 10000 }).catch(() => {});
    assert.equal(await value(page), 'draft of c1');
    await settle(page, 1);
    assert.deepEqual(await chips(page), ['shot.png']);
    assert.deepEqual(await page.evaluate(() => window.vyn.state.composerAttachments.map((a) => [a.name, a.data_base64.length > 0])), [['shot.png', true]]);
    await tab('c2');
    assert.equal(await value(page), 'draft of c2');
    assert.deepEqual(await chips(page), []);
    await tab('n1');
    assert.equal(await value(page), 'draft of n1');
    // Sent text is no draft: after the send and a reload the composer is empty.
    ui.command = sendReply;
    await page.focus('#composer-input');
    await page.keyboard.press('Enter');
    await until(() => commandsOf('send').length === 1, 'the send');
    assert.equal(commandsOf('send')[0].text, 'draft of n1');
    await page.reload();
    await page.waitForFunction(() => window.vyn !== undefined);
    await ui.waitStream();
    await page.waitForFunction(() => window.vyn.state.auth.known && window.vyn.state.auth.signedIn);
    await emitAll(page, [{ type: 'auth_ok', session_id: '' }, { type: 'ready', ok: true, task_id: 'n1', workspace_id: 'w1' },
      { type: 'history', task_id: 'n1', workspace_id: 'w1', items: [] }, WS, list({ active: 'n1', chats: ['c1', 'c2', 'n1'] })]);
    assert.equal(await value(page), '');
    assertClean(assert, seen);
  });
});

const strip = (page) => page.evaluate(() => {
  const q = (id) => document.getElementById(id);
  const shown = (id) => !q(id).classList.contains('hidden');
  return {
    shown: shown('todos-stick'), open: q('todos-stick').classList.contains('is-open'), counts: q('todos-counts').textContent,
    view: shown('btn-view-plan'), execute: shown('btn-execute-plan'), list: shown('todos-list'),
    items: [...document.querySelectorAll('#todos-list .todos-item')].map((li) => [li.className, li.querySelector('.todos-text').textContent, li.querySelector('.todos-active')?.textContent ?? null]),
  };
});
const PLAN = { type: 'plan', task_id: 'c1', has_content: true, plan: { plan_id: 'p1', body: '## Steps\n\n1. **Write** it\n\n```js\nlet x = 1;\n```', goal: { goal: 'Ship <b>it</b>', acceptance: ['Tests pass', ' ', 'Docs <i>updated</i>'] } } };

test('todos and plan: counts, classes, the dialog, Execute plan while idle, the collapse kept, other chats ignored', async () => {
  await withPage(s, { storage: ACK }, async ({ page, seen }) => {
    await ready(page, { agent_mode: 'plan' });
    await emitAll(page, [{ type: 'plan', task_id: 'c1', plan: { plan_id: 'p0', body: 'Only a plan' } }]);
    assert.deepEqual(await strip(page), { shown: true, open: false, counts: 'Plan', view: true, execute: false, list: false, items: [] });
    await emitAll(page, [
      PLAN,
      { type: 'todos', task_id: 'c1', items: [
        { content: 'Read the code', status: 'DONE' }, { content: 'Write the fix', status: 'in-progress', activeForm: 'Writing the fix' },
        { content: 'Run the tests' }, { content: 'Dropped', status: 'canceled' }] },
      { type: 'todos', task_id: 'c2', items: [{ content: 'other chat' }] },
      { type: 'plan', task_id: 'c2', plan: { plan_id: 'px', body: 'other' } },
    ]);
    assert.deepEqual(await strip(page), { shown: true, open: false, counts: '1 done · 2 left', view: true, execute: true, list: false, items: [
      ['todos-item is-done', 'Read the code', null], ['todos-item is-in_progress', 'Write the fix', 'Writing the fix'],
      ['todos-item is-pending', 'Run the tests', null], ['todos-item is-canceled', 'Dropped', null]] });
    await page.click('#todos-strip');
    assert.equal((await strip(page)).list, true);
    assert.equal(await page.getAttribute('#todos-strip', 'aria-expanded'), 'true');
    await page.screenshot({ path: shotPath('composer-todos.png') });
    await page.click('#btn-view-plan');
    const dialog = await page.evaluate(() => ({
      headings: [...document.querySelectorAll('#plan-modal-body h3')].map((h) => h.textContent),
      goal: document.querySelector('.plan-modal-goal').textContent,
      acceptance: [...document.querySelectorAll('.plan-modal-acceptance li')].map((li) => li.textContent),
      strong: document.querySelector('.plan-modal-markdown strong')?.textContent, code: Boolean(document.querySelector('.plan-modal-markdown pre code.hljs')),
      markup: document.querySelectorAll('#plan-modal-body b, #plan-modal-body i').length,
    }));
    assert.deepEqual(dialog, { headings: ['Goal', 'Acceptance', 'Plan'], goal: 'Ship <b>it</b>', acceptance: ['Tests pass', 'Docs <i>updated</i>'], strong: 'Write', code: true, markup: 0 });
    await page.screenshot({ path: shotPath('composer-plan-dialog.png') });
    await page.keyboard.press('Escape');
    assert.equal(await page.isVisible('#plan-modal'), false);
    await page.click('#btn-execute-plan');
    await until(() => commandsOf('execute_plan').length === 1, 'execute_plan');
    await emitAll(page, [busy('r1')]);
    assert.equal((await strip(page)).execute, false, 'hidden while busy');
    await emitAll(page, [idle('r1')]);
    assert.equal((await strip(page)).execute, true, 'back when idle with todos left');
    await page.reload();
    await ready(page, { agent_mode: 'agent', todos: [{ content: 'x' }], plan: null });
    assert.deepEqual(await strip(page), { shown: true, open: true, counts: '0 done · 1 left', view: false, execute: false, list: true, items: [['todos-item is-pending', 'x', null]] });
    await page.click('#todos-strip');
    assert.equal(await page.evaluate(() => localStorage.getItem('vyn.todos.collapsed')), '1');
    await emitAll(page, [{ type: 'todos', task_id: 'c1', items: [] }]);
    assert.equal((await strip(page)).shown, false);
    assertClean(assert, seen);
  });
});

const menus = (page) => page.evaluate(() => ['mode-menu', 'model-menu', 'ctx-menu'].map((id) => !document.getElementById(id).classList.contains('hidden')));

test('the context gauge and the mode and model menus', async () => {
  await withPage(s, { storage: ACK }, async ({ page, seen }) => {
    await ready(page, { models: ['m-large', 'm-small'], model_id: 'm-small', agent_mode: 'agent' });
    await emitAll(page, [{ type: 'context', context: { llm_tokens: 150000, threshold_tokens: 200000, parts: [
      { title: 'System prompt', approx_tokens: 12000 }, { kind: 'tool_results', approx_tokens: 138000 }, { id: 'x1' }, {}] } }]);
    assert.equal(await page.getAttribute('#ctx-btn', 'title'), 'Context 75% (150k / 200k)');
    assert.equal(await page.evaluate(() => document.querySelector('.ctx-indicator').classList.contains('is-warn')), false);
    await page.click('#ctx-btn');
    assert.deepEqual(await menus(page), [false, false, true]);
    const total = await page.evaluate(() => ({ n1: (150000).toLocaleString(), n2: (200000).toLocaleString() }));
    assert.equal(await page.textContent('#ctx-total'), `${total.n1} / ${total.n2}`);
    assert.deepEqual(await page.$$eval('#ctx-detail .ctx-part', (n) => n.map((r) => r.querySelector('.ctx-part-title').textContent)), ['System prompt', 'tool_results', 'x1', 'part']);
    assert.equal(await page.getAttribute('#ctx-menu-fill', 'style'), 'width: 75%;');
    await page.screenshot({ path: shotPath('composer-context-menu.png') });
    await page.click('#messages');
    assert.deepEqual(await menus(page), [false, false, false], 'a click outside closes it');
    await emitAll(page, [{ type: 'context', context: { total_tokens: 160000, threshold_tokens: 200000 } }]);
    assert.equal(await page.getAttribute('#ctx-btn', 'title'), 'Context 80% (160k / 200k) — nearing limit');
    assert.equal(await page.$$eval('.ctx-indicator.is-warn, .ctx-bar.is-warn, .ctx-menu-meter.is-warn', (n) => n.length), 3);
    assert.equal(await page.textContent('#ctx-detail'), 'No parts yet');

    await page.click('#model-btn');
    assert.deepEqual(await page.$$eval('#model-menu .run-menu-item', (n) => n.map((b) => [b.textContent, b.classList.contains('active')])), [['m-large', false], ['m-small', true]]);
    await page.screenshot({ path: shotPath('composer-model-menu.png') });
    await page.click('#model-menu [data-model="m-large"]');
    await until(() => commandsOf('set_model').length === 1, 'set_model');
    assert.deepEqual(commandsOf('set_model'), [{ type: 'set_model', model_id: 'm-large' }]);
    assert.equal(await page.textContent('#model-btn'), 'm-small', 'until the backend says so');
    await emitAll(page, [{ type: 'ready_patch', model_id: 'm-large' }, { type: 'ready', ok: true, task_id: 'c1', workspace_id: 'w1', models: ['m-only'] }]);
    await page.click('#model-btn');
    assert.deepEqual(await page.$$eval('#model-menu .run-menu-item', (n) => n.map((b) => b.textContent)), ['m-only']);

    await page.click('#mode-btn');
    assert.deepEqual(await menus(page), [true, false, false], 'one menu at a time');
    await page.screenshot({ path: shotPath('composer-mode-menu.png') });
    await page.click('#mode-menu [data-mode="ask"]');
    await until(() => commandsOf('set_mode').length === 1, 'set_mode');
    assert.equal(await page.textContent('#mode-btn'), 'Agent', 'the label waits for ready_patch');
    await emitAll(page, [{ type: 'ready_patch', agent_mode: 'ask' }]);
    assert.equal(await page.textContent('#mode-btn'), 'Ask');
    assert.equal(await page.evaluate(() => document.getElementById('mode-btn').classList.contains('is-ask')), true);
    await page.click('#mode-btn');
    await emitAll(page, [busy('r1')]);
    await page.click('#mode-menu [data-mode="plan"]');
    assert.equal(await page.isDisabled('#mode-btn'), true);
    await page.waitForTimeout(100);
    assert.equal(commandsOf('set_mode').length, 1, 'nothing while busy');
    await page.click('#ctx-btn');
    await page.keyboard.press('Escape');
    assert.deepEqual(await menus(page), [false, false, false]);
    assertClean(assert, seen);
  });
});

const SUB_BUBBLE = (status = 'running') => ({
  type: 'ai', isDone: status !== 'running', content: 'Parent answer.',
  subagents: [{ childRunId: 'child-1', profile: 'explore', prompt: 'Find the config files', status }],
});
// The entry's Open button, its activity section unfolded first when folded.
async function clickOpen(page) {
  if (!(await page.isVisible('#messages .message-subagent-open'))) await page.click('#messages .message-activity-strip');
  await page.click('#messages .message-subagent-open');
}
const CHILD = (text, done = false) => ({ type: 'ai', isDone: done, content: text });

test('the sub-agent panel: open once, redraws in place, records for others, closes both ways, survives a repaint', async () => {
  await withPage(s, { storage: { ...ACK, 'vyn.openChats.w1': '["c1","c2"]' } }, async ({ page, seen }) => {
    ui.command = sendReply;
    await ready(page);
    await emitAll(page, [
      { type: 'chats', workspace_id: 'w1', active_task_id: 'c1', chats: ['c1', 'c2'].map((id) => ({ task_id: id, title: id.toUpperCase(), updated_at: new Date().toISOString() })) },
      { type: 'bubble', task_id: 'c1', run_id: 'r1', done: false, bubble: SUB_BUBBLE() },
    ]);
    await page.waitForSelector('#messages .message-activity-strip');
    await clickOpen(page);
    assert.deepEqual(commandsOf('open_subagent_view'), [{ type: 'open_subagent_view', run_id: 'child-1' }]);
    assert.equal(await page.textContent('#subagent-panel-title'), 'Find the config files');
    assert.equal(await page.textContent('.subagent-panel-loading'), 'Loading subagent…');
    await emitAll(page, [
      { type: 'subagent_view', task_id: 'c1', run_id: 'child-1', prompt: 'Find the config files', live: true, is_done: false, bubble: CHILD('Looking…') },
      { type: 'subagent_view', task_id: 'c1', run_id: 'child-1', prompt: 'Find the config files', live: true, is_done: false, bubble: CHILD('Found two files.') },
      { type: 'subagent_view', task_id: 'c1', run_id: 'child-9', prompt: 'Other one', is_done: true },
      { type: 'subagent_view', task_id: 'c2', run_id: 'child-1', bubble: CHILD('wrong chat') },
    ]);
    const panel = () => page.evaluate(() => ({
      turns: document.querySelectorAll('#subagent-panel-body .ai-turn').length, prompt: document.querySelector('#subagent-panel-body [data-subagent-prompt="1"] .msg-user-text')?.textContent,
      loading: document.querySelectorAll('.subagent-panel-loading').length, inTranscript: document.querySelectorAll('#messages .ai-turn[data-run-id="child-1"]').length,
      open: !document.getElementById('subagent-panel').classList.contains('hidden'),
    }));
    await page.waitForFunction(() => document.querySelector('#subagent-panel-body .ai-turn')?.textContent.includes('Found two files.'));
    assert.deepEqual(await panel(), { turns: 1, prompt: 'Find the config files', loading: 0, inTranscript: 0, open: true });
    assert.deepEqual(await page.evaluate(() => window.vyn.state.subagentViews.map((v) => [v.run_id, v.title, v.prompt, v.is_done])),
      [['child-1', 'Find the config files', 'Find the config files', false], ['child-9', 'Subagent', 'Other one', true]]);
    await page.screenshot({ path: shotPath('composer-subagent-panel.png') });

    // Enter sends nothing while the panel is open, and still stops a busy run.
    await page.fill('#composer-input', 'not now');
    await page.keyboard.press('Enter');
    await page.fill('#composer-input', '');
    await emitAll(page, [busy('r1')]);
    await page.focus('#composer-input');
    await page.keyboard.press('Enter');
    await until(() => commandsOf('cancel').length === 1, 'the cancel');
    assert.deepEqual(commandsOf('send'), []);

    await page.click('#subagent-panel-close');
    assert.deepEqual(commandsOf('close_subagent_view'), [{ type: 'close_subagent_view', run_id: 'child-1' }]);
    assert.equal((await panel()).open, false);
    await clickOpen(page);
    await emitAll(page, [{ type: 'subagent_view_closed', task_id: 'c1', run_id: 'child-1' }]);
    assert.equal((await panel()).open, false);
    assert.equal(commandsOf('close_subagent_view').length, 1, 'closed by the backend: nothing posted');

    // A repaint of the same chat opens the panel again; a switch away and back only keeps the titles.
    await clickOpen(page);
    assert.equal(commandsOf('open_subagent_view').length, 3);
    const historyItems = [{ kind: 'user', id: 'u1', text: 'go', ts: Date.now() }, { kind: 'bubble', run_id: 'r1', bubble: SUB_BUBBLE('finished') }];
    await emitAll(page, [{ type: 'history', task_id: 'c1', workspace_id: 'w1', items: historyItems }]);
    await until(() => commandsOf('open_subagent_view').length === 4, 'the reopening');
    assert.equal((await panel()).open, true);
    await page.click('#chat-tabs .chat-tab[data-chat-id="c2"]');
    assert.equal((await panel()).open, false);
    await emitAll(page, [{ type: 'history', task_id: 'c2', workspace_id: 'w1', items: [] }]);
    assert.deepEqual(await page.evaluate(() => window.vyn.state.subagentViews), []);
    await page.click('#chat-tabs .chat-tab[data-chat-id="c1"]');
    await emitAll(page, [{ type: 'history', task_id: 'c1', workspace_id: 'w1', items: historyItems }]);
    assert.equal((await panel()).open, false);
    await viewsRestored(page, 2);
    assert.deepEqual(await page.evaluate(() => window.vyn.state.subagentViews.map((v) => [v.run_id, v.title])),
      [['child-1', 'Find the config files'], ['child-9', 'Subagent']]);
    assert.equal(commandsOf('open_subagent_view').length, 4);
    const stored = await page.evaluate(() => JSON.parse(sessionStorage.getItem('vyn.subagentViews.c1')));
    assert.equal(stored.viewing, '');
    assert.equal(stored.views.length, 2);
    assertClean(assert, seen);
  });
});

test('Russian texts of the strip, the gauge, the menus and the panel', async () => {
  await withPage(s, { storage: { ...ACK, 'vyn.lang': 'ru', 'vyn.todos.collapsed': '0' } }, async ({ page, seen }) => {
    await ready(page, { agent_mode: 'plan', models: ['m1'] });
    await emitAll(page, [
      PLAN,
      { type: 'todos', task_id: 'c1', items: [{ content: 'Сделать', status: 'completed' }, { content: 'Проверить', status: 'pending' }] },
      { type: 'context', context: { llm_tokens: 1500, threshold_tokens: 2000 } },
      { type: 'bubble', task_id: 'c1', run_id: 'r1', done: false, bubble: SUB_BUBBLE() },
    ]);
    assert.deepEqual((await strip(page)).counts, '1 готово · 1 осталось');
    assert.equal(await page.textContent('#btn-view-plan'), 'Посмотреть план');
    assert.equal(await page.textContent('#btn-execute-plan'), 'Выполнить план');
    assert.equal(await page.textContent('#mode-btn'), 'План');
    assert.equal(await page.getAttribute('#ctx-btn', 'title'), 'Контекст 75% (1.5k / 2.0k)');
    await page.click('#ctx-btn');
    assert.equal(await page.textContent('#ctx-detail'), 'Частей пока нет');
    await page.keyboard.press('Escape');
    await dropFiles(page, [{ name: 'a.txt', size: 1, type: 'text/plain' }]);
    await until(async () => (await toasts(page)).length === 1, 'the toast');
    assert.deepEqual(await toasts(page), ['Неподдерживаемый тип файла: a.txt']);
    await clickOpen(page);
    assert.equal(await page.textContent('.subagent-view-note'), 'Наблюдение за субагентом — закрытие панели его не останавливает');
    assert.equal(await page.getAttribute('#subagent-panel-close', 'aria-label'), 'Закрыть просмотр субагента');
    await page.screenshot({ path: shotPath('composer-ru.png') });
    await page.keyboard.press('Escape');
    await page.click('#btn-view-plan');
    assert.equal(await page.textContent('#plan-modal-title'), 'План');
    assertClean(assert, seen);
  });
});
