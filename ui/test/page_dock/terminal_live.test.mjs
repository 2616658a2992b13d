// The terminal dock against a real vyn-backend with real bash terminals, the
// stand-ins and the fixture sshd (vyn_page_sshd): a new shell, typing, a
// large paste, the kill of the last tab, and the SSH login whose key asks
// for a passphrase, answered in the dock.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { openPage, shotPath, until } from '../page/harness.mjs';
import { BACKEND, STAND_INS, PAGE_SSHD, watchCommands, ready, clean, signedInSuite } from '../page_workspaces/world.mjs';

const skip = !BACKEND || !STAND_INS || !PAGE_SSHD ? 'PLIMO_VYN_BACKEND, PLIMO_STAND_INS and PLIMO_PAGE_SSHD name the programs' : false;
const ACK = { 'vyn.disclaimer.ack': '1' };
let proj;

const s = signedInSuite(skip, {
  sshd: true,
  prepare: (w) => {
    proj = path.join(w.home, 'proj');
    fs.mkdirSync(proj, { recursive: true });
  },
});

// Every UI message text the page parses, from the next load on.
const recordFrames = (context) => context.addInitScript(() => {
  window.__frames = [];
  const parse = JSON.parse;
  JSON.parse = function (text, ...rest) {
    if (typeof text === 'string' && text.startsWith('{') && text.includes('"type"')) window.__frames.push(text);
    return parse.call(this, text, ...rest);
  };
});

const rowsHave = (page, want, ms = 30000) => page.waitForFunction((text) => {
  const T = window.vyn.state.terminal;
  const t = T.terms.get(T.activeId)?.term;
  if (!t) return false;
  const b = t.buffer.active;
  const lines = [];
  for (let i = 0; i < b.length; i += 1) lines.push(b.getLine(i).translateToString(true));
  return lines.join('\n').includes(text);
}, want, { timeout: ms });
const tabs = (page) => page.$$eval('#terminal-tabs .terminal-tab-title', (n) => n.map((x) => x.textContent));

test('the dock opens with a shell and "+" opens another; typing reaches it; 200,000 bytes pasted reach `cat` whole; × on the last tab closes the dock', { skip }, async () => {
  const { context, page, seen } = await openPage(s.browser, { base: s.w.base }, { storage: ACK });
  try {
    const sent = watchCommands(page);
    await ready(page);
    await page.evaluate((p) => window.vyn.sendCommand({ type: 'workspace_add', path: p }), proj);
    await page.waitForFunction(() => window.vyn.state.focusedWorkspaceId !== '');
    const ws = await page.evaluate(() => window.vyn.state.focusedWorkspaceId);
    // The dock opened with no terminal starts one; "+" starts another.
    const starts = () => sent.filter((c) => c.type === 'terminal_start').map((c) => ({ ...c, sid: undefined }));
    await page.click('#terminal-bar');
    await until(() => starts().length === 1, 'terminal_start');
    await page.waitForSelector('#terminal-tabs .terminal-tab', { timeout: 30000 });
    await page.click('#terminal-add');
    await until(() => starts().length === 2, 'the second terminal_start');
    assert.deepEqual(starts(), [1, 2].map(() => ({ type: 'terminal_start', title: '', workspace_id: ws, sid: undefined })));
    await page.waitForFunction(() => document.querySelectorAll('#terminal-tabs .terminal-tab').length === 2, null, { timeout: 30000 });
    await page.waitForFunction(() => document.activeElement?.closest('.terminal-screen.is-active'), null, { timeout: 30000 });
    await page.keyboard.type('echo h""i\r');
    await rowsHave(page, '\nhi');
    await page.screenshot({ path: shotPath('dock-terminal-live.png') });

    const target = path.join(proj, 'pasted.txt');
    const lines = [];
    for (let i = 0, size = 0; size < 200000; i += 1) {
      const line = `line ${String(i).padStart(6, '0')} of the paste\n`;
      lines.push(line);
      size += line.length;
    }
    const text = lines.join('').slice(0, 200000 - 1) + '\n';
    await page.keyboard.type(`cat > '${target}'\r`);
    await until(() => fs.existsSync(target), 'cat to create the file');
    // The shell turns bracketed paste off as it runs the command; the widget
    // must have read that before the paste, or the paste comes bracketed.
    await page.waitForFunction(() => {
      const T = window.vyn.state.terminal;
      return T.terms.get(T.activeId).term.modes.bracketedPasteMode === false;
    }, null, { timeout: 30000 });
    const before = sent.filter((c) => c.type === 'terminal_input').length;
    await page.evaluate((t) => {
      const T = window.vyn.state.terminal;
      T.terms.get(T.activeId).term.paste(t);
    }, text);
    await page.keyboard.press('Control+d');
    await until(() => fs.statSync(target).size >= text.length, 'the whole paste in the file', 60000);
    assert.equal(fs.readFileSync(target, 'utf8'), text);
    // The page's requests are seen as they go out: the last pieces may be
    // seen a moment after the shell wrote them.
    const piecesSent = () => sent.filter((c) => c.type === 'terminal_input').slice(before).map((c) => Buffer.from(c.data_b64, 'base64').length);
    await until(() => piecesSent().length >= 4, "the paste's pieces seen", 30000);
    const pieces = piecesSent();
    assert.ok(pieces.every((n) => n <= 65536), JSON.stringify(pieces));

    // × on each tab; the last one closes the dock.
    await page.click('#terminal-tabs .terminal-tab-close');
    await page.waitForFunction(() => document.querySelectorAll('#terminal-tabs .terminal-tab').length === 1, null, { timeout: 30000 });
    assert.ok(await page.evaluate(() => document.getElementById('preview-dock').classList.contains('terminal-expanded')));
    await page.click('#terminal-tabs .terminal-tab-close');
    await page.waitForFunction(() => !document.getElementById('preview-dock').classList.contains('terminal-expanded'), null, { timeout: 30000 });
    assert.deepEqual(await tabs(page), []);
    assert.equal(await page.evaluate(() => window.vyn.state.terminal.userCollapsed), true);
    clean(seen);
  } finally {
    await context.close();
  }
});

