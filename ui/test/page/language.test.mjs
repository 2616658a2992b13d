// The page in each language, with its main panes, a tool permission card and
// a ui_eval card, a plan dialog, a sub-agent's status, a failed run, the
// terminal dock and the live browser view shown from crafted messages (the
// data in the same language): no visible text is of the other language. In
// English no text holds a Cyrillic letter; in Russian no text is one of the
// string table's English texts (paths, code and names are Latin anyway).
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { suite, withPage, assertClean, resetUi, emitAndWait, pastSplash, shotPath } from './harness.mjs';
import { DICT } from '../../src/i18n/table.js';

const s = suite();
const WS = { id: 'w1', name: 'proj', path: '/tmp/proj', type: 'local' };
let ui;
beforeEach(() => { ui = resetUi(s.srv); });

const emitAll = (page, messages) => emitAndWait(ui, page, messages);
const b64 = (text) => Buffer.from(text).toString('base64');

// Whole-text patterns (any case) of the English texts that Russian does not share,
// each with at least one Latin word: a parameter matches anything.
const englishOnly = Object.entries(DICT.en)
  .filter(([key, en]) => DICT.ru[key] !== en && /[A-Za-z]{3,}/.test(en.replace(/\{\w+\}/g, '')))
  .map(([key, en]) => [key, new RegExp(`^${en.trim().split(/\{\w+\}/).map((p) => p.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')).join('.*')}$`, 'is')]);

// The one-word English texts (any case), looked for as words of a longer text too.
const englishWords = new Set(Object.entries(DICT.en)
  .filter(([key, en]) => DICT.ru[key] !== en && /^[A-Za-z]{3,}$/.test(en.trim()))
  .map(([, en]) => en.trim().toLowerCase()));
const englishIn = (text) => {
  const whole = englishOnly.find(([, re]) => re.test(text));
  if (whole) return whole[0];
  return (text.match(/[A-Za-z]{3,}/g) ?? []).find((word) => englishWords.has(word.toLowerCase())) ?? null;
};

// Every visible text of the page: text nodes, placeholders, button titles.
const visibleTexts = (page) => page.evaluate(() => {
  const out = [];
  const shown = (e) => {
    if (!e || e.closest('.hidden,[hidden]')) return false;
    const cs = getComputedStyle(e);
    return cs.visibility !== 'hidden' && cs.display !== 'none' && e.getClientRects().length > 0;
  };
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const text = n.textContent.trim();
    if (!text || !shown(n.parentElement) || n.parentElement.closest('script,style,.xterm-helpers')) continue;
    out.push({ text, where: n.parentElement.className || n.parentElement.tagName });
  }
  for (const e of document.querySelectorAll('[placeholder]')) if (shown(e) && e.placeholder.trim()) out.push({ text: e.placeholder.trim(), where: `placeholder of ${e.id || e.className}` });
  return out;
});

// What a chat shows in the language `lang`: data of that language.
const DATA = {
  en: { user: 'List the files please', answer: 'Here they are.', prompt: 'Find the config files', goal: 'Ship it', step: 'Write the fix', why: 'the model is out of quota' },
  ru: { user: 'Покажи файлы', answer: 'Вот они.', prompt: 'Найди файлы настроек', goal: 'Выпустить', step: 'Написать исправление', why: 'у модели кончилась квота' },
};

