// axe-core finds no violations on the sign-in page, the listing, the viewer
// and every dialog, in light and dark, at desktop and phone size; each screen
// checked is also written to output/ as a screenshot.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import os from 'node:os';
import { setup, teardown, need, newPage, signIn, shot, ADMIN, ADMIN_PWD, stallChunks } from './harness.mjs';

const axePath = createRequire(import.meta.url).resolve('axe-core/axe.min.js');
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');
const NEEDS = ['Login', 'IsAuthed', 'List', 'Mkdir', 'Metadata', 'Download', 'SetPwd'];

let fx;
before(async () => {
  fx = await setup();
  if (!fx.browser) return;
  const root = path.join(fx.server.root, 'files');
  fs.mkdirSync(path.join(root, 'Photos'), { recursive: true });
  fs.mkdirSync(path.join(root, 'Empty'), { recursive: true });
  fs.writeFileSync(path.join(root, 'Photos', 'sky.png'), PNG);
  fs.writeFileSync(path.join(root, 'Photos', 'sea.png'), PNG);
  fs.writeFileSync(path.join(root, 'readme.md'), '# Hello\n\nSome text.\n');
  fs.writeFileSync(path.join(root, 'report.pdf'), '%PDF-1.4\n%%EOF\n');
  for (let i = 1; i <= 6; i++) fs.writeFileSync(path.join(root, `notes-${i}.txt`), 'n'.repeat(i * 100));
});
after(async () => { await teardown(fx); });

/** Runs axe on the page as it is; fails with every rule broken and where. */
async function check(page, label) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.addScriptTag({ path: axePath });
  // A notice fading in is not yet its colour.
  await page.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished.catch(() => {}))));
  const r = await page.evaluate(async () => {
    const res = await window.axe.run(document, { resultTypes: ['violations'] });
    return res.violations.map((v) => `${v.id} (${v.impact}): ${v.help} at ${v.nodes.map((n) => n.target.join(' ')).slice(0, 4).join(', ')}`);
  });
  await shot(page, label);
  assert.deepEqual(r, [], `axe on ${label}`);
}

async function dialogOpen(page, name) {
  const d = page.getByRole('dialog', { name });
  await d.waitFor();
  // The opening transition would catch axe between colours.
  await page.waitForTimeout(50);
  return d;
}

