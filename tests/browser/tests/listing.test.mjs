// The listing of big folders: only the rows in sight are drawn, the header
// stays in sight, sorting and the filter work on all entries, the keyboard
// moves through rows with one Tab stop, and selections act in bulk.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { setup, teardown, need, newPage, signIn, shot, pageApi, listingDrawn } from './harness.mjs';

const BROWSE = ['Login', 'IsAuthed', 'List', 'Mkdir', 'Metadata'];
const BIG = 3000;
const num = (i) => String(i).padStart(4, '0');

let fx;
let page;
before(async () => {
  fx = await setup();
  if (!fx.browser) return;
  // Made on disk: three thousand uploads would test the uploads, not the listing.
  const big = path.join(fx.server.root, 'files', 'big');
  fs.mkdirSync(big, { recursive: true });
  for (let i = 0; i < BIG; i++) fs.writeFileSync(path.join(big, `file-${num(i)}.txt`), 'x'.repeat(i % 97));
  for (const d of ['sub-a', 'sub-b']) fs.mkdirSync(path.join(big, d));
  for (const n of ['Ärger.txt', 'ＦＵＬＬ width.txt', 'straße.md']) fs.writeFileSync(path.join(big, n), n);
  const sel = path.join(fx.server.root, 'files', 'sel');
  fs.mkdirSync(path.join(sel, 'target'), { recursive: true });
  fs.mkdirSync(path.join(sel, 'folder-1'));
  fs.writeFileSync(path.join(sel, 'folder-1', 'inside.txt'), 'inside');
  for (let i = 1; i <= 9; i++) fs.writeFileSync(path.join(sel, `s${i}.txt`), `s${i}`);
  page = await newPage(fx);
});
after(async () => {
  await page?.context().close();
  await teardown(fx);
});

const TOTAL = BIG + 5;
// Counts are written the browser's way: "3,005" in English.
const fmt = (n) => n.toLocaleString('en-US');
const rowNames = () => page.locator('table.files tbody tr').evaluateAll((rs) => rs.map((r) => r.dataset.name));
const active = () => page.evaluate(() => ({
  row: document.activeElement?.closest('tr')?.dataset.name ?? null,
  label: document.activeElement?.getAttribute('aria-label') ?? document.activeElement?.textContent,
}));

async function openFolder(name) {
  await page.goto(`${fx.server.url}/#/${name}`);
  await listingDrawn(page, name.split('/').pop());
}

test('a big folder draws only the rows in sight, with its header and count in sight', async (t) => {
  if (!need(fx, t, ...BROWSE)) return;
  await signIn(page, fx.server.url);
  await openFolder('big');
  assert.equal(await page.locator('.list-count').textContent(), `${fmt(TOTAL)} items`);
  const drawn = await page.locator('table.files tbody tr').count();
  assert.ok(drawn > 10 && drawn < 60, `${drawn} rows drawn`);
  const elements = await page.evaluate(() => document.querySelectorAll('*').length);
  assert.ok(elements < 2000, `${elements} elements on the page`);
  assert.equal(await page.locator('table.files').getAttribute('aria-rowcount'), String(TOTAL + 1));
  // Folders first, then names as people sort them: "Ä" beside "A", numbers by value.
  assert.deepEqual((await rowNames()).slice(0, 4), ['sub-a', 'sub-b', 'Ärger.txt', 'file-0000.txt']);

  // Scrolled to the end, the last rows are drawn in place and the header stays under the top bar.
  await page.evaluate(() => scrollTo(0, document.documentElement.scrollHeight));
  await page.locator('tr[data-name="straße.md"]').waitFor();
  const geo = await page.evaluate(() => {
    const bar = document.querySelector('.topbar').getBoundingClientRect();
    const head = document.querySelector('table.files thead').getBoundingClientRect();
    const last = document.querySelector('tr[data-name="straße.md"]');
    return { barBottom: bar.bottom, headTop: head.top, lastIndex: last.getAttribute('aria-rowindex'), lastBottom: last.getBoundingClientRect().bottom, h: innerHeight };
  });
  assert.ok(Math.abs(geo.headTop - geo.barBottom) <= 1, `the header's top ${geo.headTop} is not under the top bar (${geo.barBottom})`);
  assert.equal(geo.lastIndex, String(TOTAL + 1));
  assert.ok(geo.lastBottom <= geo.h + 1 && geo.lastBottom > geo.h - 120, `the last row ends at ${geo.lastBottom} of ${geo.h}`);
  assert.ok(await page.locator('table.files tbody tr').count() < 60);
  await shot(page, 'big-folder-end');
  assert.equal(await page.getByRole('button', { name: 'Name', exact: true }).isVisible(), true);

  // Sorting works on all entries, not on those drawn: the largest file comes
  // first, the last name of those of equal size when reversed.
  await page.getByRole('button', { name: 'Size', exact: true }).click();
  await page.getByRole('button', { name: 'Size', exact: true }).click();
  await page.evaluate(() => scrollTo(0, 0));
  await page.waitForFunction(() => document.querySelector('table.files tbody tr:nth-child(3)')?.dataset.name === 'file-2909.txt');
  assert.deepEqual((await rowNames()).slice(0, 2), ['sub-b', 'sub-a'], 'folders first, by name reversed');
  await page.getByRole('button', { name: 'Name', exact: true }).click();
  assert.deepEqual(page.errors, []);
});

