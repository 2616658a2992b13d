// The composer and the working aids against a real vyn-backend, the
// stand-ins and the demo agent: a workspace of files made here, a reference
// chosen from the backend's path search and a PDF and a DOCX that reach the
// router as sent; the plan mode's plan with the router's todo list, the plan
// dialog and "Execute plan", whose message shows and is stored once; and a
// sub-agent's bubble from the router in the panel.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { openPage, shotPath, until } from '../page/harness.mjs';
import { watchCommands, ready, clean, NEEDS_BACKEND, signedInSuite } from '../page_workspaces/world.mjs';

const skip = NEEDS_BACKEND;
const ACK = { 'vyn.disclaimer.ack': '1' };
let router;

const s = signedInSuite(skip, {
  prepare: (w) => {
    router = w.procs[0].output().match(/^router=(.*)$/m)[1];
    w.project = path.join(w.home, 'project');
    fs.mkdirSync(path.join(w.project, 'src'), { recursive: true });
    fs.writeFileSync(path.join(w.project, 'main.py'), 'print("hi")\n');
    fs.writeFileSync(path.join(w.project, 'src', 'app.js'), 'export {};\n');
  },
});

const control = async (route, body) => {
  const res = await fetch(`${router}/_stand_in${route}`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
  assert.equal(res.status, 200, route);
};
const routerRequests = async () => (await (await fetch(`${router}/_stand_in/requests?service=router`)).json()).requests;
const userTexts = (page) => page.$$eval('#messages .msg-user .msg-user-text', (n) => n.map((x) => x.textContent));
const idle = (page) => page.waitForFunction(() => document.getElementById('send-btn').textContent === 'Send', null, { timeout: 60000 });

test('references, attachments, plan and todos, Execute plan and a sub-agent against the backend', { skip }, async () => {
  const { context, page, seen } = await openPage(s.browser, { base: s.w.base }, { storage: ACK });
  try {
    const sent = watchCommands(page);
    await ready(page);
    await page.evaluate((p) => window.vyn.sendCommand({ type: 'workspace_add', path: p }), s.w.project);
    await page.waitForFunction(() => window.vyn.state.readyOk && window.vyn.state.readyTaskId, null, { timeout: 30000 });
    const ws = await page.evaluate(() => window.vyn.state.focusedWorkspaceId);

    // A reference from the backend's path search, with two files attached.
    const searches = [];
    page.on('request', (r) => { if (r.url().includes('/api/fs/search')) searches.push(new URL(r.url()).searchParams); });
    await page.focus('#composer-input');
    await page.keyboard.type('see @ma');
    await page.waitForSelector('#path-suggest .path-suggest-item', { timeout: 30000 });
    assert.deepEqual(await page.$$eval('.path-suggest-path', (n) => n.map((x) => x.textContent)), ['main.py']);
    assert.deepEqual(searches.map((q) => [q.get('q'), q.get('limit'), q.get('workspace_id')]), [['ma', '30', ws]]);
    await page.keyboard.press('Enter');
    const pdf = Buffer.concat([Buffer.from('%PDF-1.4\n% made by the test\n'), crypto.randomBytes(2048), Buffer.from('\n%%EOF\n')]);
    const docx = Buffer.concat([Buffer.from('PK\x03\x04'), crypto.randomBytes(4096)]);
    await page.setInputFiles('#attach-input', [
      { name: 'report.pdf', mimeType: 'application/pdf', buffer: pdf },
      { name: 'notes.docx', mimeType: 'application/vnd.openxmlformats-officedocument.wordprocessingml.document', buffer: docx },
    ]);
    await page.waitForFunction(() => document.querySelectorAll('#attach-pills .chat-attachment-chip').length === 2);
    await page.screenshot({ path: shotPath('composer-world-attached.png') });
    await page.keyboard.press('Enter');
    await idle(page);
    const send = sent.find((c) => c.type === 'send');
    assert.equal(send.text, 'see `main.py`');
    assert.deepEqual(send.attachments.map((a) => [a.name, a.content_type, Buffer.from(a.data_base64, 'base64').equals(a.name === 'report.pdf' ? pdf : docx)]),
      [['report.pdf', 'ARTIFACT_CONTENT_TYPE_PDF', true], ['notes.docx', 'ARTIFACT_CONTENT_TYPE_DOCX', true]]);
    const posted = (await routerRequests()).filter((r) => r.method === 'POST' && r.body.includes(pdf.toString('base64')));
    assert.equal(posted.length, 1, 'the router got the PDF');
    assert.ok(posted[0].body.includes(docx.toString('base64')), 'and the DOCX');
    assert.ok(posted[0].body.includes('see `main.py`'));

    // Plan mode: the demo agent writes a plan; the router's todo list holds a pending item.
    await page.click('#mode-btn');
    await page.click('#mode-menu [data-mode="plan"]');
    await page.waitForFunction(() => document.getElementById('mode-btn').textContent === 'Plan', null, { timeout: 30000 });
    await page.fill('#composer-input', 'List the workspace');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#btn-view-plan:not(.hidden)', { timeout: 60000 });
    await idle(page);
    // The chat's side panels of a new tab's snapshot: the router's todo list.
    const chat = await page.evaluate(() => window.vyn.state.activeChatId);
    await control('/fixtures', { kind: 'todo', task_id: chat, value: { items: [{ id: 't1', content: 'Report the listing', status: 'pending' }] } });
    await page.reload();
    await ready(page);
    await page.waitForFunction(() => document.getElementById('todos-counts').textContent === '0 done · 1 left', null, { timeout: 30000 });
    if (await page.getAttribute('#todos-strip', 'aria-expanded') !== 'true') await page.click('#todos-strip');
    assert.deepEqual(await page.$$eval('#todos-list .todos-item', (n) => n.map((li) => [li.className, li.textContent])), [['todos-item is-pending', 'Report the listing']]);
    await page.click('#btn-view-plan');
    const dialog = await page.evaluate(() => ({
      goal: document.querySelector('.plan-modal-goal')?.textContent,
      acceptance: [...document.querySelectorAll('.plan-modal-acceptance li')].map((li) => li.textContent),
      heading: document.querySelector('.plan-modal-markdown h1')?.textContent, steps: document.querySelectorAll('.plan-modal-markdown ol li').length,
    }));
    assert.deepEqual(dialog, { goal: 'List the workspace', acceptance: ['The workspace root is listed'], heading: 'Plan', steps: 2 });
    await page.screenshot({ path: shotPath('composer-world-plan.png') });
    await page.click('#plan-modal-close');
    assert.equal(await page.isVisible('#btn-execute-plan'), true);
    const before = (await userTexts(page)).length;
    await page.click('#btn-execute-plan');
    await until(() => sent.some((c) => c.type === 'execute_plan'), 'execute_plan');
    await page.waitForFunction(() => document.getElementById('send-btn').textContent === 'Stop', null, { timeout: 30000 });
    assert.equal(await page.isVisible('#btn-execute-plan'), false, 'hidden while busy');
    await idle(page);
    const texts = await userTexts(page);
    assert.equal(texts.length, before + 1, 'the plan\'s message shows once');
    const planText = texts[texts.length - 1];
    await page.screenshot({ path: shotPath('composer-world-executed.png') });
    await page.reload();
    await ready(page);
    await page.waitForFunction((n) => document.querySelectorAll('#messages .msg-user').length >= n, before + 1, { timeout: 30000 });
    assert.equal((await userTexts(page)).filter((t) => t === planText).length, 1, 'and is stored once');

    // A sub-agent's bubble as the router holds it, in the panel.
    await control('/fixtures', { kind: 'bubble', task_id: chat, run_id: 'child-run-1', value: { bubble: { type: 'ai', isDone: true, content: 'The child found three files.' } } });
    await page.evaluate(() => {
      const btn = document.createElement('button');
      btn.className = 'message-subagent-open';
      btn.setAttribute('data-child-run-id', 'child-run-1');
      btn.setAttribute('data-status', 'finished');
      btn.__prompt = 'Count the files';
      document.getElementById('messages').appendChild(btn);
      btn.click();
    });
    await page.waitForFunction(() => document.querySelector('#subagent-panel-body .ai-turn')?.textContent.includes('three files'), null, { timeout: 30000 });
    assert.equal(await page.textContent('#subagent-panel-title'), 'Count the files');
    assert.equal(await page.locator('#messages .ai-turn[data-run-id="child-run-1"]').count(), 0);
    await page.screenshot({ path: shotPath('composer-world-subagent.png') });
    await page.click('#subagent-panel-close');
    assert.deepEqual(sent.filter((c) => c.type.endsWith('subagent_view')).map((c) => [c.type, c.run_id]),
      [['open_subagent_view', 'child-run-1'], ['close_subagent_view', 'child-run-1']]);
    clean(seen);
  } finally {
    await context.close();
  }
});
