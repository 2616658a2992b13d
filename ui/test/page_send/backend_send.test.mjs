// The send path against a real vyn-backend and the stand-in router's demo
// agent: a message sent while the agent waits for a permission answer joins
// the backend's queue, ✕ gives its text back, and Stop ends the run; Stop
// and a permission answer reach the router while a send waits for its answer.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { openPage, assertClean, shotPath, pastSplash, until } from '../page/harness.mjs';
import { skip, sendSuite, standInControl, signInAndOpenProject, signedInWithWorkspace } from './world.mjs';

const w = sendSuite('plimo-page-send-');

const buttonText = (page) => page.textContent('#send-btn');
const control = (route, body) => standInControl(w.router, route, body);
// Whether the router has been asked a POST on a path ending so.
const routerSaw = async (suffix) => {
  const { requests } = await (await fetch(`${w.router}/_stand_in/requests?service=router`)).json();
  return requests.some((r) => r.method === 'POST' && r.path.endsWith(suffix));
};
// For a failure's message: the chat the page shows, the router's last
// posts and what the backend logged of its sends.
async function sendContext(page) {
  const chat = await page.evaluate(() => window.vyn.state.activeChatId);
  const { requests } = await (await fetch(`${w.router}/_stand_in/requests?service=router`)).json();
  const posts = requests.filter((r) => r.method === 'POST').slice(-8).map((r) => r.path);
  const logged = w.backend.output().split('\n').filter((l) => /send|refus/.test(l)).slice(-15);
  return `chat=${chat} posts=${JSON.stringify(posts)}\n${logged.join('\n')}`;
}

const waitButton = (page, text, timeout = 30000) =>
  page.waitForFunction((t) => document.getElementById('send-btn').textContent === t, text, { timeout });

test('a send while the agent waits is queued, ✕ returns it, Stop ends the run', { skip }, async () => {
  const { context, page, seen } = await openPage(w.browser, { base: w.base }, {});
  try {
    await signInAndOpenProject(page, path.join(w.home, 'project'));
    // Ask mode: the run stops at the listing's permission card until answered.
    await page.evaluate(() => window.vyn.sendCommand({ type: 'set_mode', mode: 'ask' }));
    assert.equal(await buttonText(page), 'Send');

    await page.fill('#composer-input', 'hello');
    await page.click('#send-btn');
    assert.equal(await page.locator('#messages .msg-user').count(), 1, 'painted at once');
    await page.waitForSelector('#messages .msg-user:not(.is-optimistic)', { timeout: 30000 });
    await waitButton(page, 'Stop');
    await page.waitForSelector('#agent-timer:not(.hidden)');
    await page.waitForFunction(() => window.vyn.state.activeRunId !== '', null, { timeout: 30000 });

    await page.fill('#composer-input', 'second');
    assert.equal(await buttonText(page), 'Queue (0/5)');
    await page.click('#send-btn');
    await page.waitForSelector('.chat-queue-text', { timeout: 30000 });
    assert.equal(await page.textContent('.chat-queue-text'), 'second');
    assert.equal(await page.textContent('#chat-queue-count'), '1/5');
    assert.equal(await page.locator('#messages .msg-user').count(), 1, 'a queued message is not painted');
    assert.equal(await page.inputValue('#composer-input'), '');
    await page.fill('#composer-input', 'x');
    assert.equal(await buttonText(page), 'Queue (1/5)');
    await page.fill('#composer-input', '');
    await page.screenshot({ path: shotPath('backend-send-queued.png') });

    await page.click('.chat-queue-remove');
    await page.waitForFunction(() => document.getElementById('composer-input').value === 'second', null, { timeout: 30000 });
    await page.waitForSelector('#chat-queue', { state: 'hidden' });

    await page.fill('#composer-input', '');
    await page.click('#send-btn');
    await waitButton(page, 'Send');
    assert.equal(await page.isVisible('#agent-timer'), false);
    assert.equal(await page.locator('#messages .msg-user').count(), 1, 'the sent message stays');
    assert.equal(await page.locator('.error-line').count(), 0);
    // The stopped run's turn says so, and still does when drawn again.
    await page.waitForSelector('.ai-turn .turn-stopped', { timeout: 30000 });
    assert.equal(await page.textContent('.ai-turn .turn-stopped'), 'Stopped by you');
    await page.screenshot({ path: shotPath('backend-send-stopped.png') });
    await page.reload();
    await pastSplash(page);
    await page.waitForSelector('.ai-turn .turn-stopped', { timeout: 30000 }).catch(async (e) => {
      const dump = await page.evaluate(() => document.getElementById('messages').innerHTML.slice(0, 3000));
      throw new Error(`${e.message}: ${dump} seen=${JSON.stringify(seen).slice(-4000)}`);
    });
    assert.equal(await page.locator('.ai-turn .turn-stopped').count(), 1);
    assertClean(assert, seen);
  } finally {
    await context.close();
  }
});

