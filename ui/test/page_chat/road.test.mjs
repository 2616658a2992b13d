// A reply from start to end against a real vyn-backend with the stand-in
// router's demo agent: sent from the composer, streamed into a live turn with
// its reasoning and the LS tool card, typed out and rendered; and the demo
// agent's permission request answered from its card.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launchBrowser, assertClean, shotPath, TOKEN, startProcess as start, stopProcess as stop, pollCodesEverySecond, startStandIns, startBackend, NEEDS_BACKEND as skip } from '../page/harness.mjs';

let stand;
let backend;
let home;
let base;
let browser;
let workspace;

before(async () => {
  if (skip) return;
  home = fs.mkdtempSync(path.join(os.tmpdir(), 'plimo-page-chat-'));
  workspace = path.join(home, 'project');
  fs.mkdirSync(workspace);
  fs.writeFileSync(path.join(workspace, 'main.py'), 'print("hi")\n');
  fs.writeFileSync(path.join(workspace, 'README.md'), '# project\n');
  stand = await startStandIns([], { start: (...a) => (stand = start(...a)) });
  // Steps far enough apart that the live turn is seen between them on a busy machine.
  const demo = await fetch(`${stand.field('router')}/_stand_in/demo`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ enabled: true, step_ms: 150 }),
  });
  assert.equal(demo.status, 200);
  await pollCodesEverySecond(stand.field('router'));
  ({ base } = await startBackend(stand, { HOME: home, PLIMO_DATA_DIR: path.join(home, 'state') },
    { start: (...a) => (backend = start(...a)) }));
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  if (backend) await stop(backend, 'SIGKILL');
  if (stand) await stop(stand, 'SIGTERM');
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

// A page with the workspace in its storage, signed in through the identity
// stand-in (which approves the code when its page is opened).
async function signedInPage(locale = 'en') {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: locale === 'ru' ? 'ru-RU' : 'en-US' });
  const rows = [{ id: 'ws-chat', name: 'project', path: workspace, type: 'local', enabled: true }];
  await context.addInitScript(([list, lang]) => {
    localStorage.setItem('plimo_workspaces', list);
    localStorage.setItem('vyn.disclaimer.ack', '1');
    localStorage.setItem('vyn.lang', lang);
  }, [JSON.stringify(rows), locale]);
  const page = await context.newPage();
  const seen = { errors: [], pageErrors: [], requests: [], statuses: [] };
  page.on('console', (m) => { if (m.type() === 'error') seen.errors.push(m.text()); });
  page.on('pageerror', (e) => seen.pageErrors.push(String(e)));
  page.on('request', (r) => seen.requests.push(r.url()));
  const commands = [];
  page.on('request', (r) => {
    if (r.url().includes('/api/ui/cmd')) {
      try { commands.push(JSON.parse(r.postData() || 'null')); } catch { /* not a command */ }
    }
  });
  await page.goto(`${base}/?token=${TOKEN}`);
  await page.waitForFunction(() => window.vyn?.state.transport.sseReady, null, { timeout: 20000 });
  await page.evaluate(() => window.vyn.hideSplash());
  // The backend keeps its sign-in: only the first page signs in.
  await page.waitForFunction(() => window.vyn.state.auth?.known, null, { timeout: 20000 });
  if (!(await page.evaluate(() => window.vyn.state.auth.signedIn))) {
    const [popup] = await Promise.all([page.waitForEvent('popup'), page.click('#chat-auth-gate-btn')]);
    await popup.waitForLoadState();
    await popup.close();
    await page.waitForFunction(() => document.getElementById('workspace-auth').dataset.state === 'ok', null, { timeout: 30000 });
    // The tab's UI session changes while the sign-in settles; a fresh load
    // starts from the signed-in backend with one session.
    await page.reload();
    await page.waitForFunction(() => window.vyn?.state.transport.sseReady, null, { timeout: 20000 });
    await page.evaluate(() => window.vyn.hideSplash());
  }
  await page.waitForFunction(() => document.getElementById('workspace-auth').dataset.state === 'ok', null, { timeout: 30000 });
  await page.waitForFunction(() => window.vyn.state.readyOk && window.vyn.state.transport.streamAuthenticated, null, { timeout: 30000 });
  return { context, page, seen, commands };
}

