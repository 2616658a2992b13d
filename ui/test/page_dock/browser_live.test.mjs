// The live browser view against a real vyn-backend and its headless
// Chromium, on a loopback site this test serves (a page that reports its
// clicks, keys and typed text back here): the subscription and the panel
// size, a typed address, real frames on the canvas, clicks at the centre and
// in the letter-box margin, keys and a paste, the page size fields and
// follow mode, the exclusion with the dock and the preview, and the
// workspace switch.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { launchBrowser, openPage, shotPath, until } from '../page/harness.mjs';
import { BACKEND, STAND_INS, startWorld, stopWorld, signIn, watchCommands, ready, clean } from '../page_workspaces/world.mjs';

const skip = !BACKEND || !STAND_INS ? 'PLIMO_VYN_BACKEND and PLIMO_STAND_INS name the programs' : false;
const ACK = { 'vyn.disclaimer.ack': '1' };
const SITE = `<!doctype html><html><head><title>site</title><style>
html, body { margin: 0; height: 100%; overflow: hidden; }
textarea { box-sizing: border-box; width: 100vw; height: 100vh; margin: 0; border: 0; background: #f0c040; font-size: 40px; }
</style></head><body><textarea id="t" autofocus></textarea><script>
const rec = (r) => fetch('/rec', { method: 'POST', body: JSON.stringify(r) });
document.addEventListener('mousedown', (e) => rec({ t: 'down', x: e.clientX, y: e.clientY, w: innerWidth, h: innerHeight }));
document.addEventListener('keydown', (e) => rec({ t: 'key', key: e.key, shift: e.shiftKey }));
document.getElementById('t').addEventListener('input', (e) => rec({ t: 'text', value: e.target.value }));
</script></body></html>`;

// A form whose one field fills the top half and a text area below it; the
// form is really posted, and the page reports each field's text as it
// changes.
const FORM = `<!doctype html><html><head><title>form</title><style>
html, body { margin: 0; height: 100%; overflow: hidden; }
input, textarea { box-sizing: border-box; display: block; width: 100vw; height: 50vh; margin: 0; border: 0; font-size: 48px; }
input { background: #c0e0f0; } textarea { background: #f0c040; }
</style></head><body><form method="post" action="/submitted"><input id="q" name="q" autocomplete="off" autofocus></form>
<textarea id="t"></textarea><script>
const rec = (r) => fetch('/rec', { method: 'POST', body: JSON.stringify(r) });
for (const f of document.querySelectorAll('input, textarea')) f.addEventListener('input', () => rec({ t: 'field', id: f.id, value: f.value }));
rec({ t: 'loaded', path: location.pathname });
</script></body></html>`;

let w;
let tmp;
let browser;
let site;
let sitePort;
const records = [];
const proj = () => path.join(tmp, 'proj');

before(async () => {
  if (skip) return;
  w = await startWorld();
  // The workspaces hold the browser's profile, which Chromium may still be
  // writing for a moment after the backend is gone: a folder of our own.
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'plimo-page-bv-'));
  fs.mkdirSync(proj(), { recursive: true });
  fs.writeFileSync(path.join(proj(), 'note.txt'), 'a note\n');
  fs.mkdirSync(path.join(tmp, 'other'), { recursive: true });
  site = http.createServer((req, res) => {
    if (req.method === 'POST' && req.url === '/rec') {
      let body = '';
      req.on('data', (d) => { body += d; });
      req.on('end', () => {
        try {
          records.push(JSON.parse(body));
        } catch { /* not a record */ }
        res.end('ok');
      });
      return;
    }
    if (req.method === 'POST' && req.url === '/submitted') {
      let body = '';
      req.setEncoding('utf8');
      req.on('data', (d) => { body += d; });
      req.on('end', () => {
        records.push({ t: 'submit', q: new URLSearchParams(body).get('q') });
        res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
        res.end(FORM);
      });
      return;
    }
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(req.url === '/form' ? FORM : SITE);
  });
  await new Promise((r) => site.listen(0, '127.0.0.1', r));
  sitePort = site.address().port;
  await signIn(w);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  site?.closeAllConnections();
  await new Promise((r) => (site ? site.close(r) : r()));
  // A backend that is asked to end closes its Chromium, which then stops
  // writing the profile inside the workspace.
  const child = w?.backend?.child;
  if (child && child.exitCode === null && child.signalCode === null) {
    const gone = new Promise((r) => child.once('exit', r));
    child.kill('SIGTERM');
    let timer;
    await Promise.race([gone, new Promise((r) => { timer = setTimeout(r, 20000); })]);
    clearTimeout(timer);
  }
  await stopWorld(w);
  if (!tmp) return;
  // Chromium outlives its backend for a while: its processes (found by the
  // profile folder in their command lines) are ended here.
  for (const pid of processesUsing(tmp)) {
    try {
      process.kill(Number(pid), 'SIGKILL');
    } catch { /* already gone */ }
  }
  await until(() => processesUsing(tmp).length === 0, "Chromium's exit", 30000).catch(() => {});
  fs.rmSync(tmp, { recursive: true, force: true, maxRetries: 5, retryDelay: 100 });
});

