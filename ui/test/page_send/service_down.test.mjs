// The page while what it talks to goes away, with the page left open: the
// stand-ins (the agent service) stopped while a message is sent, and the
// backend restarted with nowhere to keep the sign-in (no keyring).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launchBrowser, openPage, shotPath, pastSplash, until, TOKEN, freePort, startProcess as start, stopProcess as stop } from '../page/harness.mjs';
import { backendAnswers } from './world.mjs';

const BACKEND = process.env.PLIMO_VYN_BACKEND;
const STAND_INS = process.env.PLIMO_STAND_INS;
const skip = !BACKEND || !STAND_INS ? 'PLIMO_VYN_BACKEND and PLIMO_STAND_INS name the programs' : false;

let home;
let browser;
let stand;
let backend;
let fields;
let port;
const base = () => `http://127.0.0.1:${port}`;

// The stand-ins on their state folder, which keeps their ports (and the
// sign-in they granted) across a restart.
async function startStandIns() {
  stand = start(STAND_INS, ['--demo', '--host', '127.0.0.1', '--state-dir', path.join(home, 'stand-ins')], {});
  await until(() => /^ready$/m.test(stand.output()), 'the stand-ins', 20000);
  const field = (name) => stand.output().match(new RegExp(`^${name}=(.*)$`, 'm'))?.[1];
  fields = { router: field('router'), identity: field('identity'), content: field('content') };
}

// The backend on its fixed port and state folder; its session bus leads
// nowhere, so it has no keyring to keep a sign-in in.
async function startBackend() {
  backend = start(BACKEND, ['serve', '--host', '127.0.0.1', '--port', String(port)], {
    HOME: home, PLIMO_DATA_DIR: path.join(home, 'state'), PLIMO_LAUNCH_TOKEN: TOKEN, PLIMO_MCP_ROUTER_URL: fields.router,
    PLIMO_IDENTITY_ISSUER: fields.identity, PLIMO_PUBLIC_CONTENT_BASE: fields.content,
    DBUS_SESSION_BUS_ADDRESS: `unix:path=${path.join(home, 'no-bus')}`,
  });
  await backendAnswers(base());
}

