// The git dialog against a real backend and real repositories: the change
// list, the commit rule, add and commit, pushes to a git daemon and to an
// HTTP remote that wants credentials (the credential row), inner
// repositories, closing.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { shotPath } from '../page/harness.mjs';
import { BACKEND, STAND_INS, clean, signedInSuite } from '../page_workspaces/world.mjs';
import { makeRepo, write, git, openOn, row, idleTree, GIT_SERVERS, startGitServers } from './world.mjs';

const skip = !BACKEND || !STAND_INS || !GIT_SERVERS
  ? 'PLIMO_VYN_BACKEND, PLIMO_STAND_INS and PLIMO_PAGE_GIT_SERVERS name the programs' : false;

const s = signedInSuite(skip, {
  prepare: async (w) => {
    w.project = path.join(w.home, 'project');
    makeRepo(w.project, { 'a.py': '1\n', 'gone.txt': 'g\n', '.gitignore': '.plimo\n' });
    git(w.project, 'config', 'user.name', 't');
    git(w.project, 'config', 'user.email', 't@e');
    // The remotes: bare repositories under the servers' folder; origin starts
    // as a folder path for the upstream and is pointed at each server in turn.
    w.served = path.join(w.home, 'served');
    for (const name of ['daemon.git', 'http.git', 'first.git']) git(w.home, 'init', '-q', '--bare', path.join(w.served, name));
    git(w.project, 'remote', 'add', 'origin', path.join(w.served, 'first.git'));
    git(w.project, 'push', '-q', '-u', 'origin', 'main');
    w.git = await startGitServers(w.served);
    fs.appendFileSync(path.join(w.project, 'a.py'), '2\n');
    fs.rmSync(path.join(w.project, 'gone.txt'));
    write(w.project, 'new.txt', 'n\n');
    w.outer = path.join(w.home, 'outer');
    fs.mkdirSync(w.outer);
    makeRepo(path.join(w.outer, 'sub'), { 'x/y.py': '1\n' });
    fs.appendFileSync(path.join(w.outer, 'sub/x/y.py'), '2\n');
  },
});

after(() => s.w?.git?.stop());

const changes = (page) => page.$$eval('#git-diff-list .git-diff-file', (n) => n.map((x) => [x.querySelector('.git-diff-status').textContent, x.dataset.path]));
const output = (page) => page.textContent('#git-output');

test('the dialog lists, stages, commits and pushes', { skip }, async () => {
  const { context, page, seen } = await openOn(s.browser, s.w, s.w.project);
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
    assert.equal(git(s.w.project, 'log', '-1', '--format=%s').trim(), 'work');
    await page.waitForFunction(() => !document.querySelector('#file-tree .tree-row[data-git]'), null, { timeout: 10000 });

    // A push to the git daemon.
    // The button is disabled from the click until the answer.
    const pushed = () => page.waitForFunction(() => !document.getElementById('git-btn-push').disabled, null, { timeout: 60000 });
    const outcome = () => page.evaluate(() => document.getElementById('git-output').classList.contains('is-success'));
    git(s.w.project, 'remote', 'set-url', 'origin', `${s.w.git.daemon}daemon.git`);
    await page.click('#git-btn-push');
    await pushed();
    assert.ok(await outcome(), await output(page));
    assert.equal(git(path.join(s.w.served, 'daemon.git'), 'log', '-1', '--format=%s', 'main').trim(), 'work');

    // The HTTP remote wants credentials: the row opens; one field sends none,
    // wrong ones are refused and keep it open, the right ones push.
    git(s.w.project, 'remote', 'set-url', 'origin', `${s.w.git.http}http.git`);
    await page.keyboard.press('Escape');
    await page.evaluate(() => window.vyn.callPlug('openGitPanel', '.'));
    await page.waitForFunction((u) => document.querySelector('#git-modal:not(.hidden) .git-remote-url')?.textContent.includes(u), s.w.git.http);
    const bodies = [];
    page.on('request', (r) => { if (r.url().includes('/api/git/push')) bodies.push(JSON.parse(r.postData() || '{}')); });
    const pushWith = async (user, pass) => {
      if (user !== null) await page.fill('#git-auth-user', user);
      if (pass !== null) await page.fill('#git-auth-pass', pass);
      await page.click('#git-btn-push');
      await pushed();
      return outcome();
    };
    assert.equal(await pushWith(null, null), false);
    assert.ok(!(await page.isHidden('#git-auth-row')), 'the credential row opens');
    assert.match(await output(page), /could not read Username/i);
    await page.screenshot({ path: shotPath('files-git-credentials.png') });
    assert.equal(await pushWith(s.w.git.user, null), false);
    assert.equal((await s.w.git.counts()).authorized, 0);
    assert.equal(await pushWith(s.w.git.user, 'wrong'), false);
    assert.ok(!(await page.isHidden('#git-auth-row')), 'wrong ones show it again');
    assert.equal((await s.w.git.counts()).authorized, 0);
    assert.equal(await pushWith(null, s.w.git.password), true, await output(page));
    assert.ok(await page.isHidden('#git-auth-row'));
    assert.ok((await s.w.git.counts()).authorized > 0);
    assert.equal(git(path.join(s.w.served, 'http.git'), 'log', '-1', '--format=%s', 'main').trim(), 'work');
    assert.deepEqual(bodies.map((b) => [b.username, b.password]),
      [[undefined, undefined], [undefined, undefined], [s.w.git.user, 'wrong'], [s.w.git.user, s.w.git.password]]);
    assert.ok(!(await output(page)).includes(s.w.git.password), 'the password is not shown');
    // A success empties the fields (and hides the row); ones left typed go
    // when the dialog closes.
    const fields = () => page.evaluate(() => [document.getElementById('git-auth-user').value, document.getElementById('git-auth-pass').value]);
    assert.deepEqual(await fields(), ['', '']);
    await page.evaluate(() => {
      document.getElementById('git-auth-user').value = 'me';
      document.getElementById('git-auth-pass').value = 'typed';
    });

    // Closing empties the fields.
    await page.keyboard.press('Escape');
    assert.ok(await page.isHidden('#git-modal'));
    assert.deepEqual(await fields(), ['', '']);
    // The refused pushes answer 400.
    clean(seen, ['/api/git/push']);
  } finally {
    await context.close();
  }
});

