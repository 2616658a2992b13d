// The page's UI channel and sign-in against a real vyn-backend with the
// stand-in router and identity provider: the device flow from the page, the
// session across a reload, a backend that stops answering and one that is
// killed and started again.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launchBrowser, openPage, assertClean, shotPath, pastSplash, until, TOKEN, freePort, startProcess as start, pollCodesEverySecond } from './harness.mjs';

const BACKEND = process.env.PLIMO_VYN_BACKEND;
const STAND_INS = process.env.PLIMO_STAND_INS;
const skip = !BACKEND || !STAND_INS ? 'PLIMO_VYN_BACKEND and PLIMO_STAND_INS name the programs' : false;

let stand;
let backend;
let backendEnv;
let home;
let port;
let base;
let router;
let browser;

async function healthy() {
  try {
    return (await fetch(`${base}/health`, { headers: { 'X-Plimo-Token': TOKEN } })).status === 200;
  } catch {
    return false;
  }
}

async function startBackend() {
  backend = start(BACKEND, ['serve', '--host', '127.0.0.1', '--port', String(port)], backendEnv);
  await until(healthy, 'vyn-backend', 60000);
}

async function stopBackend() {
  const { child } = backend;
  if (child.exitCode === null && child.signalCode === null) {
    const gone = new Promise((r) => child.once('exit', r));
    child.kill('SIGKILL');
    await gone;
  }
}

// Tells the stand-ins (any of their ports) what to do next.
async function control(route, body) {
  const res = await fetch(`${router}${route}`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
  });
  assert.equal(res.status, 200, await res.text());
}

