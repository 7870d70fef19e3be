// Uploads that heal: names already taken are replaced (safely: the original
// stays until the new file is complete), kept both or skipped; uploads wait
// for a server that is away and for a new sign-in, and go on by themselves;
// folders upload with their structure; the panel folds away; cancelling
// much work asks first. What the queue does is checked over both
// transports: tus, which the client takes when the server offers it, and
// the JSON chunks, which it takes when /tus/ gives no answer.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { setup, teardown, need, newPage, signIn, shot, sha256File, makeFile, tempDir, ADMIN_PWD, chunkOffset, chunkTransport, stallChunks } from './harness.mjs';

const MiB = 1024 * 1024;
const NEEDS = ['Login', 'IsAuthed', 'List', 'Create', 'UploadChunk', 'UploadStatus', 'ListUploadings', 'DelUploading', 'Delete'];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let fx;
let files;
before(async () => { fx = await setup(); if (fx.browser) files = path.join(fx.server.root, 'files'); });
after(async () => { await teardown(fx); });

const TRANSPORTS = [
  { name: 'tus', id: 'tus' },
  { name: 'JSON chunks', id: 'json', refuseTus: true },
];

/**
 * A page whose uploads go through the transport `tr`; page.chunks counts
 * the chunk requests of each, so that a test can show which one it drove.
 */
async function transportPage(tr) {
  const page = await newPage(fx);
  if (tr.refuseTus) await page.route('**/tus/**', (route) => route.abort());
  page.chunks = { tus: 0, json: 0 };
  page.on('request', (req) => { const k = chunkTransport(req); if (k) page.chunks[k]++; });
  return page;
}
function assertTransport(page, tr) {
  const other = tr.id === 'tus' ? 'json' : 'tus';
  assert.ok(page.chunks[tr.id] > 0, `no ${tr.name} request was sent`);
  assert.equal(page.chunks[other], 0, `the other transport was used: ${JSON.stringify(page.chunks)}`);
}
/** Files of unfinished uploads the server keeps (JSON partials and tus files alike). */
const partials = () => fs.readdirSync(path.join(fx.server.root, 'uploadings'), { recursive: true, withFileTypes: true })
  .filter((e) => e.isFile()).map((e) => e.name);
/** The partial files made since it was called (other tests leave theirs). */
function partialsSince() {
  const before = new Set(partials());
  return () => partials().filter((n) => !before.has(n));
}
const uploadState = (page, name) => page.locator('.upload', { hasText: name }).locator('.upl-state');