// The processes whose command line names `dir` (the backend's Chromium
// names its profile there).
function processesUsing(dir) {
  const found = [];
  for (const pid of fs.readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    try {
      if (fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes(dir)) found.push(pid);
    } catch { /* gone */ }
  }
  return found;
}

const BACKDROP = [18, 24, 42];
// The colour at a point of the canvas's backing store (fractions of its size).
const pixel = (page, fx, fy) => page.$eval('.browser-canvas', (c, [x, y]) => [...c.getContext('2d').getImageData(Math.floor(c.width * x), Math.floor(c.height * y), 1, 1).data].slice(0, 3), [fx, fy]);
const near = (a, b, d = 6) => a.every((v, i) => Math.abs(v - b[i]) <= d);

test('the view: subscription, a typed address, frames, clicks, keys, paste, sizes, the dock, the preview and a workspace switch', { skip }, async () => {
  // A pixel ratio of 2: the panel goes out in device pixels, the canvas
  // backing store is twice its box.
  const { context, page, seen } = await openPage(browser, { base: w.base }, { storage: ACK, deviceScaleFactor: 2 });
  try {
    const sent = watchCommands(page);
    const of = (type) => sent.filter((c) => c.type === type);
    await ready(page);
    await page.evaluate((p) => window.vyn.sendCommand({ type: 'workspace_add', path: p }), proj());
    await page.waitForFunction(() => window.vyn.state.focusedWorkspaceId !== '');
    const ws = await page.evaluate(() => window.vyn.state.focusedWorkspaceId);

    // The bar opens the view: one subscription, then the panel in device pixels.
    await page.click('#browser-bar');
    await until(() => of('browser_resize').length >= 1, 'the first resize');
    const wrap = await page.$eval('.browser-canvas-wrap', (e) => {
      const r = e.getBoundingClientRect();
      return { width: Math.round(r.width * devicePixelRatio), height: Math.round(r.height * devicePixelRatio) };
    });
    assert.equal(await page.evaluate(() => devicePixelRatio), 2);
    assert.deepEqual(of('browser_subscribe').map((c) => c.workspace_id), [ws]);
    assert.deepEqual(of('browser_resize')[0], { type: 'browser_resize', ...wrap, workspace_id: ws, sid: of('browser_resize')[0].sid });
    assert.ok(sent.indexOf(of('browser_subscribe')[0]) < sent.indexOf(of('browser_resize')[0]));
    assert.equal(await page.getAttribute('#browser-bar', 'aria-expanded'), 'true');

    // A typed loopback address without a scheme gets http and loads the site.
    await page.fill('.browser-url-input', `127.0.0.1:${sitePort}/site`);
    await page.press('.browser-url-input', 'Enter');
    const url = `http://127.0.0.1:${sitePort}/site`;
    // The page's requests reach this process a moment after they are sent.
    await until(() => of('browser_navigate').length >= 1, 'the navigation');
    assert.equal(of('browser_navigate')[0].url, url);
    assert.equal(await page.inputValue('.browser-url-input'), url);
    await page.waitForFunction((u) => window.vyn.state.browser.url === u && window.vyn.state.browser.frameB64, url, { timeout: 60000 });
    await page.locator('.browser-canvas').focus();

    // A wide page in the panel: letter-boxed, the margin above and below.
    await page.selectOption('.browser-preset', '1920x1080');
    await until(() => of('browser_resize').at(-1).width === 1920, 'the preset size');
    assert.deepEqual(of('browser_resize').at(-1), { type: 'browser_resize', width: 1920, height: 1080, workspace_id: ws, sid: of('browser_resize').at(-1).sid });
    assert.equal(await page.isChecked('.browser-follow-input'), false);
    await until(async () => near(await pixel(page, 0.5, 0.5), [240, 192, 64], 24) && near(await pixel(page, 0.5, 0.005), BACKDROP), 'the wide frame drawn letter-boxed', 60000);
    await page.screenshot({ path: shotPath('browser-live-view.png') });

    const box = await page.locator('.browser-canvas').boundingBox();
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    await until(() => records.some((r) => r.t === 'down'), 'the click at the centre', 30000);
    const centre = records.find((r) => r.t === 'down');
    assert.ok(Math.abs(centre.x - centre.w / 2) <= 2 && Math.abs(centre.y - centre.h / 2) <= 2, JSON.stringify(centre));
    // A click in the margin above the picture lands on the page's top edge.
    await page.mouse.click(box.x + box.width / 4, box.y + 1);
    await until(() => records.filter((r) => r.t === 'down').length === 2, 'the click in the margin', 30000);
    const edge = records.filter((r) => r.t === 'down')[1];
    assert.ok(edge.y === 0 && Math.abs(edge.x - edge.w / 4) <= 2, JSON.stringify(edge));
    // The site may have the click before this process sees the page's request.
    const pressed = () => of('browser_pointer').filter((c) => c.event === 'mousePressed');
    await until(() => pressed().length === 2, 'the two presses');
    assert.deepEqual(pressed().map((c) => [c.button, c.click_count]), [['left', 1], ['left', 1]]);
    await until(() => of('browser_pointer').filter((c) => c.event === 'mouseReleased').length === 2, 'the two releases');
    assert.deepEqual(of('browser_pointer').filter((c) => c.event === 'mouseReleased').map((c) => c.button), ['left', 'left']);

    // Keys with their modifier bits; the site's textarea has the focus.
    await page.keyboard.press('a');
    await page.keyboard.press('Shift+Tab');
    const keys = () => of('browser_key').map(({ key, text, modifiers, event }) => ({ key, text, modifiers, event }));
    await until(() => keys().some((k) => k.key === 'Tab'), 'the key commands');
    assert.deepEqual(keys().find((k) => k.key === 'a'), { key: 'a', text: 'a', modifiers: 0, event: 'press' });
    assert.deepEqual(keys().find((k) => k.key === 'Tab'), { key: 'Tab', text: '', modifiers: 8, event: 'press' });
    await until(() => records.some((r) => r.t === 'key' && r.key === 'a') && records.some((r) => r.t === 'key' && r.key === 'Tab' && r.shift), 'the keys at the site', 30000);
    // Shift and Control alone are no input of their own: their bits go with the next key.
    assert.deepEqual(keys().filter((k) => ['Shift', 'Control'].includes(k.key)), []);

    // Ctrl+V pastes the clipboard through the paste field: one browser_paste, no key.
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: w.base });
    await page.evaluate(() => navigator.clipboard.writeText('pasted words'));
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    const keysBefore = of('browser_key').length;
    await page.keyboard.press('Control+V');
    await until(() => of('browser_paste').length === 1, 'the paste');
    assert.equal(of('browser_paste')[0].text, 'pasted words');
    assert.deepEqual(of('browser_key').slice(keysBefore).filter((k) => k.key.toLowerCase() === 'v'), []);
    await until(() => records.some((r) => r.t === 'text' && r.value.includes('pasted words')), 'the pasted text at the site', 30000);
    // The keys go on to the paste field, which takes them for the canvas.
    assert.equal(await page.evaluate(() => document.activeElement?.classList.contains('browser-clip-input')), true);

    // A width of 5000 goes as 3840; follow mode on sends the panel again.
    await page.fill('.browser-size-input >> nth=0', '5000');
    await page.press('.browser-size-input >> nth=0', 'Enter');
    await until(() => of('browser_resize').at(-1).width === 3840, 'the clamped width');
    assert.deepEqual([of('browser_resize').at(-1).height, await page.inputValue('.browser-size-input >> nth=0')], [1080, '3840']);
    assert.equal(await page.evaluate(() => localStorage.getItem('vyn.browser.followPanel')), '0');
    await page.check('.browser-follow-input');
    const css = await page.$eval('.browser-canvas-wrap', (e) => ({ width: Math.round(e.getBoundingClientRect().width), height: Math.round(e.getBoundingClientRect().height) }));
    await until(() => of('browser_resize').at(-1).width === Math.max(css.width, 320), 'the panel size again');
    assert.equal(of('browser_resize').at(-1).height, Math.max(css.height, 240));
    assert.equal(await page.evaluate(() => localStorage.getItem('vyn.browser.followPanel')), '1');

    // The dock and the view close each other, neither as the user's choice of the other.
    await page.click('#terminal-bar');
    assert.equal(await page.isHidden('#browser-stage'), true);
    await until(() => of('browser_unsubscribe').length >= 1, 'the unsubscription');
    assert.equal(of('browser_unsubscribe').length, 1);
    assert.equal(await page.evaluate(() => window.vyn.state.browser.userCollapsed), false);
    await page.click('#browser-bar');
    assert.equal(await page.evaluate(() => document.getElementById('preview-dock').classList.contains('terminal-expanded')), false);
    await until(() => of('browser_subscribe').length >= 2, 'the second subscription');
    assert.equal(of('browser_subscribe').length, 2);
    assert.equal(await page.isVisible('#browser-stage'), true);

    // A preview tab closes the view as the user's choice: frames keep it closed.
    await page.evaluate(() => window.vyn.callPlug('openPreview', 'note.txt'));
    assert.equal(await page.isHidden('#browser-stage'), true);
    assert.equal(await page.evaluate(() => document.getElementById('preview-panel').classList.contains('browser-open')), false);
    const frame = await page.evaluate(() => window.vyn.state.browser.frameB64);
    await page.evaluate(([id, f]) => window.vyn.handleServer({ type: 'browser_state', workspace_id: id, url: 'http://127.0.0.1:1/', frame_b64: f, viewport_w: 800, viewport_h: 600 }), [ws, frame]);
    assert.equal(await page.isHidden('#browser-stage'), true);
    assert.equal(await page.textContent('#browser-bar-meta'), 'http://127.0.0.1:1/');

    // A workspace switch closes the view and forgets the page.
    await page.click('#browser-bar');
    const unsubs = of('browser_unsubscribe').length;
    await page.evaluate((p) => window.vyn.sendCommand({ type: 'workspace_add', path: p }), path.join(tmp, 'other'));
    await page.waitForFunction((id) => window.vyn.state.focusedWorkspaceId !== id, ws, { timeout: 30000 });
    const after = await page.evaluate(() => {
      const B = window.vyn.state.browser;
      return { expanded: B.expanded, userCollapsed: B.userCollapsed, url: B.url, frame: B.frameB64, status: B.status };
    });
    assert.deepEqual(after, { expanded: false, userCollapsed: false, url: '', frame: null, status: '' });
    await until(() => of('browser_unsubscribe').length === unsubs + 1, 'the unsubscription');
    assert.equal(of('browser_unsubscribe').at(-1).workspace_id, ws);
    assert.equal(await page.textContent('#browser-bar-meta'), '');
    assert.equal(await page.textContent('#app-toast-host'), '', 'no failure was reported');
    clean(seen);
  } finally {
    await context.close();
  }
});

