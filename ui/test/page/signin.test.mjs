// Sign-in and the account against the scripted stand-in: the device login
// from the page, the gate, the three sign-in messages, the block's account
// readings and the token battery, in English and Russian.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { suite, withPage, assertClean, until, resetUi, shotPath, pastSplash } from './harness.mjs';

const s = suite();
const ACK = { 'vyn.disclaimer.ack': '1' };
let ui;
beforeEach(() => {
  ui = resetUi(s.srv);
  ui.authStatus = () => ({ authenticated: false });
});

const logins = () => ui.authRequests.filter((r) => r.path === '/api/auth/login').length;
const block = (page) => page.evaluate(() => {
  const q = (id) => document.getElementById(id);
  return {
    state: q('workspace-auth').dataset.state, user: q('workspace-auth-user').textContent,
    initial: q('auth-avatar-initial').textContent, button: q('auth-btn-label').textContent,
    gate: !q('chat-auth-gate').classList.contains('hidden'), inputDisabled: q('composer-input').disabled,
  };
});

test('device sign-in: the gate, the code and its page, a second click reopens it, the poll signs in, sign-out', async () => {
  const verify = `${s.srv.base}/seed?code=WXYZ-1234`;
  ui.login = () => ({ verification_uri_complete: verify, verification_uri: `${s.srv.base}/seed`, user_code: 'WXYZ-1234' });
  await withPage(s, { storage: ACK, clock: true }, async ({ page, seen }) => {
    await page.waitForFunction(() => document.getElementById('workspace-auth').dataset.state === 'anonymous'
      && !document.getElementById('chat-auth-gate').classList.contains('hidden'));
    await page.clock.runFor(10600);
    await page.waitForSelector('#boot-splash', { state: 'detached' });
    assert.deepEqual(await block(page), {
      state: 'anonymous', user: 'Not signed in', initial: '?', button: 'Sign in', gate: true, inputDisabled: true,
    });
    const [gate, composer] = [await page.locator('#chat-auth-gate').boundingBox(), await page.locator('#composer').boundingBox()];
    assert.ok(Math.abs(gate.x - composer.x) <= 1 && Math.abs(gate.y - composer.y) <= 1
      && Math.abs(gate.width - composer.width) <= 2 && Math.abs(gate.height - composer.height) <= 2, 'the gate covers the composer');
    await page.screenshot({ path: shotPath('signed-out.png') });
    const [popup] = await Promise.all([page.waitForEvent('popup'), page.click('#chat-auth-gate-btn')]);
    assert.equal(popup.url(), verify);
    await popup.close();
    assert.ok(await page.isVisible('#oidc-login-modal'));
    assert.equal(await page.textContent('#oidc-login-code'), 'WXYZ-1234');
    assert.equal(await page.getAttribute('#oidc-login-link', 'href'), verify);
    assert.ok(!(await page.isVisible('#oidc-login-start-over')));
    assert.equal((await block(page)).state, 'unknown');
    await page.screenshot({ path: shotPath('login-dialog.png') });
    await page.click('#oidc-login-close');
    const [again] = await Promise.all([page.waitForEvent('popup'), page.click('#chat-auth-gate-btn')]);
    assert.equal(again.url(), verify);
    await again.close();
    assert.ok(await page.isVisible('#oidc-login-modal'));
    assert.equal(logins(), 1, 'no second login request');

    ui.authStatus = () => ({ authenticated: false, login: { verification_uri_complete: verify, user_code: 'WXYZ-1234' } });
    const polls = () => ui.authRequests.filter((r) => r.path === '/api/auth/status').length;
    const before = polls();
    await page.clock.runFor(5000);
    await until(() => polls() === before + 1, 'the first poll');
    ui.authStatus = () => ({ authenticated: true, user: { sub: 'abc', plan: 'standard', max_parallel: 3 } });
    // The page sets its next 5 s wait once the last poll's answer is in, and
    // on a loaded machine that can come after the clock's next step: the
    // clock goes on in steps until the poll signs in.
    const signedIn = () => page.evaluate(() => document.getElementById('workspace-auth').dataset.state === 'ok');
    await page.clock.runFor(5000);
    await until(async () => {
      if (await signedIn()) return true;
      await page.clock.runFor(1000);
      return false;
    }, 'the sign-in by the poll', 30000);
    assert.deepEqual(await block(page), { state: 'ok', user: 'abc', initial: 'A', button: 'Sign out', gate: false, inputDisabled: false });
    assert.ok(!(await page.isVisible('#oidc-login-modal')));
    assert.equal(await page.getAttribute('#workspace-auth-avatar', 'data-plan'), 'standard');
    assert.equal(await page.getAttribute('#workspace-auth-avatar', 'title'), 'Plan: Standard');
    assert.equal(await page.textContent('#workspace-auth-parallel'), '3');
    const after = polls();
    await page.clock.runFor(15000);
    assert.equal(polls(), after, 'polling ended');

    await page.click('#workspace-auth-btn');
    await page.waitForFunction(() => document.getElementById('workspace-auth').dataset.state === 'anonymous');
    assert.ok(ui.authRequests.some((r) => r.path === '/api/auth/logout'));
    assert.equal((await block(page)).gate, true);
    assertClean(assert, seen);
  });
});

