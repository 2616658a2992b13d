// The message dispatcher against the scripted stand-in's stream: the view
// filters, the `ready` result, `tunnel` and `error`, and input that is not a
// message at all.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { suite, withPage, assertClean, until, resetUi, shotPath, pastSplash, emitAndWait } from './harness.mjs';

const s = suite();
const ACK = { 'vyn.disclaimer.ack': '1' };
let ui;
beforeEach(() => { ui = resetUi(s.srv); });

// Every message of the listed types that reaches its concerns, as [type, n].
const record = (page, types) => page.evaluate((list) => {
  window.__got = [];
  for (const type of list) window.vyn.on(type, (m) => window.__got.push([type, m.n]));
}, types);
const got = (page) => page.evaluate(() => window.__got);

// Emits the messages, then a marker, and waits until the marker arrived: the
// stream keeps its order, so every message before it has been handled.
const emitAll = (page, messages) => emitAndWait(ui, page, messages);

test('filters: an old generation drops snapshots only; other workspaces and chats by type', async () => {
  await withPage(s, { storage: ACK }, async ({ page, seen }) => {
    await ui.waitStream();
    await record(page, ['ready', 'history', 'bubble', 'terminal_out', 'send_ack', 'status', 'chats', 'queue_updated']);
    await page.evaluate(() => { window.vyn.state.activeChatId = 'c1'; });
    await emitAll(page, [
      { type: 'ready', n: 1, ok: true, ui_generation: 5, workspace_id: 'w1', task_id: 'c1' },
      { type: 'history', n: 2, ui_generation: 3, workspace_id: 'w1', task_id: 'c1' },
      { type: 'bubble', n: 3, ui_generation: 3, workspace_id: 'w1', task_id: 'c1' },
      { type: 'chats', n: 4, ui_generation: 'x', workspace_id: 'w1' },
      { type: 'history', n: 5, ui_generation: 6, workspace_id: 'w1', task_id: 'c1' },
      { type: 'terminal_out', n: 6, workspace_id: 'w2' },
      { type: 'bubble', n: 7, workspace_id: 'w2', task_id: 'c1' },
      { type: 'send_ack', n: 8, workspace_id: 'w1', task_id: 'c2' },
      { type: 'status', n: 9, workspace_id: 'w1', task_id: 'c2', busy: true, run_id: 'r2', run_started_at: 1700000000000 },
      { type: 'queue_updated', n: 10, task_id: 'c2' },
    ]);
    assert.deepEqual(await got(page), [
      ['ready', 1], ['bubble', 3], ['history', 5], ['terminal_out', 6], ['send_ack', 8],
    ]);
    const view = await page.evaluate(() => ({
      ws: window.vyn.state.focusedWorkspaceId, gen: window.vyn.state.uiGeneration, c2: window.vyn.state.runs.get('c2'),
    }));
    assert.deepEqual(view, { ws: 'w1', gen: 6, c2: { busy: true, runId: 'r2', startedAt: 1700000000000 } });
    // The run of the hidden chat ends: that chat is idle, not the one shown.
    await emitAll(page, [
      { type: 'bubble', n: 11, task_id: 'c2', run_id: 'r-old', done: true },
      { type: 'status', n: 12, task_id: 'c2', run_id: 'r2', busy: false },
    ]);
    assert.deepEqual(await page.evaluate(() => [window.vyn.state.runs.get('c2')]), [{ busy: false, runId: '', startedAt: 0 }]);
    assertClean(assert, seen);
  });
});

