// The world of the send suite's files that run a real backend: the stand-ins
// with their demo agent, a vyn-backend over a fresh HOME that holds one
// project folder, and a chromium; one world per test file.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { before, after } from 'node:test';
import { launchBrowser, openPage, until, pastSplash, pollCodesEverySecond, freePort, startProcess as start, stopProcess as stop, startStandIns, startBackend, NEEDS_BACKEND } from '../page/harness.mjs';

export { NEEDS_BACKEND as skip, backendAnswers } from '../page/harness.mjs';

/// {home, stand, router, base, backend, browser}: the project is
/// `<home>/project`, holding a README.md.
export async function startSendWorld(prefix) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  fs.mkdirSync(path.join(home, 'project'));
  fs.writeFileSync(path.join(home, 'project', 'README.md'), '# project\n');
  const stand = await startStandIns();
  await pollCodesEverySecond(stand.field('router'));
  const backend = await startBackend(stand, { HOME: home, PLIMO_DATA_DIR: path.join(home, 'state') });
  return { home, stand, router: stand.field('router'), base: backend.base, backend, browser: await launchBrowser() };
}

export async function stopSendWorld({ browser, backend, stand, home } = {}) {
  await browser?.close();
  await stop(backend, 'SIGKILL');
  await stop(stand, 'SIGTERM');
  if (home) fs.rmSync(home, { recursive: true, force: true });
}

/// One send world for a test file, started before its tests (unless the
/// programs are missing) and ended after them: a holder that `before` fills
/// with the world's fields.
export function sendSuite(prefix) {
  const w = {};
  before(async () => {
    if (NEEDS_BACKEND) return;
    Object.assign(w, await startSendWorld(prefix));
  });
  after(() => stopSendWorld(w));
  return w;
}

/// A POST to the stand-in router's control routes, which must answer 200.
export async function standInControl(router, route, body) {
  const res = await fetch(`${router}/_stand_in${route}`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body ?? {}),
  });
  assert.equal(res.status, 200, route);
}

/// A Secret Service of its own for the backend's sign-in, so that the
/// sign-in outlives a restart of the backend: {bus, stop()}. Its bus, the
/// keyring and the shell are one process group and end together.
export async function startKeyring(home) {
  const script = 'eval "$(printf plimo-test | gnome-keyring-daemon --unlock --components=secrets)" || exit 1\n'
    + 'echo "bus=$DBUS_SESSION_BUS_ADDRESS"\nsleep 600\n';
  const child = spawn('dbus-run-session', ['--', 'sh', '-c', script], {
    env: { ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, 'share') }, stdio: ['ignore', 'pipe', 'pipe'], detached: true,
  });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  await until(() => /^bus=\S+/m.test(out), 'the keyring', 30000);
  const stop = () => {
    if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
    const gone = new Promise((r) => child.once('exit', r));
    process.kill(-child.pid, 'SIGKILL');
    return gone;
  };
  return { bus: out.match(/^bus=(\S+)/m)[1], stop };
}

/// Past the splash and the disclaimer, signed in (through the identity
/// stand-in, which approves the device code) and in `<home>/project`,
/// whichever of these an earlier test of this backend left done.
export async function signedInWithWorkspace(page, home) {
  await pastSplash(page);
  await page.waitForFunction(() => window.vyn.state.transport.sseReady);
  await page.click('#disclaimer-ok', { timeout: 5000 }).catch(() => {});
  await page.waitForFunction(() => window.vyn.state.auth.known, null, { timeout: 30000 });
  if (!(await page.evaluate(() => window.vyn.state.auth.signedIn))) {
    await page.evaluate(() => {
      window.open = () => null;
      window.vyn.startDeviceLogin();
    });
  }
  await page.waitForFunction(() => window.vyn.state.auth.signedIn && window.vyn.state.transport.streamAuthenticated, null, { timeout: 60000 });
  await page.keyboard.press('Escape');
  if (!(await page.evaluate(() => window.vyn.state.readyOk && window.vyn.state.readyTaskId))) {
    await page.evaluate((p) => window.vyn.sendCommand({ type: 'workspace_add', path: p }), path.join(home, 'project'));
  }
  await page.waitForFunction(() => window.vyn.state.readyOk && window.vyn.state.readyTaskId, null, { timeout: 30000 });
}

