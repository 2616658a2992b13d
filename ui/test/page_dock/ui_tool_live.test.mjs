// The agent's ui tools end to end: a real vyn-backend and the stand-ins; the
// tab sends a message (the demo agent's run), then the stand-in router sends
// `ui` tool calls as rpc_request frames for that task, and their answers are
// read back from the tunnel.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { openPage, shotPath, policyReports } from '../page/harness.mjs';
import { watchCommands, ready, clean, tunnelToolCall, NEEDS_BACKEND, signedInSuite, chatAfterOneRun } from '../page_workspaces/world.mjs';

const skip = NEEDS_BACKEND;
const ACK = { 'vyn.disclaimer.ack': '1' };

const s = signedInSuite(skip, {
  prepare: (w) => {
    fs.mkdirSync(path.join(w.home, 'proj'), { recursive: true });
    fs.writeFileSync(path.join(w.home, 'proj', 'a.txt'), 'alpha\n');
  },
});

const callUi = (task, name, args) => tunnelToolCall(s.w, task, 'ui', name, args, { runId: 'run-ui', ms: 30000 });

test('ui_state, ui_call and ui_eval reach the tab that sent the message and come back', { skip, timeout: 180000 }, async () => {
  const { context, page, seen } = await openPage(s.browser, { base: s.w.base }, { storage: ACK });
  try {
    const sent = watchCommands(page);
    await ready(page);
    const task = await chatAfterOneRun(page, path.join(s.w.home, 'proj'));

    const meta = await callUi(task, 'ui_state', { part: 'meta' });
    assert.equal(meta.isError, false, meta.text);
    const snap = JSON.parse(meta.text);
    const live = await page.evaluate(() => ({ client: window.vyn.state.clientId, ws: window.vyn.state.focusedWorkspaceId, url: location.href }));
    assert.deepEqual([snap.client_id, snap.workspace_id, snap.page.url, snap.chat.active_task_id], [live.client, live.ws, live.url, task]);

    const panel = await callUi(task, 'ui_call', { action: 'set_panel', panel: 'files' });
    assert.deepEqual([panel.isError, JSON.parse(panel.text)], [false, { ok: true, action: 'set_panel', result: { panel: 'tree' } }]);
    const line = await callUi(task, 'ui_call', { action: 'add_to_chat', path: 'src/app.js', start: 12 });
    assert.deepEqual(JSON.parse(line.text).result, { path: 'src/app.js', start: 12 });
    assert.match(await page.inputValue('#composer-input'), /app\.js/);
    // The preview's action opens the file in a tab of the page.
    const preview = await callUi(task, 'ui_call', { action: 'open_preview', path: 'a.txt' });
    assert.deepEqual([preview.isError, JSON.parse(preview.text).result], [false, { path: 'a.txt' }]);
    await page.waitForSelector('#preview-tabs :text("a.txt")');

    // ui_eval: the card shows the script; Deny refuses, Allow once runs it.
    const denied = callUi(task, 'ui_eval', { js: 'return 1+1' });
    await page.waitForSelector('.perm-card[data-client-perm="1"]');
    assert.equal(await page.textContent('.perm-card .perm-preview'), 'return 1+1');
    await page.click('.perm-card button[data-dec="deny"]');
    const no = await denied;
    assert.equal(no.isError, true);
    assert.match(no.text, /ui_eval denied by user \(deny\)/);
    await page.waitForSelector('.perm-card', { state: 'detached' });

    const allowed = callUi(task, 'ui_eval', { js: 'return 1+1' });
    await page.waitForSelector('.perm-card[data-client-perm="1"] button.allow');
    await page.screenshot({ path: shotPath('dock-ui-eval-live.png') });
    await page.click('.perm-card button.allow');
    const yes = await allowed;
    assert.equal(yes.isError, false, yes.text);
    assert.deepEqual(JSON.parse(yes.text), { ok: true, result: 2 });
    assert.deepEqual(sent.filter((c) => c.type === 'resolve_client_permission').map((c) => c.decision), ['deny', 'approve']);
    assert.deepEqual(await policyReports(page), []);
    clean(seen);
  } finally {
    await context.close();
  }
});
