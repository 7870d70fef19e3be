// Browsing and arranging files: folders, picker and drop uploads, download,
// rename, move, delete, sorting, and errors that reach the user.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { setup, teardown, need, newPage, signIn, shot, sha256File, makeFile, tempDir, pageApi, listingDrawn } from './harness.mjs';

let fx;
let page;
let dir;
before(async () => {
  fx = await setup();
  dir = tempDir();
  if (fx.browser) {
    page = await newPage(fx);
  }
});
after(async () => {
  await page?.context().close();
  await teardown(fx);
  fs.rmSync(dir, { recursive: true, force: true });
});

const BROWSE = ['Login', 'IsAuthed', 'List', 'Mkdir', 'Metadata'];
const UPLOAD = ['Create', 'UploadChunk', 'UploadStatus', 'ListUploadings'];

const row = (name) => page.locator('table.files tbody tr', { has: page.locator(`[data-name="${name}"]`) }).or(page.locator(`table.files tbody tr[data-name="${name}"]`));
const names = () => page.locator('table.files tbody tr').evaluateAll((rows) => rows.map((r) => r.dataset.name));

async function uploadByPicker(files) {
  await page.locator('#upload-input').setInputFiles(files);
  for (const f of files) {
    await page.locator('table.files tbody tr', { hasText: path.basename(f) }).first().waitFor();
  }
}

test('a folder is made, opened and left by its breadcrumbs', async (t) => {
  if (!need(fx, t, ...BROWSE)) return;
  await signIn(page, fx.server.url);
  await page.getByText('This folder is empty').waitFor();
  await page.getByRole('button', { name: 'New folder' }).click();
  const dlg = page.getByRole('dialog', { name: 'New folder' });
  await dlg.getByLabel('Folder name').fill('a/b');
  await dlg.getByRole('button', { name: 'Create' }).click();
  await dlg.getByText('A name cannot contain "/".').waitFor();
  await dlg.getByLabel('Folder name').fill('Reports');
  await dlg.getByRole('button', { name: 'Create' }).click();
  await page.getByRole('link', { name: 'Reports' }).click();
  const crumbs = page.getByRole('navigation', { name: 'Folder path' });
  await crumbs.locator('[aria-current=page]', { hasText: 'Reports' }).waitFor();
  assert.equal(new URL(page.url()).hash, '#/Reports');
  await page.getByText('This folder is empty').waitFor();

  // Reloading keeps the folder.
  await page.reload();
  await crumbs.locator('[aria-current=page]', { hasText: 'Reports' }).waitFor();
  await crumbs.getByRole('link', { name: 'Files' }).click();
  // Back in Files once the folder is a row again: its breadcrumb is a link of
  // the same name until the client has followed the link.
  await page.locator('tr[data-name="Reports"]').waitFor();
  assert.deepEqual(page.errors, []);
});

test('files uploaded by the picker are listed and download byte for byte', async (t) => {
  if (!need(fx, t, ...BROWSE, ...UPLOAD, 'Download')) return;
  const small = path.join(dir, 'notes.txt');
  fs.writeFileSync(small, 'hello, ferry\n');
  const bin = makeFile(dir, 'data.bin', 300 * 1024 + 7);
  const empty = path.join(dir, 'empty.txt');
  fs.writeFileSync(empty, '');
  await uploadByPicker([small, bin, empty]);
  await page.locator('tr[data-name="notes.txt"] .c-size', { hasText: '13 B' }).waitFor();
  await page.locator('tr[data-name="data.bin"] .c-size', { hasText: '300 KiB' }).waitFor();
  await page.locator('tr[data-name="empty.txt"] .c-size', { hasText: '0 B' }).waitFor();
  await shot(page, 'listing');

  for (const f of [bin, small, empty]) {
    const name = path.basename(f);
    const [download] = await Promise.all([
      page.waitForEvent('download'),
      page.getByRole('link', { name: `Download ${name}` }).click(),
    ]);
    const saved = path.join(dir, `downloaded-${name}`);
    await download.saveAs(saved);
    assert.equal(sha256File(saved), sha256File(f), name);
  }
  assert.deepEqual(page.errors, []);
});