test('an unknown type, a frame that is not JSON, values that are not objects and a 10 MB message leave no trace', async () => {
  await withPage(s, { storage: ACK }, async ({ page, seen }) => {
    await ui.waitStream();
    await record(page, ['probe']);
    const big = { type: 'probe', n: 2, blob: 'x'.repeat(10 * 1024 * 1024) };
    ui.emit({ type: 'no_such_type', n: 0 });
    ui.emit('{"type": "probe", broken');
    ui.emit('null');
    ui.emit('[1,2]');
    ui.emit('"probe"');
    ui.emit({ n: 1 });
    ui.emit(big);
    ui.emit({ type: 'probe', n: 3 });
    await page.waitForFunction(() => window.__got.length === 2, null, { timeout: 20000 });
    assert.deepEqual(await got(page), [['probe', 2], ['probe', 3]]);
    assert.equal(ui.streamRequests.length, 1, 'the stream stayed open');
    assertClean(assert, seen);
  });
});

test('ready: a failed start shows its retry toast and card; ok clears them; needs_workspace shows the card', async () => {
  await withPage(s, { storage: ACK }, async ({ page, seen }) => {
    await ui.waitStream();
    ui.emit({ type: 'ready', ok: false, error: 'bootstrap_failed' });
    await page.waitForSelector('.app-toast.is-error .app-toast-retry');
    assert.equal(await page.textContent('.app-toast-text'), 'Could not connect to the agent');
    assert.equal(await page.textContent('#messages > .chat-welcome.is-error:first-child .chat-welcome-title'),
      'Could not connect to the agent. Click Retry.');
    await page.waitForSelector('#boot-splash', { state: 'detached' });
    await page.screenshot({ path: shotPath('ready-failed.png') });
    await page.click('.app-toast-retry');
    await until(() => ui.commands.some((c) => c.cmd.type === 'retry'), 'the retry command');
    assert.equal(await page.locator('.app-toast').count(), 1, 'the toast stays');
    ui.emit({ type: 'ready', ok: true, needs_workspace: true, task_id: 't9' });
    await page.waitForFunction(() => !document.querySelector('.chat-welcome') && !document.querySelector('.app-toast'));
    assert.ok(await page.isVisible('#workspace-empty'));
    assert.equal(await page.evaluate(() => window.vyn.state.readyTaskId), 't9');
    ui.emit({ type: 'ready_patch', needs_workspace: false });
    await page.waitForSelector('#workspace-empty', { state: 'hidden' });
    assertClean(assert, seen);
  });
});

