// Agent replies drawn in the page from the scripted stand-in's stream: the
// live stream and its reconciliation, Markdown with formulas and code, the
// links, turns and their activity sections, permission cards, clipped
// thinking, bad input and both languages.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { suite, withPage, assertClean, resetUi, shotPath, pastSplash, emitAndWait } from '../page/harness.mjs';

const s = suite();
const ACK = { 'vyn.disclaimer.ack': '1' };
let ui;
beforeEach(() => { ui = resetUi(s.srv); });

// Emits the messages and waits until a marker behind them has been handled.
const emitAll = (page, messages) => emitAndWait(ui, page, messages);

async function ready(page) {
  await ui.waitStream();
  await pastSplash(page);
}

// The run is busy so that its final bubble is drawn.
const busy = (page, runId) => page.evaluate((id) => {
  window.vyn.state.activeChatId = 'c1';
  window.vyn.setTaskBusy('c1', true, { runId: id });
}, runId);
const answerText = (page, runId) => page.$eval(`.ai-turn[data-run-id="${runId}"]`, (t) => [...t.querySelectorAll('.msg-ai .md')].map((m) => m.textContent).join('|'));
const bubbleMsg = (runId, bubble, done = false) => ({ type: 'bubble', run_id: runId, done, bubble: { type: 'ai', ...bubble, isDone: done } });
const seg = (text, extra = {}) => ({ afterToolCallId: null, text, order: 0, ...extra });
const commandsOf = (type) => ui.commands.map((c) => c.cmd).filter((c) => c && c.type === type);