async function walk(page, lang) {
  const d = DATA[lang];
  await ui.waitStream();
  await page.waitForFunction(() => window.vyn.state.auth.known);
  const now = new Date().toISOString();
  await emitAll(page, [
    { type: 'auth_ok', session_id: '' },
    { type: 'workspaces', workspaces: [WS], focused_id: 'w1', collapsed: false },
    { type: 'ready', ok: true, task_id: 'c1', workspace_id: 'w1', agent_mode: 'plan' },
    { type: 'chats', workspace_id: 'w1', active_task_id: 'c1', chats: [{ task_id: 'c1', title: d.user, updated_at: now }] },
    { type: 'history', task_id: 'c1', workspace_id: 'w1', items: [
      { kind: 'user', id: 'm1', text: d.user, ts: now },
      { kind: 'bubble', run_id: 'r1', ts: now, bubble: {
        type: 'ai', isDone: true, content: d.answer,
        subagents: [
          { childRunId: 'k1', profile: 'explore', prompt: d.prompt, status: 'completed' },
          { childRunId: 'k2', profile: 'explore', prompt: d.prompt, status: 'failed' },
          { childRunId: 'k3', profile: 'explore', prompt: d.prompt, status: 'running' },
        ] } },
      { kind: 'user', id: 'm2', text: d.user, ts: now },
      { kind: 'bubble', run_id: 'r2', ts: now, bubble: { type: 'ai', isDone: true, content: '', runFailed: true, failureText: d.why } },
    ] },
    { type: 'plan', task_id: 'c1', has_content: true, plan: { plan_id: 'p1', body: `1. ${d.step}`, goal: { goal: d.goal, acceptance: [d.step] } } },
    { type: 'todos', task_id: 'c1', items: [{ content: d.step, status: 'in_progress' }] },
    { type: 'bubble', task_id: 'c1', run_id: 'r3', done: false, bubble: {
      type: 'ai', isDone: false, content: '',
      pendingPermissions: [{ permissionRequestId: 'perm-1', toolCallId: 'tc-1', toolName: 'mcp__os__Bash', arguments: { command: 'ls' } }] } },
    { type: 'client_permission', request_id: 'e1', preview: 'return 1', workspace_id: 'w1' },
    { type: 'terminal_list', workspace_id: 'w1', sessions: [{ session_id: 't_1a2b3c4d', title: 'Terminal 1a2b', running: true, workspace_id: 'w1' }], scrollback_b64: { t_1a2b3c4d: b64('$ ') } },
    { type: 'status', task_id: 'c1', run_id: 'r4', busy: false, text: 'failed', error: d.why },
  ]);
  await pastSplash(page);
  // The browser view, its frame drawn.
  const frame = await page.evaluate(() => {
    const c = document.createElement('canvas');
    c.width = 8;
    c.height = 8;
    c.getContext('2d').fillRect(0, 0, 8, 8);
    return c.toDataURL('image/jpeg').split(',')[1];
  });
  await emitAll(page, [{ type: 'browser_state', workspace_id: 'w1', url: 'https://example.org/', frame_b64: frame, viewport_w: 1280, viewport_h: 720 }]);
  await page.waitForSelector('.browser-follow', { state: 'visible', timeout: 10000 });
  const texts = await visibleTexts(page);
  await page.waitForSelector('#messages .perm-card[data-client-perm="1"]');
  await page.waitForSelector('#messages .run-failed-line');
  // The sub-agents' statuses, unfolded.
  if (!(await page.isVisible('#messages .message-subagent-status'))) await page.click('#messages .message-activity-strip');
  await page.waitForSelector('#messages .message-subagent-status', { state: 'visible' });
  // The terminal dock open, with its tab (the browser view folds under it).
  await page.evaluate(() => window.vyn.callPlug('setTerminalDockOpen', true, true));
  await page.waitForSelector('#terminal-tabs .terminal-tab-title', { state: 'visible' });
  texts.push(...await visibleTexts(page));
  // Last the plan dialog, over everything else.
  await page.click('#btn-view-plan');
  await page.waitForSelector('#plan-modal-body h3', { state: 'visible' });
  texts.push(...await visibleTexts(page));
  return texts;
}

for (const lang of ['en', 'ru']) {
  test(`every visible text is ${lang === 'en' ? 'English' : 'Russian'} in ${lang === 'en' ? 'English' : 'Russian'}`, async () => {
    await withPage(s, { storage: { 'vyn.disclaimer.ack': '1', 'vyn.lang': lang, plimo_workspaces: JSON.stringify([WS]) } }, async ({ page, seen }) => {
      const texts = await walk(page, lang);
      await page.screenshot({ path: shotPath(`language-walk-${lang}.png`) });
      // The walk reached what it meant to show.
      const all = texts.map((t) => t.text).join('\n');
      const want = lang === 'en'
        ? ['Allow once', 'Deny', 'Terminal 1a2b', 'Completed', 'Goal', 'Acceptance', 'panel size', 'Failed: the model is out of quota']
        : ['Разрешить один раз', 'Запретить', 'Терминал 1a2b', 'Завершено', 'Цель', 'Критерии приёмки', 'размер панели', 'Ошибка: у модели кончилась квота'];
      for (const w of want) assert.ok(all.includes(w), `${w} is shown`);
      const wrong = lang === 'en'
        ? texts.filter((t) => /[\u0400-\u04FF]/.test(t.text))
        : texts.map((t) => ({ ...t, english: englishIn(t.text) })).filter((t) => t.english);
      assert.deepEqual(wrong, []);
      assertClean(assert, seen, { allowStatus: [404] });
    });
  });
}

