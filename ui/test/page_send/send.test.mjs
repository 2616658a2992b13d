// The send path and the run state against the scripted UI channels: the
// optimistic echo and its acknowledgements, the queue, stopping a run, the
// refusals that give the text back, the watchdog and the run timer.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { suite, withPage, assertClean, resetUi, pastSplash, shotPath, until, emitAndWait } from '../page/harness.mjs';

const s = suite();
const ACK = { 'vyn.disclaimer.ack': '1' };
let ui;
beforeEach(() => { ui = resetUi(s.srv); });

// Emits the messages and waits until the last of them was handled.
const emitAll = (page, messages) => emitAndWait(ui, page, messages);

// A signed-in tab with its stream authenticated, viewing chat c1 with its
// (empty) history painted, as the backend follows every `ready` with one: the
// page holds live messages back until then.
async function ready(page, { clock = false } = {}) {
  await ui.waitStream();
  await page.waitForFunction(() => window.vyn.state.auth.known && window.vyn.state.auth.signedIn);
  await emitAll(page, [
    { type: 'auth_ok', session_id: '' },
    { type: 'ready', ok: true, task_id: 'c1', workspace_id: 'w1' },
    { type: 'history', task_id: 'c1', workspace_id: 'w1', items: [] },
  ]);
  if (!clock) return pastSplash(page);
  await page.evaluate(() => window.vyn.hideSplash());
  await page.clock.runFor(1000);
  await page.waitForSelector('#boot-splash', { state: 'detached', timeout: 5000 });
}

const sends = () => ui.commands.map((c) => c.cmd).filter((c) => c?.type === 'send');
const commandsOf = (type) => ui.commands.map((c) => c.cmd).filter((c) => c?.type === type);
const button = (page) => page.evaluate(() => {
  const b = document.getElementById('send-btn');
  return { text: b.textContent, title: b.title, type: b.type, disabled: b.disabled, cls: [...b.classList].filter((c) => c.startsWith('is-')).join(' ') };
});
const userMessages = (page) => page.evaluate(() => [...document.querySelectorAll('#messages .msg-user')].map((n) => ({
  text: (n.querySelector('.msg-user-text') ?? n).textContent, optimistic: n.classList.contains('is-optimistic'), id: n.getAttribute('data-msg-id'),
})));
const composer = (page) => page.inputValue('#composer-input');
const toasts = (page) => page.$$eval('.app-toast-text', (n) => n.map((x) => x.textContent));
const busy = (run, extra = {}) => ({ type: 'status', task_id: 'c1', run_id: run, busy: true, text: 'running', ...extra });

test('an idle send is painted at once, confirmed once by the reply and by the backend\'s ack, and the run ends', async () => {
  await withPage(s, { storage: ACK }, async ({ page, seen }) => {
    ui.command = (cmd) => (cmd.type === 'send'
      ? { ok: true, accepted: true, committed: true, queued: false, phase: 'committed', msg_id: cmd.msg_id, task_id: 'c1', text: cmd.text }
      : { ok: true });
    await ready(page);
    assert.deepEqual(await button(page), { text: 'Send', title: 'Send', type: 'submit', disabled: false, cls: '' });
    await page.fill('#composer-input', '  hello  ');
    await page.click('#send-btn');
    const [msg] = await userMessages(page);
    assert.equal(msg.text, 'hello');
    assert.equal(await composer(page), '');
    await until(() => sends().length === 1, 'the send command');
    assert.deepEqual(sends()[0], { type: 'send', text: 'hello', msg_id: msg.id, task_id: 'c1', sid: 'sess-1' });
    await page.waitForFunction(() => !document.querySelector('#messages .msg-user.is-optimistic'));
    // The backend's own ack for the same message changes nothing.
    await emitAll(page, [{ type: 'send_ack', ok: true, accepted: true, committed: true, msg_id: msg.id, task_id: 'c1', text: 'hello' }]);
    assert.deepEqual((await userMessages(page)).map((m) => [m.text, m.optimistic]), [['hello', false]]);
    assert.deepEqual(await button(page), { text: 'Stop', title: 'Stop', type: 'button', disabled: false, cls: 'is-busy' });
    assert.equal(await page.isVisible('#agent-timer'), true);
    await emitAll(page, [busy('r1'), { type: 'status', task_id: 'c1', run_id: 'r1', busy: false, text: 'succeeded' }]);
    assert.equal((await button(page)).text, 'Send');
    assert.equal(await page.isVisible('#agent-timer'), false);
    assert.deepEqual(await page.evaluate(() => [...window.vyn.state.finalizedRuns]), ['r1']);
    await page.screenshot({ path: shotPath('send-idle.png') });
    assertClean(assert, seen);
  });
});