test('SSH login: the passphrase typed into the dock brings the master up and is in no UI message', { skip }, async () => {
  const { context: ctx, page, seen } = await openPage(s.browser, { base: s.w.base }, { storage: ACK });
  try {
    await recordFrames(ctx);
    await page.reload();
    await page.waitForFunction(() => window.vyn !== undefined);
    const sent = watchCommands(page);
    await ready(page);
    await page.click('#btn-workspace-add');
    await page.click('#workspace-add-tab-ssh');
    await page.fill('#workspace-ssh-host', s.w.passAlias);
    await page.click('#workspace-ssh-login');
    await until(() => sent.some((c) => c.type === 'terminal_start' && c.title === 'SSH login'), 'the login terminal');
    await page.waitForFunction(() => document.getElementById('preview-dock').classList.contains('terminal-expanded'), null, { timeout: 30000 });
    await rowsHave(page, 'Enter passphrase for key');
    assert.ok((await tabs(page)).includes('SSH login'), JSON.stringify(await tabs(page)));
    await page.screenshot({ path: shotPath('dock-ssh-passphrase.png') });
    // The dialog stays over the page: the widget has the focus it was given.
    await page.evaluate(() => {
      const T = window.vyn.state.terminal;
      T.terms.get(T.activeId).term.focus();
    });
    await page.keyboard.type(`${s.w.passphrase}\r`);
    await page.waitForFunction(() => document.getElementById('workspace-ssh-status').classList.contains('is-ok'), null, { timeout: 60000 });
    assert.equal(await page.textContent('#workspace-ssh-status'), 'Connected via SSH master (key/agent or active login)');
    const frames = await page.evaluate(() => window.__frames);
    assert.ok(frames.some((f) => f.includes('"terminal_out"')));
    for (const f of frames) {
      assert.ok(!f.includes(s.w.passphrase), 'a UI message holds the passphrase');
      const m = JSON.parse(f);
      if (typeof m.data_b64 === 'string') assert.ok(!Buffer.from(m.data_b64, 'base64').toString('utf8').includes(s.w.passphrase));
    }
    clean(seen);
  } finally {
    await ctx.close();
  }
});
