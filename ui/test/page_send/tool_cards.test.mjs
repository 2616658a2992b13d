// Tool cards in the page: the one-line head, the detail blocks drawn on the
// first opening, one `get_tool_full` per clipped card and the full call
// replacing the clipped one.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { suite, withPage, assertClean, resetUi, pastSplash, shotPath, until, emitAndWait } from '../page/harness.mjs';
import { DICT } from '../../src/i18n/table.js';

const s = suite();
let ui;
beforeEach(() => { ui = resetUi(s.srv); });

const emitAll = (page, messages) => emitAndWait(ui, page, messages);

// Draws the calls as cards inside a turn of run r1 of chat c1.
const draw = (page, tools) => page.evaluate((list) => {
  window.vyn.state.activeChatId = 'c1';
  const turn = document.createElement('div');
  turn.className = 'ai-turn';
  turn.setAttribute('data-run-id', 'r1');
  window.__open = {};
  for (const t of list) turn.appendChild(window.vyn.buildToolCard(t, '', { toolOpen: window.__open }));
  document.getElementById('messages').appendChild(turn);
}, tools);

const head = (page, i) => page.evaluate((n) => {
  const card = document.querySelectorAll('.ai-tool-call-item')[n];
  const q = (c) => card.querySelector(c)?.textContent ?? null;
  return [q('.ai-tool-chevron'), q('.ai-tool-call-status'), q('.ai-tool-call-name'), q('.ai-tool-call-preview'),
    card.classList.contains('is-openable'), card.classList.contains('is-error'), card.getAttribute('aria-expanded'), card.title];
}, i);
const toggle = (page, i) => page.evaluate((n) => window.vyn.toggleToolCard(document.querySelectorAll('.ai-tool-call-item')[n]), i);
const blocks = (page, i) => page.evaluate((n) => {
  const card = document.querySelectorAll('.ai-tool-call-item')[n];
  return [...card.querySelectorAll('.ai-tool-detail-block')].map((b) => [
    b.querySelector('.ai-tool-detail-label')?.textContent, b.querySelector('.ai-tool-detail-pre').className, b.querySelector('.ai-tool-detail-pre').textContent,
  ]);
}, i);

test('cards: names, summaries and symbols; details on opening; one get_tool_full per clipped card', async () => {
  await withPage(s, { storage: { 'vyn.disclaimer.ack': '1' } }, async ({ page, seen }) => {
    await ui.waitStream();
    await pastSplash(page);
    await draw(page, [
      {
        toolCallId: 't1', toolName: 'mcp__os__Read', status: 'Завершено', args: { path: 'a/b/c/d.py', offset: 10, limit: 20 },
        result: { body: '[lines 5-9 of 100]\nimport os', preview: '', bodyTruncated: true, bodyLines: 100 }, resultTruncated: true,
      },
      { toolCallId: 't2', toolName: 'Bash', status: 'completed', args: { command: 'rm -rf build' }, result: 'ok' },
      { toolCallId: 't3', toolName: 'EnvInfo', status: 'Ошибка' },
      { toolCallId: 't4', toolName: 'mcp__browser__browser_click', status: 'WAITING_PERMISSION', args: { selector: '<img src=x onerror=alert(1)>' } },
    ]);
    assert.deepEqual(await head(page, 0), ['▸', '✓', 'Read', 'c/d.py @5+5', true, false, 'false', 'a/b/c/d.py']);
    assert.deepEqual(await head(page, 1), ['▸', '⟳', 'Bash', 'rm -rf build', true, false, 'false', 'rm -rf build']);
    assert.deepEqual(await head(page, 2), ['', '✗', 'EnvInfo', 'system info', false, true, null, 'system info']);
    assert.deepEqual(await head(page, 3), ['▸', '?', 'BrowserClick', 'click <img src=x onerror=alert(1)>', true, false, 'false',
      'click <img src=x onerror=alert(1)>']);
    assert.equal(await page.locator('.ai-tool-detail-block').count(), 0, 'nothing drawn before opening');

    // A card without body, preview or arguments does not open.
    await toggle(page, 2);
    assert.deepEqual(await page.evaluate(() => window.__open), {});

    await toggle(page, 0);
    assert.deepEqual(await blocks(page, 0), [['a/b/c/d.py @5+5 — at call time', 'ai-tool-detail-pre', '[lines 5-9 of 100]\nimport os']]);
    assert.equal(await page.textContent('.ai-tool-call-item >> nth=0 >> .ai-tool-detail-note'), '… snapshot truncated (100 lines max), result had 100 lines');
    assert.deepEqual(await page.evaluate(() => window.__open), { 'tool-t1': true });
    await toggle(page, 0);
    assert.deepEqual(await page.evaluate(() => window.__open), {});
    assert.equal((await head(page, 0))[0], '▸');
    await toggle(page, 0);
    await until(() => ui.commands.some((c) => c.cmd?.type === 'get_tool_full'), 'get_tool_full');
    const asked = ui.commands.map((c) => c.cmd).filter((c) => c?.type === 'get_tool_full');
    assert.deepEqual(asked, [{ type: 'get_tool_full', task_id: 'c1', run_id: 'r1', tool_call_id: 't1', sid: 'sess-1' }]);

    await emitAll(page, [{
      type: 'tool_full', task_id: 'c1', run_id: 'r1', tool_call_id: 't1', args: { path: 'a/b/c/d.py', offset: 10, limit: 20 },
      result: { body: 'import os\nimport sys', bodyTruncated: false },
    }]);
    assert.deepEqual(await blocks(page, 0), [['a/b/c/d.py @10+20 — at call time', 'ai-tool-detail-pre', 'import os\nimport sys']]);
    assert.equal(await page.locator('.ai-tool-call-item >> nth=0 >> .ai-tool-detail-note').count(), 0);
    await toggle(page, 0);
    await toggle(page, 0);
    await toggle(page, 1);
    await toggle(page, 3);
    assert.deepEqual(await blocks(page, 1), [['command', 'ai-tool-detail-pre is-cmd', 'rm -rf build'], ['output', 'ai-tool-detail-pre', 'ok']]);
    assert.deepEqual(await blocks(page, 3), [['selector', 'ai-tool-detail-pre', '<img src=x onerror=alert(1)>']]);
    assert.equal(await page.locator('#messages img').count(), 0, 'data is text, never markup');
    assert.equal(ui.commands.filter((c) => c.cmd?.type === 'get_tool_full').length, 1);

    // A card drawn open (its key open in the chat's map) shows its details at once.
    await page.evaluate(() => {
      const card = window.vyn.buildToolCard({ toolCallId: 't5', toolName: 'Edit', args: { path: 'f.js', old_string: 'a', new_string: 'b' } }, 'tool-t5', { toolOpen: { 'tool-t5': true } });
      document.querySelector('.ai-turn').appendChild(card);
    });
    assert.deepEqual(await blocks(page, 4), [['− removed', 'ai-tool-detail-pre is-del', 'a'], ['+ added', 'ai-tool-detail-pre is-ins', 'b']]);
    await page.locator('.ai-turn').screenshot({ path: shotPath('tool-cards.png') });
    assertClean(assert, seen);
  });
});