test('while busy a send is queued, not painted; ✕ takes it out and its text comes back; the sixth is refused', async () => {
  await withPage(s, { storage: ACK }, async ({ page, seen }) => {
    ui.command = (cmd) => (cmd.type === 'send' ? { ok: true, queued: true, msg_id: cmd.msg_id, task_id: 'c1' } : { ok: true });
    await ready(page);
    await emitAll(page, [busy('r1')]);
    await page.fill('#composer-input', 'second');
    assert.deepEqual(await button(page), { text: 'Queue (0/5)', title: 'Queue (0/5)', type: 'button', disabled: false, cls: 'is-queue' });
    await page.click('#send-btn');
    await until(() => sends().length === 1, 'the send command');
    assert.deepEqual(await userMessages(page), []);
    assert.equal(await composer(page), '');
    const item = (id, text, task_id = 'c1') => ({ id, msg_id: `m${id}`, text, attachments: [], task_id });
    await emitAll(page, [{ type: 'queue_updated', items: [item('q1', 'second'), item('q2', '', 'c2'), item('q3', '  ')], max: 5, run_id: 'r1' }]);
    assert.equal(await page.textContent('#chat-queue-count'), '3/5');
    // In the order they will run (oldest first), only this chat's and those of no chat.
    assert.deepEqual(await page.$$eval('.chat-queue-text', (n) => n.map((x) => [x.textContent, x.title])), [['second', 'second'], ['(empty)', '(empty)']]);
    await page.fill('#composer-input', 'x');
    assert.equal((await button(page)).text, 'Queue (3/5)');
    await page.fill('#composer-input', '');
    await page.click('.chat-queue-item[data-queue-id="q1"] .chat-queue-remove');
    await until(() => commandsOf('dequeue').length === 1, 'the dequeue command');
    assert.equal(commandsOf('dequeue')[0].id, 'q1');
    await emitAll(page, [
      { type: 'dequeue_restore', msg_id: 'mq1', text: 'second', attachments: [], task_id: 'c1' },
      { type: 'queue_updated', items: [item('q2', '', 'c2')], max: 5 },
    ]);
    assert.equal(await composer(page), 'second');
    assert.equal(await page.isVisible('#chat-queue'), false, 'none left for this chat');
    // A restore while the composer holds text leaves the text alone.
    await emitAll(page, [{ type: 'dequeue_restore', text: 'other', task_id: 'c1' }, { type: 'dequeue_restore', text: 'x', task_id: 'c9' }]);
    assert.equal(await composer(page), 'second');

    const five = ['a', 'b', 'c', 'd', 'e'].map((t, i) => item(`f${i}`, t));
    await emitAll(page, [{ type: 'queue_updated', items: five, max: 5 }]);
    assert.deepEqual(await button(page), { text: 'Queue full (5/5)', title: 'Queue full (5/5)', type: 'button', disabled: true, cls: 'is-queue' });
    // The whole label shows, inside the composer.
    assert.deepEqual(await page.evaluate(() => {
      const b = document.getElementById('send-btn');
      const box = b.getBoundingClientRect();
      const host = b.closest('.composer-footer').parentElement.getBoundingClientRect();
      return { inside: box.left >= host.left && box.right <= host.right + 0.5, unclipped: b.scrollWidth <= b.clientWidth };
    }), { inside: true, unclipped: true });
    await page.evaluate(() => window.vyn.sendMessage());
    assert.deepEqual(await toasts(page), ['Message queue is full (5/5)']);
    assert.equal(await composer(page), 'second');
    assert.equal(sends().length, 1);
    await page.screenshot({ path: shotPath('send-queue.png') });
    assertClean(assert, seen);
  });
});