/// The world of the files that take the agent service (or the backend) away
/// while the page stays open. The stand-ins run on a state folder of their
/// own, which keeps their ports (and the sign-in they granted) across a
/// restart; the backend runs on a fixed port and state folder, and its
/// session bus leads nowhere, so it has no keyring to keep a sign-in in.
export async function startDownWorld(prefix) {
  const w = { home: fs.mkdtempSync(path.join(os.tmpdir(), prefix)), stand: null, backend: null, fields: null, shared: null };
  fs.mkdirSync(path.join(w.home, 'project'));
  fs.writeFileSync(path.join(w.home, 'project', 'README.md'), '# project\n');
  w.port = await freePort();
  w.base = () => `http://127.0.0.1:${w.port}`;
  w.startStandIns = async () => {
    w.stand = await startStandIns(['--state-dir', path.join(w.home, 'stand-ins')], { start: (...a) => (w.stand = start(...a)) });
    w.fields = { router: w.stand.field('router'), identity: w.stand.field('identity'), content: w.stand.field('content') };
    await pollCodesEverySecond(w.fields.router);
  };
  w.startBackend = async () => {
    await startBackend(w.stand, {
      HOME: w.home, PLIMO_DATA_DIR: path.join(w.home, 'state'), DBUS_SESSION_BUS_ADDRESS: `unix:path=${path.join(w.home, 'no-bus')}`,
    }, { start: (...a) => (w.backend = start(...a)), port: w.port });
  };
  await w.startStandIns();
  await w.startBackend();
  w.browser = await launchBrowser();
  return w;
}

export async function stopDownWorld(w) {
  if (!w) return;
  await w.browser?.close();
  await stop(w.backend, 'SIGKILL');
  await stop(w.stand, 'SIGTERM');
  fs.rmSync(w.home, { recursive: true, force: true });
}

/// One down world for a test file, likewise: a holder of it, `w`, filled in
/// `before` (its own functions keep their world, so it is not copied).
export function downSuite(prefix) {
  const d = { w: null };
  before(async () => {
    if (NEEDS_BACKEND) return;
    d.w = await startDownWorld(prefix);
  });
  after(() => stopDownWorld(d.w));
  return d;
}

/// How many turns of the transcript hold an answer.
export const answeredTurns = (page) => page.evaluate(() => [...document.querySelectorAll('#messages .ai-turn')].filter((t) => t.querySelector('.msg-ai')).length);

/// Waits until `n` turns hold an answer and the run has ended.
export const answered = (page, n) => page.waitForFunction((count) => {
  const turns = [...document.querySelectorAll('#messages .ai-turn')].filter((t) => t.querySelector('.msg-ai'));
  return turns.length >= count && document.getElementById('send-btn').textContent === 'Send';
}, n, { timeout: 90000 });

/// A fresh page past its splash and disclaimer, signed in through the
/// device flow, with the folder `project` added and its chat ready.
export async function signInAndOpenProject(page, project) {
  await pastSplash(page);
  await page.waitForFunction(() => window.vyn.state.transport.sseReady);
  await page.click('#disclaimer-ok').catch(() => {});
  await page.evaluate(() => {
    window.open = () => null;
    window.vyn.startDeviceLogin();
  });
  await page.waitForFunction(() => window.vyn.state.auth.signedIn && window.vyn.state.transport.streamAuthenticated, null, { timeout: 60000 });
  await page.keyboard.press('Escape');
  await page.evaluate((p) => window.vyn.sendCommand({ type: 'workspace_add', path: p }), project);
  await page.waitForFunction(() => window.vyn.state.readyOk && window.vyn.state.readyTaskId, null, { timeout: 30000 });
}

/// The page of a down world that its tests share: signed in, in the project,
/// and its first message answered while all is up (so the chat is stored).
export async function downWorldPage(w) {
  if (w.shared) return w.shared;
  const { context, page } = await openPage(w.browser, { base: w.base() }, {});
  await signInAndOpenProject(page, path.join(w.home, 'project'));
  await page.fill('#composer-input', 'while all is up');
  await page.click('#send-btn');
  await answered(page, 1);
  w.shared = { context, page };
  return w.shared;
}
