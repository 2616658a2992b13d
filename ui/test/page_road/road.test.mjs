// The chat road end to end, as a new user walks it, once in English and once
// in Russian (chosen in the footer): a real vyn-backend with a fresh state
// folder, the stand-ins with their demo agent, the page in chromium. Add a
// local folder with the dialog, sign in through the device flow, ask, see the
// streamed reply with its reasoning and the LS card, open a second chat and
// ask there, switch between the two, reload and find both histories. Every
// step leaves a screenshot.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launchBrowser, openPage, assertClean, shotPath, until, TOKEN, freePort, startProcess as start, stopProcess as stop, pollCodesEverySecond } from '../page/harness.mjs';

const BACKEND = process.env.PLIMO_VYN_BACKEND;
const STAND_INS = process.env.PLIMO_STAND_INS;
const skip = !BACKEND || !STAND_INS ? 'PLIMO_VYN_BACKEND and PLIMO_STAND_INS name the programs' : false;

let browser;
after(async () => {
  await browser?.close();
});

const fieldOf = (text, name) => text.match(new RegExp(`^${name}=(.*)$`, 'm'))?.[1];

// The stand-ins and a backend over a fresh HOME and state folder, nobody signed in.
async function startWorld() {
  const w = { tmp: fs.mkdtempSync(path.join(os.tmpdir(), 'plimo-road-')), procs: [] };
  w.home = path.join(w.tmp, 'home');
  w.project = path.join(w.home, 'project');
  fs.mkdirSync(path.join(w.project, 'docs'), { recursive: true });
  fs.writeFileSync(path.join(w.project, 'README.md'), '# Project\n');
  const stand = start(STAND_INS, ['--demo', '--host', '127.0.0.1'], {});
  w.procs.push(stand);
  await until(() => /^ready$/m.test(stand.output()), 'the stand-ins', 20000);
  await pollCodesEverySecond(fieldOf(stand.output(), 'router'));
  const port = await freePort();
  w.base = `http://127.0.0.1:${port}`;
  const backend = start(BACKEND, ['serve', '--host', '127.0.0.1', '--port', String(port)], {
    HOME: w.home, PLIMO_DATA_DIR: path.join(w.tmp, 'state'), PLIMO_LAUNCH_TOKEN: TOKEN,
    PLIMO_MCP_ROUTER_URL: fieldOf(stand.output(), 'router'), PLIMO_IDENTITY_ISSUER: fieldOf(stand.output(), 'identity'),
    PLIMO_PUBLIC_CONTENT_BASE: fieldOf(stand.output(), 'content'),
  });
  w.backend = backend;
  w.procs.push(backend);
  const healthy = async () => {
    try {
      return (await fetch(`${w.base}/health`, { headers: { 'X-Plimo-Token': TOKEN } })).status === 200;
    } catch {
      return false;
    }
  };
  await until(healthy, 'vyn-backend', 60000);
  return w;
}

async function stopWorld(w) {
  for (const proc of [...w.procs].reverse()) await stop(proc, proc === w.backend ? 'SIGKILL' : 'SIGTERM');
  fs.rmSync(w.tmp, { recursive: true, force: true });
}

const tabs = (page) => page.$$eval('#chat-tabs .chat-tab', (list) => list.map((t) => ({
  id: t.dataset.chatId, title: t.querySelector('.chat-tab-title').textContent, active: t.classList.contains('is-active'),
})));
const userTexts = (page) => page.$$eval('#messages .msg-user .msg-user-text', (l) => l.map((n) => n.textContent));

// Waits until the chat on screen has a finished reply to its last message,
// with the reasoning section and the LS card in it.
async function finishedReply(page) {
  await page.waitForFunction(() => {
    const turns = document.querySelectorAll('#messages .ai-turn');
    const last = turns[turns.length - 1];
    return last && !last.classList.contains('is-live') && [...last.querySelectorAll('.msg-ai .md')].some((m) => m.textContent.includes('«'))
      && !window.vyn.isTaskBusy(window.vyn.state.activeChatId);
  }, null, { timeout: 60000 });
  const turn = await page.$$('#messages .ai-turn');
  const last = turn[turn.length - 1];
  assert.ok(await last.$('.message-activity-section'), 'the reasoning and the tool sit in an activity section');
  await last.$eval('.message-activity-strip', (b) => b.click());
  await page.waitForFunction(() => {
    const t = [...document.querySelectorAll('#messages .ai-turn')].pop();
    return t.querySelector('.message-activity-thinking') && t.querySelector('.ai-tool-call-item .ai-tool-call-name');
  });
  return last.$eval('.ai-tool-call-item .ai-tool-call-name', (n) => n.textContent);
}

