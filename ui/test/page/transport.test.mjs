// The page's channels to the backend against the scripted stand-in of
// harness.mjs: the session and its ids, the event stream with its resume
// point and resets, the ordered commands, the session retry schedule.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { suite, withPage, assertClean, until, resetUi, emitAndWait } from './harness.mjs';

const s = suite();
const ACK = { 'vyn.disclaimer.ack': '1' };
let ui;
beforeEach(() => { ui = resetUi(s.srv); });

const transport = (page) => page.evaluate(() => {
  const t = window.vyn.state.transport;
  return { lastEventId: t.lastEventId, errors: t.errors, sseReady: t.sseReady, retryIndex: t.retryIndex };
});
const storedIds = (page) => page.evaluate(() => [sessionStorage.getItem('vyn.ui.session_id'), sessionStorage.getItem('vyn.ui.client_id')]);

// Records every `probe` message the dispatcher hands on, by its `n`.
const recordProbes = (page) => page.evaluate(() => {
  window.__probes = [];
  window.vyn.on('probe', (m) => window.__probes.push(m.n));
});
const probes = (page) => page.evaluate(() => window.__probes);

test('the session ids land in session storage, a reload reuses them and starts at since 0', async () => {
  await withPage(s, { storage: ACK }, async ({ page, seen }) => {
    await ui.waitStream();
    assert.deepEqual(ui.sessionRequests[0].body, {});
    assert.deepEqual(await storedIds(page), ['sess-1', 'client-1']);
    assert.deepEqual(ui.streamRequests[0], { sid: 'sess-1', since: '0', lastEventId: null });
    ui.emit({ type: 'nothing-handles-this' }, { id: 41 });
    await until(async () => (await transport(page)).lastEventId === 41, 'the event id');
    await page.reload();
    await until(() => ui.sessionRequests.length === 2 && ui.streamRequests.length === 2, 'the second session and stream');
    assert.deepEqual(ui.sessionRequests[1].body, { client_id: 'client-1', session_id: 'sess-1' });
    assert.deepEqual(ui.streamRequests[1], { sid: 'sess-1', since: '0', lastEventId: null });
    assertClean(assert, seen);
  });
});

// A reload names the old session, which the backend still holds for the
// page that was: it answers with a new one. The load's own wake events come
// while that request is out; a stream opened then would be the old
// session's, and its snapshot a second paint of everything on the page.
test('a reload that gets a new session streams nothing of the old one while the session request is out', async () => {
  await withPage(s, { storage: ACK }, async ({ page, seen }) => {
    await ui.waitStream();
    let release;
    const held = new Promise((r) => { release = r; });
    ui.session = async () => {
      await held;
      return { ok: true, session_id: 'sess-2', client_id: 'client-2' };
    };
    await page.reload();
    await until(() => ui.sessionRequests.length === 2, 'the reload\'s session request');
    // Every wake the page listens to, while the answer is held.
    await page.evaluate(() => {
      for (const name of ['pageshow', 'focus', 'online', 'vyn-wake']) window.dispatchEvent(new Event(name));
      document.dispatchEvent(new Event('visibilitychange'));
    });
    // A command posted meanwhile has come and gone: everything the page did
    // on those events has reached the server.
    await page.evaluate(() => fetch('/health').then((r) => r.text()));
    assert.deepEqual(ui.streamRequests.map((r) => r.sid), ['sess-1'], 'no stream while the session request is out');
    release();
    await until(() => ui.streamRequests.length === 2, 'the new session\'s stream');
    assert.deepEqual(ui.streamRequests[1], { sid: 'sess-2', since: '0', lastEventId: null });
    assert.deepEqual(await storedIds(page), ['sess-2', 'client-2']);
    assertClean(assert, seen);
  });
});

test('a dropped stream resumes after its last id and no message is handled twice', async () => {
  await withPage(s, { storage: ACK }, async ({ page, seen }) => {
    await recordProbes(page);
    const first = await ui.waitStream();
    for (let n = 1; n <= 3; n += 1) ui.emit({ type: 'probe', n }, { id: n });
    await until(async () => (await probes(page)).length === 3, 'three messages');
    // The backend goes away with the stream and answers again.
    first.res.end();
    await until(() => ui.streamRequests.length === 2 && ui.streams.length === 1, 'the stream reopened', 15000);
    const resumed = ui.streamRequests[1];
    assert.equal(resumed.lastEventId ?? resumed.since, '3', JSON.stringify(resumed));
    for (let n = 4; n <= 5; n += 1) ui.emit({ type: 'probe', n }, { id: n });
    await until(async () => (await probes(page)).length === 5, 'five messages');
    assert.deepEqual(await probes(page), [1, 2, 3, 4, 5]);
    assert.equal(ui.sessionRequests.length, 1, 'the same session');
    assertClean(assert, seen);
  });
});

