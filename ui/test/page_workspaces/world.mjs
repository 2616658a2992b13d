// What the workspace suites (and the suggestion benchmark) run against: the
// stand-ins, optionally the fixture sshd (vyn_page_sshd), and one vyn-backend
// on loopback, signed in through the identity stand-in before any page opens.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import assert from 'node:assert/strict';
import { until, assertClean, pastSplash, pollCodesEverySecond, TOKEN } from '../page/harness.mjs';

export const BACKEND = process.env.PLIMO_VYN_BACKEND;
export const STAND_INS = process.env.PLIMO_STAND_INS;
export const PAGE_SSHD = process.env.PLIMO_PAGE_SSHD;

function freePort() {
  return new Promise((resolve) => {
    const probe = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

function start(program, args, env, stdin = 'ignore') {
  const child = spawn(program, args, { env: { ...process.env, ...env }, stdio: [stdin, 'pipe', 'pipe'] });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { out += d; });
  return { child, output: () => out };
}

const fieldOf = (text, name) => text.match(new RegExp(`^${name}=(.*)$`, 'm'))?.[1];

async function stop(proc, signal = 'SIGTERM') {
  const { child } = proc;
  if (child.exitCode !== null || child.signalCode !== null) return;
  const gone = new Promise((r) => child.once('exit', r));
  child.kill(signal);
  await gone;
}

/// Starts the world. With `sshd`, the backend gets the fixture's HOME, PATH
/// and state folder; otherwise a fresh temporary HOME.
export async function startWorld({ sshd = false } = {}) {
  const w = { procs: [] };
  w.tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'plimo-page-ws-'));
  const stand = start(STAND_INS, ['--demo', '--host', '127.0.0.1'], {});
  w.procs.push(stand);
  await until(() => /^ready$/m.test(stand.output()), 'the stand-ins', 20000);
  const router = fieldOf(stand.output(), 'router');
  w.router = router;
  let env;
  if (sshd) {
    const fixture = start(PAGE_SSHD, [], {}, 'pipe');
    w.sshd = fixture;
    await until(() => /^ready$/m.test(fixture.output()), 'the fixture sshd', 30000);
    const f = (name) => fieldOf(fixture.output(), name);
    w.home = f('HOME');
    w.remoteHome = f('REMOTE_HOME');
    w.alias = f('ALIAS');
    w.passAlias = f('PASS_ALIAS');
    w.passphrase = f('PASSPHRASE');
    w.user = f('USER');
    env = { HOME: w.home, PATH: f('PATH'), PLIMO_DATA_DIR: f('PLIMO_DATA_DIR') };
    // The backend's terminals run login shells, whose system profile sets
    // PATH afresh; the fixture's home puts the wrapped ssh first again.
    const quoted = `'${env.PATH.replaceAll("'", "'\\''")}'`;
    fs.writeFileSync(path.join(w.home, '.bash_profile'), `export PATH=${quoted}\n`);
  } else {
    w.home = path.join(w.tmp, 'home');
    fs.mkdirSync(w.home);
    env = { HOME: w.home, PLIMO_DATA_DIR: path.join(w.tmp, 'state') };
  }
  w.port = await freePort();
  w.base = `http://127.0.0.1:${w.port}`;
  w.api = apiOf(w);
  const backend = start(BACKEND, ['serve', '--host', '127.0.0.1', '--port', String(w.port)], {
    ...env, PLIMO_LAUNCH_TOKEN: TOKEN, PLIMO_MCP_ROUTER_URL: router,
    PLIMO_IDENTITY_ISSUER: fieldOf(stand.output(), 'identity'), PLIMO_PUBLIC_CONTENT_BASE: fieldOf(stand.output(), 'content'),
  });
  w.backend = backend;
  w.procs.push(backend);
  await until(async () => (await w.api('/health').catch(() => null))?.status === 200, 'vyn-backend', 60000);
  return w;
}