test('streaming: pieces join once and the final bubble is squared with the stream', async () => {
  await withPage(s, { storage: ACK }, async ({ page, seen }) => {
    await ready(page);
    // Pieces of a run this page never saw, while the chat is idle, open nothing.
    await page.evaluate(() => { window.vyn.state.activeChatId = 'c1'; });
    await emitAll(page, [{ type: 'delta', run_id: 'ghost', text: 'late piece' }, { type: 'thinking', run_id: 'ghost', text: 'late thought' }]);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    assert.equal(await page.$$eval('.ai-turn', (n) => n.length), 0);
    await busy(page, 'r1');
    await emitAll(page, ['Hel', 'Hello', 'Hello world', 'Hello world', ' world'].map((text) => ({ type: 'delta', run_id: 'r1', text })));
    await page.waitForFunction(() => document.querySelector('.ai-turn[data-run-id="r1"] .md.stream-plain')?.textContent === 'Hello world');
    assert.equal(await page.$eval('.ai-turn[data-run-id="r1"] .msg-ai', (n) => n.classList.contains('is-streaming')), true);
    await emitAll(page, [
      { type: 'delta', run_id: 'r1', text: '\n\nSecond paragraph' },
      { type: 'delta', run_id: 'r1', text: 'Second paragraph' },
    ]);
    await page.waitForFunction(() => document.querySelector('.ai-turn[data-run-id="r1"] .md')?.textContent === 'Hello world\n\nSecond paragraph');
    // The stream ran ahead of the final bubble: the streamed text is kept.
    await emitAll(page, [bubbleMsg('r1', { contentSegments: [seg('Hello')] }, true)]);
    assert.equal((await answerText(page, 'r1')).trim(), 'Hello world\nSecond paragraph');
    assert.equal(await page.$$eval('.ai-turn[data-run-id="r1"] .is-streaming, .ai-turn[data-run-id="r1"] .has-caret', (n) => n.length), 0);

    // A final bubble that differs, 8 characters or more, is drawn as sent.
    await busy(page, 'r2');
    await emitAll(page, [{ type: 'delta', run_id: 'r2', text: 'Draft text that runs long' }]);
    await page.waitForFunction(() => document.querySelector('.ai-turn[data-run-id="r2"] .md')?.textContent.length > 0);
    await emitAll(page, [bubbleMsg('r2', { contentSegments: [seg('Final words')] }, true)]);
    assert.equal((await answerText(page, 'r2')).trim(), 'Final words');
    assert.equal(await page.$$eval('.ai-turn', (n) => n.length), 2);

    // A closed segment shows at once; deltas for it are ignored until a new
    // segment starts. No caret mark stays in a finished answer.
    await busy(page, 'r3');
    await emitAll(page, [bubbleMsg('r3', { contentSegments: [seg('Closed part.', { closed: true })] })]);
    await page.waitForFunction(() => document.querySelector('.ai-turn[data-run-id="r3"] .md')?.textContent.trim() === 'Closed part.');
    await emitAll(page, [{ type: 'delta', run_id: 'r3', text: ' ignored' }]);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    assert.equal((await answerText(page, 'r3')).trim(), 'Closed part.');
    // A tool call after it: the closed answer is over, and the next piece
    // opens the next answer before any bubble shows it.
    const tool = { toolCallId: 'k1', toolName: 'LS', status: 'Завершено', order: 1 };
    // The pieces come before the bubble's frame: the redraw keeps them.
    await page.evaluate((msgs) => msgs.forEach((m) => window.vyn.handleServer(m)), [
      bubbleMsg('r3', { contentSegments: [seg('Closed part.', { closed: true })], toolCalls: [tool] }),
      { type: 'delta', run_id: 'r3', text: 'Next' }, { type: 'delta', run_id: 'r3', text: ' words' },
    ]);
    await page.waitForFunction(() => document.querySelector('.ai-turn[data-run-id="r3"] .msg-ai.is-streaming .md')?.textContent === 'Next words');
    assert.deepEqual(await page.$eval('.ai-turn[data-run-id="r3"]', (t) => [...t.children].map((c) => c.className.split(' ')[0])),
      ['msg-ai', 'message-activity-section', 'msg-ai']);
    await emitAll(page, [bubbleMsg('r3', { contentSegments: [seg('Closed part.', { closed: true }), seg('Next words', { order: 2, afterToolCallId: 'k1' })], toolCalls: [tool] })]);
    await emitAll(page, [bubbleMsg('r3', { contentSegments: [seg('Closed part.', { closed: true }), seg('Next words▌ end▌', { order: 2, afterToolCallId: 'k1' })], toolCalls: [tool] }, true)]);
    assert.equal((await answerText(page, 'r3')).replace(/\n/g, ''), 'Closed part.|Next words end');

    // Pieces ahead of the first bubble that shows their answer keep their lead;
    // reasoning typed for one block does not spill into the next.
    await busy(page, 'r4');
    await page.evaluate((msgs) => msgs.forEach((m) => window.vyn.handleServer(m)), [
      { type: 'thinking', run_id: 'r4', text: 'My first long thought.' },
      bubbleMsg('r4', {
        thinking: [{ content: 'My first long thought.', order: 0, closed: true }, { content: 'Second thought', order: 1 }],
        contentSegments: [seg('The project has', { order: 2 })],
      }),
      { type: 'delta', run_id: 'r4', text: 'The project has three parts.' },
    ]);
    await page.waitForFunction(() => document.querySelector('.ai-turn[data-run-id="r4"] .msg-ai.is-streaming .md')?.textContent === 'The project has three parts.');
    assert.equal(await page.evaluate(() => window.vyn.state.typewriters.get('r4').thinkTarget), 'Second thought');
    assertClean(assert, seen);
  });
});

const MD = [
  '# Heading', '', '- one', '- two', '', 'Some `inline` code.', '', '```python', 'def f(x):', '    return x', '```', '',
  '$$E=mc^2$$', '', 'It costs $5 and $6.', '', '$$\\begin{pmatrix}a & b \\\\ c & d\\end{pmatrix}$$', '',
  'Bad: $\\frac{1}{$ stays.', '', '<img src=x onerror="window.__hit=1">', '',
  '[js](javascript:window.__hit=2) [rel](docs/page.html) [hash](#top) [web](https://example.test/page) [mail](mailto:a@example.test)',
].join('\n');