test('an expired or declined code offers the restart, which starts a new login', async () => {
  await withPage(s, { storage: ACK, clock: true }, async ({ page, seen }) => {
    await page.waitForFunction(() => document.getElementById('workspace-auth').dataset.state === 'anonymous');
    await page.clock.runFor(10600);
    await page.waitForSelector('#boot-splash', { state: 'detached' });
    await page.evaluate(() => { window.open = () => null; });
    for (const [error, text] of [['expired_token', /The code has expired/], ['access_denied', /declined/]]) {
      const before = logins();
      await page.evaluate(() => window.vyn.startDeviceLogin());
      await until(() => logins() === before + 1, 'the login request');
      await page.waitForSelector('#oidc-login-modal:not(.hidden)');
      ui.authStatus = () => ({ authenticated: false, error });
      await page.clock.runFor(5000);
      await page.waitForSelector('#oidc-login-error:not(.hidden)');
      assert.match(await page.textContent('#oidc-login-error'), text);
      assert.ok(await page.isVisible('#oidc-login-start-over'));
      assert.equal(await page.textContent('#oidc-login-code'), '—');
      assert.equal((await block(page)).state, 'anonymous');
      if (error === 'expired_token') await page.screenshot({ path: shotPath('login-expired.png') });
      ui.authStatus = () => ({ authenticated: false });
      await page.click('#oidc-login-start-over');
      await until(() => logins() === before + 2, 'the restart');
      await page.waitForSelector('#oidc-login-error', { state: 'hidden' });
      await page.keyboard.press('Escape');
      await page.waitForSelector('#oidc-login-modal', { state: 'hidden' });
      await page.click('#workspace-auth-btn');
      await page.waitForFunction(() => document.getElementById('workspace-auth').dataset.state === 'anonymous');
    }
    ui.login = () => ({ status: 503, json: { error: 'identity provider unavailable', recoverable: true } });
    await page.click('#workspace-auth-btn');
    await page.waitForSelector('.app-toast.is-error');
    assert.equal(await page.textContent('.app-toast-text'), 'Sign-in failed: identity provider unavailable');
    // Its Retry asks for the sign-in again, not the backend's set-up.
    assert.equal(await page.locator('.app-toast-retry').count(), 0);
    const before = logins();
    const retries = ui.commands.filter((c) => c.cmd?.type === 'retry').length;
    await page.click('.app-toast .app-toast-action');
    await until(() => logins() === before + 1, 'the login asked for again');
    assert.equal(ui.commands.filter((c) => c.cmd?.type === 'retry').length, retries);
    assertClean(assert, seen, { allowStatus: [503] });
  });
});

