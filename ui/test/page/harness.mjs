// What the page tests share: the built page served on loopback, Debian's
// chromium through playwright-core, and the page's observable failures.
//
// Until the backend serves the page itself, a small server here stands in
// for it: the template stamped as the backend stamps it, the static files
// with their content types, the page's content security policy, the launch
// token check on /api/, and scripted /api/version and /api/news answers.
import http from 'node:http';
import net from 'node:net';
import { spawn } from 'node:child_process';
import zlib from 'node:zlib';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { before, after } from 'node:test';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const STATIC_DIR = process.env.PLIMO_UI_STATIC_DIR || path.resolve(here, '../../dist/static');
export const CHROMIUM = process.env.PLIMO_CHROMIUM || '/usr/bin/chromium';
export const TOKEN = 'test-launch-token-0123456789abcdefghijklm';
export const SHOTS_DIR = process.env.PLIMO_UI_SHOTS_DIR || path.join(os.tmpdir(), 'plimo-page-shots');

const CSP = [
  "default-src 'self'", "script-src 'self' 'unsafe-inline'", "style-src 'self' 'unsafe-inline'", "img-src 'self' data: blob:",
  "font-src 'self' data:", "media-src 'self' blob: data:", "connect-src 'self' http://127.0.0.1:9", "frame-src 'none'",
  "object-src 'none'", "base-uri 'self'", "form-action 'self'",
].join('; ');

const TYPES = { '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8', '.html': 'text/html; charset=utf-8' };
export const contentTypeOf = (file) => TYPES[path.extname(file)] ?? 'application/octet-stream';

/// Starts the stand-in server on 127.0.0.1 at a free port. `pages` maps
/// extra paths to HTML; `gzip` compresses text answers as the backend does.
export async function startServer({ pages = {}, gzip = false } = {}) {
  const srv = {
    requests: [],
    version: { status: 200, body: JSON.stringify({ version: '0.5.0' }) },
    news: { status: 200, body: JSON.stringify({ items: [] }), etag: '"n1"' },
    ui: fakeUi(),
  };
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    srv.requests.push({ path: url.pathname, search: url.search, headers: req.headers });
    const send = (status, headers, body) => {
      const text = /^(text\/|application\/json)/.test(headers['content-type'] ?? '');
      if (gzip && text && body && body.length >= 500 && /\bgzip\b/.test(req.headers['accept-encoding'] ?? '')) {
        body = zlib.gzipSync(body);
        headers = { ...headers, 'content-encoding': 'gzip' };
      }
      res.writeHead(status, headers);
      res.end(body);
    };
    if (pages[url.pathname]) return send(200, { 'content-type': TYPES['.html'] }, pages[url.pathname]);
    if (url.pathname === '/seed') return send(200, { 'content-type': 'text/html' }, '<!doctype html><link rel="icon" href="data:,"><title>seed</title>');
    if (url.pathname === '/') {
      const page = fs.readFileSync(path.join(STATIC_DIR, 'index.html'), 'utf8')
        .replaceAll('/static/app.js', '/static/app.js?v=t').replaceAll('__VYN_VERSION__', '0.4.1')
        .replaceAll('__PLIMO_DESKTOP_FLAG__', '0');
      return send(200, { 'content-type': TYPES['.html'], 'cache-control': 'no-store', 'content-security-policy': CSP }, page);
    }
    if (url.pathname.startsWith('/static/')) {
      const file = path.resolve(STATIC_DIR, `.${url.pathname.slice(7)}`);
      if (!file.startsWith(STATIC_DIR + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) return send(404, {}, '');
      return send(200, { 'content-type': contentTypeOf(file) }, fs.readFileSync(file));
    }
    // An event stream cannot send headers: its token comes as a query parameter.
    if (url.pathname === '/api/ui/events' && url.searchParams.get('token') === TOKEN) return srv.ui.openStream(req, res, url);
    if (url.pathname.startsWith('/api/')) {
      if (req.headers['x-plimo-token'] !== TOKEN) return send(401, { 'content-type': 'application/json' }, '{"error":"missing or invalid launch token"}');
      if (url.pathname === '/api/version') return send(srv.version.status, { 'content-type': 'application/json' }, srv.version.body);
      if (url.pathname === '/api/news') {
        const n = srv.news;
        if (n.etag && req.headers['if-none-match'] === n.etag) return send(304, { etag: n.etag }, '');
        return send(n.status, { 'content-type': 'application/json', ...(n.etag ? { etag: n.etag } : {}) }, n.body);
      }
    }
    if (url.pathname === '/health' || (url.pathname.startsWith('/api/') && req.headers['x-plimo-token'] === TOKEN)) {
      const answer = await srv.ui.answer(req, url);
      if (answer) return send(answer.status, { 'content-type': 'application/json', ...(answer.headers ?? {}) }, answer.body);
    }
    return send(404, { 'content-type': 'application/json' }, '{"error":"not found"}');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  srv.base = `http://127.0.0.1:${server.address().port}`;
  srv.apiRequests = (p) => srv.requests.filter((r) => r.path === p);
  srv.close = () => new Promise((resolve) => {
    srv.ui.endStreams();
    server.close(resolve);
    server.closeAllConnections();
  });
  return srv;
}

const readBody = (req) => new Promise((resolve) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
  req.on('error', () => resolve(''));
});