test('Stop posts cancel and shows "Stopping…" until it settles; the stopped status ends the run', async () => {
  await withPage(s, { storage: ACK }, async ({ page, seen }) => {
    let release;
    const held = new Promise((r) => { release = r; });
    ui.command = async (cmd) => {
      if (cmd.type === 'cancel') await held;
      return { ok: true };
    };
    await ready(page);
    await emitAll(page, [busy('r1')]);
    await page.click('#send-btn');
    await until(() => commandsOf('cancel').length === 1, 'the cancel command');
    assert.deepEqual(await button(page), { text: 'Stopping…', title: 'Stopping…', type: 'button', disabled: false, cls: 'is-busy is-stopping' });
    await page.click('#send-btn');
    release();
    await page.waitForFunction(() => document.getElementById('send-btn').textContent === 'Stop');
    assert.equal(commandsOf('cancel').length, 1, 'one cancel while one is in flight');
    await emitAll(page, [{ type: 'status', task_id: 'c1', run_id: 'r1', busy: false, text: 'stopped', user_stop: true }]);
    assert.equal((await button(page)).text, 'Send');
    assert.deepEqual(await page.$$eval('.error-line', (n) => n.length), 0);
    assertClean(assert, seen);
  });
});

test('refusals: pre-commit failures and agent_busy give the text back; a committed failure keeps the message', async () => {
  await withPage(s, { storage: ACK }, async ({ page, seen }) => {
    ui.command = () => ({ ok: true });
    await ready(page);
    const sendText = async (text) => {
      const before = sends().length;
      await page.fill('#composer-input', text);
      await page.click('#send-btn');
      await until(() => sends().length === before + 1, 'the send command');
      return sends()[before].msg_id;
    };
    const clear = () => page.evaluate(() => window.vyn.clearToasts());

    // "send_no_state" before commit: the message waits for the next sign-in.
    const m1 = await sendText('one');
    await emitAll(page, [{ type: 'send_failed', msg_id: m1, task_id: 'c1', phase: 'pre_commit', error: 'send_no_state' }]);
    assert.deepEqual((await userMessages(page)).map((m) => m.optimistic), [true]);
    // Any other pre-commit failure: back to the composer with the refusal
    // toast; a code the page does not know says only that it was not sent.
    await emitAll(page, [{ type: 'send_failed', msg_id: m1, task_id: 'c1', error: 'boom' }]);
    assert.deepEqual(await userMessages(page), []);
    assert.equal(await composer(page), 'one');
    assert.deepEqual(await toasts(page), ['The message was not sent; it was returned to the input field']);
    assert.equal((await button(page)).text, 'Send');
    await clear();

    const m2 = await sendText('two');
    await emitAll(page, [{ type: 'send_failed', msg_id: m2, task_id: 'c1', phase: 'committed', error: 'attachment_invalid' }]);
    assert.deepEqual((await userMessages(page)).map((m) => [m.text, m.optimistic]), [['two', false]]);
    assert.deepEqual(await toasts(page), ['Invalid attachment']);
    assert.equal((await button(page)).text, 'Send');
    await clear();

    await sendText('three');
    await emitAll(page, [{ type: 'error', message: 'agent_busy' }]);
    assert.deepEqual((await userMessages(page)).map((m) => m.text), ['two']);
    assert.equal(await composer(page), 'three');
    assert.equal((await toasts(page)).at(-1), 'Agent is still working on the previous message');
    assert.equal((await button(page)).text, 'Send');
    await clear();

    // An ack that refuses the message: the same as a pre-commit failure.
    await page.fill('#composer-input', '');
    const m4 = await sendText('four');
    await emitAll(page, [{ type: 'send_ack', ok: false, msg_id: m4, task_id: 'c1', error: 'empty' }]);
    assert.equal(await composer(page), 'four');
    assert.deepEqual((await userMessages(page)).map((m) => m.text), ['two']);
    await clear();

    // Stored, then failed: the message stays and is never posted again.
    const m5 = await sendText('five');
    await emitAll(page, [{ type: 'send_ack', ok: false, committed: true, msg_id: m5, task_id: 'c1', error: 'x' }]);
    assert.deepEqual((await userMessages(page)).map((m) => [m.text, m.optimistic]), [['two', false], ['five', false]]);
    assert.equal((await button(page)).text, 'Send');
    const syncs = commandsOf('workspace_sync').length;
    await emitAll(page, [{ type: 'auth_ok', session_id: '' }]);
    await until(() => commandsOf('workspace_sync').length === syncs + 1 && ui.commands.every((c) => c.answeredAt), 'the sign-in\'s commands');
    assert.equal(sends().filter((c) => c.msg_id === m5).length, 1);
    assertClean(assert, seen);
  });
});