test('a stream the browser gives up is reopened with since at 1, 2 and 4 s; the fourth error starts a new session', async () => {
  await withPage(s, { storage: ACK, clock: true }, async ({ page, seen }) => {
    const first = await ui.waitStream();
    ui.emit({ type: 'probe' }, { id: 7 });
    await until(async () => (await transport(page)).lastEventId === 7, 'the event id');
    // From now on the stream answers 503: the browser gives each attempt up.
    ui.openStream = (req, res, url) => {
      ui.streamRequests.push({ sid: url.searchParams.get('sid'), since: url.searchParams.get('since'), refused: true });
      res.writeHead(503, { 'content-type': 'application/json' });
      res.end('{"error":"down"}');
    };
    // Opened again from the page, so that the browser's own retry (which
    // sends Last-Event-ID) does not take part.
    await page.evaluate(() => { window.vyn.closeEvents(); window.vyn.connectEvents(); });
    first.res.destroy();
    for (const [errors, delay] of [[1, 1000], [2, 2000], [3, 4000]]) {
      await until(async () => (await transport(page)).errors === errors, `stream error ${errors}`);
      const before = ui.streamRequests.length;
      await page.clock.runFor(delay - 10);
      assert.equal(ui.streamRequests.length, before, `no reconnect before ${delay} ms`);
      await page.clock.runFor(10);
      // After the third wait the fourth error follows at once, and with it
      // the new session's stream: the reconnect is the request at `before`.
      await until(() => ui.streamRequests.length > before, `the reconnect after ${delay} ms`);
      assert.deepEqual(ui.streamRequests[before], { sid: 'sess-1', since: '7', refused: true });
    }
    await until(() => ui.sessionRequests.length === 2, 'a new session after the fourth error');
    assert.deepEqual(ui.sessionRequests[1].body, {}, 'asked for without the old ids');
    await until(async () => (await storedIds(page))[0] === 'sess-2', 'the new ids');
    await until(() => ui.streamRequests.at(-1).sid === 'sess-2', 'the new stream');
    assert.equal(ui.streamRequests.at(-1).since, '0');
    assertClean(assert, seen, { allowStatus: [503] });
  });
});

test('commands keep their order, a Stop and a permission answer overtake them, time-outs give {}', async () => {
  await withPage(s, { storage: ACK, clock: true }, async ({ page, seen }) => {
    await ui.waitStream();
    const releases = {};
    ui.command = (cmd) => new Promise((resolve) => { releases[cmd.type] = () => resolve({ ok: true, type: cmd.type }); });
    const outTypes = () => ui.commands.map((c) => c.cmd.type);
    const replied = (type) => page.evaluate((t) => t in window.__replies, type);
    await page.evaluate(() => {
      window.__replies = {};
      for (const type of ['send', 'set_mode', 'cancel', 'resolve_permission', 'list_chats']) {
        window.vyn.sendCommand({ type, mode: 'plan' }).then((r) => { window.__replies[type] = r; });
      }
    });
    // The send is out; the Stop and the answer pass the two commands waiting behind it.
    await until(() => ui.commands.length === 3, 'the send, the cancel and the answer');
    // The three travel side by side: they may arrive in any order.
    assert.deepEqual(outTypes().sort(), ['cancel', 'resolve_permission', 'send']);
    assert.deepEqual(ui.commands.find((c) => c.cmd.type === 'send').cmd, { type: 'send', mode: 'plan', sid: 'sess-1' });
    releases.cancel();
    releases.resolve_permission();
    await page.waitForFunction(() => window.__replies.cancel?.type === 'cancel' && window.__replies.resolve_permission);
    assert.equal(outTypes().length, 3, 'the others still wait for the send');
    releases.send();
    await until(() => ui.commands.length === 4, 'set_mode after the send');
    assert.equal(outTypes()[3], 'set_mode');
    assert.equal(await replied('list_chats'), false);
    releases.set_mode();
    await until(() => ui.commands.length === 5, 'list_chats after set_mode');
    assert.equal(outTypes()[4], 'list_chats');
    releases.list_chats();
    await page.waitForFunction(() => window.__replies.list_chats?.type === 'list_chats');

    // Unanswered: {} after 30 s, 60 s for a send.
    ui.command = () => new Promise(() => {});
    await page.evaluate(() => {
      window.vyn.sendCommand({ type: 'list_chats' }).then((r) => { window.__replies.slow = r; });
    });
    await until(() => ui.commands.length === 6, 'the slow command');
    await page.clock.runFor(29900);
    assert.equal(await page.evaluate(() => 'slow' in window.__replies), false);
    await page.clock.runFor(200);
    await page.waitForFunction(() => window.__replies.slow !== undefined);
    assert.deepEqual(await page.evaluate(() => window.__replies.slow), {});
    await page.evaluate(() => {
      window.vyn.sendCommand({ type: 'send', text: 'x' }).then((r) => { window.__replies.slowSend = r; });
    });
    await until(() => ui.commands.length === 7, 'the slow send');
    await page.clock.runFor(30100);
    assert.equal(await page.evaluate(() => 'slowSend' in window.__replies), false, 'a send waits 60 s');
    await page.clock.runFor(30000);
    await page.waitForFunction(() => window.__replies.slowSend !== undefined);
    assert.deepEqual(await page.evaluate(() => window.__replies.slowSend), {});
    assertClean(assert, seen);
  });
});

