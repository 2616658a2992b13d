// The world of the send suite's files that run a real backend: the stand-ins
// with their demo agent, a vyn-backend over a fresh HOME that holds one
// project folder, and a chromium; one world per test file.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { launchBrowser, until, pastSplash, TOKEN, freePort, startProcess as start, stopProcess as stop } from '../page/harness.mjs';

export const BACKEND = process.env.PLIMO_VYN_BACKEND;
export const STAND_INS = process.env.PLIMO_STAND_INS;
export const skip = !BACKEND || !STAND_INS ? 'PLIMO_VYN_BACKEND and PLIMO_STAND_INS name the programs' : false;

/// Waits (bounded) until the backend at `base` answers its health check.
export async function backendAnswers(base) {
  await until(async () => {
    try {
      return (await fetch(`${base}/health`, { headers: { 'X-Plimo-Token': TOKEN } })).status === 200;
    } catch {
      return false;
    }
  }, 'vyn-backend', 60000);
}

/// {home, stand, router, base, backend, browser}: the project is
/// `<home>/project`, holding a README.md.
export async function startSendWorld(prefix) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  fs.mkdirSync(path.join(home, 'project'));
  fs.writeFileSync(path.join(home, 'project', 'README.md'), '# project\n');
  const stand = start(STAND_INS, ['--demo', '--host', '127.0.0.1'], {});
  await until(() => /^ready$/m.test(stand.output()), 'the stand-ins', 20000);
  const field = (name) => stand.output().match(new RegExp(`^${name}=(.*)$`, 'm'))?.[1];
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const backend = start(BACKEND, ['serve', '--host', '127.0.0.1', '--port', String(port)], {
    HOME: home, PLIMO_DATA_DIR: path.join(home, 'state'), PLIMO_LAUNCH_TOKEN: TOKEN, PLIMO_MCP_ROUTER_URL: field('router'),
    PLIMO_IDENTITY_ISSUER: field('identity'), PLIMO_PUBLIC_CONTENT_BASE: field('content'),
  });
  await backendAnswers(base);
  return { home, stand, router: field('router'), base, backend, browser: await launchBrowser() };
}

export async function stopSendWorld({ browser, backend, stand, home } = {}) {
  await browser?.close();
  await stop(backend, 'SIGKILL');
  await stop(stand, 'SIGTERM');
  if (home) fs.rmSync(home, { recursive: true, force: true });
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