before(async () => {
  if (skip) return;
  home = fs.mkdtempSync(path.join(os.tmpdir(), 'plimo-page-ui-'));
  stand = start(STAND_INS, ['--demo', '--host', '127.0.0.1'], {});
  await until(() => /^ready$/m.test(stand.output()), 'the stand-ins', 20000);
  const field = (name) => stand.output().match(new RegExp(`^${name}=(.*)$`, 'm'))?.[1];
  router = field('router');
  await pollCodesEverySecond(router);
  port = await freePort();
  base = `http://127.0.0.1:${port}`;
  backendEnv = {
    HOME: home, PLIMO_DATA_DIR: path.join(home, 'state'), PLIMO_LAUNCH_TOKEN: TOKEN,
    PLIMO_MCP_ROUTER_URL: router, PLIMO_IDENTITY_ISSUER: field('identity'), PLIMO_PUBLIC_CONTENT_BASE: field('content'),
  };
  await startBackend();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  if (backend) {
    backend.child.kill('SIGCONT');
    await stopBackend();
  }
  if (stand) {
    const gone = new Promise((r) => stand.child.once('exit', r));
    stand.child.kill('SIGTERM');
    await gone;
  }
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

const connState = (page) => page.getAttribute('#conn-status', 'data-state');
const authState = (page) => page.getAttribute('#workspace-auth', 'data-state');

// Every request the page makes, with whether it carried the launch token.
function watchRequests(page) {
  const seen = [];
  page.on('request', async (req) => {
    const url = new URL(req.url());
    if (url.origin !== base || !(url.pathname.startsWith('/api/') || url.pathname === '/health')) return;
    const headers = await req.allHeaders();
    seen.push({ path: url.pathname, query: url.searchParams, tokened: headers['x-plimo-token'] === TOKEN || url.searchParams.get('token') === TOKEN,
      lastEventId: headers['last-event-id'] ?? null });
  });
  return seen;
}

// A new user has no workspace, and its card covers the window; adding one is
// the sidebar's business, so these tests move the card aside through the
// dispatcher, as a snapshot with a workspace would.
async function ensureWorkspace(page) {
  await page.waitForFunction(() => window.vyn.state.transport.sseReady);
  await page.click('#disclaimer-ok');
  await page.evaluate(() => window.vyn.handleServer({ type: 'ready_patch', needs_workspace: false }));
  await page.waitForSelector('#workspace-empty', { state: 'hidden' });
}

// Signed in, the tab gets the snapshot of its new session, whose empty
// workspace card comes back; it is moved aside again the same way.
async function afterSignInSnapshot(page) {
  await page.waitForFunction(() => window.vyn.state.transport.streamAuthenticated, null, { timeout: 30000 });
  await page.waitForSelector('#workspace-empty', { state: 'visible', timeout: 30000 });
  await page.evaluate(() => window.vyn.handleServer({ type: 'ready_patch', needs_workspace: false }));
  await page.waitForSelector('#workspace-empty', { state: 'hidden' });
}

test('device sign-in from the page against the identity stand-in, then sign-out', { skip }, async () => {
  const { context, page, seen } = await openPage(browser, { base }, {});
  try {
    const requests = watchRequests(page);
    await pastSplash(page);
    await ensureWorkspace(page);
    await page.waitForSelector('#chat-auth-gate:not(.hidden)');
    assert.equal(await authState(page), 'anonymous');
    assert.ok(await page.evaluate(() => document.getElementById('composer-input').disabled));
    await page.waitForFunction(() => window.vyn.state.transport.sseReady);

    // The popup is the identity stand-in's sign-in page, which approves the code.
    const [first] = await Promise.all([page.waitForEvent('popup'), page.click('#chat-auth-gate-btn')]);
    await first.waitForLoadState();
    const verifyUrl = new URL(first.url());
    await page.waitForSelector('#oidc-login-modal:not(.hidden)');
    const code = await page.textContent('#oidc-login-code');
    assert.equal(verifyUrl.searchParams.get('user_code'), code);
    assert.equal(verifyUrl.pathname.endsWith('/device'), true, verifyUrl.href);
    assert.equal(await authState(page), 'unknown');
    await page.screenshot({ path: shotPath('backend-login-dialog.png') });
    await first.close();
    // Clicked again while the login runs: the same page again, no new login.
    await page.click('#oidc-login-close');
    const [second] = await Promise.all([page.waitForEvent('popup'), page.click('#chat-auth-gate-btn')]);
    assert.equal(second.url(), verifyUrl.href);
    await second.close();
    assert.ok(await page.isVisible('#oidc-login-modal'));
    assert.equal(requests.filter((r) => r.path === '/api/auth/login').length, 1);

    // The poll (every second here) sees the approval; the stream's auth_ok follows.
    await page.waitForFunction(() => document.getElementById('workspace-auth').dataset.state === 'ok', null, { timeout: 30000 });
    assert.ok(!(await page.isVisible('#oidc-login-modal')));
    await page.waitForSelector('#chat-auth-gate', { state: 'hidden' });
    const name = await page.textContent('#workspace-auth-user');
    assert.match(name, /\S/);
    assert.equal(await page.textContent('#auth-avatar-initial'), Array.from(name)[0].toUpperCase());
    await afterSignInSnapshot(page);
    await page.screenshot({ path: shotPath('backend-signed-in.png') });

    await page.click('#workspace-auth-btn');
    await page.waitForSelector('#chat-auth-gate:not(.hidden)');
    assert.equal(await authState(page), 'anonymous');
    assert.ok(requests.length > 0 && requests.every((r) => r.tokened), 'every request carries the launch token');
    assert.deepEqual(seen.statuses.filter((x) => x.status === 401), []);
    assertClean(assert, seen);
  } finally {
    await context.close();
  }
});

// Records, in the page, every state the indicator shows and every /health
// answer the page reads, in the order the page meets them: an answer is
// noted before the page's own code sees it.
function recordIndicator(page) {
  return page.evaluate(() => {
    const rec = { states: [], health: [] };
    window.__indicator = rec;
    const root = document.getElementById('conn-status');
    const note = () => {
      const label = root.querySelector('.conn-label')?.textContent ?? '';
      const last = rec.states.at(-1);
      if (last && last.state === root.dataset.state && last.label === label) return;
      rec.states.push({ state: root.dataset.state, label, healthSeen: rec.health.length, at: Date.now() });
    };
    new MutationObserver(note).observe(root, { attributes: true, subtree: true, childList: true, characterData: true });
    note();
    const chip = document.getElementById('workspace-auth');
    new MutationObserver(() => {
      if (chip.dataset.state === 'ok' && !rec.signedInAt) rec.signedInAt = Date.now();
    }).observe(chip, { attributes: true });
    const plain = window.fetch.bind(window);
    window.fetch = async (input, init) => {
      const res = await plain(input, init);
      if (new URL(String(input), location.href).pathname === '/health') {
        const body = await res.clone().json().catch(() => null);
        rec.health.push({ anonymous: body?.auth_anonymous ?? null, up: body?.tunnel_stats?.up ?? null, at: Date.now() });
      }
      return res;
    };
  });
}
const indicatorRecord = (page) => page.evaluate(() => window.__indicator);

test('signed out the indicator never says online; signed in it is online as the tunnel opens, before a poll says so', { skip }, async () => {
  const { context, page, seen } = await openPage(browser, { base }, {});
  try {
    await pastSplash(page);
    await ensureWorkspace(page);
    await page.waitForSelector('#chat-auth-gate:not(.hidden)');
    await recordIndicator(page);
    // A few rounds of the backend's own messages and health answers while
    // nobody is signed in.
    for (let round = 0; round < 3; round += 1) {
      const last = await page.evaluate(() => window.vyn.state.transport.lastEventId);
      await page.evaluate(() => window.vyn.sendCommand({ type: 'ssh_config_aliases' }));
      await page.waitForFunction((id) => window.vyn.state.transport.lastEventId > id, last);
      await page.evaluate(() => window.vyn.probeHealth());
      await page.waitForFunction((n) => window.__indicator.health.length > n, round);
    }
    const out = await indicatorRecord(page);
    assert.ok(out.health.length >= 3 && out.health.every((h) => h.anonymous === true), JSON.stringify(out.health));
    assert.deepEqual(out.states.filter((x) => x.state === 'ok'), [], JSON.stringify(out.states));
    // Signed out is said as such, with the sign-in beside it, not as a lost connection.
    assert.equal(await connState(page), 'signed-out');
    assert.equal(await page.textContent('#conn-status .conn-label'), 'Signed out');
    assert.ok(await page.isVisible('#conn-signin'), 'the footer offers the sign-in');
    await page.screenshot({ path: shotPath('backend-indicator-signed-out.png') });

    // The device sign-in (the identity stand-in approves the code by itself).
    const tunnels = async () => (await (await fetch(`${router}/_stand_in/tunnel`)).json()).connections.length;
    assert.equal(await tunnels(), 0);
    await page.evaluate(() => { window.open = () => null; });
    await page.click('#chat-auth-gate-btn');
    await page.waitForFunction(() => document.getElementById('workspace-auth').dataset.state === 'ok', null, { timeout: 60000 });
    await page.keyboard.press('Escape');
    // No session request, no send: the sign-in alone brings the tunnel up.
    await page.waitForFunction(() => document.getElementById('conn-status').dataset.state === 'ok', null, { timeout: 30000 });
    assert.ok(await tunnels() > 0, 'the stand-in tunnel is open');
    const after = await indicatorRecord(page);
    const online = after.states.find((x) => x.state === 'ok');
    assert.equal(online.label, 'Online');
    assert.ok(after.signedInAt && online.at >= after.signedInAt, 'online only once signed in');
    // Online came from the tunnel's own notice: no /health answer before it
    // had shown the tunnel up, so no poll (at 8 s, or any other) was waited for.
    assert.deepEqual(after.health.slice(0, online.healthSeen).filter((h) => h.up === true), [], JSON.stringify(after));
    console.log(`# online ${online.at - after.signedInAt} ms after the page saw the sign-in`);
    await afterSignInSnapshot(page);
    await page.screenshot({ path: shotPath('backend-indicator-signed-in.png') });

    // Signed out again: signed out at once, whatever the next poll says. A
    // poll sent while signed in and answered after the sign-out (held here
    // until then) does not bring online back.
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    let fetched;
    const inFlight = new Promise((resolve) => { fetched = resolve; });
    await page.route('**/health', async (route) => {
      const response = await route.fetch();
      fetched(await response.json());
      await held;
      await route.fulfill({ response });
    });
    const probe = page.evaluate(() => window.vyn.probeHealth());
    const stale = await inFlight;
    assert.equal(stale.tunnel_stats?.up, true, JSON.stringify(stale));
    await page.click('#workspace-auth-btn');
    await page.waitForSelector('#chat-auth-gate:not(.hidden)');
    assert.equal(await connState(page), 'signed-out');
    release();
    await probe;
    await page.unroute('**/health');
    assert.equal(await connState(page), 'signed-out');
    assertClean(assert, seen);
  } finally {
    await context.close();
  }
});

test('an expired code offers the restart, which gets a new code', { skip }, async () => {
  const { context, page, seen } = await openPage(browser, { base }, {});
  try {
    await pastSplash(page);
    await ensureWorkspace(page);
    await page.waitForSelector('#chat-auth-gate:not(.hidden)');
    await control('/_stand_in/identity/outcomes', { outcomes: ['expired_token'] });
    await page.evaluate(() => { window.open = () => null; });
    await page.click('#chat-auth-gate-btn');
    await page.waitForSelector('#oidc-login-modal:not(.hidden)');
    await page.waitForSelector('#oidc-login-error:not(.hidden)', { timeout: 30000 });
    assert.match(await page.textContent('#oidc-login-error'), /expired/);
    assert.equal(await page.textContent('#oidc-login-code'), '—');
    await page.click('#oidc-login-start-over');
    await page.waitForFunction(() => /\w/.test(document.getElementById('oidc-login-code').textContent));
    assert.ok(!(await page.isVisible('#oidc-login-error')));
    // Signed out again for the next test.
    await page.keyboard.press('Escape');
    await page.click('#workspace-auth-btn');
    await page.waitForFunction(() => document.getElementById('workspace-auth').dataset.state === 'anonymous');
    assertClean(assert, seen);
  } finally {
    await context.close();
  }
});

test('the session survives a reload; a silent backend turns the indicator bad; a restarted one is resumed', { skip }, async () => {
  const { context, page, seen } = await openPage(browser, { base }, {});
  try {
    const requests = watchRequests(page);
    await pastSplash(page);
    await ensureWorkspace(page);
    // Signed in, so that /health speaks of the tunnel and not of the sign-in.
    await page.evaluate(() => { window.open = () => null; });
    await page.click('#chat-auth-gate-btn');
    // The device flow's polls, the tunnel's opening and the 8 s health poll
    // add up; a loaded machine needs more than their usual 20 s.
    await page.waitForFunction(() => document.getElementById('workspace-auth').dataset.state === 'ok', null, { timeout: 60000 });
    await page.keyboard.press('Escape');
    // A tab is signed in to the cloud when it asks for its session; until it
    // does again (its next session request, or a send refused for the sign-in),
    // the backend's tunnel stays down and the indicator says so.
    await page.evaluate(() => window.vyn.openUiSession());
    try {
      await page.waitForFunction(() => document.getElementById('conn-status').dataset.state === 'ok', null, { timeout: 60000 });
    } catch (err) {
      // Say what the indicator was made of, so a failure here can be read.
      const T = await page.evaluate(() => {
        const t = window.vyn.state.transport;
        return { conn: document.getElementById('conn-status').dataset.state, sseReady: t.sseReady, tunnelState: t.tunnelState,
          clientProblem: t.clientProblem, tunnelProblem: t.tunnelProblem, readyState: t.sse?.readyState };
      });
      throw new Error(`${err.message}: ${JSON.stringify(T)}`);
    }
    await page.waitForFunction(() => window.vyn.state.transport.lastEventId > 0);
    const ids = () => page.evaluate(() => [sessionStorage.getItem('vyn.ui.session_id'), sessionStorage.getItem('vyn.ui.client_id')]);
    const [sid0, cid0] = await ids();
    assert.ok(sid0 && cid0);
    const asked = [];
    page.on('request', (req) => { if (req.url().endsWith('/api/ui/session')) asked.push(JSON.parse(req.postData())); });
    await page.reload();
    await page.waitForFunction(() => window.vyn.state.transport.sseReady);
    // The page asks for its session again; the backend decides whether it is handed back.
    assert.deepEqual(asked[0], { client_id: cid0, session_id: sid0 });
    const [sid, cid] = await ids();
    const streams = requests.filter((r) => r.path === '/api/ui/events');
    assert.equal(streams.at(-1).query.get('sid'), sid);
    assert.equal(streams.at(-1).query.get('since'), '0');

    // Stopped, not gone: the connection stays, only the health poll notices.
    backend.child.kill('SIGSTOP');
    const stoppedAt = Date.now();
    await page.waitForFunction(() => document.getElementById('conn-status').dataset.state === 'bad', null, { timeout: 30000 });
    console.log(`# the indicator turned bad ${((Date.now() - stoppedAt) / 1000).toFixed(1)} s after the backend stopped`);
    backend.child.kill('SIGCONT');
    await page.waitForFunction(() => document.getElementById('conn-status').dataset.state !== 'bad', null, { timeout: 30000 });

    // Killed and started again on the same port: the stream comes back
    // after the last id it had, with the same session.
    const before = requests.filter((r) => r.path === '/api/ui/events').length;
    await stopBackend();
    await page.waitForFunction(() => document.getElementById('conn-status').dataset.state === 'bad');
    // Read once the backend is gone: an event it sent while stopping still counts.
    const last = await page.evaluate(() => window.vyn.state.transport.lastEventId);
    await startBackend();
    // The flag can still be up from the old stream when the page has not yet
    // seen it end, so wait for the new stream's request first.
    const resumed = () => requests.filter((r) => r.path === '/api/ui/events').slice(before);
    await until(() => resumed().length > 0, 'the stream opened again', 30000);
    await page.waitForFunction(() => window.vyn.state.transport.sseReady, null, { timeout: 30000 });
    const opened = resumed().at(-1);
    assert.equal(opened.query.get('sid'), sid);
    assert.equal(opened.lastEventId ?? opened.query.get('since'), String(last), JSON.stringify({ since: opened.query.get('since'), h: opened.lastEventId }));
    assert.deepEqual(await ids(), [sid, cid]);
    // Requests made while the backend was down fail in the console; nothing else may.
    assert.deepEqual(seen.pageErrors, []);
    assert.deepEqual(seen.errors.filter((e) => !/ERR_CONNECTION_REFUSED|ERR_EMPTY_RESPONSE|ERR_CONNECTION_RESET|ERR_INCOMPLETE_CHUNKED_ENCODING/.test(e)), []);
  } finally {
    await context.close();
  }
});
