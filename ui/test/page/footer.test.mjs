// Language, theme, the footer's version and news, the launch token, bad input.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { suite, withPage, assertClean, shotPath, pastSplash, until, TOKEN } from './harness.mjs';

const s = suite();
beforeEach(() => {
  s.srv.requests.length = 0;
  s.srv.version = { status: 200, body: JSON.stringify({ version: '0.5.0' }) };
  s.srv.news = { status: 200, body: JSON.stringify({ items: [] }), etag: '"n1"' };
});

const ACK = { 'vyn.disclaimer.ack': '1' };
const text = (page, sel) => page.textContent(sel);

test('language: RU and EN switch live, system follows the browser, unknown reads as system', async () => {
  await withPage(s, { storage: { 'vyn.lang': 'de' }, locale: 'en-US' }, async ({ page, seen }) => {
    assert.equal(await page.getAttribute('html', 'lang'), 'en');
    assert.equal(await page.getAttribute('[data-lang-mode="system"]', 'aria-pressed'), 'true');
    await pastSplash(page);
    // The disclaimer stays open over the footer, so that its texts switch too.
    await page.locator('[data-lang-mode="ru"]').dispatchEvent('click');
    assert.equal(await text(page, '#disclaimer-title'), 'Предупреждение');
    assert.equal(await page.getAttribute('[data-split="tree-preview"]', 'aria-label'), 'Изменить размер дерева и предпросмотра');
    assert.equal(await page.getAttribute('[data-lang-mode="ru"]', 'aria-pressed'), 'true');
    assert.equal(await page.evaluate(() => localStorage.getItem('vyn.lang')), 'ru');
    assert.equal(await page.evaluate(() => window.vyn.messageForCode('agent_busy')), 'Агент всё ещё работает над предыдущим сообщением');
    await page.locator('[data-lang-mode="en"]').dispatchEvent('click');
    assert.equal(await text(page, '#disclaimer-title'), 'Warning');
    assert.equal(await page.getAttribute('html', 'data-lang'), 'en');
    assertClean(assert, seen);
  });
  await withPage(s, { locale: 'ru-RU' }, async ({ page, seen }) => {
    assert.equal(await page.getAttribute('html', 'lang'), 'ru');
    assert.equal(await text(page, '#disclaimer-ok'), 'Согласен');
    assert.equal(await text(page, '.boot-splash-tagline'), 'Рабочее пространство агента');
  });
});

test('theme: an unknown stored mode is system, which follows the system scheme without a reload', async () => {
  await withPage(s, { storage: { ...ACK, 'vyn.theme': 'blue' }, colorScheme: 'light' }, async ({ page, seen }) => {
    assert.equal(await page.getAttribute('html', 'data-theme'), null);
    assert.equal(await page.getAttribute('[data-theme-mode="system"]', 'aria-pressed'), 'true');
    await page.emulateMedia({ colorScheme: 'dark' });
    await page.waitForFunction(() => document.documentElement.getAttribute('data-theme') === 'dark');
    const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert.equal(bg, 'rgb(18, 21, 27)');
    await pastSplash(page);
    await page.screenshot({ path: shotPath('dark.png') });
    await page.click('[data-theme-mode="light"]');
    assert.equal(await page.getAttribute('html', 'data-theme'), null);
    assert.equal(await page.evaluate(() => localStorage.getItem('vyn.theme')), 'light');
    await page.emulateMedia({ colorScheme: 'light' });
    await page.click('[data-theme-mode="dark"]');
    assert.equal(await page.getAttribute('html', 'data-theme'), 'dark');
    assertClean(assert, seen);
  });
});

test('version chip: the latest version, or "—" when the request fails', async () => {
  await withPage(s, { storage: ACK }, async ({ page, seen }) => {
    await page.waitForFunction(() => document.getElementById('footer-rel-version').textContent === '0.5.0');
    assert.equal(await text(page, '#footer-app-version'), 'v0.4.1');
    assertClean(assert, seen);
  });
  for (const answer of [{ status: 500, body: '{"error":"upstream unavailable"}' }, { status: 200, body: 'not json' }, { status: 200, body: '{"version":7}' }]) {
    s.srv.version = answer;
    await withPage(s, { storage: ACK }, async ({ page, seen }) => {
      await until(() => s.srv.apiRequests('/api/version').length > 0, 'the version request');
      await page.evaluate(() => new Promise((r) => setTimeout(r, 200)));
      assert.equal(await text(page, '#footer-rel-version'), '—', answer.body);
      assertClean(assert, seen, { allowStatus: [500] });
    });
  }
});

const DAY = 86400000;
function newsDoc(now) {
  const iso = (ms) => new Date(ms).toISOString();
  const items = [];
  for (let i = 0; i < 12; i++) {
    items.push({ id: `n${i}`, status: 'active', published_at: iso(now - (i + 1) * 3600000), title: { en: `News ${i}`, ru: `Новость ${i}` }, body: { en: 'Body' }, link: i === 0 ? 'mailto:team@plimo.example' : 'https://plimo.example/n' });
  }
  items.push({ id: 'old', status: 'active', published_at: iso(now - 31 * DAY), title: { en: 'Old' } });
  items.push({ id: 'future', status: 'active', published_at: iso(now + DAY), title: { en: 'Future' } });
  items.push({ id: 'draft', status: 'draft', title: { en: 'Draft' } });
  items.push({ id: 'expired', status: 'active', expires_at: iso(now - 1000), title: { en: 'Expired' } });
  return { items };
}