test('the filter narrows the listing by name, ignoring case and width, and says how many', async (t) => {
  if (!need(fx, t, ...BROWSE)) return;
  await openFolder('big');
  const filter = page.getByLabel('Filter');
  const cases = [
    ['file-12', 100, 'file-1200.txt'],
    ['FILE-0012', 1, 'file-0012.txt'],
    ['är', 1, 'Ärger.txt'],
    ['full', 1, 'ＦＵＬＬ width.txt'],
    ['STRASSE', 0, null], // "ß" folds to itself, not to "ss": no false match
    ['straße', 1, 'straße.md'],
    ['sub', 2, 'sub-a'],
  ];
  for (const [q, n, first] of cases) {
    await filter.fill(q);
    const want = `${n} of ${fmt(TOTAL)} items`;
    await page.locator('.list-count', { hasText: want }).waitFor();
    if (first) assert.equal((await rowNames())[0], first, q);
    else await page.getByText(`No names here contain "${q}".`).waitFor();
  }
  await filter.fill('');
  await page.locator('.list-count', { hasText: `${fmt(TOTAL)} items` }).waitFor();
  // A new folder starts unfiltered.
  await filter.fill('file-2');
  await openFolder('sel');
  assert.equal(await filter.inputValue(), '');
});

test('the keyboard moves between rows and controls with one Tab stop for the grid', async (t) => {
  if (!need(fx, t, ...BROWSE)) return;
  await openFolder('big');
  await page.getByLabel('Filter').focus();
  await page.keyboard.press('Tab'); // the select-all box
  await page.keyboard.press('Tab'); // Name
  await page.keyboard.press('Tab'); // Size
  await page.keyboard.press('Tab'); // Modified
  await page.keyboard.press('Tab');
  assert.deepEqual(await active(), { row: 'sub-a', label: 'sub-a' });
  assert.equal(await page.locator('table.files tbody [tabindex="0"]').count(), 1);

  const steps = [
    ['ArrowDown', 'sub-b'], ['ArrowDown', 'Ärger.txt'], ['ArrowDown', 'file-0000.txt'], ['ArrowUp', 'Ärger.txt'],
    ['End', 'straße.md'], ['ArrowUp', 'ＦＵＬＬ width.txt'], ['Home', 'sub-a'], ['PageDown', null],
  ];
  for (const [key, want] of steps) {
    await page.keyboard.press(key);
    const at = await active();
    if (want) assert.equal(at.row, want, `after ${key}`);
    else assert.ok(at.row?.startsWith('file-'), `after ${key}: ${at.row}`);
    // The focused row is in sight, below the sticky header.
    const seen = await page.evaluate(() => {
      const r = document.activeElement.closest('tr').getBoundingClientRect();
      return r.top >= document.querySelector('table.files thead').getBoundingClientRect().bottom - 1 && r.bottom <= innerHeight + 1;
    });
    assert.ok(seen, `the row after ${key} is out of sight`);
  }
  assert.equal(await page.locator('table.files tbody [tabindex="0"]').count(), 1);
  await page.keyboard.press('End');
  // Right and Left walk the row's controls; Tab leaves the grid at once.
  await page.keyboard.press('ArrowRight');
  assert.equal((await active()).label, 'Download straße.md');
  await page.keyboard.press('ArrowRight');
  assert.equal((await active()).label, 'Rename straße.md');
  await page.keyboard.press('ArrowLeft');
  await page.keyboard.press('ArrowLeft');
  await page.keyboard.press('ArrowLeft');
  assert.equal((await active()).label, 'Select straße.md');
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => !!document.activeElement?.closest('table.files tbody')), false, 'Tab left the grid');
  await page.keyboard.press('Shift+Tab');
  assert.deepEqual(await active(), { row: 'straße.md', label: 'straße.md' });

  // Space selects, Shift with the arrows selects a range, Escape clears; Enter opens a folder.
  await page.keyboard.press('Space');
  assert.equal(await page.locator('tr[data-name="straße.md"]').getAttribute('aria-selected'), 'true');
  await page.getByText('1 selected').waitFor();
  await page.keyboard.press('Shift+ArrowUp');
  await page.keyboard.press('Shift+ArrowUp');
  await page.getByText('3 selected').waitFor();
  assert.deepEqual(await page.locator('tr[aria-selected="true"]').evaluateAll((rs) => rs.map((r) => r.dataset.name)),
    ['file-2999.txt', 'ＦＵＬＬ width.txt', 'straße.md']);
  await page.keyboard.press('Escape');
  await page.getByText('3 selected').waitFor({ state: 'hidden' });
  await page.keyboard.press('Home');
  await page.keyboard.press('Enter');
  await page.getByRole('navigation', { name: 'Folder path' }).locator('[aria-current=page]', { hasText: 'sub-a' }).waitFor();
  assert.equal(await page.locator('h1').textContent(), 'sub-a');
  assert.deepEqual(page.errors, []);
});

