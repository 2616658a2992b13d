// A run that fails, against a real vyn-backend and the stand-in router's
// demo agent: the router's error for the run and its failed end give one
// line at the end of the run's turn with the reason, in a glyph the page's
// fonts have; the line is still there, with its reason, after a reload.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { openPage, assertClean, shotPath, pastSplash } from '../page/harness.mjs';
import { skip, sendSuite, standInControl, signInAndOpenProject } from './world.mjs';

const WHY = 'the model refused the request: quota exceeded';

const w = sendSuite('plimo-page-failed-');

const control = (route, body) => standInControl(w.router, route, body);

// The failure lines of the transcript: [text, run of the turn holding it].
const failureLines = (page) => page.$$eval('#messages .error-line', (n) => n.map((x) => [x.textContent, x.closest('.ai-turn')?.dataset.runId ?? '']));

test('a failed run says why at the end of its turn, and still does after a reload', { skip }, async () => {
  const { context, page, seen } = await openPage(w.browser, { base: w.base }, {});
  try {
    await signInAndOpenProject(page, path.join(w.home, 'project'));
    // Ask mode: the run waits at the listing's permission card, where the router fails it.
    await page.evaluate(() => window.vyn.sendCommand({ type: 'set_mode', mode: 'ask' }));
    await page.fill('#composer-input', 'hello');
    await page.click('#send-btn');
    await page.waitForFunction(() => window.vyn.state.activeRunId !== '', null, { timeout: 30000 });
    await page.waitForSelector('#messages .perm-card', { timeout: 30000 });
    const [task, run] = await page.evaluate(() => [window.vyn.state.readyTaskId, window.vyn.state.activeRunId]);

    // The router's way of a failing run: its error, its last bubble, its end.
    await control('/events', { task_id: task, event: { kind: 'error', message: WHY, run_id: run } });
    await control('/events', { task_id: task, event: { kind: 'bubble', run_id: run, done: true, bubble: { type: 'ai', isDone: true, content: 'Looking.' } } });
    await control('/events', { task_id: task, event: { kind: 'status', run_id: run, text: 'failed', busy: false } });
    await control('/runs/finish', { run_id: run, status: 'failed' });
    await page.waitForFunction(() => document.getElementById('send-btn').textContent === 'Send', null, { timeout: 30000 });
    await page.waitForFunction(() => document.querySelector('#messages .ai-turn .run-failed-line'), null, { timeout: 30000 });
    assert.deepEqual(await failureLines(page), [[`Failed: ${WHY}`, run]]);
    assert.ok(!(await page.textContent('#messages')).includes('⎿'), 'no glyph the fonts lack');
    await page.screenshot({ path: shotPath('send-run-failed.png') });

    await page.reload();
    await pastSplash(page);
    await page.waitForFunction(() => window.vyn.state.readyOk && !window.vyn.state.history.painting && document.querySelector('#messages .msg-user'), null, { timeout: 30000 });
    await page.waitForSelector('#messages .ai-turn .run-failed-line', { timeout: 30000 });
    assert.deepEqual(await failureLines(page), [[`Failed: ${WHY}`, run]]);
    await page.screenshot({ path: shotPath('send-run-failed-reloaded.png') });
    // The router's error also came as a toast; nothing else went wrong.
    assertClean(assert, seen, { allowStatus: [404] });
  } finally {
    await context.close();
  }
});
