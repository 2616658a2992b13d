// The file actions' questions in the page's own dialog, in the page's
// language, against a real backend: new file, new folder, rename and delete
// from the tree, each answered, cancelled or escaped; the browser's own
// prompt, confirm or alert never opens (no `dialog` event at all).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { shotPath, answerAsk } from '../page/harness.mjs';
import { clean, NEEDS_BACKEND, signedInSuite } from '../page_workspaces/world.mjs';
import { makeRepo, openOn, row, idleTree, ACK } from './world.mjs';

const skip = NEEDS_BACKEND;

const s = signedInSuite(skip, {
  prepare: (w) => {
    w.project = path.join(w.home, 'project');
    makeRepo(w.project, { 'a.txt': 'a\n', 'dir/b.txt': 'b\n' });
  },
});

const exists = (rel) => fs.existsSync(path.join(s.w.project, rel));
const ctx = async (page, rel, action) => {
  await row(page, rel).click({ button: 'right' });
  await page.click(`#fs-context-menu [data-fs-ctx="${action}"]`);
};
const addMenu = async (page, action) => {
  await page.click('#btn-fs-add');
  await page.click(`#fs-add-menu [data-fs-action="${action}"]`);
};

test('new file, new folder, rename and delete ask in the page, in Russian; no native dialog opens', { skip }, async () => {
  const { context, page, seen } = await openOn(s.browser, s.w, s.w.project, { storage: { ...ACK, 'vyn.lang': 'ru' } });
  const native = [];
  page.on('dialog', (d) => {
    native.push(`${d.type()}: ${d.message()}`);
    d.dismiss().catch(() => {});
  });
  try {
    await idleTree(page);
    const t = (key, params) => page.evaluate(([k, p]) => window.vyn.t(k, p), [key, params]);

    // Each question: its kind and words, and what each answer does.
    await addMenu(page, 'new-file');
    await page.waitForSelector('.page-ask');
    await page.screenshot({ path: shotPath('files-ask-new-file.png') });
    assert.equal(await page.evaluate(() => document.activeElement?.classList.contains('page-ask-input')), true, 'the field has the focus');
    assert.deepEqual(await page.$$eval('.page-ask button', (n) => n.map((b) => b.textContent)), [await t('common.cancel'), await t('common.create')]);
    assert.deepEqual(await answerAsk(page, 'n.txt'), { kind: 'text', message: await t('fs.new_file_prompt') });
    await page.waitForSelector('[data-path="n.txt"]');
    assert.ok(exists('n.txt'));

    // Cancelled and escaped questions change nothing.
    await addMenu(page, 'new-folder');
    assert.deepEqual(await answerAsk(page, null), { kind: 'text', message: await t('fs.new_folder_prompt') });
    await addMenu(page, 'new-folder');
    await page.waitForSelector('.page-ask');
    await page.fill('.page-ask-input', 'kept-out');
    await page.keyboard.press('Escape');
    await page.waitForSelector('.page-ask', { state: 'detached' });
    assert.ok(!exists('kept-out'));
    // Enter in the field answers.
    await addMenu(page, 'new-folder');
    await page.waitForSelector('.page-ask');
    await page.fill('.page-ask-input', 'made');
    await page.keyboard.press('Enter');
    await page.waitForSelector('[data-path="made"]');
    assert.ok(fs.statSync(path.join(s.w.project, 'made')).isDirectory());

    // Rename: the field holds the current name.
    await ctx(page, 'a.txt', 'rename');
    await page.waitForSelector('.page-ask');
    assert.equal(await page.inputValue('.page-ask-input'), 'a.txt');
    assert.deepEqual(await answerAsk(page, 'z.txt'), { kind: 'text', message: await t('fs.rename_prompt') });
    await page.waitForSelector('[data-path="z.txt"]');
    assert.ok(exists('z.txt') && !exists('a.txt'));

    // Delete: a confirmation; Cancel keeps the file, OK deletes it.
    await ctx(page, 'z.txt', 'delete');
    await page.waitForSelector('.page-ask');
    await page.screenshot({ path: shotPath('files-ask-delete.png') });
    assert.deepEqual(await page.$$eval('.page-ask button', (n) => n.map((b) => b.textContent)), [await t('common.cancel'), await t('ctx.delete')]);
    assert.deepEqual(await answerAsk(page, null), { kind: 'confirm', message: await t('fs.delete_file_confirm', { name: 'z.txt' }) });
    assert.ok(exists('z.txt'));
    await ctx(page, 'dir', 'delete');
    assert.deepEqual(await answerAsk(page, true), { kind: 'confirm', message: await t('fs.delete_folder_confirm', { name: 'dir' }) });
    await page.waitForSelector('[data-path="dir"]', { state: 'detached' });
    assert.ok(!exists('dir'));

    assert.deepEqual(native, []);
    clean(seen);
  } finally {
    await context.close();
  }
});