/// A fresh script of the UI channels for the next test (open streams end).
export function resetUi(srv) {
  srv.ui.endStreams();
  srv.ui = fakeUi();
  return srv.ui;
}

/// The backend's UI channels as the page tests script them: the session
/// request, the event stream, the command endpoint, /health and the sign-in
/// routes. Each answer is a function a test may replace; every request is
/// recorded. `emit` writes one message to the open streams.
function fakeUi() {
  let sessions = 0;
  const ui = {
    sessionRequests: [],
    commands: [],
    streams: [],
    streamRequests: [],
    authRequests: [],
    nextEventId: 1,
    session: (body) => ({ ok: true, session_id: body.session_id || `sess-${++sessions}`, client_id: body.client_id || `client-${sessions}` }),
    command: () => ({ ok: true }),
    health: () => ({ ok: true }),
    authStatus: () => ({ authenticated: true, user: { preferred_username: 'tester' } }),
    login: () => ({ verification_uri_complete: 'http://127.0.0.1:9/verify?code=ABCD-EFGH', user_code: 'ABCD-EFGH' }),
    logout: () => ({ ok: true, authenticated: false }),
    onStream: () => {},
    // The file panel's reads of a bound workspace: an empty folder outside
    // any repository.
    fsTree: () => ({ entries: [] }),
    fsGit: () => ({ ok: true, roots: [], files: {}, dirs: {}, git_available: true }),
  };
  // A reply: a plain object (200 with its JSON), or { status, json | raw, delayMs }.
  const shape = async (reply) => {
    if (reply && typeof reply === 'object' && 'status' in reply && ('json' in reply || 'raw' in reply)) {
      if (reply.delayMs) await new Promise((r) => setTimeout(r, reply.delayMs));
      return { status: reply.status, body: 'raw' in reply ? reply.raw : JSON.stringify(reply.json) };
    }
    return { status: 200, body: JSON.stringify(reply ?? {}) };
  };
  ui.answer = async (req, url) => {
    const p = url.pathname;
    if (p === '/health') return shape(await ui.health());
    if (p === '/api/ui/session' && req.method === 'POST') {
      const text = await readBody(req);
      let body = {};
      try { body = JSON.parse(text); } catch { /* recorded as sent */ }
      ui.sessionRequests.push({ body, at: Date.now() });
      return shape(await ui.session(body));
    }
    if (p === '/api/ui/cmd' && req.method === 'POST') {
      let cmd = null;
      try { cmd = JSON.parse(await readBody(req)); } catch { /* recorded as null */ }
      const entry = { cmd, at: Date.now() };
      ui.commands.push(entry);
      const reply = await shape(await ui.command(cmd));
      entry.answeredAt = Date.now();
      return reply;
    }
    if (p === '/api/fs/tree' && req.method === 'GET') return shape(await ui.fsTree(url));
    if (p === '/api/fs/git' && req.method === 'GET') return shape(await ui.fsGit(url));
    if (p.startsWith('/api/auth/')) {
      if (req.method === 'POST') await readBody(req);
      ui.authRequests.push({ path: p, method: req.method });
      if (p === '/api/auth/status') return shape(await ui.authStatus());
      if (p === '/api/auth/login') return shape(await ui.login());
      if (p === '/api/auth/logout') return shape(await ui.logout());
    }
    return null;
  };
  ui.openStream = (req, res, url) => {
    const stream = { res, sid: url.searchParams.get('sid'), since: url.searchParams.get('since'), lastEventId: req.headers['last-event-id'] ?? null };
    ui.streamRequests.push({ sid: stream.sid, since: stream.since, lastEventId: stream.lastEventId });
    res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
    res.write(': open\n\n');
    ui.streams.push(stream);
    res.on('close', () => { ui.streams = ui.streams.filter((x) => x !== stream); });
    ui.onStream(stream);
  };
  /// Writes `msg` (an object, or raw data text) with the next event id, or `id`.
  ui.emit = (msg, { id, stream } = {}) => {
    const eventId = id ?? ui.nextEventId++;
    const data = typeof msg === 'string' ? msg : JSON.stringify(msg);
    const frame = `id: ${eventId}\nevent: message\ndata: ${data}\n\n`;
    for (const st of stream ? [stream] : ui.streams) st.res.write(frame);
    return eventId;
  };
  ui.endStreams = () => {
    for (const st of ui.streams) st.res.end();
    ui.streams = [];
  };
  /// Waits (bounded) until a stream is open; returns the newest.
  ui.waitStream = async (ms = 10000) => {
    await until(() => ui.streams.length > 0, 'an open event stream', ms);
    return ui.streams[ui.streams.length - 1];
  };
  return ui;
}

