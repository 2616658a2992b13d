// A workspace whose folder vanished, then a reload, against a real backend
// with the stand-ins: the row stays in the list, marked missing, until the
// user removes it; the other workspace takes the focus, in the backend too,
// and a message sent there gets its reply. After that chat the fresh
// repository's `git status` lists nothing of the app's own folder.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { shotPath } from '../page/harness.mjs';
import { clean, NEEDS_BACKEND, signedInSuite } from './world.mjs';
import { openOn, git } from '../page_files/world.mjs';

const skip = NEEDS_BACKEND;

const s = signedInSuite(skip);

const rows = (page) => page.$$eval('#workspace-list .workspace-item', (n) => n.map((r) => ({
  id: r.dataset.workspaceId, name: r.querySelector('.workspace-item-name').textContent,
  active: r.classList.contains('is-active'), missing: r.classList.contains('is-missing'),
})));
const stored = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('plimo_workspaces') || '[]').map((r) => r.name));

test('a vanished workspace stays listed as missing after a reload, and the other one sends and gets its reply', { skip, timeout: 240000 }, async () => {
  const alpha = path.join(s.w.home, 'alpha');
  const gone = path.join(s.w.home, 'gone');
  fs.mkdirSync(alpha);
  fs.writeFileSync(path.join(alpha, 'app.py'), 'print(1)\n');
  execFileSync('git', ['init', '-q', '-b', 'main', alpha]);
  fs.mkdirSync(gone);
  fs.writeFileSync(path.join(gone, 'notes.md'), '# notes\n');
  const { context, page, seen } = await openOn(s.browser, s.w, alpha);
  try {
    const alphaId = await page.evaluate(() => window.vyn.state.focusedWorkspaceId);
    await page.evaluate((p) => window.vyn.sendCommand({ type: 'workspace_add', path: p }), gone);
    await page.waitForFunction((a) => {
      const f = window.vyn.state.focusedWorkspaceId;
      return f && f !== a;
    }, alphaId, { timeout: 30000 });
    const goneId = await page.evaluate(() => window.vyn.state.focusedWorkspaceId);
    await page.waitForSelector('#file-tree .tree-node[data-path="notes.md"]', { timeout: 30000 });

    // The focused workspace's folder goes away, then the page is reloaded.
    fs.renameSync(gone, gone + '.away');
    await page.reload();
    await page.waitForFunction(() => window.vyn?.state.transport.streamAuthenticated && window.vyn.state.readyOk, null, { timeout: 30000 });
    await page.waitForSelector(`#workspace-list .workspace-item[data-workspace-id="${goneId}"].is-missing`, { timeout: 30000 });
    await page.waitForFunction((a) => window.vyn.state.focusedWorkspaceId === a, alphaId, { timeout: 30000 });
    assert.deepEqual((await rows(page)).map((r) => [r.name, r.active, r.missing]), [['alpha', true, false], ['gone', false, true]]);
    assert.deepEqual(await stored(page), ['alpha', 'gone']);
    await page.waitForSelector('#file-tree .tree-node[data-path="app.py"]', { timeout: 30000 });
    assert.ok(await page.isHidden('#workspace-missing'));
    await page.screenshot({ path: shotPath('workspace-vanished-reload.png') });

    // The remaining workspace works: a message is answered.
    await page.fill('#composer-input', 'hello after the reload');
    await page.click('#send-btn');
    await page.waitForSelector('#messages .msg-user:not(.is-optimistic)', { timeout: 60000 });
    await page.waitForFunction(() => [...document.querySelectorAll('#messages .msg-ai')].some((m) => m.textContent.trim() !== ''), null, { timeout: 90000 });
    await page.waitForFunction(() => document.getElementById('send-btn').dataset.look === 'send', null, { timeout: 90000 });
    // "+" starts a chat there.
    const tabsBefore = await page.locator('#chat-tabs .chat-tab').count();
    await page.click('#btn-new-chat');
    await page.waitForFunction((n) => document.querySelectorAll('#chat-tabs .chat-tab').length === n + 1, tabsBefore, { timeout: 30000 });

    // The app's own folder holds the chat, and git sees none of it.
    assert.ok(fs.existsSync(path.join(alpha, '.plimo')));
    assert.equal(fs.readFileSync(path.join(alpha, '.plimo', '.gitignore'), 'utf8'), '*\n');
    assert.deepEqual(git(alpha, 'status', '--porcelain', '--untracked-files=all').split('\n').filter(Boolean), ['?? app.py']);

    // Still listed after a second reload; × removes it for good.
    await page.reload();
    await page.waitForSelector(`#workspace-list .workspace-item[data-workspace-id="${goneId}"].is-missing`, { timeout: 30000 });
    if (await page.isVisible('#btn-workspace-expand')) await page.click('#btn-workspace-expand');
    await page.hover(`#workspace-list .workspace-item[data-workspace-id="${goneId}"]`);
    await page.click(`#workspace-list .workspace-item[data-workspace-id="${goneId}"] [data-action="disable"]`);
    await page.waitForSelector(`#workspace-list .workspace-item[data-workspace-id="${goneId}"]`, { state: 'detached' });
    assert.deepEqual(await stored(page), ['alpha']);
    await page.reload();
    await page.waitForFunction(() => window.vyn?.state.transport.streamAuthenticated && window.vyn.state.readyOk, null, { timeout: 30000 });
    assert.deepEqual((await rows(page)).map((r) => [r.name, r.active]), [['alpha', true]]);
    assert.ok(!fs.existsSync(gone), 'nothing made the folder again');
    clean(seen, ['/api/os/browse', '/api/fs/tree']);
  } finally {
    await context.close();
  }
});