test('markdown: headings, lists, code, formulas; raw HTML and links inert', async () => {
  await withPage(s, { storage: ACK }, async ({ page, seen, context }) => {
    await ready(page);
    const dialogs = [];
    page.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss(); });
    await context.route('https://example.test/**', (route) => route.fulfill({ status: 200, contentType: 'text/html', body: '<title>x</title>' }));
    await busy(page, 'm1');
    await emitAll(page, [bubbleMsg('m1', { contentSegments: [seg(MD)] }, true)]);
    const md = '.ai-turn[data-run-id="m1"] .md';
    const shape = await page.$eval(md, (n) => ({
      h1: n.querySelector('h1')?.textContent, items: n.querySelectorAll('li').length, inline: n.querySelector('p code')?.textContent,
      keyword: n.querySelectorAll('pre code .hljs-keyword').length, display: n.querySelectorAll('.katex-display').length,
      rows: n.querySelectorAll('.katex-display')[1]?.querySelectorAll('mtr').length, img: n.querySelectorAll('img').length,
      text: n.textContent, links: [...n.querySelectorAll('a')].map((a) => [a.textContent, a.getAttribute('href'), a.getAttribute('rel')]),
    }));
    assert.equal(shape.h1, 'Heading');
    assert.equal(shape.items, 2);
    assert.equal(shape.inline, 'inline');
    assert.ok(shape.keyword >= 1);
    assert.equal(shape.display, 2);
    assert.equal(shape.rows, 2);
    assert.equal(shape.img, 0);
    assert.ok(shape.text.includes('It costs $5 and $6.'));
    assert.ok(shape.text.includes('$\\frac{1}{$ stays.'));
    assert.ok(shape.text.includes('<img src=x onerror="window.__hit=1">'));
    assert.deepEqual(shape.links[0], ['js', null, 'noopener noreferrer']);
    assert.ok(shape.links.every(([, , rel]) => rel === 'noopener noreferrer'));

    // Opening goes through window.open; mail addresses are only recorded, web ones really open.
    await page.evaluate(() => {
      const open = window.open.bind(window);
      window.__opened = [];
      window.open = (url, ...rest) => {
        window.__opened.push([url, ...rest]);
        return String(url).startsWith('mailto:') ? null : open(url, ...rest);
      };
    });
    const address = page.url();
    for (const name of ['js', 'rel', 'hash', 'mail']) await page.click(`${md} a:text-is("${name}")`);
    assert.equal(page.url(), address);
    const popup = context.waitForEvent('page', { timeout: 10000 });
    await page.click(`${md} a:text-is("web")`);
    const win = await popup;
    await win.waitForURL('https://example.test/page');
    assert.equal(await win.evaluate(() => window.opener), null);
    assert.deepEqual(await page.evaluate(() => window.__opened), [
      ['mailto:a@example.test', '_blank', 'noopener,noreferrer'], ['https://example.test/page', '_blank', 'noopener,noreferrer'],
    ]);
    assert.equal(page.url(), address);
    assert.equal(await page.evaluate(() => window.__hit), undefined);
    assert.deepEqual(dialogs, []);
    await page.screenshot({ path: shotPath('chat-markdown.png') });
    assertClean(assert, seen);
  });
});

test('markdown: the sanitiser alone still stops base, formaction, srcset and disguised schemes', async () => {
  await withPage(s, { storage: ACK }, async ({ page, seen }) => {
    await ready(page);
    const out = await page.evaluate(() => {
      // The first line of defence (raw HTML as text) off, to reach the second.
      window.marked.use({ renderer: { html: (token) => token.text } });
      const html = window.vyn.renderMarkdown([
        '<base href="https://evil.test/">', '<form><button formaction="javascript:alert(1)">b</button></form>',
        '<img srcset="https://evil.test/a.png 1x" src="data:,">', '<a href="jav&#x09;ascript:alert(1)">t</a>',
        '<a href="https://ok.test/" target="_self">ok</a>', '<svg><a href="javascript:alert(1)">s</a></svg>',
      ].join('\n\n'));
      const box = document.createElement('div');
      box.innerHTML = html;
      return {
        base: box.querySelectorAll('base').length, formaction: box.querySelectorAll('[formaction]').length,
        srcset: box.querySelectorAll('[srcset]').length, hrefs: [...box.querySelectorAll('a')].map((a) => a.getAttribute('href')),
        target: box.querySelectorAll('[target]').length,
      };
    });
    assert.deepEqual(out, { base: 0, formaction: 0, srcset: 0, hrefs: [null, 'https://ok.test/', null], target: 0 });
    assertClean(assert, seen);
  });
});