test('acks: a queued ack removes a painted message; another tab\'s message is painted here, another chat only goes busy', async () => {
  await withPage(s, { storage: ACK }, async ({ page, seen }) => {
    ui.command = () => ({ ok: true });
    await ready(page);
    await page.fill('#composer-input', 'raced');
    await page.click('#send-btn');
    await until(() => sends().length === 1, 'the send command');
    await emitAll(page, [{ type: 'send_ack', ok: true, queued: true, msg_id: sends()[0].msg_id, task_id: 'c1' }]);
    assert.deepEqual(await userMessages(page), []);
    assert.equal(await page.evaluate(() => window.vyn.state.pendingSendByMsgId.size), 0);

    await emitAll(page, [
      { type: 'send_ack', ok: true, accepted: true, msg_id: 'other-tab', task_id: 'c1', text: 'from elsewhere' },
      { type: 'send_ack', ok: true, accepted: true, msg_id: 'other-chat', task_id: 'c2', text: 'not here' },
      { type: 'send_ack', ok: true, accepted: true, task_id: 'c1', text: 'no id' },
    ]);
    assert.deepEqual((await userMessages(page)).map((m) => [m.text, m.id, m.optimistic]), [['from elsewhere', 'other-tab', false]]);
    assert.deepEqual(await page.evaluate(() => [window.vyn.isTaskBusy('c1'), window.vyn.isTaskBusy('c2')]), [true, true]);
    assertClean(assert, seen);
  });
});

test('status: an old run\'s end leaves the newer run; failures draw a line unless silent or cancelled', async () => {
  await withPage(s, { storage: ACK }, async ({ page, seen }) => {
    await ready(page);
    await emitAll(page, [busy('rB'), { type: 'status', task_id: 'c1', run_id: 'rA', busy: false, text: 'succeeded' }]);
    assert.deepEqual(await page.evaluate(() => [window.vyn.isTaskBusy('c1'), window.vyn.state.activeRunId]), [true, 'rB']);
    await emitAll(page, [{ type: 'status', task_id: 'c1', busy: false, text: 'idle' }]);
    assert.equal(await page.evaluate(() => window.vyn.isTaskBusy('c1')), true, 'no run id: a known run stays');
    // Another chat going idle leaves this chat's run alone.
    await page.evaluate(() => window.vyn.setTaskBusy('c2', false, { clearRunId: true }));
    assert.equal(await page.evaluate(() => window.vyn.state.activeRunId), 'rB');
    await emitAll(page, [
      { type: 'status', task_id: 'c1', run_id: 'rB', busy: false, text: 'failed', silent: true },
      { type: 'status', task_id: 'c1', run_id: 'rB', busy: false, text: 'cancelled' },
    ]);
    assert.deepEqual(await page.evaluate(() => [window.vyn.isTaskBusy('c1'), window.vyn.state.activeRunId]), [false, '']);
    assert.equal(await page.locator('.error-line').count(), 0);
    await emitAll(page, [{ type: 'status', task_id: 'c1', run_id: 'rC', busy: false, text: 'Run failed' }]);
    assert.deepEqual(await page.$$eval('.error-line', (n) => n.map((x) => x.textContent)), ['Failed']);
    // Values of the wrong types change nothing and break nothing.
    await emitAll(page, [
      { type: 'status', task_id: 7, run_id: {}, busy: 'yes', text: 5, run_started_at: 'x' },
      { type: 'send_ack' }, { type: 'send_failed', msg_id: 3 }, { type: 'queue_updated', items: 'x', max: 'y' },
      { type: 'dequeue_restore', text: 5, attachments: 'no' }, { type: 'tool_full', args: 1 },
      { type: 'ready_patch', busy: true, run_id: 9, run_started_at: 'soon' },
    ]);
    assert.equal(await page.evaluate(() => window.vyn.isTaskBusy('c1')), true, 'the busy patch');
    assertClean(assert, seen);
  });
});

