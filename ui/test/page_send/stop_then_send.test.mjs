// A Stop followed at once by a send, against a real backend with the demo
// agent: each round stops a run that is writing and sends the next message
// a moment later (50 ms mostly). Every stopped run is drawn as one turn, every user message
// once, both live and after a reload.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, assertClean, shotPath, pastSplash, until } from '../page/harness.mjs';
import { skip, sendSuite, standInControl, signedInWithWorkspace } from './world.mjs';

// The pause between the Stop and the send, per round.
const PAUSES_MS = [50, 50, 10, 100, 50, 0, 200, 50];
const w = sendSuite('plimo-page-stop-send-');

const waitButton = (page, text, timeout = 60000) =>
  page.waitForFunction((t) => document.getElementById('send-btn').textContent === t, text, { timeout });
// What the transcript shows: the user messages' texts and, per run, how
// many turns stand for it.
const shown = (page) => page.evaluate(() => {
  const turns = {};
  for (const t of document.querySelectorAll('#messages .ai-turn[data-run-id]')) turns[t.dataset.runId] = (turns[t.dataset.runId] ?? 0) + 1;
  return { users: [...document.querySelectorAll('#messages .msg-user-text')].map((n) => n.textContent), turns };
});

test('a send 50 ms after Stop draws the stopped run once', { skip, timeout: 300000 }, async () => {
  const { context, page, seen } = await openPage(w.browser, { base: w.base }, {});
  try {
    await signedInWithWorkspace(page, w.home);
    await standInControl(w.router, '/demo', { step_ms: 40 });
    const sent = [];
    await page.fill('#composer-input', 'round 0');
    await page.keyboard.press('Enter');
    sent.push('round 0');
    for (const [i, pause] of PAUSES_MS.entries()) {
      const round = i + 1;
      // The run writes; Stop, then the next message right after.
      await waitButton(page, 'Stop');
      await page.waitForSelector('#messages .ai-turn:last-child .msg-ai', { state: 'attached', timeout: 60000 });
      await page.click('#send-btn');
      await page.waitForTimeout(pause);
      await page.fill('#composer-input', `round ${round}`);
      await page.keyboard.press('Enter');
      sent.push(`round ${round}`);
      await until(async () => (await shown(page)).users.length === sent.length, `round ${round} on screen`, 60000);
    }
    await waitButton(page, 'Stop');
    await page.click('#send-btn');
    await waitButton(page, 'Send');
    // Every run on screen has ended for the page.
    await page.waitForFunction(() => [...document.querySelectorAll('#messages .ai-turn[data-run-id]')]
      .every((t) => window.vyn.state.finalizedRuns.has(t.dataset.runId)), null, { timeout: 60000 });
    const live = await shown(page);
    await page.screenshot({ path: shotPath('stop-then-send-live.png') });
    assert.deepEqual(live.users, sent);
    for (const [run, n] of Object.entries(live.turns)) assert.equal(n, 1, `run ${run} drawn ${n} times: ${JSON.stringify(live)}`);

    await page.reload();
    await page.waitForFunction(() => window.vyn?.state.transport.streamAuthenticated, null, { timeout: 30000 });
    await pastSplash(page).catch(() => {});
    // The history paints its latest turns: the ones shown, each once.
    await page.waitForFunction((last) => !window.vyn.state.history.painting && !window.vyn.state.history.awaiting
      && [...document.querySelectorAll('#messages .msg-user-text')].some((n) => n.textContent === last), sent[sent.length - 1], { timeout: 60000 });
    const reloaded = await shown(page);
    assert.ok(reloaded.users.length > 0);
    assert.deepEqual(reloaded.users, sent.slice(sent.length - reloaded.users.length), JSON.stringify(reloaded));
    for (const [run, n] of Object.entries(reloaded.turns)) {
      assert.equal(n, 1, `run ${run} drawn ${n} times after the reload: ${JSON.stringify(reloaded)}`);
      assert.ok(run in live.turns, `run ${run} was drawn live`);
    }
    assertClean(assert, seen);
  } finally {
    await context.close();
  }
});