test('auth_ok: signed in with the account, the battery, the stored workspaces synced; auth_error and billing', async () => {
  const workspaces = [{ id: 'w1', name: 'proj', path: '/tmp/proj', type: 'local' }];
  await withPage(s, { storage: { ...ACK, plimo_workspaces: JSON.stringify(workspaces) } }, async ({ page, seen }) => {
    await ui.waitStream();
    await pastSplash(page);
    const accounts = [
      [{ sub: 'abc' }, {}, ['abc', 'A', null, null, null, null]],
      [{ preferred_username: 'Ann', subscription: { plan: { code: 'Pro' } }, max_parallel: 3 },
        { subscription: { tokens_used_month: 900, tokens_limit_month: 1000 }, usage: { total: { total_tokens: 0 } } },
        ['Ann', 'A', 'pro', '3', '10%', 'is-critical']],
      [{ email: 'e@x.org', plan: 'free', max_parallel: 3 },
        { subscription: { tokens_used_month: 250, tokens_limit_month: 1000 }, usage: { total: { total_tokens: 0 } } },
        ['e@x.org', 'E', 'free', '0', '75%', '']],
      [{ sub: 'z', plan: 'enterprise' }, { subscription: { tokens_used_month: 'lots', tokens_limit_month: '1000' } },
        ['z', 'Z', 'enterprise', null, null, null]],
    ];
    for (const [user, billing, want] of accounts) {
      const commands = ui.commands.length;
      ui.emit({ type: 'auth_ok', session_id: 'sess-1', client_id: ' client-9 ', user, billing });
      // The stored list goes out first; the SSH alias request follows it.
      await until(() => ui.commands.length === commands + 2, 'workspace_sync');
      assert.deepEqual(ui.commands.slice(commands).map((c) => c.cmd),
        [{ type: 'workspace_sync', workspaces, sid: 'sess-1' }, { type: 'ssh_config_aliases', sid: 'sess-1' }]);
      const shown = await page.evaluate(() => {
        const q = (id) => document.getElementById(id);
        const battery = q('monthly-tokens');
        const shownBattery = !battery.classList.contains('hidden');
        return [q('workspace-auth-user').textContent, q('auth-avatar-initial').textContent,
          q('workspace-auth-avatar').dataset.plan ?? null,
          q('workspace-auth-parallel').classList.contains('hidden') ? null : q('workspace-auth-parallel').textContent,
          shownBattery ? battery.title : null,
          shownBattery ? ['is-critical', 'is-warn', 'is-low'].find((c) => battery.classList.contains(c)) ?? '' : null];
      });
      assert.deepEqual(shown, want, JSON.stringify(user));
      if (user.subscription) {
        assert.equal(await page.getAttribute('#workspace-auth-avatar', 'title'), 'Plan: Pro');
        assert.equal(await page.evaluate(() => document.getElementById('monthly-tokens-fill').style.width), '10%');
        await page.screenshot({ path: shotPath('signed-in-pro.png') });
      }
      if (user.plan === 'enterprise') assert.equal(await page.getAttribute('#workspace-auth-avatar', 'title'), 'Plan: enterprise');
    }
    assert.equal(await page.evaluate(() => sessionStorage.getItem('vyn.ui.client_id')), 'client-9');
    assert.equal(await page.evaluate(() => window.vyn.state.transport.streamAuthenticated), true);

    ui.emit({ type: 'billing', billing: { subscription: { tokens_used_month: 400, tokens_limit_month: 1000 } } });
    await page.waitForFunction(() => document.getElementById('monthly-tokens').title === '60%');
    assert.ok(await page.evaluate(() => document.getElementById('monthly-tokens').classList.contains('is-low')));
    // An auth_ok of another session only marks the stream.
    const commands = ui.commands.length;
    ui.emit({ type: 'auth_error', message: 'no', recoverable: true });
    await page.waitForSelector('#monthly-tokens', { state: 'hidden' });
    assert.equal(await page.evaluate(() => window.vyn.state.transport.streamAuthenticated), false);
    ui.emit({ type: 'auth_ok', session_id: 'other', user: { sub: 'intruder' } });
    await page.waitForFunction(() => window.vyn.state.transport.streamAuthenticated);
    assert.equal(await page.textContent('#workspace-auth-user'), 'z');
    assert.equal(ui.commands.length, commands);
    assertClean(assert, seen);
  });
});