test('a refused command: auth_required and 404 start a new session, a send refusal is returned, others mark the client', async () => {
  await withPage(s, { storage: ACK }, async ({ page, seen }) => {
    await ui.waitStream();
    const cases = [
      [{ ok: false, auth_required: true, login_required: false, error: 'auth_required' }, 'reset'],
      [{ status: 404, json: { error: 'session not found' } }, 'reset'],
      [{ ok: false, error: 'session not found' }, 'reset'],
      [{ ok: false, error: 'queue_full' }, 'client'],
      [{ status: 500, raw: 'not json' }, 'client'],
    ];
    const problems = [];
    for (const [reply, outcome] of cases) {
      ui.command = () => reply;
      const sessions = ui.sessionRequests.length;
      const result = await page.evaluate(() => window.vyn.sendCommand({ type: 'set_model', model_id: 'm' }));
      assert.equal(result, undefined, JSON.stringify(reply));
      if (outcome === 'reset') {
        await until(() => ui.sessionRequests.length === sessions + 1, 'a new session');
        assert.deepEqual(ui.sessionRequests.at(-1).body, {});
        await until(() => ui.streams.length === 1 && ui.streamRequests.at(-1).sid === `sess-${sessions + 1}`, 'its stream');
      } else {
        assert.equal(ui.sessionRequests.length, sessions);
      }
      problems.push(await page.evaluate(() => window.vyn.state.transport.clientProblem?.text ?? null));
    }
    // Shown in the indicator's tooltip once the stream is down.
    assert.deepEqual(problems, [null, null, null, 'Message queue is full (5/5)', 'The server answered with an error (500)']);
    // A send refused by the session is the send path's to read.
    ui.command = () => ({ ok: false, accepted: false, error: 'empty', phase: 'consumed' });
    assert.deepEqual(await page.evaluate(() => window.vyn.sendCommand({ type: 'send', text: '' })),
      { ok: false, accepted: false, error: 'empty', phase: 'consumed' });
    assertClean(assert, seen, { allowStatus: [404, 500] });
  });
});

test('without a session a command is dropped and the indicator says why', async () => {
  ui.session = () => ({ status: 403, json: { error: 'origin check failed' } });
  await withPage(s, { storage: ACK }, async ({ page, seen }) => {
    // On a loaded machine the first request can take a while, and its retry
    // (1 s later) may come before the check runs again.
    await until(() => ui.sessionRequests.length >= 1, 'the session request', 30000);
    assert.equal(await page.evaluate(() => window.vyn.sendCommand({ type: 'retry' }) === undefined), true);
    assert.equal(ui.commands.length, 0);
    assert.equal(await page.getAttribute('#conn-status', 'data-state'), 'bad');
    assert.match(await page.getAttribute('#conn-status', 'title'), /client: Not connected — waiting for reconnect…/);
    assertClean(assert, seen, { allowStatus: [403] });
  });
});

