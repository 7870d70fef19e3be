// Share links end to end: the administrator makes each kind in the
// listing's Share dialog and revokes one in the Shares view; a fresh
// browser with no cookies opens them, unlocks, downloads (SHA-256
// compared), previews an image, downloads a folder as zip and drops two
// files into an upload link.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { setup, teardown, need, newPage, signIn, shot, sha256File, makeFile, tempDir } from './harness.mjs';

let fx;
let admin;
let dir;
const links = {};
// A 2x2 PNG, so that a preview that really decoded has a width.
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAEElEQVR4nGP4z8AARAwQCgAf7gP9i18U1AAAAABJRU5ErkJggg==', 'base64');

before(async () => {
  fx = await setup();
  dir = tempDir();
  if (!fx.server.root) return;
  const files = path.join(fx.server.root, 'files');
  fs.mkdirSync(path.join(files, 'album', 'sub'), { recursive: true });
  fs.mkdirSync(path.join(files, 'inbox'), { recursive: true });
  fs.copyFileSync(makeFile(dir, 'data.bin', 300 * 1024), path.join(files, 'data.bin'));
  fs.writeFileSync(path.join(files, 'pic.png'), PNG);
  fs.copyFileSync(makeFile(dir, 'one.bin', 5000), path.join(files, 'album', 'one.bin'));
  fs.writeFileSync(path.join(files, 'album', 'sub', 'two.txt'), 'second file\n');
  if (fx.browser) admin = await newPage(fx, { permissions: ['clipboard-read', 'clipboard-write'] });
});
after(async () => {
  await admin?.context().close();
  await teardown(fx);
});

/** Opens the Share dialog of a row, fills it and returns the link shown. */
async function share(name, { kind, password, expiry, maxFiles } = {}) {
  await admin.getByRole('button', { name: `Share ${name}`, exact: true }).click();
  const dlg = admin.getByRole('dialog', { name: `Share "${name}"` });
  if (kind) await dlg.getByLabel('Kind').selectOption(kind);
  if (password) await dlg.getByLabel('Password').fill(password);
  if (expiry) await dlg.getByLabel('Expires', { exact: true }).selectOption(expiry);
  if (maxFiles) await dlg.getByLabel('Most files (0: no limit)').fill(String(maxFiles));
  await dlg.getByRole('button', { name: 'Create link' }).click();
  const link = dlg.getByRole('textbox', { name: 'Link' });
  await link.waitFor();
  const url = await link.inputValue();
  await dlg.getByRole('button', { name: 'Copy' }).click();
  await dlg.getByRole('status').filter({ hasText: /Copied|Select/ }).waitFor();
  await dlg.getByRole('button', { name: 'Close' }).click();
  await dlg.waitFor({ state: 'detached' });
  assert.match(url, /\/s\/[A-Za-z0-9_-]{22}$/);
  return url;
}

test('the administrator makes a link of each kind and revokes one', async (t) => {
  if (!need(fx, t, 'Login', 'List')) return;
  await signIn(admin, fx.server.url);
  await admin.locator('tr[data-name="data.bin"]').waitFor();
  links.file = await share('data.bin', { password: 'open sesame', expiry: '30' });
  links.image = await share('pic.png', { expiry: 'never' });
  links.folder = await share('album');
  links.drop = await share('inbox', { kind: 'upload', maxFiles: 5 });
  links.doomed = await share('pic.png', { expiry: '1' });

  await admin.getByRole('button', { name: 'Shares', exact: true }).click();
  const view = admin.getByRole('dialog', { name: 'Shares' });
  await view.locator('tbody tr').nth(4).waitFor();
  assert.equal(await view.locator('tbody tr').count(), 5);
  await view.locator('tbody tr', { hasText: '/inbox' }).getByText('0 of 5 files').waitFor();
  const doomedId = links.doomed.split('/').pop();
  await view.locator(`tr[data-id="${doomedId}"]`).getByRole('button', { name: 'Revoke link to pic.png' }).click();
  await view.locator(`tr[data-id="${doomedId}"]`).waitFor({ state: 'detached' });
  assert.equal(await view.locator('tbody tr').count(), 4);
  await shot(admin, 'shares-view');
  await view.getByRole('button', { name: 'Close' }).click();
});