// Notes, as the page changes, which of the road's sights were on screen.
const watchRoad = (page) => page.evaluate(() => {
  const sights = {};
  const note = () => {
    const q = (sel) => document.querySelector(sel);
    if (q('.msg-user.is-optimistic')) sights.optimistic = true;
    if (q('.ai-turn .message-ai-pending')) sights.placeholder = true;
    if (!q('#agent-timer')?.classList.contains('hidden')) sights.timer = true;
    if (q('.message-activity-section.is-live')) sights.liveSection = true;
    if (/Thinking/.test(q('.message-activity-section.is-live .message-activity-preview')?.textContent || '')) sights.reasoning = true;
    if (q('.msg-ai.is-streaming .md.stream-plain')?.textContent) sights.typed = true;
  };
  new MutationObserver(note).observe(document.body, { childList: true, subtree: true, attributes: true, characterData: true });
  window.__sights = sights;
});

test('the road: hello is sent, streamed live with the LS card, typed out and rendered', { skip }, async () => {
  const { context, page, seen } = await signedInPage();
  try {
    await watchRoad(page);
    await page.fill('#composer-input', 'hello');
    await page.click('#send-btn');
    await page.waitForSelector('.ai-turn .ai-msg-actions', { timeout: 30000 });
    await page.waitForFunction(() => !document.getElementById('send-btn').classList.contains('is-busy'), null, { timeout: 15000 });
    const sights = await page.evaluate(() => window.__sights);
    assert.deepEqual(sights, { optimistic: true, placeholder: true, timer: true, liveSection: true, reasoning: true, typed: true });
    const turn = await page.$eval('.ai-turn', (t) => ({
      previous: t.previousElementSibling?.querySelector('.msg-user-text')?.textContent,
      live: t.classList.contains('is-live'),
      streaming: t.querySelectorAll('.is-streaming, .stream-plain, .has-caret').length,
      answers: [...t.querySelectorAll('.msg-ai .md')].map((m) => m.innerHTML),
      card: t.querySelector('.message-timeline-tool')?.textContent,
    }));
    const layout = await page.$eval('#messages', (box) => [...box.children].map((c) => `${c.className}|${c.getAttribute('data-run-id')}|${c.textContent.slice(0, 40)}`));
    assert.equal(turn.previous, 'hello', layout.join('\n'));
    assert.equal(turn.live, false);
    assert.equal(turn.streaming, 0);
    assert.ok(turn.answers.length >= 1 && turn.answers.every((html) => html.startsWith('<p>')), turn.answers.join('|'));
    assert.match(turn.card, /✓/);
    assert.match(turn.card, /LS/);
    // The card's details show the workspace's listing.
    await page.click('.ai-turn .message-activity-section:has(.message-timeline-tool) .message-activity-strip');
    await page.click('.ai-turn .message-timeline-tool');
    await page.waitForFunction(() => /main\.py/.test(document.querySelector('.message-timeline-tool .ai-tool-detail')?.textContent || ''), null, { timeout: 10000 });
    assert.match(await page.$eval('.message-timeline-tool .ai-tool-detail', (n) => n.textContent), /README\.md/);
    assert.equal((await page.textContent('#send-btn')).trim(), 'Send');
    await page.screenshot({ path: shotPath('chat-road.png') });
    assertClean(assert, seen);
  } finally {
    await context.close();
  }
});

test('permissions with the demo agent in ask mode: Allow once answers 1 and 1 and the run goes on', { skip }, async () => {
  const { context, page, seen, commands } = await signedInPage('ru');
  try {
    await page.evaluate(() => window.vyn.sendCommand({ type: 'set_mode', mode: 'ask' }));
    await page.fill('#composer-input', 'list the files');
    await page.click('#send-btn');
    const card = await page.waitForSelector('.perm-card', { timeout: 30000 });
    const texts = await page.evaluate(() => window.i18n.dict.ru);
    assert.equal(await card.$eval('.perm-countdown', (n) => n.textContent), texts['permission.auto_deny_initial']);
    await page.screenshot({ path: shotPath('chat-permission-ru.png') });
    await card.$eval('button.allow', (b) => b.click());
    await page.waitForSelector('.perm-card', { state: 'detached', timeout: 15000 });
    await page.waitForSelector('.ai-turn .ai-msg-actions', { timeout: 30000 });
    const answers = commands.filter((c) => c?.type === 'resolve_permission');
    assert.equal(answers.length, 1);
    assert.deepEqual([answers[0].decision, answers[0].scope], [1, 1]);
    assert.match(await page.$eval('.ai-turn .message-timeline-tool', (n) => n.textContent), /✓/);
    assertClean(assert, seen);
  } finally {
    await context.close();
  }
});
