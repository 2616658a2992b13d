// The page while what it talks to goes away, with the page left open: the
// stand-ins (the agent service) stopped while a message is sent, and the
// backend restarted with nowhere to keep the sign-in (no keyring). The
// message the backend gives up on after its whole wait for the service is in
// gave_up.beside.test.mjs, which waits beside the other page suites.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { shotPath, stopProcess as stop } from '../page/harness.mjs';
import { skip, downSuite, downWorldPage, answered, answeredTurns } from './world.mjs';

const d = downSuite('plimo-page-down-');

test('a message sent while the agent service is down says so, and resolves when it is back', { skip, timeout: 300000 }, async () => {
  const { page } = await downWorldPage(d.w);
  await stop(d.w.stand, 'SIGTERM');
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

  await d.w.startStandIns();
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

test('a backend restarted without the sign-in shows the sign-in gate', { skip, timeout: 300000 }, async () => {
  const { page, context } = await downWorldPage(d.w);
  try {
    assert.ok(await page.isHidden('#chat-auth-gate'));
    await stop(d.w.backend, 'SIGTERM');
    await d.w.startBackend();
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