test('checkboxes, Shift and Ctrl select ranges, and a selection is deleted or moved in bulk', async (t) => {
  if (!need(fx, t, ...BROWSE, 'Delete', 'Move')) return;
  await openFolder('sel');
  await page.getByLabel('Select s2.txt').click();
  await page.getByLabel('Select s5.txt').click({ modifiers: ['Shift'] });
  await page.getByText('4 selected').waitFor();
  await page.getByRole('link', { name: 's8.txt', exact: true }).click({ modifiers: ['Control'] });
  await page.getByText('5 selected').waitFor();
  assert.deepEqual(await page.locator('tr[aria-selected="true"]').evaluateAll((rs) => rs.map((r) => r.dataset.name)),
    ['s2.txt', 's3.txt', 's4.txt', 's5.txt', 's8.txt']);
  await page.getByRole('link', { name: 's3.txt', exact: true }).click({ modifiers: ['Control'] });
  await page.getByText('4 selected').waitFor();
  assert.equal(await page.getByRole('dialog').count(), 0, 'a Ctrl-click selects instead of opening');

  // Select all takes what the filter shows.
  await page.getByLabel('Filter').fill('s');
  await page.getByLabel('Select all').check();
  await page.getByText('9 selected').waitFor();
  await page.getByLabel('Select all').uncheck();
  await page.getByLabel('Filter').fill('');

  // One entry's Delete starts on Cancel too.
  await page.getByRole('button', { name: 'Delete s4.txt' }).click();
  await page.getByRole('dialog', { name: 'Delete "s4.txt"?' }).waitFor();
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Cancel');
  await page.keyboard.press('Escape');

  // Delete asks with the count, names the folder's content, and starts on Cancel.
  await page.getByLabel('Select s1.txt').check();
  await page.getByLabel('Select folder-1').check();
  await page.getByLabel('Select s9.txt').check();
  await page.getByRole('region', { name: 'Selection' }).getByRole('button', { name: 'Delete…' }).click();
  const dlg = page.getByRole('dialog', { name: 'Delete 3 entries?' });
  await dlg.getByText('3 entries will be deleted, among them one folder with everything in it').waitFor();
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Cancel');
  await shot(page, 'bulk-delete-confirm');
  await page.keyboard.press('Enter');
  await dlg.waitFor({ state: 'detached' });
  assert.equal(await page.locator('tr[data-name="s1.txt"]').count(), 1, 'Cancel keeps them');
  await page.getByRole('region', { name: 'Selection' }).getByRole('button', { name: 'Delete…' }).click();
  await dlg.getByRole('button', { name: 'Delete 3 entries' }).click();
  await page.locator('tr[data-name="folder-1"]').waitFor({ state: 'detached' });
  const root = path.join(fx.server.root, 'files', 'sel');
  for (const n of ['s1.txt', 's9.txt', 'folder-1']) assert.equal(fs.existsSync(path.join(root, n)), false, n);
  assert.equal(fs.existsSync(path.join(root, 's2.txt')), true);

  // Move: the selection goes into a folder picked in the dialog.
  await page.getByLabel('Select s6.txt').check();
  await page.getByLabel('Select s7.txt').check();
  await page.getByRole('region', { name: 'Selection' }).getByRole('button', { name: 'Move…' }).click();
  const mv = page.getByRole('dialog', { name: 'Move 2 entries' });
  await mv.getByRole('button', { name: 'Open folder target' }).click();
  assert.equal(await mv.getByLabel('Destination folder').inputValue(), '/sel/target');
  await mv.getByRole('button', { name: 'Move', exact: true }).click();
  await page.locator('tr[data-name="s6.txt"]').waitFor({ state: 'detached' });
  assert.equal(fs.readFileSync(path.join(root, 'target', 's7.txt'), 'utf8'), 's7');
  await page.getByText('Moved 2 entries to /sel/target.').waitFor();
  assert.equal(await page.getByRole('region', { name: 'Selection' }).isHidden(), true);
  assert.deepEqual(page.errors, []);
});

