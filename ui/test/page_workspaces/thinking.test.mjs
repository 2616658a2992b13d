// A reply with reasoning after a switch to another workspace and back,
// against a real vyn-backend with the stand-ins: the demo agent's run
// thinks, calls a tool and answers. The reader opens the section that holds
// the reasoning, goes to another workspace and comes back: the chat shows
// the section as the reader left it, its reasoning under the "▸ Thought"
// row, as a switch between the chat's tabs shows it; a run that went on
// while the reader was away is drawn as it ended.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { openPage, shotPath, until } from '../page/harness.mjs';
import { ready, rows, clean, chatAfterOneRun, NEEDS_BACKEND, signedInSuite } from './world.mjs';

const skip = NEEDS_BACKEND;
const ACK = { 'vyn.disclaimer.ack': '1' };
const FOLDERS = ['first', 'second', 'third', 'fourth'];

const s = signedInSuite(skip, {
  prepare: (w) => {
    for (const dir of FOLDERS) fs.mkdirSync(path.join(w.home, dir), { recursive: true });
  },
});

const focus = (page) => page.evaluate(() => window.vyn.state.focusedWorkspaceId);
const TURN = '#messages .ai-turn[data-run-id]';
const DONE = `${TURN}:not(.is-live)`;
const ROW = { chevron: '▸', name: 'Thought', shown: true };

// What the reader sees of the turn's sections: whether each is open, and
// the header row of each reasoning block in it as it reads on screen
// (chevron and name) and whether it is drawn at all.
const sections = (page, turn = DONE) => page.$$eval(`${turn} .message-activity-section`, (list) => list.map((section) => ({
  open: section.classList.contains('is-expanded'),
  thoughts: [...section.querySelectorAll('.message-activity-thinking')].map((b) => {
    const row = b.querySelector(':scope > .ai-thinking-toggle');
    const box = row?.getBoundingClientRect();
    return {
      chevron: row?.querySelector('.ai-thinking-chevron')?.textContent ?? null,
      name: row?.querySelector('.ai-thinking-name')?.textContent ?? null,
      shown: Boolean(box && box.height > 0 && box.width > 0),
    };
  }),
})));

// The reader opens the section of the turn that holds its reasoning.
async function openReasoning(page, turn) {
  await page.waitForSelector(`${turn} .message-activity-thinking`, { state: 'attached' });
  await page.$eval(`${turn} .message-activity-thinking`, (b) => b.closest('.message-activity-section').querySelector('.message-activity-strip').click());
  await page.waitForSelector(`${turn} .message-activity-section.is-expanded .message-activity-thinking`);
}

// Adds `away` as a second workspace (the focus goes there) and waits until
// the chat side is empty, then `meanwhile()`; then back to the workspace
// `home` through its row, until the backend's history of `chat` is painted.
async function awayAndBack(page, { home, away, chat, meanwhile = async () => {} }) {
  const homeId = await focus(page);
  await page.evaluate((p) => window.vyn.sendCommand({ type: 'workspace_add', path: p }), path.join(s.w.home, away));
  await page.waitForFunction((n) => document.querySelectorAll('#workspace-list .workspace-item').length === n, FOLDERS.indexOf(away) + 1);
  const other = (await rows(page)).find((r) => r.name === away);
  assert.ok(other, JSON.stringify(await rows(page)));
  if ((await focus(page)) !== other.id) await page.click(`#workspace-list .workspace-item[data-workspace-id="${other.id}"]`);
  await until(async () => (await focus(page)) === other.id, `the focus on ${away}`);
  await page.waitForFunction(() => !document.querySelector('#messages .ai-turn'));
  await meanwhile(homeId);
  await page.evaluate((c) => {
    window.__histories = 0;
    window.vyn.on('history', (m) => { if (m?.task_id === c) window.__histories += 1; });
  }, chat);
  await page.click(`#workspace-list .workspace-item[data-workspace-id="${homeId}"]`);
  await until(async () => (await focus(page)) === homeId, `the focus on ${home}`);
  await page.waitForFunction((c) => window.__histories > 0 && window.vyn.state.activeChatId === c && window.vyn.state.chatDomCacheActive === c
    && !window.vyn.state.history.awaiting && !window.vyn.state.history.painting
    && !document.getElementById('messages').classList.contains('is-painting') && document.querySelector('#messages .ai-turn'), chat, { timeout: 30000 });
}

