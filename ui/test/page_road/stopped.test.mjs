// Runs stopped early stay in the history: three chats, each stopped at
// another moment of its run (before any of its words, racing its first
// event, after its first tool card), then a reload of the page and a restart
// of the backend. Every stored row keeps its time and its mark, each paint
// of a chat is one history that holds what is stored, and each stopped turn
// is drawn with its mark. A real vyn-backend, the stand-ins with their demo
// agent, a Secret Service so that the sign-in outlives the restart.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launchBrowser, openPage, assertClean, shotPath, pastSplash, until, TOKEN, freePort, startProcess as start, stopProcess as stop, pollCodesEverySecond, BACKEND, STAND_INS } from '../page/harness.mjs';
import { skip, startKeyring, standInControl, signedInWithWorkspace, backendAnswers } from '../page_send/world.mjs';

let home;
let keyring;
let stand;
let router;
let backend;
let port;
let browser;

const field = (name) => stand.output().match(new RegExp(`^${name}=(.*)$`, 'm'))?.[1];

// The backend on the same port and state each time, so a restart is seen
// by the page as the same backend.
async function startBackend() {
  backend = start(BACKEND, ['serve', '--host', '127.0.0.1', '--port', String(port)], {
    HOME: home, PLIMO_DATA_DIR: path.join(home, 'state'), PLIMO_LAUNCH_TOKEN: TOKEN, PLIMO_MCP_ROUTER_URL: router,
    PLIMO_IDENTITY_ISSUER: field('identity'), PLIMO_PUBLIC_CONTENT_BASE: field('content'), DBUS_SESSION_BUS_ADDRESS: keyring.bus,
  });
  await backendAnswers(`http://127.0.0.1:${port}`);
}

