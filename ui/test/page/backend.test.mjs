// The page as vyn-backend serves it, with the cloud stand-ins behind it (the
// router, the identity provider and the public content site), as a new user
// opens it: the address the backend prints, in chromium.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launchBrowser, openPage, assertClean, shotPath, pastSplash, policyReports, startProcess, startStandIns, startBackend, NEEDS_BACKEND as skip } from './harness.mjs';
import { htmlRefs } from '../../scripts/check.mjs';

const children = [];
let home;
let base;
let content;
let router;
let browser;

function start(program, args, env) {
  const proc = startProcess(program, args, env);
  children.push(proc.child);
  return proc;
}

before(async () => {
  if (skip) return;
  home = fs.mkdtempSync(path.join(os.tmpdir(), 'plimo-page-backend-'));
  const stand = await startStandIns([], { start });
  content = stand.field('content');
  router = stand.field('router');
  ({ base } = await startBackend(stand, { HOME: home, PLIMO_DATA_DIR: path.join(home, 'state') }, { start }));
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  for (const child of children) child.kill('SIGTERM');
  await Promise.all(children.map((c) => (c.exitCode !== null ? null : new Promise((r) => c.once('exit', r)))));
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

test('every file the served page names answers 200 with the backend\'s content type', { skip }, async () => {
  const page = await (await fetch(`${base}/`)).text();
  assert.ok(!page.includes('__VYN_VERSION__') && !page.includes('__PLIMO_DESKTOP_FLAG__'));
  const refs = htmlRefs(page);
  assert.ok(refs.some((r) => /\/static\/app\.js\?v=/.test(r)), 'the main script is stamped');
  for (const ref of refs) {
    const res = await fetch(base + ref);
    assert.equal(res.status, 200, ref);
    const want = ref.replace(/\?.*$/, '').endsWith('.js') ? 'text/javascript; charset=utf-8'
      : ref.replace(/\?.*$/, '').endsWith('.css') ? 'text/css; charset=utf-8' : 'application/octet-stream';
    assert.equal(res.headers.get('content-type'), want, ref);
    await res.arrayBuffer();
  }
});

test('opened at the printed address: shell, footer and disclaimer under the page policy, no 401', { skip }, async () => {
  const release = await (await fetch(`${content}/api/version`)).json();
  const { context, page, seen } = await openPage(browser, { base }, {});
  try {
    assert.equal(new URL(page.url()).search, '');
    await pastSplash(page);
    assert.ok(await page.isVisible('#disclaimer-modal'));
    assert.ok(await page.isVisible('.site-footer'));
    await page.waitForFunction((v) => document.getElementById('footer-rel-version').textContent === v, release.version);
    assert.match(await page.textContent('#footer-app-version'), /^v\d+\.\d+\.\d+$/);
    await page.screenshot({ path: shotPath('backend-first-open.png') });
    await page.reload();
    await page.waitForFunction((v) => document.getElementById('footer-rel-version').textContent === v, release.version);
    assert.deepEqual(seen.statuses.filter((s) => s.status === 401), []);
    assert.deepEqual(await policyReports(page), []);
    assertClean(assert, seen);
  } finally {
    await context.close();
  }
});

// The next answer of the content stand-in to `path`.
async function scriptContent(path, answer) {
  const res = await fetch(`${router}/_stand_in/answers`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ service: 'content', method: 'GET', path, ...answer }),
  });
  assert.equal(res.status, 200, await res.text());
}

test('footer against the content stand-in: "9+" for 12 unread, hidden items, no mailto link; "—" for a failed version', { skip }, async () => {
  const now = Date.now();
  const iso = (ms) => new Date(ms).toISOString();
  const items = Array.from({ length: 12 }, (_, i) => ({
    id: `n${i}`, status: 'active', published_at: iso(now - (i + 1) * 3600000), title: { en: `News ${i}` }, body: { en: 'Body' },
    link: i === 0 ? 'mailto:team@plimo.example' : '/news/n',
  }));
  items.push({ id: 'old', status: 'active', published_at: iso(now - 31 * 86400000), title: { en: 'Old' } });
  items.push({ id: 'draft', status: 'draft', title: { en: 'Draft' } });
  items.push({ id: 'expired', status: 'active', expires_at: iso(now - 1000), title: { en: 'Expired' } });
  await scriptContent('/api/news', { json: { items }, headers: { ETag: '"n12"' } });
  await scriptContent('/api/version', { status: 500, json: { error: 'down' } });
  const { context, page, seen } = await openPage(browser, { base }, {});
  try {
    await page.waitForFunction(() => document.getElementById('news-badge').textContent === '9+');
    await pastSplash(page);
    await page.locator('#news-btn').dispatchEvent('click');
    assert.equal(await page.locator('#news-panel-body .news-item').count(), 12);
    assert.equal(await page.locator('.news-item a').count(), 11);
    assert.equal(await page.textContent('#footer-rel-version'), '—');
    assert.ok(!(await page.isVisible('#news-badge')));
    assertClean(assert, seen, { allowStatus: [503, 500] });
  } finally {
    await context.close();
  }
});
