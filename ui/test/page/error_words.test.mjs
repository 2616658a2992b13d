// A request that gets no answer, or a refusal without a reason, reads in
// the page's words and language: never the browser's "Failed to fetch" nor
// the page's own "HTTP <status>" fallback.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { suite, withPage, resetUi, emitAndWait, pastSplash } from './harness.mjs';

const s = suite();
const WS = { id: 'w1', name: 'proj', path: '/tmp/proj', type: 'local' };
let ui;
beforeEach(() => { ui = resetUi(s.srv); });

const WORDS = {
  ru: { unreachable: 'Не удалось связаться с сервером', status: 'Сервер ответил ошибкой (502)', signin: 'Ошибка входа' },
  en: { unreachable: 'The server could not be reached', status: 'The server answered with an error (502)', signin: 'Sign-in failed' },
};
// How a route fails: no answer at all, or a 502 without a JSON body.
const FAILURES = [
  ['no answer', (route) => route.abort('connectionrefused'), 'unreachable'],
  ['a bare 502', (route) => route.fulfill({ status: 502, contentType: 'text/plain', body: 'Bad Gateway' }), 'status'],
];

async function ready(page) {
  await ui.waitStream();
  await page.waitForFunction(() => window.vyn.state.auth.known);
  await emitAndWait(ui, page, [
    { type: 'workspaces', workspaces: [WS], focused_id: 'w1', collapsed: false },
    { type: 'ready', ok: true, task_id: 'c1', workspace_id: 'w1' },
  ]);
  await pastSplash(page);
}

for (const lang of ['ru', 'en']) {
  for (const [how, fail, kind] of FAILURES) {
    test(`${lang}: sign-in with ${how} from the backend says so in the page's words`, async () => {
      await withPage(s, { storage: { 'vyn.disclaimer.ack': '1', 'vyn.lang': lang, plimo_workspaces: JSON.stringify([WS]) } }, async ({ page }) => {
        await ready(page);
        await page.route('**/api/auth/login', fail);
        await page.evaluate(() => window.vyn.startDeviceLogin());
        const want = `${WORDS[lang].signin}: ${kind === 'status' ? WORDS[lang].status : WORDS[lang].unreachable}`;
        await page.waitForFunction((w) => [...document.querySelectorAll('.app-toast-text')].some((n) => n.textContent === w), want, { timeout: 10000 });
        const texts = await page.$$eval('.app-toast-text', (l) => l.map((n) => n.textContent));
        assert.ok(texts.every((t) => !/Failed to fetch|HTTP \d/.test(t)), JSON.stringify(texts));
      });
    });
  }

  test(`${lang}: the folder browser without an answer from the backend says so in the page's words`, async () => {
    await withPage(s, { storage: { 'vyn.disclaimer.ack': '1', 'vyn.lang': lang, plimo_workspaces: JSON.stringify([WS]) } }, async ({ page }) => {
      await ready(page);
      await page.route('**/api/os/browse**', (route) => route.abort('connectionrefused'));
      await page.click('#btn-workspace-add');
      await page.waitForSelector('#workspace-browse-list .workspace-browse-note.is-error');
      assert.equal(await page.textContent('#workspace-browse-list .workspace-browse-note.is-error'), WORDS[lang].unreachable);
    });
  });
}