async function ask(page, text) {
  await page.waitForFunction(() => !document.getElementById('composer-input').disabled);
  await page.fill('#composer-input', text);
  await page.click('#send-btn');
  await page.waitForFunction((t) => [...document.querySelectorAll('#messages .msg-user .msg-user-text')].some((n) => n.textContent === t), text);
}

const lastLines = (text, n) => text.split('\n').slice(-n).join('\n');

// What a failed road leaves for whoever reads the log: which chat the page
// shows, waits for and was last told about, and what the programs said last.
async function explainFailure(page, seen, w) {
  const view = await page.evaluate(() => {
    const s = window.vyn?.state;
    return s && {
      active: s.activeChatId, ready: s.readyTaskId, pending: s.pendingChatSwitch, history: s.history,
      streamAuthenticated: s.transport?.streamAuthenticated,
      users: [...document.querySelectorAll('#messages .msg-user-text')].map((n) => n.textContent),
      turns: document.querySelectorAll('#messages .ai-turn').length,
    };
  }).catch((e) => String(e));
  console.log(`the page at the failure: ${JSON.stringify(view)}`);
  const path = (url) => url.replace(/^https?:\/\/[^/]+/, '').replace(/token=[^&]+/, 'token=…');
  console.log(`the page's last answers: ${seen.statuses.slice(-20).map((x) => `${x.status} ${path(x.url)}`).join(', ')}`);
  console.log(`vyn-backend, last lines:\n${lastLines(w.backend.output(), 80)}`);
  console.log(`the stand-ins, last lines:\n${lastLines(w.procs[0].output(), 40)}`);
}

const LANGS = [{ lang: 'en', newChat: 'New chat' }, { lang: 'ru', newChat: 'Новый чат' }];