test('news: 12 unread give "9+", opening clears it for good, hidden items, mailto, 304 keeps the list', async () => {
  s.srv.news = { status: 200, body: JSON.stringify(newsDoc(Date.now())), etag: '"n1"' };
  await withPage(s, { storage: ACK }, async ({ page, seen }) => {
    await page.waitForFunction(() => document.getElementById('news-badge').textContent === '9+');
    await pastSplash(page);
    assert.ok(await page.isVisible('#news-badge'));
    await page.click('#news-btn');
    assert.equal(await page.getAttribute('#news-btn', 'aria-expanded'), 'true');
    assert.equal(await page.locator('#news-panel-body .news-item').count(), 12);
    const titles = await page.locator('.news-item-title').allTextContents();
    assert.equal(titles[0], 'News 0');
    for (const hiddenTitle of ['Old', 'Future', 'Draft', 'Expired']) assert.ok(!titles.includes(hiddenTitle), hiddenTitle);
    assert.equal(await page.locator('.news-item a').count(), 11, 'the mailto item has no link');
    assert.equal(await page.getAttribute('.news-item a >> nth=0', 'rel'), 'noopener noreferrer');
    await page.screenshot({ path: shotPath('news.png') });
    assert.ok(!(await page.isVisible('#news-badge')));
    await page.keyboard.press('Escape');
    assert.ok(!(await page.isVisible('#news-panel')));
    // After a reload the server answers 304 to the stored tag: the cached list stays.
    s.srv.requests.length = 0;
    await page.reload();
    await page.waitForFunction(() => window.vyn !== undefined);
    await until(() => s.srv.apiRequests('/api/news').length > 0, 'the news request');
    assert.equal(s.srv.apiRequests('/api/news')[0].headers['if-none-match'], '"n1"');
    await pastSplash(page);
    assert.ok(!(await page.isVisible('#news-badge')));
    await page.click('#news-btn');
    assert.equal(await page.locator('#news-panel-body .news-item').count(), 12);
    assert.equal(await page.locator('.news-item.is-read').count(), 12);
    assertClean(assert, seen);
  });
});

test('launch token: every request carries it and the address loses it; without it one notice and no request', async () => {
  await withPage(s, { storage: ACK }, async ({ page, seen }) => {
    await page.waitForFunction(() => document.getElementById('footer-rel-version').textContent === '0.5.0');
    assert.equal(new URL(page.url()).search, '');
    await page.reload();
    await page.waitForFunction(() => document.getElementById('footer-rel-version').textContent === '0.5.0');
    assert.deepEqual(seen.statuses.filter((s) => s.status === 401), []);
    // The event stream carries the token as its query parameter (a stream cannot set headers).
    for (const r of s.srv.requests.filter((q) => q.path.startsWith('/api/'))) {
      const token = r.path === '/api/ui/events' ? new URLSearchParams(r.search).get('token') : r.headers['x-plimo-token'];
      assert.equal(token, TOKEN, r.path);
    }
    assert.ok(await page.evaluate(() => window.vyn.streamUrl('/api/ui/events', { sid: 's' }).includes('token=')));
    assertClean(assert, seen);
  });
  s.srv.requests.length = 0;
  await withPage(s, { token: false, storage: ACK }, async ({ page, seen }) => {
    await page.waitForSelector('#launch-token-notice:not(.hidden)');
    assert.match(await text(page, '#launch-token-notice-en'), /launch token/);
    assert.match(await text(page, '#launch-token-notice-ru'), /токена запуска/);
    await page.evaluate(() => new Promise((r) => setTimeout(r, 1500)));
    await page.screenshot({ path: shotPath('no-token.png') });
    assert.deepEqual(s.srv.requests.filter((r) => r.path.startsWith('/api/')), []);
    assertClean(assert, seen);
  });
});

test('bad input: corrupt storage, news of wrong types and a version that is not JSON give defaults', async () => {
  const corrupt = {
    'vyn.theme': '{"x":', 'vyn.lang': '[1,2]', 'vyn.layout.cols': '{"tree":"a"', 'vyn.layout.ws_w': 'NaN',
    'vyn.mobile.panel': '\u0000', 'vyn.disclaimer.ack': 'yes', 'vyn.news.read': '{"a":1}', 'vyn.news.cache': '{"etag":5,"items":{"x":1}}',
  };
  s.srv.version = { status: 200, body: '<html>not json</html>' };
  s.srv.news = { status: 200, body: JSON.stringify({ items: [7, null, 'x', { id: 3, status: 'active', title: 5, body: ['b'], link: {} }] }), etag: '' };
  await withPage(s, { storage: corrupt }, async ({ page, seen }) => {
    await until(() => s.srv.apiRequests('/api/news').length > 0 && s.srv.apiRequests('/api/version').length > 0, 'the footer requests');
    await page.evaluate(() => new Promise((r) => setTimeout(r, 200)));
    assert.equal(await page.getAttribute('html', 'data-theme'), null);
    assert.equal(await page.getAttribute('[data-lang-mode="system"]', 'aria-pressed'), 'true');
    assert.match(await page.evaluate(() => document.getElementById('app').style.gridTemplateColumns), /22fr.*43fr.*35fr/);
    assert.ok(await page.isVisible('#disclaimer-modal'));
    assert.equal(await text(page, '#footer-rel-version'), '—');
    assert.equal(await text(page, '#news-badge'), '1');
    assertClean(assert, seen);
  });
});
