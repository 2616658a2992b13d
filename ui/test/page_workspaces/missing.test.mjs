// A workspace folder removed while the workspace is open, against a real
// backend with the stand-ins: the column marks the row and a banner says the
// folder is gone; a send is refused with that reason (by the page, and by
// the backend for a send that reaches it), and nothing makes the folder
// again; once the user makes it again, the page picks up by itself.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { shotPath } from '../page/harness.mjs';
import { clean, NEEDS_BACKEND, signedInSuite } from './world.mjs';
import { openOn, idleTree, treePaths } from '../page_files/world.mjs';

const skip = NEEDS_BACKEND;

const s = signedInSuite(skip);

const toasts = (page) => page.$$eval('.app-toast-text', (n) => n.map((x) => x.textContent));

test('a removed workspace folder is shown missing, refuses sends, stays removed, and is picked up when it is back', { skip, timeout: 180000 }, async () => {
  const project = path.join(s.w.home, 'vanishing');
  fs.mkdirSync(project);
  fs.writeFileSync(path.join(project, 'notes.md'), '# notes\n');
  execFileSync('git', ['init', '-q', '-b', 'main', project]);
  const { context, page, seen } = await openOn(s.browser, s.w, project);
  try {
    await idleTree(page);
    assert.deepEqual(await treePaths(page), ['notes.md']);
    await page.waitForSelector('#tree-git-root:not(.hidden)');
    assert.ok(await page.isHidden('#workspace-missing'));
    const ws = await page.evaluate(() => window.vyn.state.focusedWorkspaceId);
    const row = `#workspace-list .workspace-item[data-workspace-id="${ws}"]`;

    // Moved away, as a file manager's trash does.
    fs.renameSync(project, project + '.away');
    await page.waitForSelector('#workspace-missing:not(.hidden)', { timeout: 30000 });
    await page.waitForSelector(`${row}.is-missing .workspace-item-missing`);
    assert.equal(await page.textContent('#workspace-missing'),
      `The folder of this workspace is gone: ${project}. Nothing is sent to the agent until it is back; restore or recreate the folder and the workspace picks up again by itself.`);
    assert.equal(await page.getAttribute(row, 'title'), `Folder not found: ${project}`);
    // The tree shows no stale entries.
    await page.waitForFunction(() => document.querySelector('#file-tree .tree-error-msg')?.textContent === 'Folder not found');
    assert.deepEqual(await treePaths(page), []);
    // Nor does the repository's badge stay in the title: it goes with the
    // repository overlay's answer, which the page reads apart from the
    // listing and which may come a moment after the listing's error.
    await page.waitForSelector('#tree-git-root', { state: 'hidden', timeout: 30000 });

    // The page refuses a send at once and keeps the text.
    await page.fill('#composer-input', 'are you there?');
    await page.click('#send-btn');
    await page.waitForFunction(() => [...document.querySelectorAll('.app-toast-text')].some((t) => t.textContent.startsWith('The workspace folder is gone')));
    assert.equal(await page.inputValue('#composer-input'), 'are you there?');
    assert.equal(await page.locator('#messages .msg-user').count(), 0);
    await page.screenshot({ path: shotPath('workspace-missing.png') });

    // A send that reaches the backend is refused there with the reason, and
    // nothing under the folder (nor the folder) is made.
    const reply = await page.evaluate(() => window.vyn.sendCommand({ type: 'send', text: 'direct', msg_id: 'm-direct-missing' }));
    assert.equal(reply.ok, false, JSON.stringify(reply));
    assert.equal(reply.error, 'workspace_missing');
    assert.ok(!fs.existsSync(project), 'the folder stays removed');

    // In Russian too.
    await page.evaluate(() => window.i18n.apply('ru'));
    assert.ok((await page.textContent('#workspace-missing')).startsWith('Папка этого рабочего пространства исчезла'));
    await page.evaluate(() => window.i18n.apply('en'));
    assert.ok(!fs.existsSync(project), 'the folder stays removed');

    // The user makes the folder again: the page notices and the tree comes back.
    fs.mkdirSync(project);
    fs.writeFileSync(path.join(project, 'again.md'), '# again\n');
    await page.waitForSelector('#workspace-missing', { state: 'hidden', timeout: 30000 });
    await page.waitForSelector(`${row}:not(.is-missing)`);
    await page.waitForSelector('#file-tree .tree-node[data-path="again.md"]', { timeout: 30000 });

    // And a send goes out as usual.
    await page.click('#send-btn');
    await page.waitForSelector('#messages .msg-user:not(.is-optimistic)', { timeout: 60000 });
    assert.equal(await page.inputValue('#composer-input'), '');
    assert.ok(!(await toasts(page)).some((t) => t.includes('returned to the input field') && !t.startsWith('The workspace folder is gone')));
    clean(seen, ['/api/os/browse', '/api/fs/tree']);
  } finally {
    await context.close();
  }
});
