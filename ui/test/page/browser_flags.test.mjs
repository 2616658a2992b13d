// The chromium the page tests launch: playwright-core's own settings kept,
// and the browser's address-bar popup (a page of its own per window) gone.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { chromium } from 'playwright-core';
import { CHROMIUM, launchBrowser, UNUSED_BROWSER_FEATURES } from './harness.mjs';

/// The command lines of this process's descendants.
function descendants() {
  const procs = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      procs.set(Number(name), { ppid, cmd: fs.readFileSync(`/proc/${name}/cmdline`, 'utf8').replaceAll('\0', ' ') });
    } catch { /* ended meanwhile */ }
  }
  const mine = (pid) => {
    for (let p = pid, n = 0; p && n < 20; p = procs.get(p)?.ppid, n += 1) if (p === process.pid) return true;
    return false;
  };
  return [...procs].filter(([pid]) => pid !== process.pid && mine(pid)).map(([, v]) => v.cmd);
}

/// A page opened in `browser`: the features its renderers were started
/// without, and how many of the browser's own page renderers run.
async function seenFrom(browser) {
  try {
    const context = await browser.newContext();
    const page = await context.newPage();
    await page.goto('data:text/html,<title>flags</title>');
    const cmds = descendants();
    const renderer = cmds.find((c) => c.includes('--type=renderer') && !c.includes('--top-chrome-webui'));
    assert.ok(renderer, 'a renderer of the page');
    return {
      disabled: new Set(renderer.match(/--disable-features=(\S+)/)?.[1].split(',') ?? []),
      browserPages: cmds.filter((c) => c.includes('--top-chrome-webui')).length,
    };
  } finally {
    await browser.close();
  }
}

test('the page tests\' chromium keeps every feature playwright turns off and drops the address-bar popup', async () => {
  const plain = await seenFrom(await chromium.launch({ executablePath: CHROMIUM, headless: true, args: ['--no-sandbox'] }));
  const ours = await seenFrom(await launchBrowser());
  assert.ok(plain.disabled.size > 0, 'playwright turns features off');
  for (const f of plain.disabled) assert.ok(ours.disabled.has(f), `still off: ${f}`);
  for (const f of UNUSED_BROWSER_FEATURES) assert.ok(ours.disabled.has(f), `off: ${f}`);
  assert.equal(ours.browserPages, 0, 'no renderer for the browser\'s own pages');
});