test('the Russian page: every detail label in Russian; Cyrillic in the detail set in the Cyrillic mono face', async () => {
  await withPage(s, { storage: { 'vyn.disclaimer.ack': '1', 'vyn.lang': 'ru' }, locale: 'ru-RU' }, async ({ page, seen }) => {
    await ui.waitStream();
    await pastSplash(page);
    await draw(page, [
      { toolCallId: 'r1', toolName: 'Edit', args: { path: 'f.js', old_string: 'старое', new_string: 'новое', line: 3 } },
      { toolCallId: 'r2', toolName: 'Bash', args: { command: 'make' }, result: { body: 'Сборка готова', bodyTruncated: true, bodyLines: 40 } },
      { toolCallId: 'r3', toolName: 'Grep', args: { pattern: 'x', path: 'src' }, result: 'f.js:1' },
      { toolCallId: 'r4', toolName: 'Read', args: { path: 'main.c' }, result: { preview: 'p' } },
      { toolCallId: 'r5', toolName: 'macro_edit', args: { name: 'm', description: 'd', graph: { nodes: [{ id: 'a', tool: 'Read' }] } }, result: 'ok' },
      { toolCallId: 'r6', toolName: 'Unknown', args: { k: 1 }, result: 'v' },
    ]);
    for (let i = 0; i < 6; i += 1) await toggle(page, i);
    const labels = await page.evaluate(() => [...document.querySelectorAll('.ai-tool-detail-label, .ai-tool-detail-note')].map((n) => n.textContent));
    assert.deepEqual(labels, [
      '− удалено (@3)', '+ добавлено', 'команда', 'вывод (обрезан)', '… снимок обрезан (не более 100 строк), строк в результате: 40',
      'шаблон', 'путь', 'совпадения', 'main.c — только предпросмотр', 'имя', 'описание', 'граф (узлов: 1)', 'результат', 'подробности',
    ]);
    // No word of the English labels is left.
    const english = new Set(Object.entries(DICT.en).filter(([k]) => k.startsWith('tool.') || k === 'misc.snapshot_truncated')
      .flatMap(([, v]) => v.replace(/\{[a-z_]+\}/g, '').toLowerCase().match(/[a-z]{2,}/g) ?? []));
    for (const label of labels) {
      for (const word of label.toLowerCase().match(/[a-z]{2,}/g) ?? []) assert.ok(!english.has(word), `${word} in ${label}`);
    }

    // Latin keeps DM Mono; the Cyrillic of the output makes the page load
    // the Cyrillic face that stands after it in the monospace stack.
    const fonts = await page.evaluate(async () => {
      await document.fonts.ready;
      const pre = document.querySelectorAll('.ai-tool-call-item')[1].querySelector('.ai-tool-detail-pre:not(.is-cmd)');
      const faces = [...document.fonts].filter((f) => f.family.replace(/"/g, '') === 'IBM Plex Mono');
      return {
        stack: getComputedStyle(pre).fontFamily.split(',').slice(0, 2).map((f) => f.trim().replace(/"/g, '')),
        text: pre.textContent,
        loaded: faces.filter((f) => f.status === 'loaded').map((f) => `${f.weight} ${f.style}`),
        cyrillic: document.fonts.check('16px "IBM Plex Mono"', 'Сборка'),
        latin: document.fonts.check('16px "DM Mono"', 'make'),
      };
    });
    assert.deepEqual(fonts, { stack: ['DM Mono', 'IBM Plex Mono'], text: 'Сборка готова', loaded: ['400 normal'], cyrillic: true, latin: true });
    await page.locator('.ai-turn').screenshot({ path: shotPath('tool-cards-ru.png') });
    assertClean(assert, seen);
  });
});