test('auth_required: login_required opens the login, pending waits, plain asks for the session after 1 s', async () => {
  await withPage(s, { storage: ACK, clock: true }, async ({ page, seen }) => {
    await ui.waitStream();
    await page.evaluate(() => { window.open = () => null; });
    const sessions = () => ui.sessionRequests.length;

    ui.emit({ type: 'auth_required', default_router_url: 'http://127.0.0.1:9' });
    await page.waitForFunction(() => !window.vyn.state.transport.retryTimer === false);
    await page.clock.runFor(990);
    assert.equal(sessions(), 1);
    await page.clock.runFor(10);
    await until(() => sessions() === 2, 'the session asked again after 1 s');
    await until(() => ui.streams.length === 1, 'the stream');

    ui.emit({ type: 'auth_required', login_required: false, pending: true });
    await page.waitForFunction(() => document.querySelector('.boot-splash-tagline')?.textContent === 'Connecting…');
    await page.clock.runFor(30000);
    assert.equal(sessions(), 2, 'pending: the backend signs the tab in itself');

    ui.emit({ type: 'auth_required', login_required: false });
    await until(() => sessions() === 3, 'asked again at once');

    await until(() => ui.streams.length === 1, 'the stream');
    ui.emit({ type: 'auth_required', login_required: true });
    await until(() => logins() === 1, 'the login');
    await page.waitForSelector('#oidc-login-modal:not(.hidden)');
    assertClean(assert, seen);
  });
});

test('the disclaimer holds a plain auth_required until it is agreed; the texts read in Russian', async () => {
  await withPage(s, { storage: { 'vyn.lang': 'ru' } }, async ({ page, seen }) => {
    await ui.waitStream();
    await pastSplash(page);
    ui.emit({ type: 'auth_required' });
    await page.waitForFunction(() => window.vyn.state.disclaimer.pendingAuthRequired !== null);
    assert.deepEqual(await block(page), {
      state: 'anonymous', user: 'Не авторизован', initial: '?', button: 'Войти', gate: true, inputDisabled: true,
    });
    assert.equal(await page.textContent('#chat-auth-gate .chat-auth-gate-text'), 'Войдите, чтобы отправлять сообщения');
    await page.click('#disclaimer-ok');
    await until(() => ui.sessionRequests.length === 2, 'the session asked again', 5000);
    ui.emit({ type: 'tunnel', state: 'ready' });
    await page.waitForFunction(() => document.getElementById('conn-status').dataset.state === 'ok');
    assert.equal(await page.textContent('#conn-status .conn-label'), 'Онлайн');
    ui.emit({ type: 'auth_ok', session_id: 'sess-1', user: { preferred_username: 'Иван', plan: 'pro' },
      billing: { subscription: { tokens_used_month: 100, tokens_limit_month: 1000 } } });
    await page.waitForFunction(() => document.getElementById('workspace-auth').dataset.state === 'ok');
    assert.equal(await page.getAttribute('#workspace-auth-user', 'title'), 'Авторизован: Иван');
    assert.equal(await page.getAttribute('#workspace-auth-avatar', 'title'), 'Тариф: Pro');
    assert.equal(await page.textContent('#monthly-tokens-label'), 'Тариф Старт:');
    await page.screenshot({ path: shotPath('signed-in-ru.png') });
    await page.click('[data-lang-mode="en"]');
    assert.equal(await page.getAttribute('#workspace-auth-user', 'title'), 'Signed in as Иван');
    assert.equal(await page.textContent('#auth-btn-label'), 'Sign out');
    assert.equal(await page.textContent('#conn-status .conn-label'), 'Online');
    assert.equal(await page.textContent('#monthly-tokens-label'), 'Plan Start:');
    assertClean(assert, seen);
  });
});