test('Stop and a permission answer reach the router while a send is held; the commands behind the send keep their order', { skip }, async () => {
  const { context, page, seen } = await openPage(w.browser, { base: w.base }, {});
  // What this tab posts to the command endpoint and when each is answered, in order.
  const wire = [];
  const commandOf = (r) => {
    if (!r.url().includes('/api/ui/cmd')) return '';
    const b = JSON.parse(r.postData() || '{}');
    return b.tag ? `${b.type}:${b.tag}` : String(b.type);
  };
  page.on('request', (r) => { if (commandOf(r)) wire.push(`out ${commandOf(r)}`); });
  page.on('requestfinished', (r) => { if (commandOf(r)) wire.push(`back ${commandOf(r)}`); });
  page.on('requestfailed', (r) => { if (commandOf(r)) wire.push(`failed ${commandOf(r)}`); });
  try {
    await signedInWithWorkspace(page, w.home);
    await page.evaluate(() => window.vyn.sendCommand({ type: 'set_mode', mode: 'ask' }));
    await waitButton(page, 'Send');

    // The router takes the message and starts its run, but holds its answer.
    await control('/router/options', { hold_send_ms: 30000 });
    await control('/requests/clear');
    await page.fill('#composer-input', 'held');
    await page.click('#send-btn');
    await until(() => routerSaw('/messages'), 'the message at the router', 30000);
    await waitButton(page, 'Stop');
    await page.evaluate(() => {
      window.vyn.sendCommand({ type: 'list_chats', tag: 'a' });
      window.vyn.sendCommand({ type: 'list_chats', tag: 'b' });
    });

    // Once answered, the run goes on to its end by itself, a few steps of
    // 40 ms: on a busy host that end could come before the Stop's click. Its
    // steps after the card are made long enough for the Stop to come first.
    await page.waitForSelector('.perm-card .allow', { timeout: 30000 });
    await control('/demo', { step_ms: 10000 });
    await page.click('.perm-card .allow', { timeout: 30000 });
    await until(() => routerSaw('/permissions/resolve'), 'the permission answer at the router', 20000);
    const label = await page.textContent('#send-btn');
    await page.click('#send-btn');
    await until(() => routerSaw('/cancel'), 'the Stop at the router', 20000).catch(async (e) => {
      const now = await page.textContent('#send-btn').catch(() => '?');
      throw new Error(`${e.message}; the button read "${label}" at the click and "${now}" now; commands: ${wire.join(', ')}`);
    });
    assert.ok(!wire.includes('back send'), `the send is still held: ${wire.join(', ')}`);
    assert.ok(!wire.some((w) => w.includes('list_chats')), `the ordinary commands wait for the send: ${wire.join(', ')}`);
    await waitButton(page, 'Send');
    await page.screenshot({ path: shotPath('backend-send-held-stopped.png') });

    // The held answer goes; the two commands follow it, one after the other.
    await control('/router/options', { hold_send_ms: 0 });
    await until(() => wire.includes('back list_chats:b'), 'the commands behind the send', 30000);
    const at = (w) => wire.indexOf(w);
    assert.ok(at('back send') >= 0 && at('back send') < at('out list_chats:a'), wire.join(', '));
    assert.ok(at('back list_chats:a') < at('out list_chats:b'), wire.join(', '));
    await waitButton(page, 'Send');
    assert.equal(await page.locator('#messages .msg-user', { hasText: 'held' }).count(), 1, 'the stopped message stays once');
    await page.screenshot({ path: shotPath('backend-send-held-released.png') });
    assertClean(assert, seen);
  } finally {
    await control('/router/options', { hold_send_ms: 0 }).catch(() => {});
    await control('/demo', { step_ms: 40 }).catch(() => {});
    await context.close();
  }
});