const TURN = {
  thinking: [
    { content: 'First I plan.', order: 0, closed: true, durationMs: 1200 },
    { content: 'Then I check.', order: 2, closed: false },
  ],
  toolCalls: [{ toolCallId: 't1', toolName: 'mcp__os__LS', status: 'Завершено', args: { path: '.' }, order: 1 }],
};

test('turns: one activity section, a live redraw keeps its elements, an opened section stays open', async () => {
  await withPage(s, { storage: ACK }, async ({ page, seen }) => {
    await ready(page);
    await busy(page, 'u1');
    await emitAll(page, [bubbleMsg('u1', TURN)]);
    const turn = '.ai-turn[data-run-id="u1"]';
    await page.waitForSelector(`${turn} .message-activity-section.is-live`);
    assert.equal(await page.$eval(`${turn} .message-activity-section`, (n) => n.getAttribute('data-activity-key')), 'activity-live-u1');
    await page.evaluate((sel) => {
      window.__section = document.querySelector(`${sel} .message-activity-section`);
      window.__card = document.querySelector(`${sel} .message-timeline-tool`);
      window.__mutations = 0;
      // Removed elements count; the live duration's ticking text does not.
      new MutationObserver((list) => { window.__mutations += list.filter((m) => [...m.removedNodes].some((n) => n.nodeType === 1)).length; })
        .observe(document.querySelector(sel), { childList: true, subtree: true });
    }, turn);
    // Same structure, longer reasoning: nothing is rebuilt.
    const longer = { ...TURN, thinking: [TURN.thinking[0], { ...TURN.thinking[1], content: 'Then I check the files.' }] };
    await emitAll(page, [bubbleMsg('u1', longer)]);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    assert.deepEqual(await page.evaluate((sel) => ({
      same: window.__section === document.querySelector(`${sel} .message-activity-section`)
        && window.__card === document.querySelector(`${sel} .message-timeline-tool`),
      removed: window.__mutations,
    }), turn), { same: true, removed: 0 });
    // Opened while live...
    await page.click(`${turn} .message-activity-strip`);
    assert.equal(await page.$eval(`${turn} .message-activity-section`, (n) => n.classList.contains('is-expanded')), true);
    // ...stays open in the finished turn, whose blocks are both "Thought".
    const final = {
      thinking: [TURN.thinking[0], { ...TURN.thinking[1], closed: true, durationMs: 65000 }], toolCalls: TURN.toolCalls,
      contentSegments: [{ afterToolCallId: 't1', text: 'The answer.', order: 3 }],
    };
    await emitAll(page, [bubbleMsg('u1', final, true)]);
    const done = await page.$eval(turn, (t) => ({
      sections: t.querySelectorAll('.message-activity-section').length,
      order: [...t.children].map((c) => c.className.split(' ')[0]),
      names: [...t.querySelectorAll('.ai-thinking-name')].map((n) => n.textContent),
      durations: [...t.querySelectorAll('.ai-thinking-duration')].map((n) => n.textContent),
      expanded: t.querySelector('.message-activity-section').classList.contains('is-expanded'),
      live: t.classList.contains('is-live'),
    }));
    // The copy action copies the answer and says so.
    await page.click(`${turn} .ai-msg-action`);
    await page.waitForFunction((sel) => document.querySelector(`${sel} .ai-msg-action`).classList.contains('is-copied'), turn);
    assert.equal(await page.textContent(`${turn} .ai-msg-action-label`), 'Copied');
    assert.deepEqual(done, {
      sections: 1, order: ['message-activity-section', 'msg-ai', 'ai-msg-actions'], names: ['Thought', 'Thought'],
      durations: ['1s', '1m 5s'], expanded: true, live: false,
    });
    assertClean(assert, seen);
  });
});