test('the run timer counts from the backend\'s run start, 00:59 then 01:00, hours from one hour on', async () => {
  await withPage(s, { storage: ACK, clock: true }, async ({ page, seen }) => {
    await ready(page, { clock: true });
    const now = await page.evaluate(() => Date.now());
    await emitAll(page, [busy('r1', { run_started_at: now - 58000 })]);
    const elapsed = () => page.textContent('#agent-timer .agent-timer-elapsed');
    assert.equal(await elapsed(), '00:58');
    await page.clock.runFor(1000);
    assert.equal(await elapsed(), '00:59');
    await page.clock.runFor(1000);
    assert.equal(await elapsed(), '01:00');
    assert.equal(await page.textContent('#agent-timer .agent-timer-label'), 'Agent is working');
    // The backend's late report of the run's start moves the timer.
    await emitAll(page, [{ type: 'ready_patch', task_id: 'c1', busy: true, run_id: 'r1', run_started_at: now + 2000 - 3600000 }]);
    assert.equal(await elapsed(), '1:00:00');
    await page.screenshot({ path: shotPath('send-timer.png') });
    // A narrow footer hides the label, a very narrow one the time too.
    await page.evaluate(() => { document.querySelector('.composer-footer').style.width = '150px'; window.vyn.updateRunTimer(true); });
    assert.equal(await page.getAttribute('#agent-timer', 'class'), 'agent-timer agent-timer-compact agent-timer-dot-only');
    assertClean(assert, seen);
  });
});

test('an unconfirmed message gets its watchdog line after 65 s; pending sends go again after the next auth_ok', async () => {
  await withPage(s, { storage: ACK, clock: true }, async ({ page, seen }) => {
    ui.command = () => ({ ok: true });
    await ready(page, { clock: true });
    await page.fill('#composer-input', 'lost?');
    await page.click('#send-btn');
    await until(() => sends().length === 1, 'the send command');
    const id = sends()[0].msg_id;
    await page.clock.runFor(64000);
    assert.equal(await page.locator('.error-line').count(), 0);
    await page.clock.runFor(1500);
    assert.deepEqual(await page.$$eval('.error-line', (n) => n.map((x) => [x.textContent, x.getAttribute('data-unconfirmed-msg-id')])),
      [['Message was not confirmed by the server — check the connection and resend', id]]);
    await emitAll(page, [{ type: 'auth_ok', session_id: '' }]);
    await until(() => sends().length === 2, 'the send again');
    assert.deepEqual(sends()[1], { type: 'send', text: 'lost?', msg_id: id, task_id: 'c1', sid: 'sess-1' });
    await emitAll(page, [{ type: 'send_ack', ok: true, accepted: true, committed: true, msg_id: id, task_id: 'c1', text: 'lost?' }]);
    // A sign-in holds live messages back until the chat's history comes;
    // none comes here, so the sign-in's watchdog lets them through.
    await page.clock.runFor(30000);
    await until(async () => (await page.locator('.error-line').count()) === 0, 'the confirmation to take the line away');
    assertClean(assert, seen);
  });
});