test('tunnel and error: the indicator, retry toasts that stay, timed toasts, permission cards', async () => {
  await withPage(s, { storage: ACK }, async ({ page, seen }) => {
    await ui.waitStream();
    await pastSplash(page);
    const connState = () => page.getAttribute('#conn-status', 'data-state');
    ui.emit({ type: 'tunnel', state: 'ready' });
    await page.waitForFunction(() => document.getElementById('conn-status').dataset.state === 'ok');
    ui.emit({ type: 'tunnel', state: 'reconnecting' });
    await page.waitForFunction(() => document.getElementById('conn-status').dataset.state === 'bad');
    assert.equal(await page.getAttribute('#conn-status', 'title'), 'server: Cloud tunnel reconnecting…');
    ui.emit({ type: 'tunnel', state: 'sideways' });
    ui.emit({ type: 'tunnel', state: 'ready' });
    await page.waitForFunction(() => document.getElementById('conn-status').dataset.state === 'ok');

    // Only the indicator changes, until the tunnel itself is back: other
    // messages say nothing of it.
    ui.emit({ type: 'error', message: 'upstream: Tunnel Disconnected', recoverable: true });
    await page.waitForFunction(() => document.getElementById('conn-status').dataset.state === 'bad');
    assert.equal(await page.getAttribute('#conn-status', 'title'), 'server: Cloud tunnel reconnecting…');
    assert.equal(await page.locator('.app-toast').count(), 0);
    await emitAll(page, []);
    assert.equal(await connState(), 'bad');
    await emitAll(page, [{ type: 'tunnel', state: 'ready' }]);
    assert.equal(await connState(), 'ok');

    await page.evaluate(() => {
      document.getElementById('messages').insertAdjacentHTML('beforeend',
        '<div class="perm-card is-busy" data-perm="p1"><button disabled>Allow</button><button disabled>Deny</button></div>');
    });
    await emitAll(page, [{ type: 'error', message: 'permission resolve failed', recoverable: true, permission_request_id: 'p1' }]);
    assert.deepEqual(await page.evaluate(() => {
      const card = document.querySelector('.perm-card');
      return [card.classList.contains('is-busy'), [...card.querySelectorAll('button')].some((b) => b.disabled),
        card.querySelector('.perm-error').textContent];
    }), [false, false, 'permission resolve failed']);
    assert.equal(await page.locator('.app-toast').count(), 0);

    await emitAll(page, [{ type: 'error', message: 'ui snapshot failed; retrying', recoverable: true }]);
    assert.equal(await page.textContent('.app-toast.is-error .app-toast-text'), 'Could not load the UI — refreshing…');
    assert.equal(await page.locator('.app-toast .app-toast-retry').count(), 1);
    await page.evaluate(() => window.vyn.clearToasts());

    await page.evaluate(() => window.vyn.setTaskBusy('c1', true, { runId: 'r1' }));
    await page.evaluate(() => { window.vyn.state.activeChatId = 'c1'; });
    await emitAll(page, [{ type: 'error', message: 'agent_busy' }]);
    assert.equal(await page.textContent('.app-toast-text'), 'Agent is still working on the previous message');
    assert.equal(await page.locator('.app-toast-retry').count(), 0);
    assert.equal(await page.evaluate(() => window.vyn.state.runs.get('c1').busy), false);
    await page.evaluate(() => window.vyn.clearToasts());

    ui.emit({ type: 'error', message: 'tunnel not ready — reconnect and try again', code: 'tunnel_not_ready' });
    await page.waitForFunction(() => document.getElementById('conn-status').dataset.state === 'bad');
    assert.equal(await page.getAttribute('#conn-status', 'title'), 'server: tunnel not ready');
    assert.equal(await page.locator('.app-toast').count(), 0);
    await emitAll(page, [{ type: 'error', message: 'chat not found in this workspace', code: 'unknown_chat' }]);
    assert.equal(await page.textContent('.app-toast-text'), 'unknown chat');
    assertClean(assert, seen);
  });
});

test('after auth_ok the awaited chat\'s live messages go to the history painting; its watchdog ends the wait after 30 s', async () => {
  await withPage(s, { storage: ACK, clock: true }, async ({ page, seen }) => {
    await ui.waitStream();
    await page.evaluate(() => {
      window.__held = [];
      window.__released = 0;
      window.__got = [];
      window.vyn.provide('holdLiveEvent', (m) => { window.__held.push(m.n); return true; });
      window.vyn.provide('releaseLiveEvents', () => { window.__released += 1; });
      window.vyn.on('bubble', (m) => window.__got.push(['bubble', m.n]));
      window.vyn.state.activeChatId = 'c1';
    });
    await emitAll(page, [
      { type: 'auth_ok', session_id: 'sess-1' },
      { type: 'bubble', n: 1, task_id: 'c1' },
      { type: 'bubble', n: 2, task_id: 'c2' },
      { type: 'bubble', n: 3 },
      { type: 'chats', n: 4, task_id: 'c1' },
    ]);
    assert.deepEqual(await page.evaluate(() => [window.__held, window.__got, window.vyn.state.history]),
      [[1, 3], [], { awaiting: true, painting: false, chatId: 'c1' }]);
    await page.clock.runFor(29900);
    assert.equal(await page.evaluate(() => window.__released), 0);
    await page.clock.runFor(100);
    assert.deepEqual(await page.evaluate(() => [window.__released, window.vyn.state.history.awaiting]), [1, false]);
    await emitAll(page, [{ type: 'bubble', n: 5, task_id: 'c1' }]);
    assert.deepEqual(await got(page), [['bubble', 5]]);
    assertClean(assert, seen);
  });
});
