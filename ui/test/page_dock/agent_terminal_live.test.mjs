// The agent's terminal as the user sees it, end to end: a real vyn-backend
// and the stand-ins; the stand-in router calls the terminal tools for the
// tab's task (rpc_request frames), the agent's read waits for the command's
// end and gets its exit status, and the dock shows the commands as the agent
// gave them and their output, none of the wrapping that finds their end.
// The agent's ui_eval of one expression gives its value.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { openPage, shotPath } from '../page/harness.mjs';
import { ready, clean, tunnelToolCall, NEEDS_BACKEND, signedInSuite, chatAfterOneRun } from '../page_workspaces/world.mjs';

const skip = NEEDS_BACKEND;
const ACK = { 'vyn.disclaimer.ack': '1' };

const s = signedInSuite(skip, {
  prepare: (w) => {
    fs.mkdirSync(path.join(w.home, 'proj'), { recursive: true });
  },
});


// The lines of the dock's widget for `id`, once they hold `want`.
const rowsOf = async (page, id, want) => {
  await page.waitForFunction(([sid, text]) => {
    const t = window.vyn.state.terminal.terms.get(sid)?.term;
    if (!t) return false;
    const b = t.buffer.active;
    // A long line wrapped by the widget's width is one line here.
    const lines = [];
    for (let i = 0; i < b.length; i += 1) {
      const line = b.getLine(i);
      if (line.isWrapped && lines.length) lines[lines.length - 1] += line.translateToString(true);
      else lines.push(line.translateToString(true));
    }
    window.__rows = lines.join('\n');
    return window.__rows.includes(text);
  }, [id, want], { timeout: 30000 });
  return page.evaluate(() => window.__rows);
};

test("the agent's commands show as given, their exit status still reaches the agent; ui_eval of an expression", { skip, timeout: 180000 }, async () => {
  const { context, page, seen } = await openPage(s.browser, { base: s.w.base }, { storage: ACK });
  try {
    await ready(page);
    const task = await chatAfterOneRun(page, path.join(s.w.home, 'proj'));

    const started = await tunnelToolCall(s.w, task, 'os', 'TerminalStart', { command: 'echo "agent-$((40+2))"' });
    assert.equal(started.isError, false, started.text);
    const id = JSON.parse(started.text).session_id;
    await page.evaluate(() => window.vyn.callPlug('setTerminalDockOpen', true, true));
    await page.waitForFunction((sid) => window.vyn.state.terminal.terms.has(sid), id, { timeout: 30000 });
    await page.evaluate((sid) => window.vyn.callPlug('selectTerminalSession', sid, false), id);
    await rowsOf(page, id, 'agent-42');

    // A command the agent waits for: its status reaches the agent's read.
    const wrote = await tunnelToolCall(s.w, task, 'os', 'TerminalWrite', { session_id: id, data: 'ls /nonexistent-plimo-dir', submit: true, wait: true });
    assert.equal(wrote.isError, false, wrote.text);
    const read = JSON.parse((await tunnelToolCall(s.w, task, 'os', 'TerminalRead', { session_id: id, wait: true, timeout_ms: 30000 })).text);
    assert.equal(read.exit_code, 2, JSON.stringify(read));
    assert.match(read.text, /nonexistent-plimo-dir/);

    const rows = await rowsOf(page, id, 'No such file or directory');
    await page.screenshot({ path: shotPath('dock-agent-terminal.png') });
    assert.ok(!rows.includes('__VYN_EXIT_'), rows);
    assert.ok(!rows.includes('printf'), rows);
    // Each command once as typed, on its own prompt line, and its output.
    const lines = rows.split('\n').map((l) => l.trimEnd()).filter(Boolean);
    assert.ok(lines.some((l) => l.endsWith('echo "agent-$((40+2))"')), rows);
    assert.ok(lines.includes('agent-42'), rows);
    assert.ok(lines.some((l) => l.endsWith('ls /nonexistent-plimo-dir')), rows);
    // No blank line is left where the marks were.
    assert.ok(!/agent-42\n\s*\n/.test(rows.replace(/[ ]+\n/g, '\n')), rows);

    // ui_eval of a plain expression: its value.
    const value = tunnelToolCall(s.w, task, 'ui', 'ui_eval', { js: '1+1' });
    await page.waitForSelector('.perm-card[data-client-perm="1"] button.allow');
    await page.click('.perm-card button.allow');
    const got = await value;
    assert.equal(got.isError, false, got.text);
    assert.deepEqual(JSON.parse(got.text), { ok: true, result: 2 });

    // The dock drawn again from the backend's copy (a reload) shows the same.
    await page.reload();
    await ready(page);
    await page.evaluate(() => window.vyn.callPlug('setTerminalDockOpen', true, true));
    await page.waitForFunction((sid) => window.vyn.state.terminal.terms.has(sid), id, { timeout: 30000 });
    await page.evaluate((sid) => window.vyn.callPlug('selectTerminalSession', sid, false), id);
    const again = await rowsOf(page, id, 'No such file or directory');
    assert.ok(!again.includes('__VYN_EXIT_') && !again.includes('printf'), again);
    clean(seen);
  } finally {
    await context.close();
  }
});
