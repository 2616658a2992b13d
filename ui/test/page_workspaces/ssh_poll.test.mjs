// The login poll and the reconnect flow on the page clock, against the
// scripted stand-in of the UI channels (ui/test/page/harness.mjs): its
// rounds, the waiting toasts, its end after round 90 with a retry, and the
// focus case of an SSH workspace whose master is down.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { suite, withPage, assertClean, until, resetUi, emitAndWait } from '../page/harness.mjs';

const s = suite();
const ROW = { id: 'ws1', name: 'remote', path: '/srv/app', type: 'ssh', host: 'box', user: ' me ', port: '2222' };
const STORAGE = { 'vyn.disclaimer.ack': '1', plimo_workspaces: JSON.stringify([ROW]) };
let ui;
beforeEach(() => { ui = resetUi(s.srv); });

const emitAll = (page, messages) => emitAndWait(ui, page, messages);

const sent = (type) => ui.commands.map((c) => c.cmd).filter((c) => c?.type === type);
const toastTexts = (page) => page.$$eval('#app-toast-host .app-toast-text', (n) => n.map((x) => x.textContent));
// Moves the page clock one poll round at a time, each round's command
// arriving before the next (a longer jump would also run out the commands'
// own time limits on the page clock).
async function pollRounds(page, n) {
  for (let i = 0; i < n; i += 1) {
    const before = sent('ssh_master_status').length;
    await page.clock.runFor(2000);
    await until(() => sent('ssh_master_status').length === before + 1, 'a poll round');
  }
}

const down = { type: 'ssh_master_status', host: 'box', user: 'me', port: 2222, connected: false, login_command: 'ssh -M -N me@box' };

test('reconnect: the login terminal once, two waiting toasts at most, round 90 ends the poll with a retry', async () => {
  await withPage(s, { storage: STORAGE, clock: true }, async ({ page, seen }) => {
    await ui.waitStream();
    await page.clock.runFor(10600);
    // Every toast raised, in order, whether or not it is still on screen.
    await page.evaluate(() => {
      window.__toastLog = [];
      new MutationObserver((records) => {
        for (const r of records) for (const n of r.addedNodes) if (n.classList?.contains('app-toast')) window.__toastLog.push(n.querySelector('.app-toast-text').textContent);
      }).observe(document.getElementById('app-toast-host'), { childList: true });
    });
    await emitAll(page, [{ type: 'workspaces', workspaces: [ROW], focused_id: 'ws1', collapsed: false }]);
    await page.hover('#workspace-list .workspace-item');
    await page.click('#workspace-list .workspace-item .workspace-item-reconnect');
    await until(() => sent('ssh_master_status').length === 1, 'the first check');
    assert.deepEqual(sent('ssh_master_status')[0], { type: 'ssh_master_status', host: 'box', user: 'me', port: 2222, sid: 'sess-1' });
    assert.ok((await toastTexts(page)).includes('Checking SSH master (box)…'));

    await emitAll(page, [down]);
    await until(() => sent('terminal_start').length === 1, 'the login terminal');
    assert.deepEqual(sent('terminal_start')[0], { type: 'terminal_start', workspace_id: '', title: 'SSH login', command: 'ssh -M -N me@box', sid: 'sess-1' });
    // Still down while the terminal is open: "waiting for your password", twice at most.
    await emitAll(page, [down, down, down]);
    // Shown twice; the second took the place of the first, the same toast.
    const waiting = (await page.evaluate(() => window.__toastLog)).filter((x) => x.startsWith('Waiting for your password'));
    assert.equal(waiting.length, 2);
    assert.equal((await toastTexts(page)).filter((x) => x.startsWith('Waiting for your password')).length, 1);
    assert.equal(sent('terminal_start').length, 1);

    // Rounds every 2 s, with the host alone; the waiting toast (6 s) at rounds 10 and 30.
    await pollRounds(page, 10);
    assert.deepEqual(sent('ssh_master_status').at(-1), { type: 'ssh_master_status', host: 'box', sid: 'sess-1' });
    const still = () => toastTexts(page).then((list) => list.filter((x) => x.startsWith('Still waiting for the SSH master')).length);
    assert.equal(await still(), 1);
    await pollRounds(page, 19);
    assert.equal(await still(), 0, 'the toast of round 10 has gone, no other came');
    await pollRounds(page, 1);
    assert.equal(await still(), 1, 'round 30');
    await pollRounds(page, 60);
    await page.clock.runFor(2000 * 5);
    assert.equal(await page.evaluate(() => window.__sshLoginPoll), null);
    assert.equal(sent('ssh_master_status').length, 91, 'the poll ended after round 90');
    assert.ok((await toastTexts(page)).includes('SSH master not detected yet — check the SSH login terminal tab.'));

    // Its retry starts the flow again; a connected answer ends it.
    await page.click('#app-toast-host .app-toast-action');
    await until(() => sent('ssh_master_status').length === 92, 'the retried check');
    assert.deepEqual(sent('ssh_master_status').at(-1), { type: 'ssh_master_status', host: 'box', user: 'me', port: 2222, sid: 'sess-1' });
    await emitAll(page, [{ ...down, connected: true }]);
    assert.ok((await toastTexts(page)).includes('SSH master connected (me@box)'));
    assert.equal(sent('terminal_start').length, 1);
    assertClean(assert, seen);
  });
});

test('focus of an SSH workspace whose master is down opens the login terminal; connected stops the poll', async () => {
  await withPage(s, { storage: STORAGE, clock: true }, async ({ page, seen }) => {
    await ui.waitStream();
    await page.clock.runFor(10600);
    await emitAll(page, [{ type: 'workspaces', workspaces: [ROW], focused_id: 'ws1' }, { ...down, workspace_id: 'ws1', focus: true }]);
    await until(() => sent('terminal_start').length === 1, 'the login terminal');
    assert.ok((await toastTexts(page)).includes('SSH login terminal opened — enter your password there…'));
    await pollRounds(page, 3);
    await emitAll(page, [{ ...down, workspace_id: 'ws1', focus: true, connected: true }]);
    assert.equal(await page.evaluate(() => window.__sshLoginPoll), null);
    await page.clock.runFor(2000 * 40);
    assert.equal(sent('ssh_master_status').length, 3);
    assert.equal((await toastTexts(page)).filter((x) => x.startsWith('Still waiting')).length, 0);
    assertClean(assert, seen);
  });
});