before(async () => {
  if (skip) return;
  home = fs.mkdtempSync(path.join(os.tmpdir(), 'plimo-page-stopped-'));
  fs.mkdirSync(path.join(home, 'project'));
  fs.writeFileSync(path.join(home, 'project', 'README.md'), '# project\n');
  keyring = await startKeyring(home);
  stand = start(STAND_INS, ['--demo', '--host', '127.0.0.1'], {});
  await until(() => /^ready$/m.test(stand.output()), 'the stand-ins', 20000);
  router = field('router');
  await pollCodesEverySecond(router);
  port = await freePort();
  await startBackend();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await stop(backend, 'SIGKILL');
  await stop(stand, 'SIGTERM');
  await keyring?.stop();
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

const base = () => `http://127.0.0.1:${port}`;
const control = (route, body) => standInControl(router, route, body);
const routerSaw = async (suffix) => {
  const { requests } = await (await fetch(`${router}/_stand_in/requests?service=router`)).json();
  return requests.some((r) => r.method === 'POST' && r.path.endsWith(suffix));
};
const waitButton = (page, text, timeout = 30000) =>
  page.waitForFunction((t) => document.getElementById('send-btn').textContent === t, text, { timeout });

const chatFile = (chat, suffix = '.jsonl') => path.join(home, 'project', '.plimo', 'meta', 'chats', `${chat}${suffix}`);
const storedRows = (chat) => fs.readFileSync(chatFile(chat), 'utf8').split('\n').filter((l) => l.trim()).map((l) => JSON.parse(l));
const rowKey = (row) => (row.kind === 'bubble' ? `run ${row.run_id}` : `row ${row.id}`);
// Each row's time and mark as the text they are stored as.
const stamps = (rows) => Object.fromEntries(rows.map((row) => [rowKey(row), JSON.stringify({
  ts: row.ts, tsMs: row.bubble?.tsMs, stoppedByUser: row.bubble?.stoppedByUser,
})]));
const stoppedRunOf = (rows) => rows.filter((r) => r.kind === 'bubble' && r.bubble?.stoppedByUser === true).map((r) => r.run_id);

// The chat's run is over on the backend's side too: the router's last
// event of the chat is seen (the cursor stored reaches it) and the stop is
// stored with its run.
async function settled(chat) {
  await until(async () => {
    const answer = await (await fetch(`${router}/api/v1/chat/tasks/${chat}/transcript`)).json();
    let cursor = 0;
    try {
      cursor = JSON.parse(fs.readFileSync(chatFile(chat, '.seq.json'), 'utf8')).after_seq;
    } catch {
      return false;
    }
    return cursor >= answer.max_seq && fs.existsSync(chatFile(chat)) && stoppedRunOf(storedRows(chat)).length === 1;
  }, `the stopped run of ${chat} stored`, 30000);
}

// The history messages the page gets, counted from its next load on.
async function countHistories(context) {
  await context.addInitScript(() => {
    window.__histories = [];
    const Real = window.EventSource;
    window.EventSource = class extends Real {
      constructor(...args) {
        super(...args);
        this.addEventListener('message', (ev) => {
          try {
            const m = JSON.parse(ev.data);
            if (m && m.type === 'history') window.__histories.push({ task: m.task_id, items: m.items });
          } catch {
            // not a message of ours
          }
        });
      }
    };
  });
}

// The moments a run is stopped at.
const CASES = [
  // The run starts and says nothing for a long while: the turn shows "Thinking".
  { name: 'before any event', mode: 'agent', step: 10000, text: 'stopped while thinking', at: async () => {} },
  // The run's first words come a quarter second after the send, about when
  // the stop goes out, which is at once; the rest of the run is long enough
  // (seven such steps) that the stop finds it running on a busy machine too,
  // where the click alone can outlast a run of 30 ms steps.
  { name: 'racing the first event', mode: 'agent', step: 250, text: 'stopped at its first event', at: async () => {} },
  // Ask mode holds the run at the listing's card until it is answered.
  { name: 'after the first tool card', mode: 'ask', step: 40, text: 'stopped at its card',
    at: (page) => page.waitForSelector('#messages .ai-turn .ai-tool-call-item', { state: 'attached', timeout: 30000 }) },
];

// The chat on screen shows its stopped run's turn with the mark.
// A failure says what the page shows instead, and what it was sent.
const showsStopped = (page, chat, run) => page.waitForFunction(({ c, r }) => window.vyn.state.activeChatId === c
  && !window.vyn.state.history.painting
  && document.querySelector(`#messages .ai-turn[data-run-id="${r}"] .turn-stopped`)?.textContent === 'Stopped by you',
{ c: chat, r: run }, { timeout: 30000 }).catch(async (e) => {
  const view = await page.evaluate(() => ({
    active: window.vyn.state.activeChatId,
    shown: [...document.querySelectorAll('#messages > *')].map((n) => n.outerHTML.slice(0, 200)),
    histories: (window.__histories || []).map((h) => ({ task: h.task, items: h.items.map((i) => `${i.kind} ${i.run_id ?? i.id}`) })),
  })).catch((err) => String(err));
  throw new Error(`${e.message}: the stopped turn of ${run} in ${chat}; the page: ${JSON.stringify(view)}\n`
    + `vyn-backend, last lines:\n${backend.output().split('\n').slice(-40).join('\n')}`);
});

// Every stored row is in the chat's one history, with the time and mark it is stored with.
function assertHistoryHoldsStored(histories, chat, rows) {
  const mine = histories.filter((h) => h.task === chat);
  assert.equal(mine.length, 1, `one history of ${chat}: ${JSON.stringify(mine.map((h) => h.items.length))}`);
  const sent = stamps(mine[0].items);
  for (const [key, stamp] of Object.entries(stamps(rows))) assert.equal(sent[key], stamp, `${chat} ${key} as sent`);
}

test('runs stopped early keep their turn, mark and times through a reload and a backend restart', { skip, timeout: 400000 }, async () => {
  const chats = [];
  let before;
  {
    const { context, page, seen } = await openPage(browser, { base: base() }, {});
    try {
      await signedInWithWorkspace(page, home);
      for (const c of CASES) {
        if (chats.length) {
          const shownChat = await page.evaluate(() => window.vyn.state.activeChatId);
          await page.click('#btn-new-chat');
          await page.waitForFunction((id) => window.vyn.state.activeChatId && window.vyn.state.activeChatId !== id
            && !document.querySelector('#messages .msg-user'), shownChat, { timeout: 30000 });
        }
        await page.evaluate((mode) => window.vyn.sendCommand({ type: 'set_mode', mode }), c.mode);
        await waitButton(page, 'Send');
        await control('/demo', { step_ms: c.step });
        await control('/requests/clear');
        await page.fill('#composer-input', c.text);
        await page.keyboard.press('Enter');
        await until(() => routerSaw('/messages'), `the message at the router (${c.name})`, 30000);
        await waitButton(page, 'Stop');
        await c.at(page);
        await page.click('#send-btn');
        await until(() => routerSaw('/cancel'), `the stop at the router (${c.name})`, 20000);
        await waitButton(page, 'Send');
        const chat = await page.evaluate(() => window.vyn.state.activeChatId);
        assert.ok(chat && !chat.startsWith('draft:'), chat);
        await settled(chat);
        const [run] = stoppedRunOf(storedRows(chat));
        await showsStopped(page, chat, run);
        chats.push({ ...c, chat, run });
      }
      await control('/demo', { step_ms: 40 });
      await page.screenshot({ path: shotPath('stopped-early-live.png') });
      before = Object.fromEntries(chats.map(({ chat }) => [chat, storedRows(chat)]));
      for (const { chat, name } of chats) {
        const users = before[chat].filter((r) => r.kind === 'user');
        assert.equal(users.length, 1, `${name}: ${JSON.stringify(before[chat])}`);
      }

      // The reload: the chat on screen, then the other two, each painted once.
      await countHistories(context);
      await page.reload();
      await page.waitForFunction(() => window.vyn?.state.transport.streamAuthenticated, null, { timeout: 30000 });
      await pastSplash(page).catch(() => {});
      const last = chats[chats.length - 1];
      await showsStopped(page, last.chat, last.run);
      for (const { chat, run } of chats.slice(0, -1)) {
        await page.click(`#chat-tabs .chat-tab[data-chat-id="${chat}"]`);
        await showsStopped(page, chat, run);
      }
      await page.screenshot({ path: shotPath('stopped-early-reloaded.png') });
      const histories = await page.evaluate(() => window.__histories);
      for (const { chat } of chats) {
        assertHistoryHoldsStored(histories, chat, before[chat]);
        assert.deepEqual(stamps(storedRows(chat)), stamps(before[chat]), `${chat} stored after the reload`);
      }
      assertClean(assert, seen);
    } finally {
      await context.close();
    }
  }

  // The restart: a fresh page (another load, nothing of the first one's
  // choices), the workspace again, each chat from its tab.
  await stop(backend, 'SIGTERM');
  await startBackend();
  const { context, page, seen } = await openPage(browser, { base: base() }, {});
  try {
    await page.evaluate(() => {
      window.__histories = [];
      window.vyn.on('history', (m) => window.__histories.push({ task: m.task_id, items: m.items }));
    });
    await signedInWithWorkspace(page, home);
    // The workspace opens on a chat of its own choosing, shown first; the others are switched to.
    const opened = await page.evaluate(() => window.vyn.state.activeChatId);
    for (const { chat, run } of [...chats.filter((c) => c.chat === opened), ...chats.filter((c) => c.chat !== opened)]) {
      if (chat !== opened) await page.evaluate((id) => window.vyn.sendCommand({ type: 'switch_chat', task_id: id }), chat);
      await showsStopped(page, chat, run);
      await page.screenshot({ path: shotPath(`stopped-early-restarted-${chats.findIndex((c) => c.chat === chat)}.png`) });
    }
    const histories = await page.evaluate(() => window.__histories);
    for (const { chat } of chats) {
      assertHistoryHoldsStored(histories, chat, before[chat]);
      assert.deepEqual(stamps(storedRows(chat)), stamps(before[chat]), `${chat} stored after the restart`);
    }
    assertClean(assert, seen);
  } finally {
    await context.close();
  }
});
