// What the workspace suites (and the suggestion benchmark) run against: the
// stand-ins, optionally the fixture sshd (vyn_page_sshd), and one vyn-backend
// on loopback, signed in through the identity stand-in before any page opens.
import { before, after } from 'node:test';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import assert from 'node:assert/strict';
import { until, assertClean, pastSplash, pollCodesEverySecond, fieldOf, startProcess, stopProcess, startStandIns, startBackend, launchBrowser, backendApi, signInBackend } from '../page/harness.mjs';

export { BACKEND, STAND_INS, NEEDS_BACKEND } from '../page/harness.mjs';
export const PAGE_SSHD = process.env.PLIMO_PAGE_SSHD;

/// Starts the world. With `sshd`, the backend gets the fixture's HOME, PATH
/// and state folder; otherwise a fresh temporary HOME.
export async function startWorld({ sshd = false } = {}) {
  const w = { procs: [] };
  const keep = (proc) => {
    w.procs.push(proc);
    return proc;
  };
  w.tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'plimo-page-ws-'));
  const stand = await startStandIns([], { start: (...a) => keep(startProcess(...a)) });
  w.router = stand.field('router');
  let env;
  if (sshd) {
    const fixture = startProcess(PAGE_SSHD, [], {}, 'pipe');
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
  w.backend = await startBackend(stand, env, { start: (...a) => keep(startProcess(...a)) });
  w.port = w.backend.port;
  w.base = w.backend.base;
  w.api = backendApi(w.base);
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
  for (const proc of [...w.procs].reverse()) await stopProcess(proc, proc === w.backend ? 'SIGKILL' : 'SIGTERM');
  fs.rmSync(w.tmp, { recursive: true, force: true });
}

/// Signs the backend in through the device flow.
export async function signIn(w) {
  await pollCodesEverySecond(w.router);
  await signInBackend(w.api);
}

// A world signed in, its folders readied by `prepare(w)` before, and a
// chromium: {w, browser}. What it started is ended again when a step fails.
async function openSignedInWorld({ sshd, prepare }) {
  const w = await startWorld({ sshd });
  try {
    await prepare(w);
    await signIn(w);
    return { w, browser: await launchBrowser() };
  } catch (e) {
    await stopWorld(w);
    throw e;
  }
}

/// One signed-in world (with the fixture sshd when `sshd`) and one chromium
/// for a test file, started before its tests unless `skip` says why not and
/// ended after them: a holder filled in `before`, {w, browser}, as suite()
/// gives one for the scripted page. `prepare(w)` readies the world's
/// folders before the sign-in.
export function signedInSuite(skip, { sshd = false, prepare = () => {} } = {}) {
  const s = { w: null, browser: null };
  before(async () => {
    if (skip) return;
    Object.assign(s, await openSignedInWorld({ sshd, prepare }));
  });
  after(async () => {
    await s.browser?.close();
    await stopWorld(s.w);
  });
  return s;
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

/// Adds `folder` as the focused workspace, sends "hello" and waits for the
/// demo agent's run to end: the chat it ran in, for the tool calls the
/// router then sends for it.
export async function chatAfterOneRun(page, folder) {
  await page.evaluate((p) => window.vyn.sendCommand({ type: 'workspace_add', path: p }), folder);
  await page.waitForFunction(() => window.vyn.state.focusedWorkspaceId !== '');
  await page.waitForFunction(() => !document.getElementById('composer-input').disabled);
  await page.fill('#composer-input', 'hello');
  await page.click('#send-btn');
  await page.waitForFunction(() => window.vyn.state.activeChatId && !window.vyn.isTaskBusy(window.vyn.state.activeChatId)
    && document.querySelector('#messages .ai-turn:not(.is-live)'), null, { timeout: 60000 });
  return page.evaluate(() => window.vyn.state.activeChatId);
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