test('a message whose send is still out is not posted again by the sign-ins that come meanwhile', async () => {
  await withPage(s, { storage: ACK }, async ({ page, seen }) => {
    let release;
    const held = new Promise((r) => { release = r; });
    ui.command = async (cmd) => {
      if (cmd.type !== 'send') return { ok: true };
      await held;
      return { ok: true, accepted: true, committed: true, msg_id: cmd.msg_id, task_id: 'c1', text: cmd.text };
    };
    await ready(page);
    await page.fill('#composer-input', 'once');
    await page.click('#send-btn');
    await until(() => sends().length === 1, 'the send command');
    const syncs = commandsOf('workspace_sync').length;
    await emitAll(page, [{ type: 'auth_ok', session_id: '' }, { type: 'auth_ok', session_id: '' }]);
    release();
    await until(() => commandsOf('workspace_sync').length === syncs + 2 && ui.commands.every((c) => c.answeredAt), 'the commands after the sign-ins');
    await page.waitForSelector('#messages .msg-user:not(.is-optimistic)');
    assert.equal(sends().length, 1);
    assertClean(assert, seen);
  });
});

test('a new session\'s stream counts as signed in only from its own auth_ok: a send clicked before it goes nowhere', async () => {
  await withPage(s, { storage: ACK }, async ({ page, seen }) => {
    ui.command = (cmd) => (cmd.type === 'send'
      ? { ok: true, accepted: true, committed: true, msg_id: cmd.msg_id, task_id: 'c1', text: cmd.text }
      : { ok: true });
    await ready(page);
    // After a sign-in the backend answers the tab's session request with
    // another session; the page moves its stream to it.
    ui.session = (body) => ({ ok: true, session_id: 'sess-2', client_id: body.client_id });
    await page.evaluate(() => window.vyn.openUiSession());
    await until(() => ui.streams.some((st) => st.sid === 'sess-2'), 'the new session\'s stream');
    await page.waitForFunction(() => window.vyn.state.transport.sseReady);
    assert.equal(await page.evaluate(() => window.vyn.state.transport.streamAuthenticated), false);
    await page.fill('#composer-input', 'after the switch');
    await page.click('#send-btn');
    assert.equal(await composer(page), 'after the switch');
    assert.deepEqual(await userMessages(page), []);
    // Commands go out in order: a send posted by that click would come
    // before the sign-in's workspace sync.
    const syncs = commandsOf('workspace_sync').length;
    const stream = ui.streams.find((st) => st.sid === 'sess-2');
    ui.emit({ type: 'auth_ok', session_id: 'sess-2' }, { stream });
    await until(() => commandsOf('workspace_sync').length === syncs + 1, 'the sign-in\'s workspace sync');
    assert.equal(sends().length, 0);
    await page.click('#send-btn');
    await until(() => sends().length === 1, 'the send command');
    assert.deepEqual([sends()[0].text, sends()[0].sid], ['after the switch', 'sess-2']);
    assertClean(assert, seen);
  });
});

test('the chat\'s texts in Russian; a closed stream keeps the composer and says so', async () => {
  await withPage(s, { storage: { ...ACK, 'vyn.lang': 'ru' } }, async ({ page, seen }) => {
    await ready(page);
    assert.equal((await button(page)).text, 'Отправить');
    await emitAll(page, [busy('r1'), { type: 'queue_updated', items: [{ id: 'q', text: 'ждёт', task_id: 'c1' }] }]);
    assert.equal((await button(page)).text, 'Остановить');
    assert.equal(await page.textContent('#agent-timer .agent-timer-label'), 'Агент работает');
    assert.equal(await page.textContent('.chat-queue-label'), 'Очередь');
    assert.equal(await page.getAttribute('.chat-queue-remove', 'title'), 'Убрать из очереди');
    await page.fill('#composer-input', 'ещё');
    assert.equal((await button(page)).text, 'Очередь (1/5)');
    await page.evaluate(() => window.i18n.apply('en'));
    assert.equal((await button(page)).text, 'Queue (1/5)');
    assert.equal(await page.textContent('.chat-queue-label'), 'Queue');
    const title = await page.evaluate(() => {
      window.vyn.state.transport.sse.close();
      window.vyn.sendMessage();
      return document.getElementById('conn-status').title;
    });
    assert.match(title, /Not connected — reconnecting…/);
    assert.equal(await composer(page), 'ещё');
    assert.equal(sends().length, 0);
    await until(() => ui.streamRequests.length === 2, 'the stream opened again at once');
    assertClean(assert, seen);
  });
});
