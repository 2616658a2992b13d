// The git dialog against a real backend and real repositories: the change
// list, the commit rule, add and commit, a push to a bare remote, the
// credential row (crafted push answers), inner repositories, closing.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, shotPath } from '../page/harness.mjs';
import { BACKEND, STAND_INS, stopWorld, signIn, clean } from '../page_workspaces/world.mjs';
import { startWorld, makeRepo, write, git, openOn, row, idleTree } from './world.mjs';

const skip = !BACKEND || !STAND_INS ? 'PLIMO_VYN_BACKEND and PLIMO_STAND_INS name the programs' : false;
let w;
let browser;

before(async () => {
  if (skip) return;
  w = await startWorld();
  await signIn(w);
  w.project = path.join(w.home, 'project');
  makeRepo(w.project, { 'a.py': '1\n', 'gone.txt': 'g\n', '.gitignore': '.plimo\n' });
  git(w.project, 'config', 'user.name', 't');
  git(w.project, 'config', 'user.email', 't@e');
  w.remote = path.join(w.home, 'remote.git');
  git(w.home, 'init', '-q', '--bare', w.remote);
  git(w.project, 'remote', 'add', 'origin', w.remote);
  git(w.project, 'push', '-q', '-u', 'origin', 'main');
  fs.appendFileSync(path.join(w.project, 'a.py'), '2\n');
  fs.rmSync(path.join(w.project, 'gone.txt'));
  write(w.project, 'new.txt', 'n\n');
  w.outer = path.join(w.home, 'outer');
  fs.mkdirSync(w.outer);
  makeRepo(path.join(w.outer, 'sub'), { 'x/y.py': '1\n' });
  fs.appendFileSync(path.join(w.outer, 'sub/x/y.py'), '2\n');
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await stopWorld(w);
});

const changes = (page) => page.$$eval('#git-diff-list .git-diff-file', (n) => n.map((x) => [x.querySelector('.git-diff-status').textContent, x.dataset.path]));
const output = (page) => page.textContent('#git-output');

test('the dialog lists, stages, commits and pushes', { skip }, async () => {
  const { context, page, seen } = await openOn(browser, w, w.project);
  try {
    await idleTree(page);
    await page.waitForSelector('#file-tree .tree-row.git-modified');
    await page.evaluate(() => window.vyn.callPlug('openGitPanel', '.'));
    await page.waitForSelector('#git-diff-list .git-diff-file');
    assert.deepEqual(await changes(page), [['MOD', 'a.py'], ['NEW', 'new.txt'], ['DEL', 'gone.txt']]);
    assert.equal(await page.textContent('#git-modal-branch'), 'main');
    assert.ok(await page.isDisabled('#git-btn-commit'), 'no message yet');
    await page.fill('#git-commit-input', 'work');
    assert.ok(!(await page.isDisabled('#git-btn-commit')));
    await page.screenshot({ path: shotPath('files-git-dialog.png') });
    await page.click('#git-btn-add');
    await page.waitForFunction(() => document.getElementById('git-output').classList.contains('is-success'));
    await page.waitForFunction(() => !document.getElementById('git-btn-commit').disabled);
    await page.click('#git-btn-commit');
    await page.waitForSelector('#git-diff-list .git-diff-empty');
    assert.equal(await page.textContent('.git-diff-empty'), 'Working tree is clean');
    await page.fill('#git-commit-input', 'again');
    assert.ok(await page.isDisabled('#git-btn-commit'), 'nothing to commit');
    assert.equal(git(w.project, 'log', '-1', '--format=%s').trim(), 'work');
    await page.waitForFunction(() => !document.querySelector('#file-tree .tree-row[data-git]'), null, { timeout: 10000 });

    // A push to the bare remote.
    await page.click('#git-btn-push');
    await page.waitForFunction(() => document.getElementById('git-output').classList.contains('is-success') && !document.getElementById('git-btn-push').disabled);
    assert.equal(git(w.remote, 'log', '-1', '--format=%s', 'main').trim(), 'work');

    // A remote that wants credentials: the row opens; one field sends none, both do.
    const bodies = [];
    await page.route((u) => u.pathname === '/api/git/push', (r) => {
      bodies.push(JSON.parse(r.request().postData()));
      return r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ ok: false, stdout: '', stderr: "fatal: could not read Username for 'http://127.0.0.1:9/r.git': No such device or address", exit_code: 128 }) });
    });
    await page.click('#git-btn-push');
    await page.waitForSelector('#git-auth-row:not(.hidden)');
    assert.match(await output(page), /could not read Username/);
    await page.fill('#git-auth-user', 'me');
    await page.click('#git-btn-push');
    await page.waitForFunction((n) => !document.getElementById('git-btn-push').disabled, 2);
    await page.fill('#git-auth-pass', 'secret');
    await page.click('#git-btn-push');
    await page.waitForFunction(() => !document.getElementById('git-btn-push').disabled);
    await page.waitForFunction(() => true);
    assert.deepEqual(bodies.map((b) => [b.username, b.password]), [[undefined, undefined], [undefined, undefined], ['me', 'secret']]);
    assert.ok(!(await page.isHidden('#git-auth-row')), 'wrong ones show it again');

    // Closing empties the fields.
    await page.keyboard.press('Escape');
    assert.ok(await page.isHidden('#git-modal'));
    assert.deepEqual(await page.evaluate(() => [document.getElementById('git-auth-user').value, document.getElementById('git-auth-pass').value]), ['', '']);
    clean(seen);
  } finally {
    await context.close();
  }
});

test('"." with only an inner repository opens it, and its changes open below it', { skip }, async () => {
  const { context, page, seen } = await openOn(browser, w, w.outer);
  try {
    await idleTree(page);
    await page.waitForSelector('[data-path="sub"] .tree-git-badge');
    assert.equal(await page.textContent('#tree-git-hint'), '(1 repos)');
    await page.evaluate(() => window.vyn.callPlug('openGitPanel', '.'));
    await page.waitForSelector('#git-diff-list .git-diff-file');
    assert.deepEqual(await changes(page), [['MOD', 'x/y.py']]);
    await page.click('#git-diff-list .git-diff-file');
    await page.waitForFunction(() => window.vyn.state.preview.path === 'sub/x/y.py');
    await page.click('#git-modal-close');
    await page.click('[data-path="sub"] .tree-git-badge');
    await page.waitForSelector('#git-modal:not(.hidden) #git-diff-list .git-diff-file');
    clean(seen);
  } finally {
    await context.close();
  }
});