test('Download as zip asks the zip route for every selected path', async (t) => {
  if (!need(fx, t, ...BROWSE)) return;
  await openFolder('sel');
  await page.getByLabel('Select s2.txt').check();
  await page.getByLabel('Select target').check();
  const [dl] = await Promise.all([
    page.waitForEvent('download'),
    page.getByRole('button', { name: 'Download as zip' }).click(),
  ]);
  const asked = new URL(dl.url());
  assert.equal(asked.pathname, '/v1/fs/zip');
  assert.deepEqual(asked.searchParams.getAll('fp').sort(), ['/sel/s2.txt', '/sel/target']);
  await dl.cancel().catch(() => {});
  await page.getByRole('button', { name: 'Clear selection' }).click();
  assert.equal(await page.locator('tr[aria-selected="true"]').count(), 0);
});

test('modules add a row action and a view through the extension points', async (t) => {
  if (!need(fx, t, ...BROWSE)) return;
  await openFolder('sel');
  await page.evaluate(async () => {
    const ext = await import('./static/js/ext.js');
    window.activated = [];
    ext.registerRowAction({
      id: 'stamp', title: 'Stamp', icon: 'share', label: (name) => `Stamp ${name}`,
      when: (e) => !e.isDir, onActivate: (e, ctx) => window.activated.push([e.name, ctx.path]),
    });
    ext.registerView({
      id: 'stamps', label: 'Stamps', icon: 'share',
      render: (box) => { box.textContent = 'All the stamps'; return () => { window.leftView = true; }; },
    });
  });
  await page.getByRole('button', { name: 'Stamp s2.txt' }).click();
  assert.deepEqual(await page.evaluate(() => window.activated), [['s2.txt', '/sel/s2.txt']]);
  assert.equal(await page.getByRole('button', { name: 'Stamp target' }).count(), 0, '`when` leaves folders out');
  await page.getByRole('navigation', { name: 'Sections' }).getByRole('link', { name: 'Stamps' }).click();
  await page.getByRole('heading', { name: 'Stamps', level: 1 }).waitFor();
  await page.getByText('All the stamps').waitFor();
  assert.equal(new URL(page.url()).hash, '#stamps');
  assert.equal(await page.locator('.listing').isHidden(), true);
  await page.getByRole('navigation', { name: 'Sections' }).getByRole('link', { name: 'Files' }).click();
  await page.locator('tr[data-name="s2.txt"]').waitFor();
  assert.equal(await page.evaluate(() => window.leftView), true);
  assert.equal(new URL(page.url()).hash, '#/sel');
  assert.deepEqual(page.errors, []);
});

test('on a phone each row has one actions menu, and no drop hint shows on touch', async (t) => {
  if (!need(fx, t, ...BROWSE, 'Move')) return;
  const phone = await newPage(fx, { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
  await signIn(phone, fx.server.url);
  await phone.goto(`${fx.server.url}/#/sel`);
  await phone.locator('tr[data-name="s2.txt"]').waitFor();
  assert.equal(await phone.getByRole('button', { name: 'Rename s2.txt' }).count(), 0);
  await phone.getByRole('button', { name: 'Actions for s2.txt' }).click();
  const menu = phone.getByRole('dialog', { name: 'Actions for s2.txt' });
  await shot(phone, 'phone-row-actions');
  await menu.getByRole('button', { name: 'Rename' }).click();
  const rn = phone.getByRole('dialog', { name: 'Rename "s2.txt"' });
  await rn.getByLabel('New name').fill('s2-renamed.txt');
  await rn.getByRole('button', { name: 'Rename' }).click();
  await phone.locator('tr[data-name="s2-renamed.txt"]').waitFor();
  // The header's columns stand over the columns of the rows.
  const cols = await phone.evaluate(() => {
    const x = (sel) => document.querySelector(sel).getBoundingClientRect();
    return { head: x('thead th.c-name').left, row: x('tbody tr td.c-name').left, headSel: x('thead th.c-sel').left, rowSel: x('tbody tr td.c-sel').left };
  });
  assert.ok(Math.abs(cols.head - cols.row) < 2 && Math.abs(cols.headSel - cols.rowSel) < 2, JSON.stringify(cols));
  assert.equal((await pageApi(phone, 'POST', '/v1/fs/dirs', { path: '/sel/empty' })).status, 200);
  await phone.goto(`${fx.server.url}/#/sel/empty`);
  await phone.getByText('This folder is empty').waitFor();
  assert.equal(await phone.getByText('Drop files here').count(), 0);
  await phone.context().close();
});
