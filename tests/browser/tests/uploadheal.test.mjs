// Uploads that heal: names already taken are replaced, kept both or skipped;
// uploads wait for a server that is away and for a new sign-in, and go on by
// themselves; folders upload with their structure; the panel folds away;
// cancelling much work asks first.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { setup, teardown, need, newPage, signIn, shot, sha256File, makeFile, tempDir, ADMIN_PWD } from './harness.mjs';

const MiB = 1024 * 1024;
const NEEDS = ['Login', 'IsAuthed', 'List', 'Create', 'UploadChunk', 'UploadStatus', 'ListUploadings', 'DelUploading', 'Delete'];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let fx;
let files;
before(async () => { fx = await setup(); if (fx.browser) files = path.join(fx.server.root, 'files'); });
after(async () => { await teardown(fx); });

async function slowChunks(page, ms) {
  await page.route('**/v1/fs/files/chunks', async (route) => {
    if (route.request().method() === 'PATCH') await sleep(ms);
    await route.continue().catch(() => {});
  });
}
const uploadState = (page, name) => page.locator('.upload', { hasText: name }).locator('.upl-state');

test('names already taken are replaced, kept both or skipped, one by one or all alike', async (t) => {
  if (!need(fx, t, ...NEEDS)) return;
  fs.mkdirSync(path.join(files, 'clash', 'folder.txt'), { recursive: true });
  for (const n of ['a.txt', 'b.txt', 'c.txt']) fs.writeFileSync(path.join(files, 'clash', n), `old ${n}`);
  const src = tempDir();
  for (const n of ['a.txt', 'b.txt', 'c.txt', 'd.txt', 'folder.txt']) fs.writeFileSync(path.join(src, n), `new ${n}`);
  const pick = (...names) => page.locator('#upload-input').setInputFiles(names.map((n) => path.join(src, n)));
  const page = await newPage(fx);
  await signIn(page, fx.server.url);
  await page.goto(`${fx.server.url}/#/clash`);
  await page.locator('tr[data-name="a.txt"]').waitFor();

  await pick('a.txt');
  let dlg = page.getByRole('dialog', { name: '"a.txt" already exists' });
  await dlg.getByText('There is already an entry of that name in /clash.').waitFor();
  assert.equal(await dlg.getByLabel('Do this for all of them').count(), 0, 'no "all" for one file');
  await shot(page, 'upload-clash');
  await dlg.getByRole('button', { name: 'Replace' }).click();
  await page.locator('.upload.s-done', { hasText: 'a.txt' }).waitFor();
  assert.equal(fs.readFileSync(path.join(files, 'clash', 'a.txt'), 'utf8'), 'new a.txt');

  // Keep both for all: the new ones get free names, the old stay as they were.
  await pick('b.txt', 'c.txt', 'd.txt');
  dlg = page.getByRole('dialog', { name: '"b.txt" already exists' });
  await dlg.getByText('2 of the files have names that are already taken in /clash.').waitFor();
  await dlg.getByLabel('Do this for all of them').check();
  await dlg.getByRole('button', { name: 'Keep both' }).click();
  for (const n of ['b (1).txt', 'c (1).txt', 'd.txt']) await page.locator(`tr[data-name="${n}"]`).waitFor();
  assert.equal(fs.readFileSync(path.join(files, 'clash', 'b (1).txt'), 'utf8'), 'new b.txt');
  assert.equal(fs.readFileSync(path.join(files, 'clash', 'c.txt'), 'utf8'), 'old c.txt');
  // Kept both again, the next free number is taken.
  await pick('b.txt');
  await page.getByRole('dialog', { name: '"b.txt" already exists' }).getByRole('button', { name: 'Keep both' }).click();
  await page.locator('tr[data-name="b (2).txt"]').waitFor();

  // Skip one by one: nothing is sent.
  await pick('b.txt', 'c.txt');
  await page.getByRole('dialog', { name: '"b.txt" already exists' }).getByRole('button', { name: 'Skip' }).click();
  await page.getByRole('dialog', { name: '"c.txt" already exists' }).getByRole('button', { name: 'Skip' }).click();
  await page.getByRole('dialog').waitFor({ state: 'detached' });
  assert.equal(fs.readFileSync(path.join(files, 'clash', 'b.txt'), 'utf8'), 'old b.txt');
  assert.deepEqual(await page.locator('.upload .upl-name').allTextContents(), ['a.txt', 'b (1).txt', 'c (1).txt', 'd.txt', 'b (2).txt'], 'skipped ones are not queued');

  // A folder is never replaced by a file.
  await pick('folder.txt');
  dlg = page.getByRole('dialog', { name: '"folder.txt" already exists' });
  await dlg.getByText('is a folder and cannot be replaced').waitFor();
  assert.equal(await dlg.getByRole('button', { name: 'Replace' }).count(), 0);
  await dlg.getByRole('button', { name: 'Skip' }).click();
  assert.ok(fs.statSync(path.join(files, 'clash', 'folder.txt')).isDirectory());
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('an upload waits while the network is gone and goes on when it is back', async (t) => {
  if (!need(fx, t, ...NEEDS)) return;
  const page = await newPage(fx);
  await signIn(page, fx.server.url);
  const src = makeFile(tempDir(), 'away.bin', 3 * MiB);
  await slowChunks(page, 150);
  await page.locator('#upload-input').setInputFiles([src]);
  await page.waitForFunction(() => Number(document.querySelector('.upl-bar')?.value) > 0);
  await page.context().setOffline(true);
  await uploadState(page, 'away.bin').getByText('Waiting for the server').waitFor();
  await page.locator('.upload', { hasText: 'away.bin' }).getByText(/Waiting for the server; trying again in \d+ s/).waitFor();
  await shot(page, 'upload-waiting-for-server');
  await sleep(4000);
  assert.equal(await page.locator('.upload.s-error').count(), 0, 'it gave up');
  await page.context().setOffline(false);
  await page.locator('.upload.s-done', { hasText: 'away.bin' }).waitFor({ timeout: 30000 });
  assert.equal(sha256File(path.join(files, 'away.bin')), sha256File(src));
  await page.context().close();
});

test('when the session ends during an upload, signing in again in place lets it go on', async (t) => {
  if (!need(fx, t, ...NEEDS)) return;
  const page = await newPage(fx);
  await signIn(page, fx.server.url);
  const src = makeFile(tempDir(), 'session.bin', 4 * MiB);
  await slowChunks(page, 200);
  await page.locator('#upload-input').setInputFiles([src]);
  await page.waitForFunction(() => Number(document.querySelector('.upl-bar')?.value) > 0);
  await page.context().clearCookies();
  const dlg = page.getByRole('dialog', { name: 'Sign in' });
  await dlg.getByText('Sign in again and the uploads go on where they stopped.').waitFor();
  await uploadState(page, 'session.bin').getByText('Waiting for sign-in').waitFor();
  // The listing stays under the dialog.
  assert.equal(await page.locator('table.files').count(), 1);
  await shot(page, 'upload-sign-in-again');
  await dlg.getByLabel('Password').fill('wrong');
  await dlg.getByRole('button', { name: 'Sign in' }).click();
  await dlg.getByText('Sign-in failed: wrong user name or password.').waitFor();
  await dlg.getByLabel('Password').fill(ADMIN_PWD);
  await dlg.getByRole('button', { name: 'Sign in' }).click();
  await dlg.waitFor({ state: 'detached' });
  await page.locator('.upload.s-done', { hasText: 'session.bin' }).waitFor({ timeout: 60000 });
  assert.equal(sha256File(path.join(files, 'session.bin')), sha256File(src));
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('a folder picked or dropped uploads with the folders inside it', async (t) => {
  if (!need(fx, t, ...NEEDS)) return;
  const page = await newPage(fx);
  await signIn(page, fx.server.url);
  const src = path.join(tempDir(), 'album');
  fs.mkdirSync(path.join(src, 'sub', 'deeper'), { recursive: true });
  fs.writeFileSync(path.join(src, 'top.txt'), 'top');
  fs.writeFileSync(path.join(src, 'sub', 'mid.txt'), 'mid');
  fs.writeFileSync(path.join(src, 'sub', 'deeper', 'low.txt'), 'low');
  // New folders are not listed before they exist: each would be a failed request.
  const failedListings = [];
  page.on('response', (r) => { if (r.url().includes('/v1/fs/dirs?') && r.status() >= 400) failedListings.push(decodeURIComponent(r.url())); });
  await page.locator('#upload-folder-input').setInputFiles(src);
  await page.locator('tr[data-name="album"]').waitFor();
  await page.waitForFunction(() => document.querySelectorAll('.upload.s-done').length === 3);
  for (const p of ['top.txt', 'sub/mid.txt', 'sub/deeper/low.txt']) {
    assert.equal(fs.readFileSync(path.join(files, 'album', p), 'utf8'), path.basename(p, '.txt'), p);
  }

  // Dropped: the browser hands over directory entries, read here through a
  // stand-in of its entry interface (a page cannot make real ones).
  await page.evaluate(() => {
    const file = (name, text) => ({ isFile: true, isDirectory: false, name, file: (ok) => ok(new File([text], name)) });
    const dir = (name, children) => {
      let given = false;
      return {
        isFile: false, isDirectory: true, name,
        createReader: () => ({ readEntries: (ok) => { ok(given ? [] : children); given = true; } }),
      };
    };
    const tree = dir('dropped', [file('one.txt', 'one'), dir('inner', [file('two.txt', 'two')]), dir('nothing', [])]);
    const dt = { types: ['Files'], items: [{ kind: 'file', webkitGetAsEntry: () => tree, getAsFile: () => null }], files: [] };
    for (const type of ['dragenter', 'dragover', 'drop']) {
      const ev = new Event(type, { bubbles: true, cancelable: true });
      Object.defineProperty(ev, 'dataTransfer', { value: { ...dt, dropEffect: 'none' } });
      document.querySelector('.listing').dispatchEvent(ev);
    }
  });
  await page.locator('tr[data-name="dropped"]').waitFor();
  await page.waitForFunction(() => document.querySelectorAll('.upload.s-done').length === 5);
  assert.equal(fs.readFileSync(path.join(files, 'dropped', 'inner', 'two.txt'), 'utf8'), 'two');
  assert.equal(fs.readFileSync(path.join(files, 'dropped', 'one.txt'), 'utf8'), 'one');
  assert.ok(fs.statSync(path.join(files, 'dropped', 'nothing')).isDirectory(), 'an empty folder is made too');
  assert.deepEqual(failedListings, []);
  assert.equal(await page.locator('.drop-overlay').isHidden(), true);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('the upload panel takes at most a third of the screen and folds to one line', async (t) => {
  if (!need(fx, t, ...NEEDS)) return;
  const page = await newPage(fx);
  await signIn(page, fx.server.url);
  const src = tempDir();
  const many = Array.from({ length: 14 }, (_, i) => {
    const f = path.join(src, `panel-${i}.txt`);
    fs.writeFileSync(f, `panel ${i}`);
    return f;
  });
  await page.locator('#upload-input').setInputFiles(many);
  await page.waitForFunction(() => document.querySelectorAll('.upload.s-done').length === 14);
  // The notices of the finished uploads cover no button or check box of a
  // row (they may lie over the names, which are wider than any notice).
  await page.locator('tr[data-name="panel-9.txt"]').waitFor();
  await page.locator('.toast').first().waitFor();
  const covered = await page.evaluate(() => [...document.querySelectorAll('table.files tbody [data-col]:not([data-col="name"])')].filter((el) => {
    const r = el.getBoundingClientRect();
    if (r.top + r.height / 2 >= innerHeight) return false;
    return !el.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2));
  }).map((el) => el.getAttribute('aria-label') || el.textContent));
  assert.deepEqual(covered, []);
  const share = () => page.evaluate(() => document.querySelector('.uploads').getBoundingClientRect().height / innerHeight);
  assert.ok(await share() <= 1 / 3 + 0.01, `the panel takes ${Math.round((await share()) * 100)}% of the height`);
  const toggle = page.getByRole('button', { name: 'Show the list of uploads' });
  assert.equal(await toggle.getAttribute('aria-expanded'), 'true');
  await toggle.click();
  assert.equal(await toggle.getAttribute('aria-expanded'), 'false');
  assert.equal(await page.locator('#upload-list').isHidden(), true);
  const folded = await page.evaluate(() => document.querySelector('.uploads').getBoundingClientRect().height);
  assert.ok(folded < 70, `folded, the panel is ${folded}px high`);
  await shot(page, 'uploads-folded');
  await toggle.click();
  await page.locator('#upload-list').waitFor();
  await page.context().close();
});

test('cancelling an upload that has sent much asks first, starting on Keep uploading', async (t) => {
  if (!need(fx, t, ...NEEDS)) return;
  const page = await newPage(fx);
  await signIn(page, fx.server.url);
  const src = makeFile(tempDir(), 'much.bin', 24 * MiB);
  // Past 9 MiB the link turns slow, so the upload is caught half-way.
  await page.route('**/v1/fs/files/chunks', async (route) => {
    const m = /"offset":(\d+)\}$/.exec(route.request().postData() || '');
    if (route.request().method() === 'PATCH' && m && Number(m[1]) > 9 * MiB) await sleep(400);
    await route.continue().catch(() => {});
  });
  await page.locator('#upload-input').setInputFiles([src]);
  await page.waitForFunction(() => Number(document.querySelector('.upl-bar')?.value) > 9 * 1024 * 1024, null, { timeout: 60000 });
  const item = page.locator('.upload', { hasText: 'much.bin' });
  await item.getByRole('button', { name: 'Cancel upload of much.bin' }).click();
  const dlg = page.getByRole('dialog', { name: 'Cancel the upload of "much.bin"?' });
  await dlg.getByText(/MiB of 24\.0 MiB have been sent/).waitFor();
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Keep uploading');
  await page.keyboard.press('Enter');
  await dlg.waitFor({ state: 'detached' });
  assert.notEqual(await item.locator('.upl-state').textContent(), 'Cancelling');
  await item.getByRole('button', { name: 'Cancel upload of much.bin' }).click();
  await dlg.getByRole('button', { name: 'Cancel upload' }).click();
  await page.getByText('Upload of "much.bin" cancelled.').waitFor();
  assert.equal(fs.existsSync(path.join(files, 'much.bin')), false);
  await page.context().close();
});