for (const tr of TRANSPORTS) test(`names already taken are replaced, kept both or skipped, one by one or all alike (${tr.name})`, async (t) => {
  if (!need(fx, t, ...NEEDS)) return;
  const clash = path.join(files, `clash-${tr.id}`);
  fs.mkdirSync(path.join(clash, 'folder.txt'), { recursive: true });
  for (const n of ['a.txt', 'b.txt', 'c.txt']) fs.writeFileSync(path.join(clash, n), `old ${n}`);
  const src = tempDir();
  for (const n of ['a.txt', 'b.txt', 'c.txt', 'd.txt', 'folder.txt']) fs.writeFileSync(path.join(src, n), `new ${n}`);
  const pick = (...names) => page.locator('#upload-input').setInputFiles(names.map((n) => path.join(src, n)));
  const page = await transportPage(tr);
  await signIn(page, fx.server.url);
  await page.goto(`${fx.server.url}/#/clash-${tr.id}`);
  await page.locator('tr[data-name="a.txt"]').waitFor();

  await pick('a.txt');
  let dlg = page.getByRole('dialog', { name: '"a.txt" already exists' });
  await dlg.getByText(`There is already an entry of that name in /clash-${tr.id}.`).waitFor();
  assert.equal(await dlg.getByLabel('Do this for all of them').count(), 0, 'no "all" for one file');
  await shot(page, 'upload-clash');
  await dlg.getByRole('button', { name: 'Replace' }).click();
  await page.locator('.upload.s-done', { hasText: 'a.txt' }).waitFor();
  assert.equal(fs.readFileSync(path.join(clash, 'a.txt'), 'utf8'), 'new a.txt');

  // Keep both for all: the new ones get free names, the old stay as they were.
  await pick('b.txt', 'c.txt', 'd.txt');
  dlg = page.getByRole('dialog', { name: '"b.txt" already exists' });
  await dlg.getByText(`2 of the files have names that are already taken in /clash-${tr.id}.`).waitFor();
  await dlg.getByLabel('Do this for all of them').check();
  await dlg.getByRole('button', { name: 'Keep both' }).click();
  for (const n of ['b (1).txt', 'c (1).txt', 'd.txt']) await page.locator(`tr[data-name="${n}"]`).waitFor();
  assert.equal(fs.readFileSync(path.join(clash, 'b (1).txt'), 'utf8'), 'new b.txt');
  assert.equal(fs.readFileSync(path.join(clash, 'c.txt'), 'utf8'), 'old c.txt');
  // Kept both again, the next free number is taken.
  await pick('b.txt');
  await page.getByRole('dialog', { name: '"b.txt" already exists' }).getByRole('button', { name: 'Keep both' }).click();
  await page.locator('tr[data-name="b (2).txt"]').waitFor();

  // Skip one by one: nothing is sent.
  await pick('b.txt', 'c.txt');
  await page.getByRole('dialog', { name: '"b.txt" already exists' }).getByRole('button', { name: 'Skip' }).click();
  await page.getByRole('dialog', { name: '"c.txt" already exists' }).getByRole('button', { name: 'Skip' }).click();
  await page.getByRole('dialog').waitFor({ state: 'detached' });
  assert.equal(fs.readFileSync(path.join(clash, 'b.txt'), 'utf8'), 'old b.txt');
  assert.deepEqual(await page.locator('.upload .upl-name').allTextContents(), ['a.txt', 'b (1).txt', 'c (1).txt', 'd.txt', 'b (2).txt'], 'skipped ones are not queued');

  // A folder is never replaced by a file.
  await pick('folder.txt');
  dlg = page.getByRole('dialog', { name: '"folder.txt" already exists' });
  await dlg.getByText('is a folder and cannot be replaced').waitFor();
  assert.equal(await dlg.getByRole('button', { name: 'Replace' }).count(), 0);
  await dlg.getByRole('button', { name: 'Skip' }).click();
  assert.ok(fs.statSync(path.join(clash, 'folder.txt')).isDirectory());
  assert.deepEqual(fs.readdirSync(clash).sort(), ['a.txt', 'b (1).txt', 'b (2).txt', 'b.txt', 'c (1).txt', 'c.txt', 'd.txt', 'folder.txt'], 'nothing else is left in the folder');
  assertTransport(page, tr);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

for (const tr of TRANSPORTS) test(`an upload waits while the network is gone and goes on when it is back (${tr.name})`, async (t) => {
  if (!need(fx, t, ...NEEDS)) return;
  const page = await transportPage(tr);
  await signIn(page, fx.server.url);
  const src = makeFile(tempDir(), `away-${tr.id}.bin`, 3 * MiB);
  // The link stalls after the first chunk, and then the network goes.
  const release = await stallChunks(page, 1);
  await page.locator('#upload-input').setInputFiles([src]);
  await page.waitForFunction(() => Number(document.querySelector('.upl-bar')?.value) > 0);
  await page.context().setOffline(true);
  release();
  await uploadState(page, `away-${tr.id}.bin`).getByText('Waiting for the server').waitFor();
  await page.locator('.upload', { hasText: `away-${tr.id}.bin` }).getByText(/Waiting for the server; trying again in \d+ s/).waitFor();
  await shot(page, `upload-waiting-for-server-${tr.id}`);
  await sleep(4000);
  assert.equal(await page.locator('.upload.s-error').count(), 0, 'it gave up');
  await page.context().setOffline(false);
  await page.locator('.upload.s-done', { hasText: `away-${tr.id}.bin` }).waitFor({ timeout: 30000 });
  assert.equal(sha256File(path.join(files, `away-${tr.id}.bin`)), sha256File(src));
  assertTransport(page, tr);
  await page.context().close();
});

for (const tr of TRANSPORTS) test(`when the session ends during an upload, signing in again in place lets it go on (${tr.name})`, async (t) => {
  if (!need(fx, t, ...NEEDS)) return;
  const page = await transportPage(tr);
  await signIn(page, fx.server.url);
  const name = `session-${tr.id}.bin`;
  const src = makeFile(tempDir(), name, 4 * MiB);
  // The link stalls after the first chunk while the session ends.
  const release = await stallChunks(page, 1);
  await page.locator('#upload-input').setInputFiles([src]);
  await page.waitForFunction(() => Number(document.querySelector('.upl-bar')?.value) > 0);
  await page.context().clearCookies();
  release();
  const dlg = page.getByRole('dialog', { name: 'Sign in' });
  await dlg.getByText('Sign in again and the uploads go on where they stopped.').waitFor();
  await uploadState(page, name).getByText('Waiting for sign-in').waitFor();
  const resentFrom = [];
  page.on('request', (req) => { if (chunkTransport(req)) resentFrom.push(chunkOffset(req)); });
  // The listing stays under the dialog.
  assert.equal(await page.locator('table.files').count(), 1);
  await shot(page, 'upload-sign-in-again');
  await dlg.getByLabel('Password').fill('wrong');
  await dlg.getByRole('button', { name: 'Sign in' }).click();
  await dlg.getByText('Sign-in failed: wrong user name or password.').waitFor();
  await dlg.getByLabel('Password').fill(ADMIN_PWD);
  await dlg.getByRole('button', { name: 'Sign in' }).click();
  await dlg.waitFor({ state: 'detached' });
  await page.locator('.upload.s-done', { hasText: name }).waitFor({ timeout: 60000 });
  assert.equal(sha256File(path.join(files, name)), sha256File(src));
  // It went on where it stopped, not from the start.
  assert.ok(resentFrom.length > 0 && Math.min(...resentFrom) > 0, `sent again from ${resentFrom}`);
  assertTransport(page, tr);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

for (const tr of TRANSPORTS) test(`a folder picked or dropped uploads with the folders inside it (${tr.name})`, async (t) => {
  if (!need(fx, t, ...NEEDS)) return;
  const into = path.join(files, `folders-${tr.id}`);
  fs.mkdirSync(into);
  const page = await transportPage(tr);
  await signIn(page, fx.server.url);
  await page.goto(`${fx.server.url}/#/folders-${tr.id}`);
  await page.getByText('This folder is empty').waitFor();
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
    assert.equal(fs.readFileSync(path.join(into, 'album', p), 'utf8'), path.basename(p, '.txt'), p);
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
  assert.equal(fs.readFileSync(path.join(into, 'dropped', 'inner', 'two.txt'), 'utf8'), 'two');
  assert.equal(fs.readFileSync(path.join(into, 'dropped', 'one.txt'), 'utf8'), 'one');
  assert.ok(fs.statSync(path.join(into, 'dropped', 'nothing')).isDirectory(), 'an empty folder is made too');
  assert.deepEqual(failedListings, []);
  assertTransport(page, tr);
  assert.equal(await page.locator('.drop-overlay').isHidden(), true);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('the upload panel takes at most a third of the screen and folds to one line', async (t) => {
  if (!need(fx, t, ...NEEDS)) return;
  // A folder of its own: the entries of other tests would push the rows down.
  fs.mkdirSync(path.join(files, 'panel'));
  const page = await newPage(fx);
  await signIn(page, fx.server.url);
  await page.goto(`${fx.server.url}/#/panel`);
  await page.getByText('This folder is empty').waitFor();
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

for (const tr of TRANSPORTS) test(`cancelling an upload that has sent much asks first, starting on Keep uploading (${tr.name})`, async (t) => {
  if (!need(fx, t, ...NEEDS)) return;
  const page = await transportPage(tr);
  await signIn(page, fx.server.url);
  const name = `much-${tr.id}.bin`;
  const src = makeFile(tempDir(), name, 24 * MiB);
  const made = partialsSince();
  // Past 9 MiB the link stalls, so the upload is caught half-way.
  const release = await stallChunks(page, 9 * MiB + 1);
  await page.locator('#upload-input').setInputFiles([src]);
  await page.waitForFunction(() => Number(document.querySelector('.upl-bar')?.value) > 9 * 1024 * 1024, null, { timeout: 60000 });
  const item = page.locator('.upload', { hasText: name });
  await item.getByRole('button', { name: `Cancel upload of ${name}` }).click();
  const dlg = page.getByRole('dialog', { name: `Cancel the upload of "${name}"?` });
  await dlg.getByText(/MiB of 24\.0 MiB have been sent/).waitFor();
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Keep uploading');
  await page.keyboard.press('Enter');
  await dlg.waitFor({ state: 'detached' });
  assert.notEqual(await item.locator('.upl-state').textContent(), 'Cancelling');
  assert.equal(made().length, 1, 'kept uploading: the server still has the partial file');
  await item.getByRole('button', { name: `Cancel upload of ${name}` }).click();
  await dlg.getByRole('button', { name: 'Cancel upload' }).click();
  await page.getByText(`Upload of "${name}" cancelled.`).waitFor();
  release();
  assert.equal(fs.existsSync(path.join(files, name)), false);
  // The server let go of what it had (tus: terminated; JSON: its record deleted).
  for (let i = 0; i < 50 && made().length; i++) await sleep(100);
  assert.deepEqual(made(), []);
  assertTransport(page, tr);
  await page.context().close();
});

for (const tr of TRANSPORTS) test(`a Replace keeps the original until the new file is complete (${tr.name})`, async (t) => {
  if (!need(fx, t, ...NEEDS, 'Move')) return;
  const dir = path.join(files, `replace-${tr.id}`);
  fs.mkdirSync(dir);
  const original = path.join(dir, 'photo.bin');
  fs.writeFileSync(original, Buffer.from('the original, which must survive a failed replace'));
  const before = sha256File(original);
  const src = makeFile(tempDir(), 'photo.bin', 3 * MiB);
  const page = await transportPage(tr);
  await signIn(page, fx.server.url);
  await page.goto(`${fx.server.url}/#/replace-${tr.id}`);
  await page.locator('tr[data-name="photo.bin"]').waitFor();
  const replace = async () => {
    await page.locator('#upload-input').setInputFiles([src]);
    await page.getByRole('dialog', { name: '"photo.bin" already exists' }).getByRole('button', { name: 'Replace' }).click();
  };
  const item = page.locator('.upload', { hasText: 'photo.bin' });

  // Cancelled half-way: the original is untouched, nothing else is left.
  const made = partialsSince();
  const release = await stallChunks(page, 1);
  await replace();
  await page.waitForFunction(() => Number(document.querySelector('.upl-bar')?.value) > 0);
  assert.equal(sha256File(original), before, 'the original changed while the new file was on its way');
  await item.getByRole('button', { name: 'Cancel upload of photo.bin' }).click();
  await page.getByText('Upload of "photo.bin" cancelled.').waitFor();
  release();
  for (let i = 0; i < 50 && made().length; i++) await sleep(100);
  assert.deepEqual(made(), []);
  assert.deepEqual(fs.readdirSync(dir), ['photo.bin']);
  assert.equal(sha256File(original), before);

  // Complete, but the original cannot be removed: it stays, the new file goes.
  const removesOriginal = (url) => url.pathname === '/v1/fs/files' && url.searchParams.get('fp') === `/replace-${tr.id}/photo.bin`;
  await page.route(removesOriginal, (route) => (route.request().method() === 'DELETE'
    ? route.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"remove photo.bin: permission denied"}' })
    : route.fallback()));
  await replace();
  await page.locator('.upload.s-error', { hasText: 'photo.bin' }).getByText('permission denied').waitFor({ timeout: 30000 });
  assert.deepEqual(fs.readdirSync(dir), ['photo.bin']);
  assert.equal(sha256File(original), before);
  await page.unroute(removesOriginal);

  // Resumed once the way is clear: the new content in its place, under its name only.
  await item.getByRole('button', { name: 'Resume upload of photo.bin' }).click();
  await page.locator('.upload.s-done', { hasText: 'photo.bin' }).waitFor({ timeout: 30000 });
  assert.equal(sha256File(original), sha256File(src));
  assert.deepEqual(fs.readdirSync(dir), ['photo.bin']);
  await page.locator('tr[data-name="photo.bin"]').waitFor();
  assert.equal(await page.locator('table.files tbody tr').count(), 1, 'the listing shows only the replaced file');
  // tus: the digests are compared for the file in its place.
  if (tr.id === 'tus') await item.getByText(`SHA-256 verified: ${sha256File(src)}`).waitFor();
  assertTransport(page, tr);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});