test('a finished reply\'s opened reasoning keeps its "Thought" row after a switch to another workspace and back', { skip }, async () => {
  const { context, page, seen } = await openPage(s.browser, { base: s.w.base }, { storage: ACK });
  try {
    await ready(page);
    const chat = await chatAfterOneRun(page, path.join(s.w.home, 'first'));
    await openReasoning(page, DONE);
    const before = await sections(page);
    const opened = before.filter((x) => x.open);
    assert.equal(opened.length, 1, JSON.stringify(before));
    assert.ok(opened[0].thoughts.length > 0, 'the demo run thinks');
    assert.deepEqual(opened[0].thoughts, opened[0].thoughts.map(() => ROW));
    await page.screenshot({ path: shotPath('ws-thought-before-switch.png') });

    await awayAndBack(page, { home: 'first', away: 'second', chat });
    await page.screenshot({ path: shotPath('ws-thought-after-switch.png') });
    assert.deepEqual(await sections(page), before);
    clean(seen);
  } finally {
    await context.close();
  }
});

test('a reasoning opened while the run thinks: the run goes on while the reader is away, and back its turn is drawn finished, still open', { skip }, async () => {
  const { context, page, seen } = await openPage(s.browser, { base: s.w.base }, { storage: ACK });
  try {
    await ready(page);
    await page.evaluate((p) => window.vyn.sendCommand({ type: 'workspace_add', path: p }), path.join(s.w.home, 'third'));
    await page.waitForFunction(() => window.vyn.state.focusedWorkspaceId !== '' && !document.getElementById('composer-input').disabled);
    // The backend's answers to the router's tool calls so far.
    const answers = async () => {
      const { frames } = await fetch(`${s.w.router}/_stand_in/tunnel`).then((r) => r.json());
      return frames.filter((f) => f.frame?.type === 'rpc_response').length;
    };
    const answered = await answers();
    await page.fill('#composer-input', 'hello');
    await page.click('#send-btn');
    // Opened while the run thinks (the live turn is drawn again as its run
    // goes on, so the open section is looked for in the run's turn).
    await page.waitForSelector(`${TURN}.is-live .message-activity-thinking`, { state: 'attached' });
    await openReasoning(page, TURN);
    const chat = await page.evaluate(() => window.vyn.state.activeChatId);
    assert.ok(chat);

    // Away while the run goes on, until the backend has answered the run's
    // tool call (the run ends by itself right after).
    await awayAndBack(page, {
      home: 'third', away: 'fourth', chat,
      meanwhile: () => until(async () => (await answers()) > answered, 'the run\'s tool call answered', 30000),
    });
    await page.waitForFunction((sel) => [...document.querySelectorAll(`${sel} .msg-ai .md`)].some((m) => m.textContent.includes('«')), DONE, { timeout: 30000 });
    await page.screenshot({ path: shotPath('ws-thought-run-ended-away.png') });
    // The finished turn's section of the reasoning is open (those after it
    // may be too, as the live section the reader opened covered them).
    const reasoning = (await sections(page)).filter((x) => x.thoughts.length > 0);
    assert.equal(reasoning.length, 1, JSON.stringify(reasoning));
    assert.deepEqual(reasoning[0], { open: true, thoughts: reasoning[0].thoughts.map(() => ROW) });
    assert.equal(await page.$$eval(`${TURN}.is-live`, (l) => l.length), 0);
    clean(seen);
  } finally {
    await context.close();
  }
});