for (const { lang, newChat } of LANGS) {
  test(`the chat road from a fresh state folder, ${lang}`, { skip, timeout: 300000 }, async () => {
    browser ??= await launchBrowser();
    const w = await startWorld();
    const { context, page, seen } = await openPage(browser, { base: w.base }, {});
    const shot = (n, name) => page.screenshot({ path: shotPath(`road-${lang}-${n}-${name}.png`) });
    try {
      // 1. A first start: the notice, and the card that asks for a workspace.
      await page.waitForSelector('#disclaimer-ok', { state: 'visible', timeout: 20000 });
      await page.click('#disclaimer-ok');
      await page.waitForSelector('#boot-splash', { state: 'detached', timeout: 20000 });
      await page.waitForSelector('#workspace-empty:not(.hidden)');
      await shot(1, 'fresh');

      // 2. A local folder through the dialog (the card covers the rest of the page until then).
      await page.click('#workspace-empty-add');
      await page.waitForSelector('#workspace-add-modal:not(.hidden)');
      await page.fill('#workspace-browse-path', w.project);
      await shot(2, 'add-workspace');
      await page.click('#workspace-add-confirm');
      await page.waitForSelector('#workspace-add-modal', { state: 'hidden' });
      await page.waitForSelector('#workspace-list .workspace-item.is-active');
      await page.waitForSelector('#workspace-empty', { state: 'hidden' });

      // 3. The language from the footer.
      await page.click(`#lang-seg [data-lang-mode="${lang}"]`);
      await page.waitForFunction((l) => document.documentElement.lang === l, lang);

      // 4. The device flow from the page: the code's page (the identity stand-in) approves it.
      await page.waitForSelector('#chat-auth-gate:not(.hidden)');
      // The gate says it: the send button under it, with its long label, must
      // not reach out past the composer's edge.
      assert.ok(await page.isHidden('#send-btn'), 'the send button under the sign-in gate is hidden');
      await shot(3, 'signed-out');
      const [popup] = await Promise.all([page.waitForEvent('popup'), page.click('#chat-auth-gate-btn')]);
      await popup.waitForLoadState();
      await page.waitForSelector('#oidc-login-modal:not(.hidden)');
      await shot(4, 'device-code');
      await popup.close();
      await page.waitForFunction(() => document.getElementById('workspace-auth').dataset.state === 'ok', null, { timeout: 30000 });
      await page.waitForFunction(() => window.vyn.state.transport.streamAuthenticated, null, { timeout: 30000 });
      await page.waitForSelector('#chat-auth-gate', { state: 'hidden' });
      // Signed in, the chat's snapshot is in: its history was painted and nothing is held back.
      await page.waitForFunction(() => (window.vyn.state.activeChatId || window.vyn.state.readyTaskId)
        && !window.vyn.state.history.awaiting && !window.vyn.state.history.painting, null, { timeout: 40000 });

      // 5. The first question and its streamed reply.
      await ask(page, 'What is in the workspace?');
      assert.match(await finishedReply(page), /^LS\b/);
      await shot(5, 'first-reply');
      const first = (await tabs(page)).find((t) => t.active);
      assert.ok(first, 'the first chat has its tab');

      // 6. A second chat, and a question there.
      await page.click('#btn-new-chat');
      await page.waitForFunction((id) => {
        const active = document.querySelector('#chat-tabs .chat-tab.is-active');
        return active && active.dataset.chatId !== id && !document.querySelector('#messages .msg-user');
      }, first.id, { timeout: 30000 });
      assert.equal((await tabs(page)).find((t) => t.active).title, newChat);
      await ask(page, 'And in the second chat?');
      assert.match(await finishedReply(page), /^LS\b/);
      await shot(6, 'second-reply');
      const open = await tabs(page);
      assert.equal(open.length, 2, JSON.stringify(open));
      const second = open.find((t) => t.active);

      // 7. Back and forth between the two.
      await page.click(`#chat-tabs .chat-tab[data-chat-id="${first.id}"]`);
      await page.waitForFunction(() => [...document.querySelectorAll('#messages .msg-user-text')].map((n) => n.textContent).join('|') === 'What is in the workspace?');
      await page.waitForSelector('#messages .ai-turn .ai-tool-call-item');
      await shot(7, 'switched-to-first');
      await page.click(`#chat-tabs .chat-tab[data-chat-id="${second.id}"]`);
      await page.waitForFunction(() => [...document.querySelectorAll('#messages .msg-user-text')].map((n) => n.textContent).join('|') === 'And in the second chat?');

      // 8. A reload: both tabs, the last chat, both histories with their turns.
      await page.reload();
      await page.waitForFunction(() => window.vyn?.state.transport.streamAuthenticated, null, { timeout: 30000 });
      await page.waitForFunction((id) => document.querySelector('#chat-tabs .chat-tab.is-active')?.dataset.chatId === id
        && document.querySelector('#messages .ai-turn .ai-tool-call-item'), second.id, { timeout: 30000 });
      assert.deepEqual((await tabs(page)).map((t) => t.id), [first.id, second.id]);
      assert.deepEqual(await userTexts(page), ['And in the second chat?']);
      // The shot shows the chat, not the splash fading over it.
      await page.waitForSelector('#boot-splash', { state: 'detached', timeout: 20000 });
      await shot(8, 'reloaded');
      await page.click(`#chat-tabs .chat-tab[data-chat-id="${first.id}"]`);
      await page.waitForFunction(() => document.querySelector('#messages .msg-user-text')?.textContent === 'What is in the workspace?'
        && [...document.querySelectorAll('#messages .ai-turn .msg-ai .md')].some((m) => m.textContent.includes('«')), null, { timeout: 30000 });
      await shot(9, 'reloaded-first');

      assert.deepEqual(seen.statuses.filter((x) => x.status === 401), [], 'no 401');
      assertClean(assert, seen);
    } catch (err) {
      await shot(0, 'failure').catch(() => {});
      await explainFailure(page, seen, w);
      throw err;
    } finally {
      await context.close();
      await stopWorld(w);
    }
  });
}
