// No file emptied or replaced unasked, against a real backend: "New file"
// with a name that is taken is refused and the file keeps its bytes; an
// upload onto a taken name asks in the page's dialog (replace, keep both,
// cancel), in English and in Russian.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { shotPath, answerAsk } from '../page/harness.mjs';
import { clean, NEEDS_BACKEND, signedInSuite } from '../page_workspaces/world.mjs';
import { makeRepo, openOn, idleTree, ACK } from './world.mjs';

const skip = NEEDS_BACKEND;
const TEN_LINES = Array.from({ length: 10 }, (_, i) => `line ${i + 1}`).join('\n') + '\n';

const s = signedInSuite(skip, {
  prepare: (w) => {
    w.project = path.join(w.home, 'project');
    makeRepo(w.project, { 'README.md': TEN_LINES, 'src/app.py': 'print(1)\n' });
  },
});

const read = (rel) => fs.readFileSync(path.join(s.w.project, rel), 'utf8');
const fsToasts = (page) => page.$$eval('#fs-toast-host .fs-toast', (n) => n.map((t) => t.textContent));
const addMenu = async (page, action) => {
  await page.click('#btn-fs-add');
  await page.click(`#fs-add-menu [data-fs-action="${action}"]`);
};
// Drops files named by `files` ({name: content}) on the tree's root.
const drop = (page, files) => page.evaluate((list) => {
  const dt = new DataTransfer();
  for (const [name, content] of Object.entries(list)) dt.items.add(new File([content], name));
  const target = document.getElementById('file-tree');
  target.dispatchEvent(new DragEvent('dragover', { dataTransfer: dt, bubbles: true, cancelable: true }));
  target.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
}, files);
// The choice dialog's question and buttons, then a click on the one with `label`.
async function answerChoice(page, label) {
  const dialog = await page.waitForSelector('.page-ask[data-ask="choice"]', { timeout: 10000 });
  const asked = await dialog.evaluate((d) => ({
    message: d.querySelector('.page-ask-message').textContent,
    buttons: [...d.querySelectorAll('button')].map((b) => b.textContent),
  }));
  if (label === 'Escape') await page.keyboard.press('Escape');
  else await page.click(`.page-ask button:text-is("${label}")`);
  await page.waitForFunction((d) => !d.isConnected, dialog, { timeout: 10000 });
  return asked;
}

for (const lang of ['en', 'ru']) {
  test(`New file onto a taken name is refused and an upload onto one asks (${lang})`, { skip, timeout: 120000 }, async () => {
    const { context, page, seen } = await openOn(s.browser, s.w, s.w.project, { storage: { ...ACK, 'vyn.lang': lang } });
    const native = [];
    page.on('dialog', (d) => {
      native.push(d.message());
      d.dismiss().catch(() => {});
    });
    try {
      await idleTree(page);
      const t = (key, params) => page.evaluate(([k, p]) => window.vyn.t(k, p), [key, params]);

      // New file with the name of a file of ten lines: refused, the file as it was.
      await addMenu(page, 'new-file');
      await answerAsk(page, 'README.md');
      const refusal = await t('fs.file_exists', { name: 'README.md' });
      await page.waitForFunction((want) => [...document.querySelectorAll('#fs-toast-host .fs-toast')].some((x) => x.textContent === want), refusal);
      assert.equal(read('README.md'), TEN_LINES);
      assert.ok(!(await fsToasts(page)).includes(await t('fs.created', { name: 'README.md' })));
      // In a folder too, and a free name is still made.
      await addMenu(page, 'new-file');
      await answerAsk(page, 'src/app.py');
      await page.waitForFunction((want) => [...document.querySelectorAll('#fs-toast-host .fs-toast')].some((x) => x.textContent === want),
        await t('fs.file_exists', { name: 'app.py' }));
      assert.equal(read('src/app.py'), 'print(1)\n');
      await addMenu(page, 'new-file');
      await answerAsk(page, `fresh-${lang}.md`);
      await page.waitForSelector(`[data-path="fresh-${lang}.md"]`);
      assert.equal(read(`fresh-${lang}.md`), '');

      // An upload onto README.md asks; Cancel and Escape keep the file.
      const question = await t('fs.upload_exists', { name: 'README.md' });
      const buttons = [await t('common.cancel'), await t('fs.upload_keep_both'), await t('fs.upload_replace')];
      await drop(page, { 'README.md': 'uploaded\n' });
      await page.waitForSelector('.page-ask[data-ask="choice"]');
      await page.screenshot({ path: shotPath(`files-upload-exists-${lang}.png`) });
      const asked = await answerChoice(page, await t('common.cancel'));
      assert.deepEqual(asked, { message: question, buttons });
      await drop(page, { 'README.md': 'uploaded\n' });
      await answerChoice(page, 'Escape');
      assert.equal(read('README.md'), TEN_LINES);

      // Keep both: the upload goes beside it under the first free name.
      fs.writeFileSync(path.join(s.w.project, 'README (1).md'), 'an older copy\n');
      await drop(page, { 'README.md': 'kept beside\n' });
      await answerChoice(page, await t('fs.upload_keep_both'));
      await page.waitForFunction((want) => [...document.querySelectorAll('#fs-toast-host .fs-toast')].some((x) => x.textContent === want), await t('fs.uploaded_one', { name: 'README (2).md' }));
      assert.equal(read('README.md'), TEN_LINES);
      assert.equal(read('README (1).md'), 'an older copy\n');
      assert.equal(read('README (2).md'), 'kept beside\n');

      // Replace: only then is the file replaced. A new name in the same drop
      // does not ask.
      await drop(page, { 'README.md': 'replaced\n', [`new-${lang}.txt`]: 'new\n' });
      await answerChoice(page, await t('fs.upload_replace'));
      await page.waitForFunction((want) => [...document.querySelectorAll('#fs-toast-host .fs-toast')].some((x) => x.textContent === want),
        await t('fs.uploaded_many', { count: 2 }));
      assert.equal(read('README.md'), 'replaced\n');
      assert.equal(read(`new-${lang}.txt`), 'new\n');
      assert.equal(await page.locator('.page-ask').count(), 0);

      // Put back for the other language.
      fs.writeFileSync(path.join(s.w.project, 'README.md'), TEN_LINES);
      for (const rel of ['README (1).md', 'README (2).md']) fs.rmSync(path.join(s.w.project, rel));
      assert.deepEqual(native, []);
      clean(seen, ['/api/fs/write', '/api/fs/upload'], [409]);
    } finally {
      await context.close();
    }
  });
}
