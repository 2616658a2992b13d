// The footer tells signed out from offline, and a refused send says why in
// the page's words, in both languages, against the scripted stand-in.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { suite, withPage, assertClean, until, resetUi, shotPath, pastSplash, emitAndWait } from './harness.mjs';

const s = suite();
const ACK = { 'vyn.disclaimer.ack': '1' };
const A = { id: 'wa', name: 'alpha', path: '/tmp/alpha', type: 'local' };
const WITH_A = { ...ACK, plimo_workspaces: JSON.stringify([A]) };
let ui;
beforeEach(() => {
  ui = resetUi(s.srv);
});

const footer = (page) => page.evaluate(() => {
  const root = document.getElementById('conn-status');
  const signIn = document.getElementById('conn-signin');
  return {
    state: root.dataset.state, label: root.querySelector('.conn-label').textContent, title: root.title,
    signIn: signIn.classList.contains('hidden') ? null : signIn.textContent,
  };
});
const waitState = (page, want) => page.waitForFunction((w) => document.getElementById('conn-status').dataset.state === w, want, { timeout: 15000 });
const setLang = (page, lang) => page.locator(`[data-lang-mode="${lang}"]`).dispatchEvent('click');

test('signed out the footer says "Signed out" and offers the sign-in; a lost connection says "Offline"', async () => {
  ui.authStatus = () => ({ authenticated: false });
  ui.health = () => ({ ok: true, auth_anonymous: true });
  await withPage(s, { storage: WITH_A }, async ({ page, seen }) => {
    await ui.waitStream();
    await emitAndWait(ui, page, [{ type: 'workspaces', workspaces: [A], focused_id: 'wa', collapsed: false }]);
    await pastSplash(page);
    await waitState(page, 'signed-out');
    assert.deepEqual(await footer(page), {
      state: 'signed-out', label: 'Signed out', title: 'Nobody is signed in: sign in to reach the agent service', signIn: 'Sign in',
    });
    // The backend's own messages come and go: still signed out, never online.
    await emitAndWait(ui, page, [{ type: 'workspaces', workspaces: [A], focused_id: 'wa' }, { type: 'x' }]);
    assert.equal((await footer(page)).state, 'signed-out');
    await page.screenshot({ path: shotPath('footer-signed-out.png') });
    await setLang(page, 'ru');
    assert.deepEqual(await footer(page), {
      state: 'signed-out', label: 'Вход не выполнен', title: 'Вход не выполнен: войдите, чтобы работать с сервисом агента', signIn: 'Войти',
    });
    await page.screenshot({ path: shotPath('footer-signed-out-ru.png') });
    await setLang(page, 'en');

    // The footer's sign-in starts the device sign-in, as the gate's does.
    await page.evaluate(() => { window.open = () => null; });
    await page.click('#conn-signin');
    await until(() => ui.authRequests.some((r) => r.path === '/api/auth/login'), 'the sign-in asked for');
    await page.waitForSelector('#oidc-login-modal:not(.hidden)');
    await page.click('#oidc-login-close');

    // The backend out of reach: offline, whoever is signed in, and no sign-in offered.
    const down = (route) => route.fulfill({ status: 503, contentType: 'application/json', body: '{}' });
    await page.route('**/api/ui/events**', down);
    await page.route('**/health', down);
    await page.evaluate(() => window.vyn.closeEvents());
    await page.evaluate(() => window.vyn.probeHealth());
    await waitState(page, 'bad');
    const off = await footer(page);
    assert.deepEqual([off.label, off.signIn], ['Offline', null]);
    await setLang(page, 'ru');
    assert.deepEqual([(await footer(page)).label, (await footer(page)).signIn], ['Офлайн', null]);
    await setLang(page, 'en');

    // Back within reach, still signed out: "Signed out" again.
    await page.unroute('**/api/ui/events**');
    await page.unroute('**/health');
    await page.evaluate(() => window.dispatchEvent(new Event('vyn-wake')));
    await waitState(page, 'signed-out');
    assert.equal((await footer(page)).signIn, 'Sign in');
    assertClean(assert, seen, { allowStatus: [503] });
  });
});

test('signed in, then signed out from the block: "Signed out" at once; signed in again: the sign-in offer goes', async () => {
  ui.health = () => ({ ok: true, tunnel_stats: { up: true, last_pong_age: 2 } });
  await withPage(s, { storage: ACK }, async ({ page, seen }) => {
    await ui.waitStream();
    await pastSplash(page);
    await page.waitForFunction(() => document.getElementById('workspace-auth').dataset.state === 'ok');
    await waitState(page, 'ok');
    assert.deepEqual(await footer(page), { state: 'ok', label: 'Online', title: 'Connection active', signIn: null });
    ui.authStatus = () => ({ authenticated: false });
    ui.health = () => ({ ok: true, auth_anonymous: true });
    await page.click('#workspace-auth-btn');
    await waitState(page, 'signed-out');
    assert.equal((await footer(page)).label, 'Signed out');
    // Signed in again (the tab's next auth_ok names the user): the offer goes at once.
    ui.authStatus = () => ({ authenticated: true, user: { preferred_username: 'tester' } });
    ui.health = () => ({ ok: true, tunnel_stats: { up: true, last_pong_age: 2 } });
    await emitAndWait(ui, page, [{ type: 'auth_ok', session_id: await page.evaluate(() => window.vyn.state.sessionId), user: { preferred_username: 'tester' } }]);
    const back = await footer(page);
    assert.notEqual(back.state, 'signed-out');
    assert.equal(back.signIn, null);
    await page.evaluate(() => window.vyn.probeHealth());
    await waitState(page, 'ok');
    assertClean(assert, seen);
  });
});

