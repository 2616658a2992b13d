// The dialog's SSH tab and the reconnect flow against a real vyn-backend
// beside the fixture sshd (vyn_page_sshd): its temporary ~/.ssh/config with
// key-based login, so the login terminal brings the master up by itself
// (the dock's suite types a passphrase into it).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { openPage, shotPath, until } from '../page/harness.mjs';
import { BACKEND, STAND_INS, PAGE_SSHD, sshdCommand, watchCommands, ready, rows, clean, signedInSuite } from './world.mjs';

const skip = !BACKEND || !STAND_INS || !PAGE_SSHD ? 'PLIMO_VYN_BACKEND, PLIMO_STAND_INS and PLIMO_PAGE_SSHD name the programs' : false;
const ACK = { 'vyn.disclaimer.ack': '1' };
const PORT22_ALIAS = 'plimo-port22';

const s = signedInSuite(skip, {
  sshd: true,
  prepare: (w) => {
    // An alias that resolves to port 22 (never connected to: only resolved).
    fs.appendFileSync(path.join(w.home, '.ssh', 'config'), `\nHost ${PORT22_ALIAS}\n  HostName 127.0.0.1\n  Port 22\n  User tester\n  IdentityFile ~/.ssh/p22\n`);
    for (const dir of ['repos/app1', 'repos/app2']) fs.mkdirSync(path.join(w.remoteHome, dir), { recursive: true });
  },
});

const status = (page) => page.evaluate(() => {
  const line = document.getElementById('workspace-ssh-status');
  return { text: line.textContent, ok: line.classList.contains('is-ok'), error: line.classList.contains('is-error') };
});
const toasts = (page) => page.$$eval('#app-toast-host .app-toast-text', (nodes) => nodes.map((n) => n.textContent));
const t = (page, key, params) => page.evaluate(([k, p]) => window.vyn.t(k, p), [key, params]);