/// The features playwright-core itself turns off in the chromium it launches.
/// Chromium keeps only the last --disable-features it is given, so a list of
/// our own must repeat these (page/browser_flags.test.mjs checks that it does).
export const PLAYWRIGHT_DISABLED_FEATURES = ['AvoidUnnecessaryBeforeUnloadCheckSync', 'DestroyProfileOnBrowserClose',
  'HttpsUpgrades', 'HttpsFirstBalancedModeAutoEnable', 'LensOverlay', 'MediaRouter', 'PaintHolding',
  'ThirdPartyStoragePartitioning', 'AvoidCorsURLLoaderRestartOnRedirect', 'TcpPortRandomizationWin', 'OptimizationHints',
  'NetworkTimeServiceQuerying', 'AimEnabled', 'PreconnectToSearch', 'msForceBrowserSignIn',
  'msEdgeUpdateLaunchServicesPreferredVersion'];

/// The browser's own address-bar popup, which headless chromium builds as a
/// web page of its own (a renderer loading some hundred modules) for every
/// window, that is for every page a test opens: about as much CPU as the
/// page under test takes to load. No test uses the address bar; the page's
/// own rendering and scripts are untouched.
export const UNUSED_BROWSER_FEATURES = ['WebUIOmniboxPopup', 'WebUIOmniboxAimPopup', 'WebUIOmniboxFullPopup'];

/// Debian's chromium, headless; `extra` arguments go after the common ones
/// (a --disable-features among them would replace the list below).
export function launchBrowser(extra = []) {
  const disabled = [...PLAYWRIGHT_DISABLED_FEATURES, ...UNUSED_BROWSER_FEATURES];
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', `--disable-features=${disabled.join(',')}`, ...extra],
  });
}

/// A fresh context and page with its failures collected. `storage` is written
/// into local storage before the page is opened; `clock` installs a paused
/// page clock first; `prepare(context)` runs on the fresh context before its
/// page exists (an init script added there runs before the page's own from
/// the first load on, where adding it later would take a reload).
export async function openPage(browser, srv, opts = {}) {
  const context = await browser.newContext({
    viewport: opts.viewport ?? { width: 1280, height: 800 },
    ...(opts.deviceScaleFactor ? { deviceScaleFactor: opts.deviceScaleFactor } : {}),
    locale: opts.locale ?? 'en-US',
    colorScheme: opts.colorScheme ?? 'light',
  });
  // Reports of the page's content security policy, gathered from the first
  // script on; a call to an operation nobody provided throws (src/lib/plugs.js).
  await context.addInitScript(() => {
    window.__PLIMO_STRICT_PLUGS__ = true;
    window.__policyReports = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__policyReports.push(`${e.violatedDirective} ${e.blockedURI}`));
  });
  if (opts.prepare) await opts.prepare(context);
  const page = await context.newPage();
  const seen = { errors: [], pageErrors: [], requests: [], statuses: [] };
  page.on('console', (m) => { if (m.type() === 'error') seen.errors.push(m.text()); });
  page.on('pageerror', (e) => seen.pageErrors.push(String(e)));
  page.on('request', (r) => seen.requests.push(r.url()));
  page.on('response', (r) => seen.statuses.push({ url: r.url(), status: r.status() }));
  if (opts.storage) {
    await page.goto(`${srv.base}/seed`);
    await page.evaluate((entries) => {
      for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
    }, opts.storage);
  }
  if (opts.clock) {
    // The page clock stands still until a test moves it.
    const start = Date.parse('2026-12-18T10:00:00Z');
    await page.clock.install({ time: start });
    await page.clock.pauseAt(start + 1000);
  }
  const query = opts.token === false ? '' : `?token=${TOKEN}`;
  await page.goto(`${srv.base}/${query}`);
  await page.waitForFunction(() => window.vyn !== undefined, null, { timeout: 10000 });
  return { context, page, seen };
}