// What a switch of language and the file panel's answers leave behind: the
// sub-agent chip drawn in English reads Russian after the switch, and the
// upload's toasts (a success and the backend's refusal) speak Russian.
test('a language switch redraws the sub-agent chip; upload toasts and refusals speak the page language', async () => {
  await withPage(s, { storage: { 'vyn.disclaimer.ack': '1', 'vyn.lang': 'en', plimo_workspaces: JSON.stringify([WS]) } }, async ({ page, seen }) => {
    await ui.waitStream();
    await page.waitForFunction(() => window.vyn.state.auth.known);
    const now = new Date().toISOString();
    const sub = (id) => ({ childRunId: id, profile: 'explore', prompt: 'p', status: 'completed' });
    await emitAll(page, [
      { type: 'auth_ok', session_id: '' },
      { type: 'workspaces', workspaces: [WS], focused_id: 'w1', collapsed: false },
      { type: 'ready', ok: true, task_id: 'c1', workspace_id: 'w1' },
      { type: 'chats', workspace_id: 'w1', active_task_id: 'c1', chats: [{ task_id: 'c1', title: 'c', updated_at: now }] },
      { type: 'history', task_id: 'c1', workspace_id: 'w1', items: [
        { kind: 'user', id: 'm1', text: 'u', ts: now },
        { kind: 'bubble', run_id: 'r1', ts: now, bubble: { type: 'ai', isDone: true, content: 'a', subagents: [sub('k1'), sub('k2'), sub('k3')] } },
      ] },
    ]);
    await pastSplash(page);
    await page.waitForFunction(() => document.querySelector('#messages .ai-subagent-badge')?.textContent === 'Subagents: 3');
    await page.click('[data-lang-mode="ru"]');
    await page.waitForFunction(() => document.documentElement.lang === 'ru');
    assert.equal(await page.textContent('#messages .ai-subagent-badge'), 'Субагенты: 3');

    // One upload taken, one refused as the backend refuses it (a taken
    // name asks first, so the refusal here is another one).
    let n = 0;
    await page.route((u) => u.pathname === '/api/fs/upload', (r) => {
      n += 1;
      const body = n === 1 ? { ok: true, path: 'qz.txt' } : { error: 'upload exceeds 104857600 bytes', code: 'too_large' };
      return r.fulfill({ status: n === 1 ? 200 : 413, contentType: 'application/json', body: JSON.stringify(body) });
    });
    await page.evaluate(() => window.vyn.callPlug('uploadFiles', '', [new File(['x'], 'qz.txt')]));
    await page.evaluate(() => window.vyn.callPlug('uploadFiles', '', [new File(['y'], 'app.py')]));
    await page.waitForFunction(() => document.querySelectorAll('#fs-toast-host .fs-toast').length >= 2);
    const toasts = await page.$$eval('#fs-toast-host .fs-toast', (t) => t.map((x) => x.textContent.trim()));
    assert.ok(toasts.includes('Загружен qz.txt'), toasts.join(' | '));
    assert.ok(toasts.includes('Файл слишком велик'), toasts.join(' | '));
    const texts = await visibleTexts(page);
    await page.screenshot({ path: shotPath('language-switched-ru.png') });
    const wrong = texts.map((t) => ({ ...t, english: englishIn(t.text) })).filter((t) => t.english);
    assert.deepEqual(wrong, []);
    assertClean(assert, seen, { allowStatus: [404, 413] });
  });
});