test('folders come first and the listing sorts by name, size and date', async (t) => {
  if (!need(fx, t, ...BROWSE)) return;
  await page.locator('tr[data-name="data.bin"]').waitFor();
  const order = await names();
  assert.equal(order[0], 'Reports');
  assert.deepEqual(order.slice(1), ['data.bin', 'empty.txt', 'notes.txt']);
  await page.getByRole('button', { name: 'Size', exact: true }).click();
  assert.deepEqual(await names(), ['Reports', 'empty.txt', 'notes.txt', 'data.bin']);
  await page.getByRole('button', { name: 'Size', exact: true }).click();
  assert.deepEqual(await names(), ['Reports', 'data.bin', 'notes.txt', 'empty.txt']);
  assert.equal(await page.locator('th[data-sort=size]').getAttribute('aria-sort'), 'descending');
  await page.getByRole('button', { name: 'Name', exact: true }).click();
  assert.deepEqual(await names(), ['Reports', 'data.bin', 'empty.txt', 'notes.txt']);
  await page.getByRole('button', { name: 'Name', exact: true }).click();
  assert.deepEqual(await names(), ['Reports', 'notes.txt', 'empty.txt', 'data.bin']);
  await page.getByRole('button', { name: 'Modified', exact: true }).click();
  assert.equal((await names())[0], 'Reports');
  await page.getByRole('button', { name: 'Name', exact: true }).click();
});

test('an upload onto an existing name is refused with a clear message', async (t) => {
  if (!need(fx, t, ...BROWSE, ...UPLOAD)) return;
  const again = path.join(tempDir(), 'notes.txt');
  fs.writeFileSync(again, 'another text');
  await page.locator('#upload-input').setInputFiles([again]);
  // Asked what to do about the name, the user leaves it undecided: the
  // upload then stops with the reason, to be resumed once the way is clear.
  await page.getByRole('dialog', { name: '"notes.txt" already exists' }).getByRole('button', { name: 'Cancel' }).click();
  const item = page.locator('.upload.s-error', { hasText: 'notes.txt' });
  await item.getByText('already exists').waitFor();
  await page.locator('tr[data-name="notes.txt"] .c-size', { hasText: '13 B' }).waitFor();
  await shot(page, 'upload-exists');
  await item.getByRole('button', { name: /Dismiss/ }).click();
  assert.equal(await item.count(), 0);

  // Cancelled instead, a refused upload that never reached the server asks it
  // nothing (a user without any upload record would get an error reply).
  const deletes = [];
  const onRequest = (r) => { if (r.method() === 'DELETE' && r.url().includes('/v1/fs/uploadings')) deletes.push(r.url()); };
  page.on('request', onRequest);
  await page.locator('#upload-input').setInputFiles([again]);
  await page.getByRole('dialog', { name: '"notes.txt" already exists' }).getByRole('button', { name: 'Cancel' }).click();
  await item.getByText('already exists').waitFor();
  await item.getByRole('button', { name: 'Cancel upload of notes.txt' }).click();
  await page.getByText('Upload of "notes.txt" cancelled.').waitFor();
  page.off('request', onRequest);
  assert.equal(await item.count(), 0);
  assert.deepEqual(deletes, []);
});