/// The page's main script built from `source`, a page test's own start of
/// the page (ui/src/boot.js started with stand-ins for some operations; its
/// imports are relative to ui/src/), bundled as the page's build bundles
/// ui/src/main.js. The source stays in the test: node's runner would take a
/// script file under test/ for a test of its own.
export async function bundlePageScript(source) {
  const esbuild = await import('esbuild');
  const out = await esbuild.build({
    stdin: { contents: source, resolveDir: path.resolve(here, '../../src'), sourcefile: 'test_page.js' },
    bundle: true, format: 'iife', target: ['es2020'], charset: 'utf8', write: false, logLevel: 'warning',
  });
  return out.outputFiles[0].text;
}

/// An `openPage` `prepare` that serves `script` as the page's main script.
export const servePageScript = (script) => (context) => context.route('**/static/app.js*', (route) => route.fulfill({
  status: 200, contentType: contentTypeOf('app.js'), body: script,
}));

/// The page's content security policy reports so far.
export const policyReports = (page) => page.evaluate(() => window.__policyReports);

/// The failures every test rules out: console errors (a policy report among
/// them), uncaught page errors, requests that leave loopback.
export function assertClean(assert, seen, { allowStatus = [] } = {}) {
  assert.deepEqual(seen.pageErrors, [], 'page errors');
  const errors = seen.errors.filter((e) => !allowStatus.some((s) => e.includes(`status of ${s}`)));
  assert.deepEqual(errors, [], 'console errors');
  for (const url of seen.requests) {
    const host = new URL(url).hostname;
    assert.ok(url.startsWith('data:') || host === '127.0.0.1' || host === 'localhost', `left loopback: ${url}`);
  }
}

export function shotPath(name) {
  fs.mkdirSync(SHOTS_DIR, { recursive: true });
  return path.join(SHOTS_DIR, name);
}

/// Lets the splash go now (as a first chat list would) and waits until it has.
/// The page checks for its removal each frame: a check from here would come
/// back at ever longer intervals, each a round trip that a busy machine makes
/// slower still.
export async function pastSplash(page) {
  await page.evaluate(() => window.vyn.hideSplash());
  await page.waitForFunction(() => !document.getElementById('boot-splash'), null, { polling: 'raf', timeout: 5000 });
}

/// Emits the messages on the scripted stream `ui`, then waits until the page
/// has handled a marker sent behind them.
export async function emitAndWait(ui, page, messages) {
  for (const m of messages) ui.emit(m);
  const marker = ui.emit({ type: 'marker' });
  await page.waitForFunction((id) => window.vyn.state.transport.lastEventId === id, marker);
}