test('turns: placement after the user message, duplicates merge, placeholder, clipped thinking asks once', async () => {
  await withPage(s, { storage: ACK }, async ({ page, seen }) => {
    await ready(page);
    await page.evaluate(() => {
      const box = document.getElementById('messages');
      for (const [id, text] of [['m1', 'first'], ['m2', 'second']]) {
        const msg = document.createElement('div');
        msg.className = 'msg-user is-optimistic';
        msg.setAttribute('data-msg-id', id);
        msg.textContent = text;
        box.appendChild(msg);
      }
    });
    await busy(page, 'p1');
    await emitAll(page, [{ type: 'delta', run_id: 'p1', text: 'Working on it' }]);
    await page.waitForFunction(() => document.querySelector('.ai-turn[data-run-id="p1"] .md')?.textContent === 'Working on it');
    // A second, empty turn of the run (a history item racing the live bubble) goes.
    await page.evaluate(() => {
      const stray = document.createElement('div');
      stray.className = 'ai-turn';
      stray.setAttribute('data-run-id', 'p1');
      document.getElementById('messages').appendChild(stray);
    });
    await emitAll(page, [bubbleMsg('p1', {
      thinking: [{ content: 'long thought…', order: 0, closed: true, contentTruncated: true, contentFullLen: 9000 }],
      contentSegments: [seg('Done.', { order: 1 })],
    }, true)]);
    const layout = await page.$eval('#messages', (box) => [...box.children].map((c) => `${c.className.split(' ')[0]}:${c.getAttribute('data-msg-id') || c.getAttribute('data-run-id')}`));
    assert.deepEqual(layout, ['msg-user:m1', 'ai-turn:p1', 'msg-user:m2']);
    await page.click('.ai-turn[data-run-id="p1"] .message-activity-strip');
    await page.click('.ai-turn[data-run-id="p1"] .ai-thinking-toggle');
    await page.click('.ai-turn[data-run-id="p1"] .ai-thinking-toggle');
    await emitAll(page, [{ type: 'thinking_full', run_id: 'p1', block_index: 0, content: '\n\nThe whole thought.' }]);
    await page.click('.ai-turn[data-run-id="p1"] .ai-thinking-toggle');
    assert.equal(await page.$eval('.ai-turn[data-run-id="p1"] .ai-thinking-content', (n) => n.textContent), 'The whole thought.');
    const asks = commandsOf('get_thinking');
    assert.equal(asks.length, 1);
    assert.deepEqual({ run_id: asks[0].run_id, block_index: asks[0].block_index }, { run_id: 'p1', block_index: 0 });

    // The placeholder stands for a run with nothing yet; a second run's turn goes after the last user message.
    await busy(page, 'p2');
    await emitAll(page, [bubbleMsg('p2', {})]);
    await page.waitForSelector('.ai-turn[data-run-id="p2"].is-pending-thinking .message-ai-pending');
    assert.equal(await page.$eval('.ai-turn[data-run-id="p2"]', (n) => n.previousElementSibling.getAttribute('data-msg-id')), 'm2');
    assertClean(assert, seen);
  });
});

test('a history paint stores answers raw; the deferred pass renders them a few per frame', async () => {
  await withPage(s, { storage: ACK }, async ({ page, seen }) => {
    await ready(page);
    const out = await page.evaluate(() => new Promise((resolve) => {
      const v = window.vyn;
      const staging = document.createElement('div');
      // Where a history paint draws, as the history sets it while it paints.
      v.state.renderTarget = staging;
      v.state.history.painting = true;
      for (let i = 0; i < 9; i += 1) {
        v.renderBubble(`h${i}`, { type: 'ai', isDone: true, content: `**bold ${i}** and $x^${i}$` }, { live: false, ts: '2026-12-18T09:00:00Z' });
      }
      const raw = staging.querySelectorAll('.md[data-raw-md].stream-plain').length;
      document.getElementById('messages').append(...staging.childNodes);
      v.state.history.painting = false;
      v.state.renderTarget = null;
      v.upgradeDeferredMarkdown(() => resolve({
        raw, left: document.querySelectorAll('[data-raw-md], .stream-plain').length,
        bold: document.querySelectorAll('.ai-turn .md strong').length, math: document.querySelectorAll('.ai-turn .md .katex').length,
      }));
    }));
    assert.deepEqual(out, { raw: 9, left: 0, bold: 9, math: 9 });
    assertClean(assert, seen);
  });
});