test('typing in the view: composed and inserted text, Ctrl+A, Backspace, Enter in a form and in a text area', { skip }, async () => {
  const { context, page, seen } = await openPage(browser, { base: w.base }, { storage: ACK });
  try {
    const sent = watchCommands(page);
    const of = (type) => sent.filter((c) => c.type === type);
    await ready(page);
    fs.mkdirSync(path.join(tmp, 'typing'), { recursive: true });
    const before = await page.evaluate(() => window.vyn.state.focusedWorkspaceId);
    await page.evaluate((p) => window.vyn.sendCommand({ type: 'workspace_add', path: p }), path.join(tmp, 'typing'));
    await page.waitForFunction((id) => window.vyn.state.focusedWorkspaceId !== id && window.vyn.state.focusedWorkspaceId !== '', before, { timeout: 30000 });
    await page.click('#browser-bar');
    await page.fill('.browser-url-input', `http://127.0.0.1:${sitePort}/form`);
    await page.press('.browser-url-input', 'Enter');
    await until(() => records.some((r) => r.t === 'loaded' && r.path === '/form'), 'the form page', 60000);
    await page.waitForFunction(() => window.vyn.state.browser.url.endsWith('/form') && window.vyn.state.browser.frameB64, null, { timeout: 60000 });
    const fieldText = (id) => records.filter((r) => r.t === 'field' && r.id === id).at(-1)?.value;
    const box = await page.locator('.browser-canvas').boundingBox();
    // The form's field, in the top half of the page.
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 4);
    await until(() => of('browser_pointer').filter((c) => c.event === 'mouseReleased').length === 1, 'the click on the field');
    assert.equal(await page.evaluate(() => document.activeElement?.classList.contains('browser-clip-input')), true);

    await page.keyboard.type('old');
    await until(() => fieldText('q') === 'old', 'the typed word', 30000);
    // Ctrl+A selects it all: what comes next replaces it.
    await page.keyboard.press('Control+A');
    // Characters that come without a key of their own, as a dead key or a
    // layout the keyboard does not have gives them ...
    await page.keyboard.insertText('Ü');
    await page.keyboard.press('n');
    await page.keyboard.insertText('ï');
    await page.keyboard.type(' ж ');
    // ... and an input method's composition, committed in one piece.
    const cdp = await context.newCDPSession(page);
    await cdp.send('Input.imeSetComposition', { text: 'にほん', selectionStart: 3, selectionEnd: 3 });
    await cdp.send('Input.imeSetComposition', { text: '日本', selectionStart: 2, selectionEnd: 2 });
    await cdp.send('Input.insertText', { text: '日本' });
    await page.keyboard.type('x');
    await page.keyboard.press('Backspace');
    await until(() => fieldText('q') === 'Ünï ж 日本', 'the text in the field', 30000);
    await page.keyboard.press('Enter');
    await until(() => records.some((r) => r.t === 'submit'), 'the submitted form', 30000);
    assert.deepEqual(records.filter((r) => r.t === 'submit').map((r) => r.q), ['Ünï ж 日本']);
    // The composition went as its text, once; its keys were never sent.
    const texts = of('browser_key').filter((c) => c.key === 'InsertText').map((c) => c.text);
    assert.deepEqual(texts, ['Ü', 'ï', 'ж', '日本']);
    assert.deepEqual(of('browser_key').filter((c) => c.key === 'Control' || c.key === 'Process'), []);
    assert.equal(await page.$eval('.browser-clip-input', (f) => f.value), '');

    // The answer is the form again: Enter in its text area breaks the line.
    await until(() => records.some((r) => r.t === 'loaded' && r.path === '/submitted'), 'the page after the post', 60000);
    await page.mouse.click(box.x + box.width / 2, box.y + (box.height * 3) / 4);
    await until(() => of('browser_pointer').filter((c) => c.event === 'mouseReleased').length === 2, 'the click on the text area');
    await page.keyboard.type('one');
    await page.keyboard.press('Enter');
    await page.keyboard.type('two');
    await until(() => fieldText('t') === 'one\ntwo', 'two lines in the text area', 30000);
    assert.equal(records.filter((r) => r.t === 'submit').length, 1);
    await page.waitForFunction(() => window.vyn.state.browser.frameB64, null, { timeout: 30000 });
    await page.screenshot({ path: shotPath('browser-live-typing.png') });
    assert.equal(await page.textContent('#app-toast-host'), '', 'no failure was reported');
    clean(seen);
  } finally {
    await context.close();
  }
});