/// A free loopback port, found by listening on port 0 and closing again.
export function freePort() {
  return new Promise((resolve) => {
    const probe = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

/// Starts a program with extra environment; its output (both streams) is
/// gathered for `output()`. `stdin` 'pipe' gives it an input to write to.
export function startProcess(program, args, env, stdin = 'ignore') {
  const child = spawn(program, args, { env: { ...process.env, ...env }, stdio: [stdin, 'pipe', 'pipe'] });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { out += d; });
  return { child, output: () => out };
}

/// Sends `signal` to a process of startProcess (if it still runs) and waits for its end.
export async function stopProcess(proc, signal) {
  if (!proc || proc.child.exitCode !== null || proc.child.signalCode !== null) return;
  const gone = new Promise((r) => proc.child.once('exit', r));
  proc.child.kill(signal);
  await gone;
}

// ------------------------------------------------------------ a real backend

/// The programs of the suites that run a real backend beside the page; such
/// a suite is skipped, for this reason, when the build did not name them.
export const BACKEND = process.env.PLIMO_VYN_BACKEND;
export const STAND_INS = process.env.PLIMO_STAND_INS;
export const NEEDS_BACKEND = !BACKEND || !STAND_INS ? 'PLIMO_VYN_BACKEND and PLIMO_STAND_INS name the programs' : false;

/// The value of a `name=value` line a program printed.
export const fieldOf = (text, name) => text.match(new RegExp(`^${name}=(.*)$`, 'm'))?.[1];

/// The stand-ins on loopback with their demo agent and `args`, once they
/// printed their ready line: a process of `start` (startProcess unless told)
/// whose field(name) is an address they printed (router, identity, content).
export async function startStandIns(args = [], { start = startProcess } = {}) {
  const stand = start(STAND_INS, ['--demo', '--host', '127.0.0.1', ...args], {});
  await until(() => /^ready$/m.test(stand.output()), 'the stand-ins', 20000);
  stand.field = (name) => fieldOf(stand.output(), name);
  return stand;
}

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

/// A vyn-backend on a free loopback port with the launch token, talking to
/// the stand-ins `stand`, its environment `env` on top (its HOME and state
/// folder), once it answers: a process of `start` with its `port` (a free
/// one unless told) and `base`.
export async function startBackend(stand, env, { start = startProcess, port: fixed = null } = {}) {
  const port = fixed ?? await freePort();
  const backend = start(BACKEND, ['serve', '--host', '127.0.0.1', '--port', String(port)], {
    PLIMO_LAUNCH_TOKEN: TOKEN, PLIMO_MCP_ROUTER_URL: stand.field('router'),
    PLIMO_IDENTITY_ISSUER: stand.field('identity'), PLIMO_PUBLIC_CONTENT_BASE: stand.field('content'), ...env,
  });
  backend.port = port;
  backend.base = `http://127.0.0.1:${port}`;
  await backendAnswers(backend.base);
  return backend;
}

/// A request to the backend at `base` with the launch token.
export function backendApi(base) {
  return (route, init = {}) => fetch(`${base}${route}`, {
    ...init, headers: { 'X-Plimo-Token': TOKEN, 'Content-Type': 'application/json', ...(init.headers ?? {}) },
  });
}

/// Signs the backend that `api` (of backendApi) reaches in through the
/// device flow: opening the code's page approves it at the identity stand-in.
export async function signInBackend(api) {
  const login = await (await api('/api/auth/login', { method: 'POST', body: '{}' })).json();
  await fetch(login.verification_uri_complete);
  await until(async () => (await (await api('/api/auth/status')).json()).authenticated === true, 'the sign-in', 60000);
}

/// Asks the identity stand-in behind `base` (any of the stand-ins' origins)
/// to have its device codes polled every second. The backend waits one
/// interval before its first poll, and the stand-in's default of five seconds
/// was most of each sign-in's time; the sign-in itself is the same.
export async function pollCodesEverySecond(base) {
  const res = await fetch(`${base}/_stand_in/identity/timing`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ interval: 1, expires_in: 600 }),
  });
  if (res.status !== 200) throw new Error(`the identity stand-in's timing: ${res.status}`);
}

/// Polls `check` (bounded) until it gives a true value.
export async function until(check, what, ms = 10000) {
  const end = Date.now() + ms;
  for (;;) {
    if (await check()) return;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

/// Chromium's arguments that let frames follow one another as soon as the
/// last is drawn instead of at the display's 60 a second. For files whose
/// tests walk long chats a frame or two per step against the scripted
/// stream: the steps then take what the page's work takes. A frame that
/// takes long still does, and the page's own timers are unchanged. Not for
/// files with a backend beside the browser: a wait polled each frame turns
/// into a busy loop that takes the cores the backend needs.
export const UNCAPPED_FRAMES = ['--disable-frame-rate-limit', '--disable-gpu-vsync'];

/// One loopback server and one browser for a test file, started before its
/// tests and ended after them; `browserArgs` go to launchBrowser. Returns a
/// holder filled in `before`.
export function suite(serverOptions, browserArgs = []) {
  const s = { srv: null, browser: null };
  before(async () => {
    s.srv = await startServer(serverOptions);
    s.browser = await launchBrowser(browserArgs);
  });
  after(async () => {
    await s.browser?.close();
    await s.srv?.close();
  });
  return s;
}

/// Runs `fn({ page, seen })` on a fresh page and closes its context after.
export async function withPage(s, opts, fn) {
  const opened = await openPage(s.browser, s.srv, opts);
  try {
    return await fn(opened);
  } finally {
    await opened.context.close();
  }
}

/// Answers the page's own dialog (ui/src/shell/ask.js) once it is open:
/// with `text` typed into a question, OK, or Cancel when `text` is null.
/// Gives the dialog's kind and message.
export async function answerAsk(page, text) {
  const dialog = await page.waitForSelector('.page-ask', { timeout: 10000 });
  const asked = await dialog.evaluate((d) => ({ kind: d.dataset.ask, message: d.querySelector('.page-ask-message').textContent }));
  if (text === null) await page.click('.page-ask .page-ask-cancel');
  else {
    if (typeof text === 'string') await page.fill('.page-ask .page-ask-input', text);
    await page.click('.page-ask .page-ask-ok');
  }
  // This dialog gone (an answer may open the next one at once).
  await page.waitForFunction((d) => !d.isConnected, dialog, { timeout: 10000 });
  return asked;
}