for (const scheme of ['light', 'dark']) {
  test(`no violations on any screen at desktop size, ${scheme}`, async (t) => {
    if (!need(fx, t, ...NEEDS)) return;
    const page = await newPage(fx, { colorScheme: scheme });
    const s = (n) => `a11y-desktop-${scheme}-${n}`;
    await page.goto(`${fx.server.url}/`);
    await page.getByLabel('User name').waitFor();
    await check(page, s('sign-in'));
    await page.getByLabel('User name').fill(ADMIN);
    await page.getByLabel('Password').fill('wrong');
    await page.getByRole('button', { name: 'Sign in' }).click();
    await page.locator('.login-form [role=alert]').waitFor();
    await check(page, s('sign-in-error'));

    await signIn(page, fx.server.url);
    await page.locator('tr[data-name="readme.md"]').waitFor();
    await check(page, s('listing'));
    await page.getByLabel('Select notes-2.txt').check();
    await page.getByLabel('Select notes-3.txt').check();
    await page.getByLabel('Filter').fill('notes');
    await page.getByText('2 selected').waitFor();
    await check(page, s('selection'));
    await page.getByLabel('Filter').fill('');

    const dialogs = [
      ['new-folder', () => page.getByRole('button', { name: 'New folder' }).click(), 'New folder'],
      ['rename', () => page.getByRole('button', { name: 'Rename readme.md' }).click(), 'Rename "readme.md"'],
      ['move', () => page.getByRole('button', { name: 'Move readme.md' }).click(), 'Move "readme.md"'],
      ['delete', () => page.getByRole('button', { name: 'Delete Photos' }).click(), 'Delete "Photos"?'],
      ['bulk-delete', () => page.getByRole('region', { name: 'Selection' }).getByRole('button', { name: 'Delete…' }).click(), 'Delete 2 entries?'],
      ['change-password', () => page.getByRole('button', { name: 'Change password' }).click(), 'Change password'],
    ];
    for (const [name, open, title] of dialogs) {
      await open();
      const d = await dialogOpen(page, title);
      if (name === 'move') await d.getByRole('button', { name: 'Open folder Photos' }).waitFor();
      await check(page, s(`dialog-${name}`));
      await page.keyboard.press('Escape');
      await d.waitFor({ state: 'detached' });
    }
    // A dialog showing its error.
    await page.getByRole('button', { name: 'New folder' }).click();
    let d = await dialogOpen(page, 'New folder');
    await d.getByLabel('Folder name').fill('a/b');
    await d.getByRole('button', { name: 'Create' }).click();
    await d.getByRole('alert').waitFor();
    await check(page, s('dialog-error'));
    await page.keyboard.press('Escape');

    await page.getByRole('link', { name: 'readme.md', exact: true }).click();
    d = await dialogOpen(page, 'readme.md');
    await d.locator('pre', { hasText: 'Some text.' }).waitFor();
    await check(page, s('viewer-text'));
    await page.keyboard.press('Escape');
    await page.getByRole('link', { name: 'Photos', exact: true }).click();
    await page.getByRole('link', { name: 'sea.png', exact: true }).click();
    d = await dialogOpen(page, 'sea.png');
    await page.waitForFunction(() => document.querySelector('dialog img')?.complete);
    await check(page, s('viewer-image'));
    await page.keyboard.press('Escape');

    // The dialogs of uploads: a name already taken, and signing in again
    // while an upload waits (the upload panel is checked with them).
    if (['Create', 'UploadChunk', 'UploadStatus', 'ListUploadings'].every((r) => fx.have.has(r))) {
      await page.goto(`${fx.server.url}/#/`);
      await page.locator('tr[data-name="readme.md"]').waitFor();
      const src = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'ferrydock-a11y-')), 'readme.md');
      fs.writeFileSync(src, 'another readme');
      await page.locator('#upload-input').setInputFiles([src]);
      d = await dialogOpen(page, '"readme.md" already exists');
      await check(page, s('dialog-clash'));
      await d.getByRole('button', { name: 'Skip' }).click();
      const big = path.join(path.dirname(src), `slow-${scheme}.bin`);
      fs.writeFileSync(big, Buffer.alloc(3 * 1024 * 1024, 7));
      // The link stalls after the first chunk (of either transport) while
      // the session ends.
      const release = await stallChunks(page, 1);
      await page.locator('#upload-input').setInputFiles([big]);
      await page.waitForFunction(() => Number(document.querySelector('.upl-bar')?.value) > 0);
      await page.context().clearCookies();
      release();
      d = await dialogOpen(page, 'Sign in');
      await page.locator('.upload', { hasText: 'Waiting for sign-in' }).waitFor();
      await check(page, s('dialog-sign-in-again'));
      await d.getByLabel('Password').fill(ADMIN_PWD);
      await d.getByRole('button', { name: 'Sign in' }).click();
      await page.locator('.upload.s-done', { hasText: `slow-${scheme}.bin` }).waitFor({ timeout: 60000 });
      await check(page, s('uploads-done'));
    }

    await page.goto(`${fx.server.url}/#/Empty`);
    await page.getByText('This folder is empty').waitFor();
    await check(page, s('empty-folder'));
    await page.goto(`${fx.server.url}/#/Missing`);
    await page.getByText('This folder could not be opened').waitFor();
    await check(page, s('missing-folder'));
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test(`no violations on the main screens at phone size, ${scheme}`, async (t) => {
    if (!need(fx, t, ...NEEDS)) return;
    const page = await newPage(fx, { colorScheme: scheme, viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
    const s = (n) => `a11y-phone-${scheme}-${n}`;
    await page.goto(`${fx.server.url}/`);
    await page.getByLabel('User name').waitFor();
    await check(page, s('sign-in'));
    await signIn(page, fx.server.url);
    await page.locator('tr[data-name="readme.md"]').waitFor();
    await check(page, s('listing'));
    await page.getByRole('button', { name: 'Actions for readme.md' }).click();
    const menu = await dialogOpen(page, 'Actions for readme.md');
    await check(page, s('actions-menu'));
    await menu.getByRole('button', { name: 'Open' }).click();
    const v = await dialogOpen(page, 'readme.md');
    await v.locator('pre', { hasText: 'Some text.' }).waitFor();
    await check(page, s('viewer-text'));
    await page.keyboard.press('Escape');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
}
