// A restart of the whole program as the run command makes it: the stand-ins
// on their state folder and the backend on its state, both stopped and
// started again. The user is still signed in, and a message in the chat of
// the first run gets its reply in the second.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launchBrowser, openPage, assertClean, shotPath, pastSplash, pollCodesEverySecond, stopProcess as stop, startStandIns, startBackend, NEEDS_BACKEND as skip } from '../page/harness.mjs';
import { startKeyring, signInAndOpenProject } from './world.mjs';

let home;
let keyring;
let browser;

// One run: the stand-ins on the state folder, then the backend.
async function startRun() {
  const stand = await startStandIns(['--state-dir', path.join(home, 'stand-ins')]);
  await pollCodesEverySecond(stand.field('router'));
  const backend = await startBackend(stand, { HOME: home, PLIMO_DATA_DIR: path.join(home, 'state'), DBUS_SESSION_BUS_ADDRESS: keyring.bus });
  return { stand, backend, base: backend.base, router: stand.field('router') };
}

async function stopRun(run) {
  await stop(run.backend, 'SIGTERM');
  await stop(run.stand, 'SIGTERM');
}

before(async () => {
  if (skip) return;
  home = fs.mkdtempSync(path.join(os.tmpdir(), 'plimo-page-restart-'));
  fs.mkdirSync(path.join(home, 'project'));
  fs.writeFileSync(path.join(home, 'project', 'README.md'), '# project\n');
  keyring = await startKeyring(home);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await keyring?.stop();
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

const answered = (page, n) => page.waitForFunction((count) => {
  const turns = [...document.querySelectorAll('#messages .ai-turn')].filter((t) => t.querySelector('.msg-ai'));
  return turns.length >= count && document.getElementById('send-btn').textContent === 'Send';
}, n, { timeout: 60000 });

test('after a restart of the stand-ins and the backend, the sign-in holds and the old chat answers', { skip }, async () => {
  const first = await startRun();
  let chat;
  {
    const { context, page, seen } = await openPage(browser, { base: first.base }, {});
    try {
      await signInAndOpenProject(page, path.join(home, 'project'));
      await page.fill('#composer-input', 'before the restart');
      await page.click('#send-btn');
      await answered(page, 1);
      chat = await page.evaluate(() => window.vyn.state.activeChatId);
      assert.ok(chat && !chat.startsWith('draft:'), chat);
      assertClean(assert, seen);
    } finally {
      await context.close();
    }
  }
  await stopRun(first);

  const second = await startRun();
  try {
    assert.equal(second.router, first.router, 'the router keeps its address');
    const { context, page, seen } = await openPage(browser, { base: second.base }, {});
    try {
      await pastSplash(page);
      await page.waitForFunction(() => window.vyn.state.auth.known, null, { timeout: 30000 });
      assert.equal(await page.evaluate(() => window.vyn.state.auth.signedIn), true, 'still signed in');
      await page.click('#disclaimer-ok').catch(() => {});
      await page.waitForFunction(() => window.vyn.state.readyOk && window.vyn.state.transport.streamAuthenticated, null, { timeout: 60000 });
      // The page of another port keeps none of the first one's choices: the
      // user opens the workspace again, then the chat from the list.
      await page.evaluate((p) => window.vyn.sendCommand({ type: 'workspace_add', path: p }), path.join(home, 'project'));
      await page.waitForFunction(() => window.vyn.state.readyOk && window.vyn.state.readyTaskId, null, { timeout: 30000 });
      await page.evaluate((id) => window.vyn.sendCommand({ type: 'switch_chat', task_id: id }), chat);
      await page.waitForFunction((id) => window.vyn.state.activeChatId === id, chat, { timeout: 30000 });
      await page.waitForSelector('#messages .msg-user', { timeout: 30000 });
      await page.fill('#composer-input', 'after the restart');
      await page.click('#send-btn');
      await answered(page, 2);
      assert.equal(await page.locator('#messages .msg-user', { hasText: 'after the restart' }).count(), 1);
      assert.equal(await page.locator('.app-toast.is-error').count(), 0);
      await page.screenshot({ path: shotPath('restart-old-chat-answers.png') });
      assertClean(assert, seen);
    } finally {
      await context.close();
    }
  } finally {
    await stopRun(second);
  }
});