const PERM = { permissionRequestId: 'perm-1', toolCallId: 'tc-9', toolName: 'mcp__os__Bash', arguments: { command: 'rm -rf build' } };

test('permissions: a click answers once; unanswered for 60 s the card denies itself once', async () => {
  await withPage(s, { storage: ACK, clock: true }, async ({ page, seen }) => {
    await ui.waitStream();
    await page.clock.runFor(10600);
    await page.waitForSelector('#boot-splash', { state: 'detached', timeout: 5000 });
    await busy(page, 'q1');
    await emitAll(page, [bubbleMsg('q1', { toolCalls: [{ toolCallId: 'tc-9', toolName: 'mcp__os__Bash', status: 'WAITING_PERMISSION' }], pendingPermissions: [PERM] })]);
    await page.clock.runFor(50);
    const card = '.perm-card[data-perm="perm-1"]';
    await page.waitForSelector(card);
    assert.match(await page.$eval(`${card} .perm-desc`, (n) => n.textContent), /rm -rf build/);
    assert.equal(await page.$eval(`${card} .perm-countdown`, (n) => n.textContent), 'Auto-deny in 60s if no response');
    await page.clock.runFor(3000);
    assert.equal(await page.$eval(`${card} .perm-countdown`, (n) => n.textContent), 'Auto-deny in 57s if no response');
    await page.clock.runFor(58000);
    await page.waitForFunction(() => document.querySelector('.perm-card')?.classList.contains('is-busy'));
    await page.clock.runFor(120000);
    const denies = commandsOf('resolve_permission');
    assert.deepEqual(denies.map((c) => [c.permission_request_id, c.decision, c.scope, c.tool_call_id]), [['perm-1', 2, 1, 'tc-9']]);

    // A second request, answered by the user: "Allow once" posts 1 and 1, and the deny timer is gone.
    await emitAll(page, [
      { type: 'permission', pending: false, permission_request_id: 'perm-1' },
      bubbleMsg('q1', { pendingPermissions: [{ ...PERM, permissionRequestId: 'perm-2' }] }),
    ]);
    await page.clock.runFor(50);
    assert.equal(await page.$$eval('.perm-card[data-perm="perm-1"]', (n) => n.length), 0);
    await page.click('.perm-card[data-perm="perm-2"] button.allow >> nth=0');
    await page.click('.perm-card[data-perm="perm-2"] button.allow >> nth=0', { force: true }).catch(() => {});
    await page.clock.runFor(70000);
    const all = commandsOf('resolve_permission');
    assert.deepEqual(all.slice(1).map((c) => [c.permission_request_id, c.decision, c.scope]), [['perm-2', 1, 1]]);
    assertClean(assert, seen);
  });
});