test('entries are renamed and moved, and a bad destination is explained', async (t) => {
  if (!need(fx, t, ...BROWSE, 'Move')) return;
  await page.getByRole('button', { name: 'Rename notes.txt' }).click();
  let dlg = page.getByRole('dialog', { name: 'Rename "notes.txt"' });
  await dlg.getByLabel('New name').fill('data.bin');
  await dlg.getByRole('button', { name: 'Rename' }).click();
  await dlg.getByText('file already exists').waitFor();
  await dlg.getByLabel('New name').fill('minutes.txt');
  await dlg.getByRole('button', { name: 'Rename' }).click();
  await page.locator('tr[data-name="minutes.txt"]').waitFor();
  assert.equal(await page.locator('tr[data-name="notes.txt"]').count(), 0);

  await page.getByRole('button', { name: 'Move minutes.txt' }).click();
  dlg = page.getByRole('dialog', { name: 'Move "minutes.txt"' });
  await dlg.getByLabel('Destination folder').fill('/nowhere');
  await dlg.getByRole('button', { name: 'Move', exact: true }).click();
  await dlg.getByText('The folder "/nowhere" was not found').waitFor();
  await shot(page, 'move-error');
  // The folder list under the field picks the destination too.
  await dlg.getByLabel('Destination folder').fill('/');
  await page.keyboard.press('Escape');
  await page.getByRole('button', { name: 'Move minutes.txt' }).click();
  await dlg.getByRole('button', { name: 'Open folder Reports' }).click();
  assert.equal(await dlg.getByLabel('Destination folder').inputValue(), '/Reports');
  await dlg.getByText('No folders inside.').waitFor();
  await dlg.getByRole('button', { name: 'Up one folder' }).click();
  await dlg.getByRole('button', { name: 'Open folder Reports' }).click();
  await dlg.getByRole('button', { name: 'Move', exact: true }).click();
  await page.locator('tr[data-name="minutes.txt"]').waitFor({ state: 'detached' });

  await page.getByRole('link', { name: 'Reports' }).click();
  await page.locator('tr[data-name="minutes.txt"] .c-size', { hasText: '13 B' }).waitFor();
  const meta = await pageApi(page, 'GET', '/v1/fs/metadata?fp=/Reports/minutes.txt');
  assert.equal(meta.status, 200);
  assert.equal(meta.json.size, 13);
  await page.getByRole('navigation', { name: 'Folder path' }).getByRole('link', { name: 'Files' }).click();
  await page.locator('tr[data-name="data.bin"]').waitFor();
  assert.deepEqual(page.errors, []);
});

test('deleting asks first, and a folder goes with its content', async (t) => {
  if (!need(fx, t, ...BROWSE, 'Delete')) return;
  await page.getByRole('button', { name: 'Delete empty.txt' }).click();
  let dlg = page.getByRole('dialog', { name: 'Delete "empty.txt"?' });
  await dlg.getByText('cannot be undone').waitFor();
  await shot(page, 'delete-confirm');
  await dlg.getByRole('button', { name: 'Cancel' }).click();
  assert.equal(await page.locator('tr[data-name="empty.txt"]').count(), 1);

  await page.getByRole('button', { name: 'Delete empty.txt' }).click();
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('tr[data-name="empty.txt"]').count(), 1);

  await page.getByRole('button', { name: 'Delete empty.txt' }).click();
  dlg = page.getByRole('dialog', { name: 'Delete "empty.txt"?' });
  await dlg.getByRole('button', { name: 'Delete' }).click();
  await page.locator('tr[data-name="empty.txt"]').waitFor({ state: 'detached' });

  await page.getByRole('button', { name: 'Delete Reports' }).click();
  dlg = page.getByRole('dialog', { name: 'Delete "Reports"?' });
  await dlg.getByText('everything in it').waitFor();
  await dlg.getByRole('button', { name: 'Delete' }).click();
  await page.locator('tr[data-name="Reports"]').waitFor({ state: 'detached' });
  const gone = await pageApi(page, 'GET', '/v1/fs/metadata?fp=/Reports/minutes.txt');
  assert.notEqual(gone.status, 200);
  assert.deepEqual(page.errors, []);
});

test('files dropped on the page are uploaded to the open folder', async (t) => {
  if (!need(fx, t, ...BROWSE, ...UPLOAD, 'Download')) return;
  await page.evaluate(() => {
    const dt = new DataTransfer();
    dt.items.add(new File(['first dropped file'], 'drop-1.txt', { type: 'text/plain' }));
    dt.items.add(new File([new Uint8Array(5000).fill(42)], 'drop-2.bin'));
    const target = document.querySelector('.listing');
    for (const type of ['dragenter', 'dragover', 'drop']) {
      target.dispatchEvent(new DragEvent(type, { dataTransfer: dt, bubbles: true, cancelable: true }));
    }
  });
  await page.locator('tr[data-name="drop-1.txt"] .c-size', { hasText: '18 B' }).waitFor();
  await page.locator('tr[data-name="drop-2.bin"] .c-size', { hasText: '4.88 KiB' }).waitFor();
  assert.equal(await page.locator('.drop-overlay').isHidden(), true);
  const r = await page.evaluate(async () => (await (await fetch('/v1/fs/files?fp=/drop-1.txt')).text()));
  assert.equal(r, 'first dropped file');
});