before(async () => {
  if (skip) return;
  home = fs.mkdtempSync(path.join(os.tmpdir(), 'plimo-page-down-'));
  fs.mkdirSync(path.join(home, 'project'));
  fs.writeFileSync(path.join(home, 'project', 'README.md'), '# project\n');
  port = await freePort();
  await startStandIns();
  await startBackend();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await stop(backend, 'SIGKILL');
  await stop(stand, 'SIGTERM');
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

const answeredTurns = (page) => page.evaluate(() => [...document.querySelectorAll('#messages .ai-turn')].filter((t) => t.querySelector('.msg-ai')).length);
const answered = (page, n) => page.waitForFunction((count) => {
  const turns = [...document.querySelectorAll('#messages .ai-turn')].filter((t) => t.querySelector('.msg-ai'));
  return turns.length >= count && document.getElementById('send-btn').textContent === 'Send';
}, n, { timeout: 90000 });

let shared;

async function signedInPage() {
  if (shared) return shared;
  const { context, page } = await openPage(browser, { base: base() }, {});
  await pastSplash(page);
  await page.waitForFunction(() => window.vyn.state.transport.sseReady);
  await page.click('#disclaimer-ok').catch(() => {});
  await page.evaluate(() => {
    window.open = () => null;
    window.vyn.startDeviceLogin();
  });
  await page.waitForFunction(() => window.vyn.state.auth.signedIn && window.vyn.state.transport.streamAuthenticated, null, { timeout: 60000 });
  await page.keyboard.press('Escape');
  await page.evaluate((p) => window.vyn.sendCommand({ type: 'workspace_add', path: p }), path.join(home, 'project'));
  await page.waitForFunction(() => window.vyn.state.readyOk && window.vyn.state.readyTaskId, null, { timeout: 30000 });
  await page.fill('#composer-input', 'while all is up');
  await page.click('#send-btn');
  await answered(page, 1);
  shared = { context, page };
  return shared;
}

test('a message sent while the agent service is down says so, and resolves when it is back', { skip, timeout: 300000 }, async () => {
  const { page } = await signedInPage();
  await stop(stand, 'SIGTERM');
  await page.waitForFunction(() => window.vyn.state.transport.tunnelState === 'bad', null, { timeout: 60000 });

  await page.fill('#composer-input', 'while the service is down');
  await page.click('#send-btn');
  // The turn says the service is out of reach and the message waits; no
  // "Thinking" placeholder looks as if an answer were coming.
  await page.waitForSelector('#messages .ai-turn.is-unreachable', { timeout: 30000 });
  assert.equal(await page.textContent('#messages .ai-turn.is-unreachable .message-ai-pending-text'),
    'The agent service cannot be reached — the message is waiting to be sent');
  await page.screenshot({ path: shotPath('send-service-unreachable.png') });
  await page.evaluate(() => window.i18n.apply('ru'));
  assert.equal(await page.textContent('#messages .ai-turn.is-unreachable .message-ai-pending-text'), 'Сервис агента недоступен — сообщение ждёт отправки');
  await page.evaluate(() => window.i18n.apply('en'));

  await startStandIns();
  // Either outcome is a resolution: the message answered, or handed back
  // to the composer with the reason. Nothing is left waiting.
  await page.waitForFunction(() => {
    const turns = [...document.querySelectorAll('#messages .ai-turn')].filter((t) => t.querySelector('.msg-ai'));
    const answeredNow = turns.length >= 2 && document.getElementById('send-btn').textContent === 'Send';
    const handedBack = document.getElementById('composer-input').value === 'while the service is down';
    return (answeredNow || handedBack) && !document.querySelector('#messages .ai-turn.is-pending-thinking');
  }, null, { timeout: 120000 });
  assert.equal(await page.locator('#messages .ai-turn.is-unreachable').count(), 0);
  if ((await answeredTurns(page)) >= 2) {
    assert.equal(await page.locator('#messages .msg-user', { hasText: 'while the service is down' }).count(), 1);
    assert.equal(await page.inputValue('#composer-input'), '');
  } else {
    assert.equal(await page.locator('#messages .msg-user', { hasText: 'while the service is down' }).count(), 0);
    const said = await page.$$eval('.app-toast-text', (n) => n.map((x) => x.textContent));
    assert.ok(said.some((t) => t.startsWith('The agent service could not be reached')), said.join(' | '));
  }
  // The service answers again.
  await page.waitForFunction(() => window.vyn.state.transport.tunnelState !== 'bad', null, { timeout: 60000 });
  const before = await answeredTurns(page);
  await page.fill('#composer-input', 'and now');
  await page.click('#send-btn');
  await answered(page, before + 1);
});

test('a message the service never takes comes back to the composer saying the service could not be reached', { skip, timeout: 300000 }, async () => {
  const { page } = await signedInPage();
  await stop(stand, 'SIGTERM');
  try {
    await page.waitForFunction(() => window.vyn.state.transport.tunnelState === 'bad', null, { timeout: 60000 });
    const before = await page.locator('#messages .msg-user').count();
    // The backend's answer to this send, whenever it comes beside the
    // error line that says the same.
    const answers = [];
    const onAnswer = (r) => {
      if (!r.url().includes('/api/ui/cmd') || !(r.request().postData() ?? '').includes('nobody is there')) return;
      r.json().then((a) => answers.push(a), () => answers.push(null));
    };
    page.on('response', onAnswer);
    await page.fill('#composer-input', 'nobody is there');
    await page.click('#send-btn');
    await page.waitForSelector('#messages .ai-turn.is-unreachable', { timeout: 30000 });
    // The backend waits for the service for its limit, then gives the
    // message up: it goes back to the composer with the reason.
    await page.waitForFunction(() => document.getElementById('composer-input').value === 'nobody is there'
      && !document.querySelector('#messages .ai-turn.is-pending-thinking'), null, { timeout: 120000 });
    // The road: given up before anything of it was stored, for the service
    // being out of reach, and the answer names that reason itself.
    await until(() => answers.length === 1, 'the answer to the send', 60000);
    page.off('response', onAnswer);
    assert.deepEqual([answers[0]?.ok, answers[0]?.committed, answers[0]?.phase, answers[0]?.error],
      [false, false, 'pre_commit', 'tunnel_not_ready'], JSON.stringify(answers[0]));
    assert.equal(await page.locator('#messages .msg-user').count(), before);
    const said = await page.$$eval('.app-toast-text', (n) => n.map((x) => x.textContent));
    assert.ok(said.some((t) => t.startsWith('The agent service could not be reached')), said.join(' | '));
    assert.equal(await page.textContent('#send-btn'), 'Send');
    await page.screenshot({ path: shotPath('send-service-gave-up.png') });
  } finally {
    await startStandIns();
  }
  await page.waitForFunction(() => window.vyn.state.transport.tunnelState !== 'bad', null, { timeout: 60000 });
  const before = await answeredTurns(page);
  await page.click('#send-btn');
  await answered(page, before + 1);
});

test('a backend restarted without the sign-in shows the sign-in gate', { skip, timeout: 300000 }, async () => {
  const { page, context } = await signedInPage();
  try {
    assert.ok(await page.isHidden('#chat-auth-gate'));
    await stop(backend, 'SIGTERM');
    await startBackend();
    // The page reconnects by itself and learns that nobody is signed in.
    await page.waitForSelector('#chat-auth-gate:not(.hidden)', { timeout: 90000 });
    assert.equal(await page.evaluate(() => window.vyn.state.auth.signedIn), false);
    assert.equal(await page.textContent('#workspace-auth-user'), 'Not signed in');
    assert.ok(await page.isDisabled('#composer-input'));
    await page.screenshot({ path: shotPath('send-signed-out-after-restart.png') });
  } finally {
    await context.close();
  }
});