test('session retries after errors wait 1, 2, 4, 8, 10, 15, 20, 30, 30 s; an answer without ids is retried too', async () => {
  ui.session = () => ({ status: 500, json: { error: 'boom' } });
  await withPage(s, { storage: ACK, clock: true }, async ({ page, seen }) => {
    // The page loads with its clock paused; on a loaded machine its first
    // request can take a while.
    await until(() => ui.sessionRequests.length === 1, 'the first session request', 30000);
    await page.waitForFunction(() => document.querySelector('.boot-splash-tagline')?.textContent === 'Connecting…');
    assert.match(await page.getAttribute('#conn-status', 'title'), /Cloud tunnel reconnecting…/);
    // The server sees a request before the page has read its answer and set
    // the next timer; the clock may only run once that timer is set.
    const retrySet = () => until(() => page.evaluate(() => window.vyn.state.transport.retryTimer !== null),
      'the next retry set');
    for (const delay of [1000, 2000, 4000, 8000, 10000, 15000, 20000, 30000, 30000]) {
      const before = ui.sessionRequests.length;
      await retrySet();
      await page.clock.runFor(delay - 10);
      assert.equal(ui.sessionRequests.length, before, `nothing before ${delay} ms`);
      await page.clock.runFor(10);
      await until(() => ui.sessionRequests.length === before + 1, `the retry after ${delay} ms`);
    }
    // An answer that says ok without naming a session has nothing to stream from.
    ui.session = () => ({ ok: true });
    await retrySet();
    await page.clock.runFor(30000);
    await until(() => ui.sessionRequests.length === 11, 'the answer without ids');
    await retrySet();
    await page.clock.runFor(1000);
    await until(() => ui.sessionRequests.length === 12, 'retried after 1 s');
    assert.equal(ui.streamRequests.length, 0);
    assertClean(assert, seen, { allowStatus: [500] });
  });
});

test('waking: "vyn-wake" reopens a closed stream at once, a non-numeric event id keeps the last one', async () => {
  await withPage(s, { storage: ACK }, async ({ page, seen }) => {
    await ui.waitStream();
    ui.emit({ type: 'x' }, { id: 12 });
    ui.emit({ type: 'x' }, { id: 'abc' });
    ui.emit({ type: 'x' }, { id: '' });
    await until(async () => ui.streams.length && (await transport(page)).lastEventId === 12, 'the numeric id');
    await page.evaluate(() => new Promise((r) => setTimeout(r, 100)));
    assert.equal((await transport(page)).lastEventId, 12);
    await page.evaluate(() => window.vyn.closeEvents());
    await page.evaluate(() => window.dispatchEvent(new Event('vyn-wake')));
    await until(() => ui.streamRequests.length === 2, 'the stream reopened');
    assert.equal(ui.streamRequests[1].since, '12');
    assertClean(assert, seen);
  });
});

test('the indicator follows /health and the stream: checking, online, offline', async () => {
  ui.health = () => ({ ok: true, tunnel_stats: { up: true, last_pong_age: 3 } });
  await withPage(s, { storage: ACK }, async ({ page, seen }) => {
    await ui.waitStream();
    await page.waitForFunction(() => document.getElementById('conn-status').dataset.state === 'ok');
    assert.equal(await page.textContent('#conn-status .conn-label'), 'Online');
    assert.equal(await page.getAttribute('#conn-status', 'title'), 'Connection active');
    ui.health = () => ({ ok: true, auth_anonymous: true });
    await page.evaluate(() => window.vyn.probeHealth());
    await page.waitForFunction(() => document.getElementById('conn-status').dataset.state === 'bad');
    assert.equal(await page.textContent('#conn-status .conn-label'), 'Offline');
    assert.equal(await page.getAttribute('#conn-status', 'title'), 'server: Sign in to the cloud required');
    assert.equal(await page.getAttribute('#conn-status .conn-dot', 'aria-label'), 'Offline');
    // Signed out, chat events keep coming: none of them is news of a tunnel.
    await emitAndWait(ui, page, [{ type: 'workspaces', workspaces: [] }, { type: 'x' }]);
    assert.equal(await page.getAttribute('#conn-status', 'data-state'), 'bad');

    // A /health that went unanswered: the next message proves the backend
    // back, and the tunnel is asked for again instead of taken for granted.
    ui.health = () => ({ status: 500, json: {} });
    await page.evaluate(() => window.vyn.probeHealth());
    await page.waitForFunction(() => window.vyn.state.transport.tunnelUnreachable);
    const asked = s.srv.apiRequests('/health').length;
    let answer;
    const held = new Promise((r) => { answer = r; });
    ui.health = () => held;
    await emitAndWait(ui, page, [{ type: 'x' }]);
    assert.equal(await page.getAttribute('#conn-status', 'data-state'), 'unknown');
    await until(() => s.srv.apiRequests('/health').length > asked, 'the tunnel asked for again');
    answer({ ok: true, tunnel_stats: { up: true, last_pong_age: 3 } });
    await page.waitForFunction(() => document.getElementById('conn-status').dataset.state === 'ok');
    assertClean(assert, seen, { allowStatus: [500] });
  });
});