test('names with spaces, symbols and non-ASCII letters survive every step', async (t) => {
  if (!need(fx, t, ...BROWSE, ...UPLOAD, 'Download', 'Move')) return;
  const folder = 'Über & co #1 %20';
  const file = path.join(tempDir(), 'a b?c+d=é.txt');
  fs.writeFileSync(file, 'odd names\n');
  await page.getByRole('button', { name: 'New folder' }).click();
  const dlg = page.getByRole('dialog', { name: 'New folder' });
  await dlg.getByLabel('Folder name').fill(folder);
  await dlg.getByRole('button', { name: 'Create' }).click();
  await page.getByRole('link', { name: folder }).click();
  await page.getByRole('navigation', { name: 'Folder path' }).locator('[aria-current=page]', { hasText: folder }).waitFor();
  await page.reload();
  await page.getByRole('navigation', { name: 'Folder path' }).locator('[aria-current=page]', { hasText: folder }).waitFor();
  await page.locator('#upload-input').setInputFiles([file]);
  const name = path.basename(file);
  await page.locator(`tr[data-name="${name}"]`).waitFor();
  const [download] = await Promise.all([
    page.waitForEvent('download'),
    page.getByRole('link', { name: `Download ${name}` }).click(),
  ]);
  const saved = path.join(dir, 'odd-download.txt');
  await download.saveAs(saved);
  assert.equal(fs.readFileSync(saved, 'utf8'), 'odd names\n');
  assert.equal(fs.readFileSync(path.join(fx.server.root, 'files', folder, name), 'utf8'), 'odd names\n');

  await page.getByRole('button', { name: `Rename ${name}` }).click();
  const rn = page.getByRole('dialog', { name: `Rename "${name}"` });
  await rn.getByLabel('New name').fill('100% #done?.txt');
  await rn.getByRole('button', { name: 'Rename' }).click();
  await page.locator('tr[data-name="100% #done?.txt"]').waitFor();
  assert.ok(fs.existsSync(path.join(fx.server.root, 'files', folder, '100% #done?.txt')));
  await page.getByRole('navigation', { name: 'Folder path' }).getByRole('link', { name: 'Files' }).click();
  await page.locator(`tr[data-name="${folder}"]`).waitFor();
  assert.deepEqual(page.errors, []);
});