test('a fresh browser unlocks a file link and downloads the same bytes', async (t) => {
  if (!need(fx, t, 'Login')) return;
  assert.ok(links.file, 'the link was not made');
  const page = await newPage(fx);
  try {
    await page.goto(links.doomed);
    await page.getByRole('heading', { name: 'Link not found' }).waitFor();

    await page.goto(links.file);
    await page.getByLabel('Password').fill('not it');
    await page.getByRole('button', { name: 'Open' }).click();
    await page.getByText('Wrong password. Please try again.').waitFor();
    await page.getByLabel('Password').fill('open sesame');
    await page.getByRole('button', { name: 'Open' }).click();
    const button = page.getByRole('link', { name: 'Download data.bin' });
    await button.waitFor();
    const [dl] = await Promise.all([page.waitForEvent('download'), button.click()]);
    const saved = path.join(dir, 'got-data.bin');
    await dl.saveAs(saved);
    assert.equal(dl.suggestedFilename(), 'data.bin');
    assert.equal(sha256File(saved), sha256File(path.join(fx.server.root, 'files', 'data.bin')));
    // The unlock cookie is the page's alone: no script reads it.
    assert.equal(await page.evaluate(() => document.cookie), '');
    await page.reload();
    await button.waitFor();
    await shot(page, 'share-file');
    assert.deepEqual(page.errors, []);
  } finally {
    await page.context().close();
  }
});

test('an image link shows its preview', async (t) => {
  if (!need(fx, t, 'Login')) return;
  const page = await newPage(fx);
  try {
    await page.goto(links.image);
    const img = page.getByRole('img', { name: 'Preview of pic.png' });
    await img.waitFor();
    await page.waitForFunction(() => document.querySelector('.preview-image')?.naturalWidth === 2);
    assert.deepEqual(page.errors, []);
  } finally {
    await page.context().close();
  }
});

test('a folder link lists, opens sub-folders and downloads all as zip', async (t) => {
  if (!need(fx, t, 'Login')) return;
  const page = await newPage(fx);
  try {
    await page.goto(links.folder);
    await page.getByRole('link', { name: 'one.bin', exact: true }).waitFor();
    await page.getByRole('link', { name: 'sub', exact: true }).click();
    await page.getByRole('link', { name: 'two.txt', exact: true }).waitFor();
    const crumbs = page.getByRole('navigation', { name: 'Folder path' });
    await crumbs.locator('[aria-current=page]', { hasText: 'sub' }).waitFor();
    const [one] = await Promise.all([page.waitForEvent('download'), page.getByRole('link', { name: 'Download two.txt' }).click()]);
    const two = path.join(dir, 'got-two.txt');
    await one.saveAs(two);
    assert.equal(fs.readFileSync(two, 'utf8'), 'second file\n');
    await crumbs.getByRole('link', { name: 'album' }).click();
    await page.getByRole('link', { name: 'one.bin', exact: true }).waitFor();

    const [zipDl] = await Promise.all([page.waitForEvent('download'), page.getByRole('link', { name: 'Download all' }).click()]);
    const zip = path.join(dir, 'album.zip');
    await zipDl.saveAs(zip);
    // An independent reader checks the archive and its members' bytes.
    const listing = execFileSync('python3', ['-c', `
import hashlib, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
for n in sorted(z.namelist()):
    if not n.endswith('/'):
        print(n, hashlib.sha256(z.read(n)).hexdigest())
`, zip], { encoding: 'utf8' });
    const files = path.join(fx.server.root, 'files', 'album');
    assert.equal(listing.trim(), [
      `one.bin ${sha256File(path.join(files, 'one.bin'))}`,
      `sub/two.txt ${sha256File(path.join(files, 'sub', 'two.txt'))}`,
    ].join('\n'));
    await shot(page, 'share-folder');
  } finally {
    await page.context().close();
  }
});