test('a refused send says why in words, never the error body, in English and Russian', async () => {
  const storage = WITH_A;
  // Each send answered with the refusal of the case in turn.
  let refusal = null;
  ui.command = (cmd) => (cmd?.type === 'send' ? { ok: false, msg_id: cmd.msg_id, ...refusal } : { ok: true });
  const cases = [
    // [refusal, English toast, Russian toast]
    [{ error: 'send_refused', detail: '{"error":{"code":"quota"},"ok":false}' },
      'The service refused the message; it was returned to the input field',
      'Сервис отклонил сообщение; оно возвращено в поле ввода'],
    [{ error: 'send_refused', detail: '{"detail":"Too many requests"}' },
      'The service refused the message (Too many requests); it was returned to the input field',
      'Сервис отклонил сообщение (Too many requests); оно возвращено в поле ввода'],
    [{ error: 'send_refused', detail: '{"error":{"message":"trunc' },
      'The service refused the message; it was returned to the input field',
      'Сервис отклонил сообщение; оно возвращено в поле ввода'],
    [{ error: 'queue_full' },
      'Message queue is full (5/5): the message was not sent and was returned to the input field',
      'Очередь сообщений заполнена (5/5): сообщение не отправлено и возвращено в поле ввода'],
    [{ error: 'a_code_never_seen', detail: '{"raw":true}' },
      'The message was not sent; it was returned to the input field',
      'Сообщение не отправлено; оно возвращено в поле ввода'],
    [{ error: 'task_lost', detail: '{"error":"gone"}' },
      'This chat is no longer known to the service; start a new chat. Your message was returned to the input field',
      'Сервис больше не знает этот чат; начните новый чат. Сообщение возвращено в поле ввода'],
  ];
  await withPage(s, { storage }, async ({ page, seen }) => {
    await ui.waitStream();
    await emitAndWait(ui, page, [
      { type: 'auth_ok', session_id: await page.evaluate(() => window.vyn.state.sessionId), user: { preferred_username: 'tester' } },
      { type: 'workspaces', workspaces: [A], focused_id: 'wa', collapsed: false },
      { type: 'ready', ok: true, task_id: 'c1', busy: false },
    ]);
    await pastSplash(page);
    await page.waitForFunction(() => window.vyn.state.transport.streamAuthenticated === true);
    for (const lang of ['en', 'ru']) {
      await setLang(page, lang);
      for (const [i, [r, en, ru]] of cases.entries()) {
        refusal = r;
        await page.evaluate(() => document.querySelectorAll('.app-toast').forEach((t) => t.remove()));
        const words = `words for ${r.error} ${lang}`;
        await page.fill('#composer-input', words);
        const attached = i === 0;
        if (attached) {
          await page.setInputFiles('#attach-input', [{ name: 'notes.pdf', mimeType: 'application/pdf', buffer: Buffer.from('%PDF-1.4\n% notes\n%%EOF\n') }]);
          await page.waitForFunction(() => document.querySelectorAll('#attach-pills .chat-attachment-chip').length === 1);
        }
        await page.click('#send-btn');
        await page.waitForSelector('.app-toast-text', { timeout: 10000 });
        const toast = await page.textContent('.app-toast-text');
        assert.equal(toast, lang === 'en' ? en : ru, JSON.stringify(r));
        assert.doesNotMatch(toast, /[{}[\]"]|_/, 'no JSON and no code in the toast');
        // The message is back in the composer, and not in the transcript.
        await page.waitForFunction((w) => document.getElementById('composer-input').value === w, words);
        assert.equal(await page.locator('#messages .msg-user', { hasText: words }).count(), 0);
        if (attached) {
          // The attachment is back too, its pill with its icon drawn (a figure, no image to break).
          await page.waitForFunction(() => document.querySelectorAll('#attach-pills .chat-attachment-chip').length === 1);
          const icon = await page.$eval('#attach-pills .chat-attachment-icon', (n) => {
            const svg = n.querySelector('svg');
            const r = svg?.getBoundingClientRect();
            return { svg: Boolean(svg), img: n.querySelectorAll('img').length, w: r?.width ?? 0, h: r?.height ?? 0 };
          });
          assert.deepEqual([icon.svg, icon.img, icon.w > 0, icon.h > 0], [true, 0, true, true], JSON.stringify(icon));
          if (lang === 'ru') await page.screenshot({ path: shotPath('send-refused-words-ru.png') });
          await page.click('#attach-pills .chat-attachment-remove');
        }
        await page.fill('#composer-input', '');
      }
    }
    assertClean(assert, seen);
  });
});