test('the listing works by keyboard alone', async (t) => {
  if (!need(fx, t, ...BROWSE)) return;
  // The skip link only moves the focus: the hash names the open folder.
  const at = page.url();
  await page.locator('.skip-link').focus();
  await page.keyboard.press('Enter');
  assert.equal(page.url(), at);
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement?.closest('main')?.id), 'main');

  await page.getByRole('button', { name: 'New folder' }).focus();
  await page.keyboard.press('Enter');
  const dlg = page.getByRole('dialog', { name: 'New folder' });
  await page.keyboard.type('Keys');
  await page.keyboard.press('Enter');
  await dlg.waitFor({ state: 'detached' });
  // The focus lands on the new folder, so Enter opens it.
  await page.waitForFunction(() => document.activeElement?.textContent === 'Keys');
  await page.keyboard.press('Enter');
  const crumbs = page.getByRole('navigation', { name: 'Folder path' });
  await crumbs.locator('[aria-current=page]', { hasText: 'Keys' }).waitFor();

  // Moving by the folder list of the Move dialog: opening a folder there
  // keeps the focus in the list instead of dropping it out of the dialog.
  await crumbs.getByRole('link', { name: 'Files' }).focus();
  await page.keyboard.press('Enter');
  // Focused before the listing settles, the button can be redrawn away from under the Enter.
  await listingDrawn(page, 'Files');
  await page.getByRole('button', { name: 'Move drop-2.bin' }).focus();
  await page.keyboard.press('Enter');
  const mv = page.getByRole('dialog', { name: 'Move "drop-2.bin"' });
  await mv.getByRole('button', { name: 'Open folder Keys' }).waitFor();
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Open folder Keys');
  await page.keyboard.press('Enter');
  await mv.getByText('No folders inside.').waitFor();
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Up one folder');
  assert.equal(await mv.getByLabel('Destination folder').inputValue(), '/Keys');
  await page.keyboard.press('Tab');
  await page.keyboard.press('Tab');
  await page.keyboard.press('Enter');
  await mv.waitFor({ state: 'detached' });
  await page.locator('tr[data-name="drop-2.bin"]').waitFor({ state: 'detached' });
  assert.equal((await pageApi(page, 'GET', '/v1/fs/metadata?fp=/Keys/drop-2.bin')).status, 200);

  // The listing redrawn under the focus, as when an upload ends, keeps it where it was.
  await page.getByRole('button', { name: 'Rename data.bin' }).focus();
  const late = path.join(tempDir(), 'while-focused.txt');
  fs.writeFileSync(late, 'late');
  await page.locator('#upload-input').setInputFiles([late]);
  await page.locator('tr[data-name="while-focused.txt"]').waitFor();
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Rename data.bin');

  // An upload that ends while a folder is being made asks for a newer listing:
  // the older one, answered first, must not hand the focus to a listing
  // without the folder (it would go to the first row, "Keys").
  // Listings in the order asked: the one after the folder was made (held), the
  // upload's check of the names already there (let through), the one the
  // finished upload asks for (held).
  const held = [];
  const plan = ['hold', 'pass', 'hold'];
  let heldAll;
  const bothHeld = new Promise((resolve) => { heldAll = resolve; });
  await page.route('**/v1/fs/dirs?*', (route) => {
    if (plan.shift() !== 'hold') return route.continue();
    held.push(route);
    if (held.length === 2) heldAll();
  });
  await page.getByRole('button', { name: 'New folder' }).focus();
  await page.keyboard.press('Enter');
  await page.keyboard.type('Later');
  await page.keyboard.press('Enter');
  await page.locator('.toast', { hasText: 'Folder "Later" created.' }).waitFor();
  const during = path.join(tempDir(), 'during-mkdir.txt');
  fs.writeFileSync(during, 'during');
  await page.locator('#upload-input').setInputFiles([during]);
  await bothHeld;
  const older = held[0];
  const finished = page.waitForEvent('requestfinished', (r) => r === older.request());
  await older.fulfill({ response: await older.fetch() });
  await finished;
  await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
  await held[1].continue();
  await page.unroute('**/v1/fs/dirs?*');
  await page.locator('tr[data-name="during-mkdir.txt"]').waitFor();
  await dlg.waitFor({ state: 'detached' });
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Later');
});

test('the phone-sized and dark screens render', async (t) => {
  if (!need(fx, t, ...BROWSE)) return;
  const phone = await newPage(fx, { viewport: { width: 390, height: 844 }, colorScheme: 'dark', isMobile: true, hasTouch: true });
  await signIn(phone, fx.server.url);
  await phone.locator('tr[data-name="drop-1.txt"]').waitFor();
  const overflow = await phone.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  assert.ok(overflow <= 0, `the page scrolls sideways by ${overflow}px on a phone`);
  const bg = await phone.evaluate(() => getComputedStyle(document.body).backgroundColor);
  assert.notEqual(bg, 'rgb(246, 247, 248)', 'the dark theme follows the system');
  await shot(phone, 'phone-dark');
  if (fx.have.has('Create') && fx.have.has('UploadChunk')) {
    const long = path.join(dir, 'a-rather-long-file-name-that-has-to-wrap-somewhere-on-a-phone.txt');
    fs.writeFileSync(long, 'x'.repeat(1000));
    await phone.locator('#upload-input').setInputFiles([long]);
    await phone.locator('.upload.s-done').waitFor();
    await phone.locator(`tr[data-name="${path.basename(long)}"]`).waitFor();
    const wide = await phone.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
    assert.ok(wide <= 0, `with uploads the page scrolls sideways by ${wide}px`);
    await shot(phone, 'phone-uploads');
  }
  await phone.context().close();
});

// Names that a careless link, query string or display would break.
const ODD_NAMES = [
  'with space.txt', 'two  spaces.txt', ' leading space.txt', 'ünïcødé 文件.txt', 'emoji 😀.txt',
  'hash#tag.txt', 'what?.txt', '100%.txt', 'a&b=c.txt', 'plus+sign.txt', '%41%2F.txt',
];