test('bad input: malformed bubbles draw nothing, the next renders, one render per frame, a flood of deltas', async () => {
  await withPage(s, { storage: ACK }, async ({ page, seen }) => {
    await ready(page);
    await busy(page, 'b1');
    const big = 'x'.repeat(5 * 1024 * 1024);
    await emitAll(page, [
      { type: 'bubble', run_id: 'b1', bubble: 'nope' },
      { type: 'bubble', run_id: 'b1', bubble: { type: 'ai', thinking: 'x', toolCalls: { a: 1 }, contentSegments: [null, 5, { text: 7 }], subagents: 'y', pendingPermissions: [null] } },
      { type: 'bubble', run_id: 'b1', bubble: null },
      { type: 'bubble', run_id: 7, bubble: { type: 'ai', content: 'no run' } },
      { type: 'bubble', bubble: { type: 'ai', content: 'no run' } },
      { type: 'delta', run_id: null, text: 'lost' },
      { type: 'delta', run_id: 'b1', text: 42 },
      { type: 'thinking', run_id: 'b1', text: { a: 1 } },
    ]);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    assert.deepEqual(await page.$$eval('.msg-ai', (n) => n.map((x) => x.outerHTML)), []);
    // Many live bubbles within one frame: one render.
    const renders = await page.evaluate(() => new Promise((resolve) => {
      const h = window.vyn.handleServer;
      h({ type: 'bubble', run_id: 'b1', bubble: { type: 'ai', toolCalls: [{ toolCallId: 'z0', status: 'x' }] } });
      requestAnimationFrame(() => requestAnimationFrame(() => {
        const turn = document.querySelector('.ai-turn[data-run-id="b1"]');
        let count = 0;
        new MutationObserver((list) => { count += list.filter((m) => m.target === turn && m.removedNodes.length).length; })
          .observe(turn, { childList: true });
        for (let i = 1; i <= 200; i += 1) h({ type: 'bubble', run_id: 'b1', bubble: { type: 'ai', toolCalls: Array.from({ length: i }, (_, k) => ({ toolCallId: `z${k}`, status: 'x' })) } });
        requestAnimationFrame(() => requestAnimationFrame(() => resolve({ count, tools: turn.querySelectorAll('.message-timeline-tool').length })));
      }));
    }));
    assert.deepEqual(renders, { count: 1, tools: 200 });
    // 10,000 pieces within about a second.
    await page.evaluate(() => new Promise((resolve) => {
      let sent = 0;
      const tick = () => {
        for (let i = 0; i < 500; i += 1) window.vyn.handleServer({ type: 'delta', run_id: 'b2', text: `${sent++ % 10}` === '0' ? 'a' : 'b' });
        if (sent < 10000) setTimeout(tick, 50); else resolve();
      };
      tick();
    }));
    await emitAll(page, [{ type: 'bubble', run_id: 'b3', done: true, bubble: { type: 'ai', isDone: true, content: big } }]);
    await busy(page, 'b4');
    await emitAll(page, [bubbleMsg('b4', { contentSegments: [seg('Still **fine**.')] }, true)]);
    assert.equal(await page.$eval('.ai-turn[data-run-id="b4"] .md strong', (n) => n.textContent), 'fine');
    assertClean(assert, seen);
  });
});

test('both languages: the turn reads in Russian', async () => {
  await withPage(s, { storage: { ...ACK, 'vyn.lang': 'ru' }, locale: 'ru-RU' }, async ({ page, seen }) => {
    await ready(page);
    await busy(page, 'l1');
    await emitAll(page, [bubbleMsg('l1', {
      thinking: [{ content: 'думаю', order: 0, closed: true, durationMs: 500 }], contentSegments: [seg('Ответ.', { order: 1 })],
      pendingPermissions: [PERM], subagents: [{ childRunId: 'c1', profile: 'explore', status: 'completed', order: 0 }],
    }, true)]);
    const texts = await page.$eval('.ai-turn[data-run-id="l1"]', (t) => ({
      thought: t.querySelector('.ai-thinking-name').textContent, copy: t.querySelector('.ai-msg-action-label').textContent,
      allow: t.querySelector('.perm-card button.allow').textContent, badge: t.querySelector('.ai-subagent-badge').textContent,
      open: t.querySelector('.message-subagent-open').textContent,
    }));
    const dict = await page.evaluate(() => window.i18n.dict.ru);
    assert.deepEqual(texts, {
      thought: dict['msg.thought'], copy: dict['common.copy'], allow: dict['permission.allow_once'],
      badge: dict['msg.subagent_count'].replace('{count}', '1'), open: dict['common.open'],
    });
    assert.ok(/[а-я]/i.test(texts.thought + texts.copy + texts.allow));
    await page.screenshot({ path: shotPath('chat-turn-ru.png') });
    // Switching to English redraws the finished turn.
    await page.click('[data-lang-mode="en"]');
    await page.waitForFunction(() => document.querySelector('.ai-thinking-name')?.textContent === 'Thought');
    assertClean(assert, seen);
  });
});