test('"." with only an inner repository opens it, and its changes open below it', { skip }, async () => {
  const { context, page, seen } = await openOn(s.browser, s.w, s.w.outer);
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

test('the workspace that is itself a repository: the title badge, the dialog, and a push without upstream', { skip }, async () => {
  const own = path.join(s.w.home, 'own');
  makeRepo(own, { 'main.txt': '1\n', '.gitignore': '.plimo\n' });
  git(own, 'config', 'user.name', 't');
  git(own, 'config', 'user.email', 't@e');
  git(own, 'checkout', '-q', '-b', 'topic');
  const origin = path.join(s.w.home, 'own-origin.git');
  git(s.w.home, 'init', '-q', '--bare', origin);
  git(own, 'remote', 'add', 'origin', origin);
  fs.appendFileSync(path.join(own, 'main.txt'), '2\n');
  const { context, page, seen } = await openOn(s.browser, s.w, own);
  try {
    await idleTree(page);
    await page.waitForFunction(() => document.getElementById('tree-git-root')?.textContent === 'topic', null, { timeout: 20000 });
    assert.ok(await page.isHidden('#tree-git-hint'), 'the badge replaces the hint');
    assert.equal(await page.locator('#file-tree .tree-git-badge').count(), 0, 'the root has no row');
    await page.click('#tree-git-root');
    await page.waitForSelector('#git-modal:not(.hidden) #git-diff-list .git-diff-file');
    assert.equal(await page.textContent('#git-modal-branch'), 'topic');
    assert.deepEqual(await changes(page), [['MOD', 'main.txt']]);
    await page.click('#git-btn-add');
    await page.waitForFunction(() => document.getElementById('git-output').classList.contains('is-success'));
    await page.fill('#git-commit-input', 'on topic');
    await page.waitForFunction(() => !document.getElementById('git-btn-commit').disabled);
    await page.click('#git-btn-commit');
    await page.waitForSelector('#git-diff-list .git-diff-empty');
    assert.equal(git(own, 'log', '-1', '--format=%s').trim(), 'on topic');

    // The branch was never pushed: the dialog says so in its own words,
    // with the command to run, in both languages; nothing reached origin.
    await page.click('#git-btn-push');
    await page.waitForFunction(() => document.getElementById('git-output').classList.contains('is-error'), null, { timeout: 60000 });
    const said = await output(page);
    assert.ok(said.startsWith('The branch “topic” is not on the remote yet'), said);
    assert.ok(said.includes('git push --set-upstream origin topic'), said);
    assert.ok(!/fatal/i.test(said), said);
    assert.ok(await page.isHidden('#git-auth-row'), 'no credentials are asked for');
    await page.screenshot({ path: shotPath('files-git-no-upstream.png') });
    await page.evaluate(() => window.i18n.apply('ru'));
    await page.click('#git-btn-push');
    await page.waitForFunction(() => document.getElementById('git-output').textContent.startsWith('Ветки «topic»'), null, { timeout: 60000 });
    assert.equal(git(origin, 'branch', '--list').trim(), '');

    // Pushed once from a terminal, the dialog's push goes through.
    git(own, 'push', '-q', '--set-upstream', 'origin', 'topic');
    fs.appendFileSync(path.join(own, 'main.txt'), '3\n');
    git(own, 'commit', '-qam', 'more');
    await page.click('#git-btn-push');
    await page.waitForFunction(() => document.getElementById('git-output').classList.contains('is-success'), null, { timeout: 60000 });
    assert.equal(git(origin, 'log', '-1', '--format=%s', 'topic').trim(), 'more');
    clean(seen, ['/api/git/push']);
  } finally {
    await context.close();
  }
});