test('many files picked at once keep their exact names and every control stays reachable', async (t) => {
  if (!need(fx, t, ...BROWSE, ...UPLOAD, 'Download')) return;
  const src = tempDir();
  const files = ODD_NAMES.map((n, i) => {
    const f = path.join(src, n);
    fs.writeFileSync(f, `file ${i}: ${n}\n`);
    return f;
  });
  const zero = path.join(src, 'zero.bin');
  fs.writeFileSync(zero, '');
  files.push(zero, makeFile(src, 'larger.bin', 3 * 1024 * 1024 + 1));
  if (page.url() === 'about:blank') await signIn(page, fx.server.url);
  assert.equal((await pageApi(page, 'POST', '/v1/fs/dirs', { path: '/many' })).status, 200);
  await page.goto(`${fx.server.url}/#/many`);
  await page.getByText('This folder is empty').waitFor();
  page.consoleErrors.length = 0;

  await page.locator('#upload-input').setInputFiles(files);
  await page.waitForFunction((want) => {
    const done = new Set([...document.querySelectorAll('.upload.s-done .upl-name')].map((e) => e.textContent));
    return want.every((n) => done.has(n));
  }, files.map((f) => path.basename(f)), { timeout: 60000 });
  await page.waitForFunction((n) => document.querySelectorAll('table.files tbody tr').length === n, files.length);

  // The notices the uploads leave stay in a corner: the main buttons are
  // not under them and most of the screen is free.
  const { covered, noticeShare } = await page.evaluate(() => ({
    covered: [...document.querySelectorAll('.topbar button, .toolbar-actions .btn')].filter((el) => {
      const r = el.getBoundingClientRect();
      return !el.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2));
    }).map((el) => el.getAttribute('aria-label') || el.textContent.trim()),
    noticeShare: document.getElementById('toasts').getBoundingClientRect().height / innerHeight,
  }));
  await shot(page, 'many-uploaded');
  assert.deepEqual(covered, [], 'buttons under other elements');
  assert.ok(noticeShare < 0.35, `the notices take ${Math.round(noticeShare * 100)}% of the screen's height`);

  for (const f of files) {
    const name = path.basename(f);
    const shown = await page.locator(`tr[data-name="${name}"] .entry-name`).innerText();
    assert.equal(shown, name, 'the listing shows the name as it is');
    // The link is fetched rather than clicked: this headless browser never
    // starts the eleventh download in a row from one page.
    const link = page.locator(`tr[data-name="${name}"]`).getByRole('link', { name: `Download ${name}`, exact: true });
    assert.equal(await link.getAttribute('download'), name);
    const got = await link.evaluate(async (a) => {
      const r = await fetch(a.href);
      const digest = await crypto.subtle.digest('SHA-256', await r.arrayBuffer());
      return { status: r.status, sha: [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, '0')).join('') };
    });
    assert.deepEqual(got, { status: 200, sha: sha256File(f) }, `${name} as downloaded`);
  }
  // Picked again, a file is refused as existing; deleted, Resume sends it at once.
  const again = path.basename(files[0]);
  await page.locator('#upload-input').setInputFiles([files[0]]);
  await page.getByRole('dialog', { name: `"${again}" already exists` }).getByRole('button', { name: 'Cancel' }).click();
  const refused = page.locator('.upload.s-error', { hasText: again });
  await refused.getByText('already exists').waitFor();
  await page.getByRole('button', { name: `Delete ${again}` }).click();
  await page.getByRole('dialog', { name: `Delete "${again}"?` }).getByRole('button', { name: 'Delete' }).click();
  await page.locator(`tr[data-name="${again}"]`).waitFor({ state: 'detached' });
  await refused.getByRole('button', { name: `Resume upload of ${again}` }).click();
  await page.locator(`tr[data-name="${again}"]`).waitFor();
  assert.equal(await page.locator('.upload.s-done', { hasText: again }).count(), 2);

  // Finding out whether a name is taken must not fill the console with failed requests.
  assert.deepEqual(page.consoleErrors, []);
  assert.deepEqual(page.errors, []);
  await page.getByRole('navigation', { name: 'Folder path' }).getByRole('link', { name: 'Files' }).click();
});
