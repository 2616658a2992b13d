// The three workspace switches as the concerns built on the column see them:
// the steps the column is handed at set-up, called in order, against the
// scripted stand-in of the UI channels (ui/test/page/harness.mjs). The page
// runs from SWITCH_PAGE below, which hands the column recording stand-ins.
import { test, before, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import {
  suite, withPage, assertClean, until, resetUi, emitAndWait, pastSplash, bundlePageScript, servePageScript,
} from '../page/harness.mjs';

const s = suite();
const A = { id: 'wa', name: 'alpha', path: '/tmp/alpha', type: 'local' };
const B = { id: 'wb', name: 'beta', path: '/tmp/beta', type: 'local' };
const STORAGE = { 'vyn.disclaimer.ack': '1', plimo_workspaces: JSON.stringify([A, B]) };
const STEPS = [
  'savePreviewTabs', 'restorePreviewTabs', 'renderPreviewTabs', 'resetPreview', 'reloadActivePreview', 'saveTreeExpanded',
  'restoreTreeExpanded', 'resetTree', 'refreshTree', 'saveChatTabs', 'loadChatTabs', 'markChatTabsUnrestored', 'restoreChatTabs',
  'clearChatSwitch', 'closeChatList', 'renderChatTabs', 'parkTranscript', 'stopTyping', 'resetChatState',
  'renderTodos', 'saveComposerDraft', 'restoreComposerDraft', 'resetBrowserView', 'renderBrowserDock', 'renderTerminalDock',
];
const CLEAR = ['stopTyping', 'resetChatState', 'renderChatTabs', 'renderTodos', 'resetBrowserView', 'resetPreview', 'resetTree',
  'renderPreviewTabs', 'renderBrowserDock'];
// The page started as ui/src/main.js starts it, but with every step of a
// workspace switch handed in through a recorder: a step named in
// `window.__recordSteps` is recorded in `window.__calls` as [name, ...args]
// instead of run; the others run as the page's own.
const SWITCH_PAGE = `
import { startPage, pageWiring } from './boot.js';

const wiring = pageWiring();
window.__recordSteps = new Set();
window.__calls = [];
const recorded = {};
for (const [name, run] of Object.entries(wiring.workspaces.switches)) {
  recorded[name] = (...args) => {
    if (!window.__recordSteps.has(name)) return run(...args);
    window.__calls.push([name, ...args]);
    return undefined;
  };
}
startPage({ ...wiring, workspaces: { ...wiring.workspaces, switches: recorded } });
`;
let ui;
let recording;
before(async () => {
  recording = { storage: STORAGE, prepare: servePageScript(await bundlePageScript(SWITCH_PAGE)) };
});
beforeEach(() => { ui = resetUi(s.srv); });

const emitAll = (page, messages) => emitAndWait(ui, page, messages);
// A focused workspace's folder is looked for a moment after the switch; the
// scripted server has no folder listing, so the page hears of the folder as
// the backend answers for one that is there.
const foldersThere = (page) => page.route('**/api/os/browse?*', (route) => route.fulfill({
  status: 200, contentType: 'application/json',
  body: JSON.stringify({ path: new URL(route.request().url()).searchParams.get('path'), entries: [] }),
}));

// Every call of the named steps as [name, ...arguments], from now on, in
// place of the step's own.
const recordSteps = (page, names) => page.evaluate((list) => {
  window.__calls = [];
  window.__recordSteps = new Set(list);
}, names);
const takeCalls = async (page) => page.evaluate(() => window.__calls.splice(0));
const bound = (ws) => [['restorePreviewTabs', ws], ['restoreTreeExpanded', ws], ['renderPreviewTabs']];
const refreshed = [['reloadActivePreview'], ['refreshTree', { clearCache: true }]];

test('the user, the list and `ready` switch the page through its steps, in order', async () => {
  await withPage(s, recording, async ({ page, seen }) => {
    await foldersThere(page);
    await ui.waitStream();
    // Past the splash, which would otherwise hold the clicks below until
    // its own ten seconds are up.
    await pastSplash(page);
    await recordSteps(page, STEPS);
    // The first list binds the stored focus once its frame has passed.
    await emitAll(page, [{ type: 'workspaces', workspaces: [A, B], focused_id: 'wb', collapsed: false }]);
    await page.waitForFunction(() => window.__calls.some((c) => c[0] === 'refreshTree'));
    assert.deepEqual(await takeCalls(page), [...bound('wa'), ['restoreChatTabs', 'wa'], ...refreshed]);
    assert.equal(await page.evaluate(() => document.getElementById('app').classList.contains('is-ws-collapsed')), false);

    // By the user, with a transcript on screen: parked under the outgoing workspace and chat.
    await page.evaluate(() => {
      window.vyn.state.activeChatId = 'c1';
      document.getElementById('messages').append(document.createElement('div'));
    });
    await page.click('#workspace-list .workspace-item[data-workspace-id="wb"]');
    await page.waitForFunction(() => window.__calls.some((c) => c[0] === 'refreshTree'));
    assert.deepEqual(await takeCalls(page), [
      ['savePreviewTabs', 'wa'], ['saveTreeExpanded', 'wa'], ['saveChatTabs', 'wa'], ['saveComposerDraft', 'wa', 'c1'],
      ['loadChatTabs', 'wb', { restored: true }], ['clearChatSwitch'], ['closeChatList'],
      ['parkTranscript', 'wa', 'c1'], ...CLEAR.map((n) => [n]), ['restoreComposerDraft', 'wb', ''], ['renderTerminalDock'],
      ...bound('wb'), ...refreshed,
    ]);
    await until(() => ui.commands.some((c) => c.cmd?.type === 'workspace_focus'), 'workspace_focus');
    assert.deepEqual(ui.commands.filter((c) => c.cmd?.type === 'workspace_focus').map((c) => c.cmd.workspace_id), ['wb']);

    // By the list: the focused workspace is gone.
    await emitAll(page, [{ type: 'workspaces', workspaces: [A], focused_id: 'wa' }]);
    await page.waitForFunction(() => window.__calls.some((c) => c[0] === 'refreshTree'));
    assert.deepEqual(await takeCalls(page), [
      ['savePreviewTabs', 'wb'], ['saveTreeExpanded', 'wb'], ['saveComposerDraft', 'wb', 'c1'], ['loadChatTabs', 'wa', { restored: false }],
      ['clearChatSwitch'], ...CLEAR.map((n) => [n]), ['restoreComposerDraft', 'wa', ''], ...bound('wa'), ...refreshed,
    ]);

    // By `ready` of another workspace: the files are bound as well.
    await emitAll(page, [{ type: 'ready', ok: true, workspace_id: 'wb', task_id: 't2' }]);
    await page.waitForFunction(() => window.__calls.some((c) => c[0] === 'refreshTree'));
    const calls = await takeCalls(page);
    assert.deepEqual(calls.filter((c) => c[0] !== 'restoreChatTabs'), [
      ['saveComposerDraft', 'wa', 'c1'], ['markChatTabsUnrestored', 'wb'], ...CLEAR.map((n) => [n]), ['restoreComposerDraft', 'wb', ''],
      ...bound('wb'), ...refreshed,
    ]);
    assert.equal(await page.evaluate(() => window.vyn.state.focusedWorkspaceId), 'wb');
    // The user's switch and the list's tell the backend; `ready` came from it.
    assert.deepEqual(ui.commands.filter((c) => c.cmd?.type === 'workspace_focus').map((c) => c.cmd.workspace_id), ['wb', 'wa']);
    assertClean(assert, seen);
  });
});

test('a quick second switch leaves only the last bind to reload; drafts stay with their workspace', async () => {
  await withPage(s, recording, async ({ page, seen }) => {
    await foldersThere(page);
    await ui.waitStream();
    await pastSplash(page);
    await emitAll(page, [{ type: 'workspaces', workspaces: [A, B], focused_id: 'wa', collapsed: false }]);
    // The list binds the files of its focus a frame later: let that pass
    // first, so that only the two switches below are recorded.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 50))));
    await recordSteps(page, ['refreshTree']);
    await page.fill('#composer-input', 'draft of alpha');
    await page.evaluate(() => {
      document.querySelector('#workspace-list .workspace-item[data-workspace-id="wb"]').click();
      document.querySelector('#workspace-list .workspace-item[data-workspace-id="wa"]').click();
    });
    await page.waitForFunction(() => window.__calls.length > 0);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 50))));
    assert.deepEqual(await takeCalls(page), [['refreshTree', { clearCache: true }]]);
    assert.equal(await page.inputValue('#composer-input'), 'draft of alpha');
    await page.click('#workspace-list .workspace-item[data-workspace-id="wb"]');
    assert.equal(await page.inputValue('#composer-input'), '');
    await page.fill('#composer-input', 'beta text');
    await page.click('#workspace-list .workspace-item[data-workspace-id="wa"]');
    assert.equal(await page.inputValue('#composer-input'), 'draft of alpha');
    await page.click('#workspace-list .workspace-item[data-workspace-id="wb"]');
    assert.equal(await page.inputValue('#composer-input'), 'beta text');
    assertClean(assert, seen);
  });
});