test('two files dropped into an upload link arrive and are listed in a receipt', async (t) => {
  if (!need(fx, t, 'Login')) return;
  const page = await newPage(fx);
  try {
    fs.writeFileSync(path.join(fx.server.root, 'files', 'inbox', 'notes.txt'), 'already here');
    const a = makeFile(dir, 'notes.txt', 6 * 1024 * 1024);
    const b = makeFile(dir, 'photo.bin', 1234);
    await page.goto(links.drop);
    await page.getByText('Drop files here, or').waitFor();
    // The folder's contents stay hidden from the recipient.
    assert.equal(await page.getByText('already here').count(), 0);
    await page.locator('#drop-input').setInputFiles([a, b]);
    const receipt = page.getByRole('region', { name: 'Received' });
    await receipt.getByText('photo.bin').waitFor();
    await receipt.getByText('notes (1).txt').waitFor();
    await receipt.getByText('6.00 MiB').waitFor();
    const inbox = path.join(fx.server.root, 'files', 'inbox');
    assert.equal(sha256File(path.join(inbox, 'notes (1).txt')), sha256File(a));
    assert.equal(sha256File(path.join(inbox, 'photo.bin')), sha256File(b));
    assert.equal(fs.readFileSync(path.join(inbox, 'notes.txt'), 'utf8'), 'already here');
    // The receipt survives a reload.
    await page.reload();
    await page.getByRole('region', { name: 'Received' }).getByText('photo.bin').waitFor();
    await shot(page, 'share-drop');
    assert.deepEqual(page.errors, []);
  } finally {
    await page.context().close();
  }
});

test('a drop cut by a reload resumes where it stopped when the file is chosen again', async (t) => {
  if (!need(fx, t, 'Login')) return;
  assert.ok(links.drop, 'the link was not made');
  const page = await newPage(fx);
  try {
    const big = makeFile(dir, 'resume.bin', 10 * 1024 * 1024);
    const offsets = [];
    page.on('request', (req) => {
      if (req.method() !== 'PATCH' || !req.url().includes('/files/chunks')) return;
      const m = /"offset":(\d+)\}$/.exec(req.postData() || '');
      if (m) offsets.push(Number(m[1]));
    });
    // Chunks after the first are held back, so the reload lands mid-drop.
    let held = 0;
    await page.route('**/files/chunks', async (route) => {
      if (route.request().method() === 'PATCH' && held++ > 0) await new Promise((r) => setTimeout(r, 60000));
      await route.continue().catch(() => {});
    });
    await page.goto(links.drop);
    await page.locator('#drop-input').setInputFiles([big]);
    await page.getByText(/^4\.00 MiB of 10\.0 MiB$/).waitFor();
    await page.unroute('**/files/chunks');
    offsets.length = 0;
    await page.reload();
    await page.getByText('"resume.bin" was not finished. Choose the same file again to resume.').waitFor();
    await page.locator('#drop-input').setInputFiles([big]);
    const receipt = page.getByRole('region', { name: 'Received' });
    await receipt.getByText('resume.bin', { exact: true }).waitFor();
    // Resumed, not sent again: the first chunk after the reload starts past
    // what arrived before it (the held chunk may have arrived too).
    assert.ok(offsets[0] >= 4 * 1024 * 1024, `the first chunk after the reload: ${offsets}`);
    assert.equal(sha256File(path.join(fx.server.root, 'files', 'inbox', 'resume.bin')), sha256File(big));
  } finally {
    await page.context().close();
  }
});

test('a name the administrator takes while a drop is sent gives way, and the receipt names where it went', async (t) => {
  if (!need(fx, t, 'Login')) return;
  assert.ok(links.drop, 'the link was not made');
  const page = await newPage(fx);
  try {
    const file = makeFile(dir, 'clash.bin', 5 * 1024 * 1024);
    const inbox = path.join(fx.server.root, 'files', 'inbox');
    // Before the last chunk goes out, the administrator makes the file.
    await page.route('**/files/chunks', async (route) => {
      if (route.request().method() === 'PATCH' && !/"offset":0\}$/.test(route.request().postData() || '')) {
        fs.writeFileSync(path.join(inbox, 'clash.bin'), 'the administrator was first');
      }
      await route.continue().catch(() => {});
    });
    await page.goto(links.drop);
    await page.locator('#drop-input').setInputFiles([file]);
    const receipt = page.getByRole('region', { name: 'Received' });
    await receipt.getByText('clash (1).bin', { exact: true }).waitFor();
    assert.equal(sha256File(path.join(inbox, 'clash (1).bin')), sha256File(file));
    assert.equal(fs.readFileSync(path.join(inbox, 'clash.bin'), 'utf8'), 'the administrator was first');
    assert.deepEqual(page.errors, []);
  } finally {
    await page.context().close();
  }
});
