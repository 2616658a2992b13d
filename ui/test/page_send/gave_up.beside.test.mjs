// A message the backend never gets to the agent service: the stand-ins
// stopped with the page left open, the backend waits for the service for its
// whole limit and then gives the message back. That wait is the backend's
// own and takes most of a minute of little work, so this file runs in a
// test of its own beside the other page suites rather than in their turns.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { shotPath, until, stopProcess as stop } from '../page/harness.mjs';
import { skip, downSuite, downWorldPage, answered, answeredTurns } from './world.mjs';

const d = downSuite('plimo-page-gave-up-');

test('a message the service never takes comes back to the composer saying the service could not be reached', { skip, timeout: 300000 }, async () => {
  const { page } = await downWorldPage(d.w);
  await stop(d.w.stand, 'SIGTERM');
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
    await d.w.startStandIns();
  }
  await page.waitForFunction(() => window.vyn.state.transport.tunnelState !== 'bad', null, { timeout: 60000 });
  const before = await answeredTurns(page);
  await page.click('#send-btn');
  await answered(page, before + 1);
});
