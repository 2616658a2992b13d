// A reply with reasoning after a switch to another workspace and back,
// against a real vyn-backend with the stand-ins: the demo agent's run
// thinks, calls a tool and answers; the reader opens its reasoning section,
// goes to another workspace and comes back. The chat comes back as a switch
// between its tabs brings it back: the section as the reader left it, each
// reasoning block under its "▸ Thought" row.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { openPage, shotPath, until } from '../page/harness.mjs';
import { ready, rows, clean, chatAfterOneRun, NEEDS_BACKEND, signedInSuite } from './world.mjs';

const skip = NEEDS_BACKEND;
const ACK = { 'vyn.disclaimer.ack': '1' };

const s = signedInSuite(skip, {
  prepare: (w) => {
    for (const dir of ['first', 'second']) fs.mkdirSync(path.join(w.home, dir), { recursive: true });
  },
});

const focus = (page) => page.evaluate(() => window.vyn.state.focusedWorkspaceId);
const TURN = '#messages .ai-turn[data-run-id]:not(.is-live)';

// What the reader sees of the finished turn's sections: whether each is
// open, and the header row of each reasoning block in it as it reads on
// screen (chevron and name) and whether it is drawn at all.
const sections = (page) => page.$$eval(`${TURN} .message-activity-section`, (list) => list.map((section) => ({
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

test('a reply\'s opened reasoning keeps its "Thought" row after a switch to another workspace and back', { skip }, async () => {
  const { context, page, seen } = await openPage(s.browser, { base: s.w.base }, { storage: ACK });
  try {
    await ready(page);
    const chat = await chatAfterOneRun(page, path.join(s.w.home, 'first'));
    // The reader opens the section that holds the reasoning.
    await page.waitForSelector(`${TURN} .message-activity-thinking`, { state: 'attached' });
    await page.$eval(`${TURN} .message-activity-thinking`, (b) => b.closest('.message-activity-section').querySelector('.message-activity-strip').click());
    await page.waitForSelector(`${TURN} .message-activity-section.is-expanded .message-activity-thinking`);
    const before = await sections(page);
    const opened = before.filter((x) => x.open);
    assert.equal(opened.length, 1, JSON.stringify(before));
    assert.ok(opened[0].thoughts.length > 0, 'the demo run thinks');
    assert.deepEqual(opened[0].thoughts, opened[0].thoughts.map(() => ({ chevron: '▸', name: 'Thought', shown: true })));
    await page.screenshot({ path: shotPath('ws-thought-before-switch.png') });

    await page.evaluate((p) => window.vyn.sendCommand({ type: 'workspace_add', path: p }), path.join(s.w.home, 'second'));
    await page.waitForFunction(() => document.querySelectorAll('#workspace-list .workspace-item').length === 2);
    const two = await rows(page);
    const [a, b] = [two.find((r) => r.name === 'first'), two.find((r) => r.name === 'second')];
    assert.ok(a && b, JSON.stringify(two));
    if ((await focus(page)) !== b.id) await page.click(`#workspace-list .workspace-item[data-workspace-id="${b.id}"]`);
    await until(async () => (await focus(page)) === b.id, 'the focus on second');
    await page.waitForFunction(() => !document.querySelector('#messages .ai-turn'));
    await page.evaluate((c) => {
      window.__histories = 0;
      window.vyn.on('history', (m) => { if (m?.task_id === c) window.__histories += 1; });
    }, chat);
    await page.click(`#workspace-list .workspace-item[data-workspace-id="${a.id}"]`);
    await until(async () => (await focus(page)) === a.id, 'the focus on first');
    // Back, and the backend's history of the chat has come and settled.
    await page.waitForFunction((c) => window.__histories > 0 && window.vyn.state.activeChatId === c && window.vyn.state.chatDomCacheActive === c
      && !window.vyn.state.history.awaiting && !window.vyn.state.history.painting
      && !document.getElementById('messages').classList.contains('is-painting') && document.querySelector('#messages .ai-turn'), chat, { timeout: 30000 });

    await page.screenshot({ path: shotPath('ws-thought-after-switch.png') });
    assert.deepEqual(await sections(page), before);
    clean(seen);
  } finally {
    await context.close();
  }
});