test('SSH: aliases on a first start, the resolved hint, Check, the login terminal, List dir, Add', { skip }, async () => {
  const { context, page, seen } = await openPage(s.browser, { base: s.w.base }, { storage: ACK });
  try {
    const sent = watchCommands(page);
    await ready(page);
    await page.evaluate(() => {
      window.__master = [];
      window.vyn.on('ssh_master_status', (m) => window.__master.push(m));
    });
    // A first start has no session for the request at start; the one after auth_ok fills the list.
    await page.waitForFunction((n) => document.querySelectorAll('#workspace-ssh-alias-list option').length >= n, 2);
    const aliases = await page.$$eval('#workspace-ssh-alias-list option', (o) => o.map((x) => x.value));
    assert.ok(aliases.includes(s.w.alias) && aliases.includes(PORT22_ALIAS), JSON.stringify(aliases));

    await page.click('#workspace-empty-add');
    await page.click('#workspace-add-tab-ssh');
    assert.ok(await page.isVisible('#workspace-add-ssh-confirm'));
    assert.ok(await page.isHidden('#workspace-add-confirm'));
    await page.fill('#workspace-ssh-host', PORT22_ALIAS);
    await page.waitForSelector('#workspace-ssh-resolved:not(.hidden)');
    assert.equal(await page.textContent('#workspace-ssh-resolved'), 'Resolved from ~/.ssh/config: 127.0.0.1 (tester) · key ~/.ssh/p22');
    await page.fill('#workspace-ssh-host', s.w.alias);
    await page.waitForFunction(() => /· port \d+/.test(document.getElementById('workspace-ssh-resolved').textContent));
    assert.match(await page.textContent('#workspace-ssh-resolved'), /^Resolved from ~\/\.ssh\/config: 127\.0\.0\.1 \(\S+\) · port \d+/);

    // The master is down: the check says so.
    await page.click('#workspace-ssh-check');
    await page.waitForFunction(() => document.getElementById('workspace-ssh-status').classList.contains('is-error'));
    const down = await status(page);
    assert.equal(down.text, `SSH master for ${s.w.alias} is not connected. Open the login terminal (and enter your password once). — ${await t(page, 'ssh.open_login_tip')}`);

    // The login terminal runs the backend's login command; the key-based
    // master comes up and the poll reports it, then stops.
    await page.click('#workspace-ssh-login');
    await until(() => sent.some((c) => c.type === 'terminal_start'), 'terminal_start');
    const start = sent.find((c) => c.type === 'terminal_start');
    const answer = (await page.evaluate(() => window.__master)).find((m) => m.connected === false);
    assert.deepEqual({ ...start, sid: undefined }, { type: 'terminal_start', workspace_id: '', title: 'SSH login', command: answer.login_command, sid: undefined });
    await page.waitForFunction(() => document.getElementById('workspace-ssh-status').classList.contains('is-ok'), null, { timeout: 60000 });
    assert.deepEqual(await status(page), { text: await t(page, 'ssh.connected'), ok: true, error: false });
    assert.equal(await page.evaluate(() => window.__sshLoginPoll), null, 'the poll stopped');
    const polls = sent.filter((c) => c.type === 'ssh_master_status').length;
    await page.screenshot({ path: shotPath('ws-ssh-connected.png') });

    // List dir, then a click on a listed folder extends the path and lists it.
    await page.fill('#workspace-ssh-path', `${s.w.remoteHome}/repos`);
    await page.click('#workspace-ssh-list');
    await page.waitForSelector('#workspace-ssh-list-box:not(.hidden) .workspace-browse-item');
    assert.deepEqual(await page.$$eval('#workspace-ssh-list-box .workspace-browse-name', (n) => n.map((x) => x.textContent)), ['app1', 'app2']);
    await page.click('#workspace-ssh-list-box .workspace-browse-item >> text=app1');
    await page.waitForSelector('#workspace-ssh-list-box .workspace-browse-note');
    assert.equal(await page.inputValue('#workspace-ssh-path'), `${s.w.remoteHome}/repos/app1/`);
    assert.equal(await page.textContent('#workspace-ssh-list-box'), await t(page, 'ssh.empty'));
    // A folder that does not exist: the answer's error, as an error.
    await page.fill('#workspace-ssh-path', `${s.w.remoteHome}/nope`);
    await page.click('#workspace-ssh-list');
    await page.waitForFunction(() => document.getElementById('workspace-ssh-status').classList.contains('is-error'));
    assert.equal((await status(page)).text, `no such directory: ${s.w.remoteHome}/nope`);

    // A refused add leaves the dialog open with the reason in the page's
    // words: a path with "~", a folder that is not there.
    const refusals = [
      ['~/repos/app1', 'ssh.err_path_not_absolute', {}],
      [`${s.w.remoteHome}/nope`, 'ssh.err_not_a_directory', { name: `${s.w.remoteHome}/nope` }],
    ];
    for (const [folder, key, params] of refusals) {
      await page.fill('#workspace-ssh-path', folder);
      const answers = sent.filter((c) => c.type === 'workspace_add_ssh').length;
      await page.click('#workspace-add-ssh-confirm');
      await until(() => sent.filter((c) => c.type === 'workspace_add_ssh').length > answers, 'the add');
      const words = await t(page, key, params);
      await page.waitForFunction((x) => document.getElementById('workspace-ssh-status').textContent === x, words);
      assert.deepEqual(await status(page), { text: words, ok: false, error: true });
      assert.ok(await page.isVisible('#workspace-add-modal'), 'the dialog stays open');
    }
    await page.screenshot({ path: shotPath('ws-ssh-add-refused.png') });
    assert.equal((await rows(page)).length, 0, 'nothing was added');
    const added = sent.filter((c) => c.type === 'workspace_add_ssh').length;
    await page.fill('#workspace-ssh-path', `${s.w.remoteHome}/repos/app1`);
    await page.click('#workspace-add-ssh-confirm');
    await page.waitForSelector('#workspace-add-modal', { state: 'hidden' });
    assert.equal(sent.filter((c) => c.type === 'workspace_add_ssh').length, added + 1);
    assert.deepEqual(sent.filter((c) => c.type === 'workspace_add_ssh').map((c) => [c.host, c.remote_path]),
      [[s.w.alias, '~/repos/app1'], [s.w.alias, `${s.w.remoteHome}/nope`], [s.w.alias, `${s.w.remoteHome}/repos/app1`]]);
    await page.waitForFunction(() => document.querySelector('#workspace-list .workspace-item-badge'));
    const [row] = await rows(page);
    assert.deepEqual({ name: row.name, badge: row.badge, active: row.active }, { name: 'app1', badge: s.w.alias, active: true });
    assert.equal(sent.filter((c) => c.type === 'ssh_master_status').length, polls, 'no poll after the connection');
    assert.deepEqual((await toasts(page)).filter((x) => x === 'Still waiting for the SSH master — check the SSH login terminal tab…'), []);
    clean(seen);
  } finally {
    await context.close();
  }
});

test('SSH: "↻" on a row whose master is down opens the login terminal and reports the connection', { skip }, async () => {
  const { context, page, seen } = await openPage(s.browser, { base: s.w.base }, { storage: ACK });
  try {
    const sent = watchCommands(page);
    await ready(page);
    await page.waitForFunction(() => document.querySelector('#workspace-list .workspace-item-badge'));
    await sshdCommand(s.w, 'stop-masters', 'stopped');
    // The backend answers master checks from a cache for 2 s.
    await new Promise((r) => setTimeout(r, 2500));
    await page.click('#btn-workspace-expand');
    const item = '#workspace-list .workspace-item';
    await page.hover(item);
    await page.click(`${item} .workspace-item-reconnect`);
    await until(async () => (await toasts(page)).includes(`Checking SSH master (${s.w.alias})…`), 'the checking toast');
    await until(() => sent.some((c) => c.type === 'terminal_start'), 'the login terminal', 30000);
    assert.deepEqual(sent.find((c) => c.type === 'ssh_master_status'), { type: 'ssh_master_status', host: s.w.alias, user: '', port: 22, sid: sent[0].sid });
    await until(async () => (await toasts(page)).some((x) => x.startsWith('SSH master connected (')), 'the connected toast', 60000);
    assert.ok((await toasts(page)).includes(`SSH master connected (${s.w.alias})`));
    assert.equal(await page.evaluate(() => window.__sshLoginPoll), null);
    await page.screenshot({ path: shotPath('ws-ssh-reconnected.png') });
    // While the masters are down, a timed refresh of the file panel may ask
    // for the SSH workspace's files and be refused as not connected.
    clean(seen, ['/api/fs/tree', '/api/fs/git'], [409]);
  } finally {
    await context.close();
  }
});