export async function stopWorld(w) {
  if (!w) return;
  if (w.sshd) {
    w.sshd.child.stdin.end();
    const ended = new Promise((r) => w.sshd.child.once('exit', r));
    const timer = setTimeout(() => w.sshd.child.kill('SIGTERM'), 30000);
    await ended;
    clearTimeout(timer);
  }
  for (const proc of [...w.procs].reverse()) await stop(proc, proc === w.backend ? 'SIGKILL' : 'SIGTERM');
  fs.rmSync(w.tmp, { recursive: true, force: true });
}

/// A request to the backend with the launch token.
export function apiOf(w) {
  return (route, init = {}) => fetch(`${w.base}${route}`, {
    ...init, headers: { 'X-Plimo-Token': TOKEN, 'Content-Type': 'application/json', ...(init.headers ?? {}) },
  });
}

/// Signs the backend in through the device flow: opening the code's page
/// approves it at the identity stand-in.
export async function signIn(w) {
  await pollCodesEverySecond(w.router);
  const login = await (await w.api('/api/auth/login', { method: 'POST', body: '{}' })).json();
  await fetch(login.verification_uri_complete);
  await until(async () => (await (await w.api('/api/auth/status')).json()).authenticated === true, 'the sign-in', 60000);
}

/// Sends a line to the fixture sshd program and waits for its answer line.
export async function sshdCommand(w, line, answer) {
  const before = w.sshd.output().length;
  w.sshd.child.stdin.write(`${line}\n`);
  await until(() => w.sshd.output().slice(before).split('\n').includes(answer), `the fixture's "${answer}"`, 60000);
}

// ------------------------------------------------------------ page helpers

// The UI commands a page posts, in order.
export function watchCommands(page) {
  const sent = [];
  page.on('request', (req) => {
    if (!req.url().endsWith('/api/ui/cmd')) return;
    try {
      sent.push(JSON.parse(req.postData()));
    } catch { /* not a command */ }
  });
  return sent;
}

export async function ready(page) {
  await page.waitForFunction(() => window.vyn.state.transport.streamAuthenticated, null, { timeout: 30000 });
  await pastSplash(page);
}

export const rows = (page) => page.$$eval('#workspace-list .workspace-item', (items) => items.map((i) => ({
  id: i.dataset.workspaceId, mark: i.querySelector('.workspace-item-mark').textContent,
  name: i.querySelector('.workspace-item-name').textContent, active: i.classList.contains('is-active'),
  busy: i.classList.contains('is-busy'), badge: i.querySelector('.workspace-item-badge')?.title ?? null,
})));
// The seeding of storage opens /seed, which the backend answers with 404;
// nothing else may fail but the routes a test names.
export function clean(seen, failing = [], allowStatus = []) {
  const expected = (url) => url.endsWith('/seed') || failing.some((p) => new URL(url).pathname === p);
  assert.deepEqual(seen.statuses.filter((x) => x.status >= 400 && !expected(x.url)), []);
  assertClean(assert, seen, { allowStatus: [400, 403, 404, ...allowStatus] });
}

let toolCallId = 9000;

/// One tool call of `server` ("os", "ui", "browser") for `task` as the
/// router would send it through the tunnel, and its answer: {isError, text}.
export async function tunnelToolCall(w, task, server, name, args, { runId = 'run-tools', ms = 60000 } = {}) {
  toolCallId += 1;
  const id = toolCallId;
  const control = (route, body) => fetch(`${w.router}${route}`, {
    method: body ? 'POST' : 'GET', headers: { 'Content-Type': 'application/json' }, body: body ? JSON.stringify(body) : undefined,
  }).then((r) => r.json());
  await control('/_stand_in/tunnel/send', {
    frame: {
      type: 'rpc_request', task_id: task, server_id: server, run_id: runId,
      jsonrpc: { jsonrpc: '2.0', id, method: 'tools/call', params: { name, arguments: args } },
    },
  });
  let answer = null;
  await until(async () => {
    const { frames } = await control('/_stand_in/tunnel');
    answer = frames.map((f) => f.frame).find((f) => f.type === 'rpc_response' && f.jsonrpc?.id === id) ?? null;
    return answer;
  }, `the answer to ${name}`, ms);
  const { result } = answer.jsonrpc;
  return { isError: result.isError === true, text: result.content?.[0]?.text ?? '' };
}