test('a message the router refuses leaves no row and comes back to the composer whole, with the reason', { skip }, async () => {
  const { context, page, seen } = await openPage(w.browser, { base: w.base }, {});
  try {
    await signedInWithWorkspace(page, w.home);
    await page.evaluate(() => window.vyn.sendCommand({ type: 'set_mode', mode: 'agent' }));
    await control('/demo', { step_ms: 1 });
    // A chat the router knows: its first message goes through.
    await page.fill('#composer-input', 'first');
    await page.click('#send-btn');
    await page.waitForSelector('#messages .msg-user:not(.is-optimistic)', { timeout: 30000 });
    await waitButton(page, 'Send', 60000);
    const rows = () => page.locator('#messages .msg-user').count();
    const before = await rows();

    const cases = [
      { status: 404, said: 'task not found', toast: 'This chat is no longer known to the service; start a new chat' },
      { status: 413, said: 'attachment too large', toast: 'The service refused the message (attachment too large)' },
    ];
    for (const c of cases) {
      await control('/answers', {
        service: 'router', method: 'POST', path: `/api/v1/chat/tasks/${await page.evaluate(() => window.vyn.state.activeChatId)}/messages`,
        status: c.status, json: { error: { message: c.said } },
      });
      await page.evaluate(() => document.querySelectorAll('.app-toast').forEach((t) => t.remove()));
      await page.fill('#composer-input', `words for ${c.status}`);
      await page.setInputFiles('#attach-input', [{ name: 'notes.pdf', mimeType: 'application/pdf', buffer: Buffer.from('%PDF-1.4\n% notes\n%%EOF\n') }]);
      await page.waitForFunction(() => document.querySelectorAll('#attach-pills .chat-attachment-chip').length === 1);
      await page.click('#send-btn');
      await page.waitForSelector('.app-toast-text', { timeout: 30000 }).catch(async (e) => {
        const dump = await page.evaluate(() => ({
          button: document.getElementById('send-btn').textContent,
          composer: document.getElementById('composer-input').value,
          queue: document.querySelector('#chat-queue')?.textContent,
          rows: [...document.querySelectorAll('#messages .msg-user, #messages .error-line, #messages .status-line')].map((n) => `${n.className}|${n.textContent}`),
        }));
        throw new Error(`${e.message}: ${JSON.stringify(dump)} ${await sendContext(page)}`);
      });
      const toast = await page.textContent('.app-toast-text');
      if (!toast.startsWith(c.toast)) assert.fail(`${c.status}: ${toast} ${await sendContext(page)}`);
      await page.waitForFunction(() => document.querySelectorAll('#messages .msg-user.is-optimistic').length === 0, null, { timeout: 30000 }).catch(async (e) => {
        const dump = await page.evaluate(() => [...document.querySelectorAll('#messages .msg-user')].map((n) => `${n.className}|${n.getAttribute('data-msg-id')}|${n.textContent}`));
        throw new Error(`${e.message}: ${JSON.stringify(dump)} seen=${JSON.stringify(seen).slice(0, 2000)}`);
      });
      assert.equal(await rows(), before, 'no row for the refused message');
      assert.equal(await page.inputValue('#composer-input'), `words for ${c.status}`);
      assert.equal(await page.locator('#attach-pills .chat-attachment-chip').count(), 1, 'the attachment is back');
      await waitButton(page, 'Send');
      if (c.status === 404) await page.screenshot({ path: shotPath('backend-send-refused.png') });
      await page.evaluate(() => window.vyn.clearComposer?.());
      await page.fill('#composer-input', '');
      await page.evaluate(() => document.querySelectorAll('#attach-pills .chat-attachment-chip .chat-attachment-remove, #attach-pills [aria-label^="Remove"]').forEach((b) => b.click()));
    }
    // The history the backend keeps holds no row for them either.
    await page.reload();
    await pastSplash(page);
    await page.waitForFunction(() => window.vyn.state.readyOk && window.vyn.state.readyTaskId, null, { timeout: 30000 });
    await page.waitForSelector('#messages .msg-user', { timeout: 30000 });
    assert.equal(await page.locator('#messages .msg-user', { hasText: 'words for' }).count(), 0);
    assertClean(assert, seen);
  } finally {
    await context.close();
  }
});

test('a run stopped before its first word says so in its turn', { skip }, async () => {
  const { context, page, seen } = await openPage(w.browser, { base: w.base }, {});
  try {
    await signedInWithWorkspace(page, w.home);
    await page.evaluate(() => window.vyn.sendCommand({ type: 'set_mode', mode: 'agent' }));
    await waitButton(page, 'Send');
    // The run starts at the router and says nothing for a long while.
    await control('/demo', { step_ms: 10000 });
    await control('/requests/clear');
    await page.fill('#composer-input', 'never answered');
    await page.keyboard.press('Enter');
    await until(() => routerSaw('/messages'), 'the message at the router', 30000);
    await waitButton(page, 'Stop');
    // From the stop on, the chat must always end with this run's turn: it
    // is marked, never taken away and drawn again.
    await page.evaluate(() => {
      const box = document.querySelector('#messages');
      window.__turnGone = false;
      new MutationObserver(() => {
        if (![...box.children].pop()?.matches('.ai-turn')) window.__turnGone = true;
      }).observe(box, { childList: true });
    });
    // The second Enter, on an empty composer, stops the run.
    await page.focus('#composer-input');
    await page.keyboard.press('Enter');
    await until(() => routerSaw('/cancel'), 'the Stop at the router', 20000);
    await waitButton(page, 'Send');
    // The mark is on the turn of this run, the last one (an earlier test's
    // stopped turn may be in the chat above it).
    await page.waitForFunction(
      () => [...document.querySelectorAll('#messages .ai-turn')].pop()?.querySelector('.turn-stopped') &&
        [...document.querySelectorAll('#messages > *')].pop()?.matches('.ai-turn'),
      null, { timeout: 30000 }).catch(() => {});
    const last = await page.evaluate(() => {
      const t = [...document.querySelectorAll('#messages .ai-turn')].pop();
      return { mark: t?.querySelector('.turn-stopped')?.textContent, html: [...document.querySelectorAll('#messages > *')].slice(-4).map((n) => n.outerHTML.slice(0, 300)) };
    });
    assert.equal(last.mark, 'Stopped by you', JSON.stringify(last.html));
    assert.equal(await page.evaluate(() => window.__turnGone), false, 'the waiting turn went away at the stop');
    await page.screenshot({ path: shotPath('backend-send-stopped-early.png') });
    assertClean(assert, seen);
  } finally {
    await control('/demo', { step_ms: 40 }).catch(() => {});
    await context.close();
  }
});
