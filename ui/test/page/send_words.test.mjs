// A send that goes wrong says so in the page's words, in both languages,
// whichever of the backend's reports reaches the tab: the answer to the
// send, or the failure it reports after the message was stored.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { suite, withPage, assertClean, resetUi, pastSplash, emitAndWait, shotPath } from './harness.mjs';

const s = suite();
const A = { id: 'wa', name: 'alpha', path: '/tmp/alpha', type: 'local' };
const STORAGE = { 'vyn.disclaimer.ack': '1', plimo_workspaces: JSON.stringify([A]) };
let ui;
beforeEach(() => {
  ui = resetUi(s.srv);
});

const setLang = (page, lang) => page.locator(`[data-lang-mode="${lang}"]`).dispatchEvent('click');

async function signedIn(page) {
  await ui.waitStream();
  await emitAndWait(ui, page, [
    { type: 'auth_ok', session_id: await page.evaluate(() => window.vyn.state.sessionId), user: { preferred_username: 'tester' } },
    { type: 'workspaces', workspaces: [A], focused_id: 'wa', collapsed: false },
    { type: 'ready', ok: true, task_id: 'c1', busy: false },
    { type: 'history', task_id: 'c1', items: [] },
  ]);
  await pastSplash(page);
  await page.waitForFunction(() => window.vyn.state.transport.streamAuthenticated === true);
}

const toasts = (page) => page.$$eval('.app-toast-text', (n) => n.map((x) => x.textContent));
const clearToasts = (page) => page.evaluate(() => document.querySelectorAll('.app-toast').forEach((t) => t.remove()));

test('a send that failed after its message was stored says why in words, the message kept in the chat', async () => {
  // Every send is stored; the failure comes after, as the backend reports it.
  ui.command = (cmd) => (cmd?.type === 'send'
    ? { ok: true, accepted: true, committed: true, queued: false, phase: 'committed', msg_id: cmd.msg_id, task_id: 'c1', text: cmd.text }
    : { ok: true });
  const cases = [
    // [code of the backend's send_failed, English toast, Russian toast]
    ['tunnel_timeout', 'The agent service did not answer in time; the message stays in the chat but may not have reached the agent',
      'Сервис агента не ответил вовремя; сообщение осталось в чате, но могло не дойти до агента'],
    ['send_failed', 'Sending the message failed; it stays in the chat but may not have reached the agent',
      'Не удалось отправить сообщение; оно осталось в чате, но могло не дойти до агента'],
    ['unknown_chat', 'This chat is not in this workspace; the message was not sent',
      'Этого чата нет в рабочем пространстве; сообщение не отправлено'],
    ['send_cancelled', 'Stopped as asked; the message stays in the chat', 'Остановлено по запросу; сообщение осталось в чате'],
    // The text of an error the backend met, in its own language: the plain failure.
    ['disk full', 'Sending the message failed; it stays in the chat but may not have reached the agent',
      'Не удалось отправить сообщение; оно осталось в чате, но могло не дойти до агента'],
  ];
  await withPage(s, { storage: STORAGE }, async ({ page, seen }) => {
    await signedIn(page);
    for (const lang of ['en', 'ru']) {
      await setLang(page, lang);
      for (const [code, en, ru] of cases) {
        await clearToasts(page);
        const words = `stored words ${code} ${lang}`;
        await page.fill('#composer-input', words);
        await page.click('#send-btn');
        await page.waitForFunction((w) => [...document.querySelectorAll('#messages .msg-user')].some((m) => m.textContent.includes(w)
          && !m.classList.contains('is-optimistic')), words);
        const msgId = await page.evaluate((w) => [...document.querySelectorAll('#messages .msg-user')]
          .find((m) => m.textContent.includes(w)).getAttribute('data-msg-id'), words);
        await emitAndWait(ui, page, [{ type: 'send_failed', msg_id: msgId, task_id: 'c1', phase: 'committed', ok: false, error: code }]);
        await page.waitForSelector('.app-toast-text', { timeout: 10000 });
        const said = await toasts(page);
        assert.deepEqual(said, [lang === 'en' ? en : ru], code);
        assert.doesNotMatch(said[0], /_/, 'no code in the toast');
        if (lang === 'ru' && code === 'tunnel_timeout') await page.screenshot({ path: shotPath('send-kept-no-answer-ru.png') });
        // The message stays where it was, stored; the composer is free.
        assert.equal(await page.locator('#messages .msg-user', { hasText: words }).count(), 1);
        assert.equal(await page.inputValue('#composer-input'), '');
        assert.equal(await page.textContent('#send-btn'), lang === 'en' ? 'Send' : 'Отправить');
      }
    }
    assertClean(assert, seen);
  });
});

test('a send given up for the service being out of reach says so whichever report comes first', async () => {
  // The answer names the reason; the error line that also says it comes
  // after the answer, before it, or not at all.
  let order = 'answer only';
  const line = (code) => ({ type: 'error', message: `${code.replaceAll('_', ' ')} — reconnect and try again`, code, task_id: 'c1' });
  ui.command = (cmd) => {
    if (cmd?.type !== 'send') return { ok: true };
    if (order === 'line first') ui.emit(line(cmd.text.split(' ')[0]));
    return { ok: false, accepted: false, committed: false, phase: 'pre_commit', queued: false, msg_id: cmd.msg_id, task_id: 'c1', text: cmd.text, error: cmd.text.split(' ')[0] };
  };
  const en = 'The agent service could not be reached; the message was not sent and was returned to the input field';
  const ru = 'Сервис агента недоступен; сообщение не отправлено и возвращено в поле ввода';
  await withPage(s, { storage: STORAGE }, async ({ page }) => {
    await signedIn(page);
    for (const lang of ['en', 'ru']) {
      await setLang(page, lang);
      for (const code of ['tunnel_not_ready', 'tunnel_not_registered']) {
        for (const o of ['answer only', 'line first', 'line after']) {
          order = o;
          await clearToasts(page);
          const words = `${code} ${o} ${lang}`;
          await page.fill('#composer-input', words);
          await page.click('#send-btn');
          await page.waitForFunction((w) => document.getElementById('composer-input').value === w, words, { timeout: 10000 });
          if (o === 'line after') await emitAndWait(ui, page, [line(code)]);
          const said = await toasts(page);
          assert.ok(said.length >= 1 && said.every((t) => t === (lang === 'en' ? en : ru)), `${words}: ${said.join(' | ')}`);
          assert.equal(await page.locator('#messages .msg-user', { hasText: words }).count(), 0);
          await page.fill('#composer-input', '');
        }
      }
    }
  });
});
