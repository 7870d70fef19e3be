// Opening files in the page: images with previous/next, text (its first MiB,
// as text even when it is HTML), PDF, audio and video through the download
// route with Range; everything else downloads. Icons follow the file type.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';
import { setup, teardown, need, newPage, signIn, shot, sha256File, tempDir } from './harness.mjs';

const NEEDS = ['Login', 'IsAuthed', 'List', 'Download'];
// A 1x1 PNG.
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');
const MiB = 1024 * 1024;

/** One second of 8 kHz, 8-bit mono silence as a WAV file. */
function wav() {
  const n = 8000;
  const b = Buffer.alloc(44 + n, 128);
  b.write('RIFF', 0); b.writeUInt32LE(36 + n, 4); b.write('WAVEfmt ', 8);
  b.writeUInt32LE(16, 16); b.writeUInt16LE(1, 20); b.writeUInt16LE(1, 22);
  b.writeUInt32LE(8000, 24); b.writeUInt32LE(8000, 28); b.writeUInt16LE(1, 32); b.writeUInt16LE(8, 34);
  b.write('data', 36); b.writeUInt32LE(n, 40);
  return b;
}

const PDF = `%PDF-1.4
1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj
2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj
3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]>>endobj
trailer<</Root 1 0 R>>
%%EOF
`;

let fx;
let page;
let src;
before(async () => {
  fx = await setup();
  if (!fx.browser) return;
  src = path.join(fx.server.root, 'files', 'view');
  fs.mkdirSync(src, { recursive: true });
  for (const n of ['a.png', 'b.png', 'c.png']) fs.writeFileSync(path.join(src, n), PNG);
  fs.writeFileSync(path.join(src, 'notes.txt'), 'first line\nsecond line\n');
  fs.writeFileSync(path.join(src, 'main.cpp'), 'int main() { return 0; }\n');
  fs.writeFileSync(path.join(src, 'page.html'), '<h1>Hello</h1><script>window.parent.pwned = 1; window.top.pwned = 1;</script>\n');
  fs.writeFileSync(path.join(src, 'long.log'), Buffer.alloc(MiB + MiB / 2, 'abcdefghi\n'));
  fs.writeFileSync(path.join(src, 'doc.pdf'), PDF);
  fs.writeFileSync(path.join(src, 'tone.wav'), wav());
  fs.writeFileSync(path.join(src, 'clip.webm'), crypto.randomBytes(4096));
  fs.writeFileSync(path.join(src, 'data.bin'), crypto.randomBytes(3000));
  fs.writeFileSync(path.join(src, 'pack.zip'), 'PK');
  fs.mkdirSync(path.join(src, 'inner'));
  page = await newPage(fx);
});
after(async () => {
  await page?.context().close();
  await teardown(fx);
});

const viewer = () => page.getByRole('dialog');
async function openByClick(name) {
  await page.getByRole('link', { name, exact: true }).click();
  await page.getByRole('dialog', { name }).waitFor();
  return page.getByRole('dialog', { name });
}
async function closeViewer(name) {
  await page.keyboard.press('Escape');
  await viewer().waitFor({ state: 'detached' });
  // The focus goes back to the row of the file that was shown last.
  assert.equal(await page.evaluate(() => document.activeElement?.closest('tr')?.dataset.name), name);
}

test('rows show the icon of their file type', async (t) => {
  if (!need(fx, t, ...NEEDS)) return;
  await signIn(page, fx.server.url);
  await page.goto(`${fx.server.url}/#/view`);
  await page.locator('tr[data-name="a.png"]').waitFor();
  const cases = {
    'a.png': 'image', 'notes.txt': 'text', 'main.cpp': 'code', 'doc.pdf': 'pdf', 'tone.wav': 'audio',
    'clip.webm': 'video', 'pack.zip': 'archive', 'data.bin': 'file', inner: 'folder',
  };
  for (const [name, want] of Object.entries(cases)) {
    assert.equal(await page.locator(`tr[data-name="${name}"] .entry-name .icon`).getAttribute('data-i'), want, name);
  }
});

test('images open in the viewer and step through the folder', async (t) => {
  if (!need(fx, t, ...NEEDS)) return;
  let dlg = await openByClick('b.png');
  await dlg.getByText('2 of 3').waitFor();
  const img = dlg.getByRole('img', { name: 'b.png' });
  await page.waitForFunction(() => document.querySelector('dialog img')?.naturalWidth === 1);
  assert.match(await img.getAttribute('src'), /v1\/fs\/files\?fp=%2Fview%2Fb\.png$/);
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Close');
  await shot(page, 'viewer-image');
  await dlg.getByRole('button', { name: 'Next' }).click();
  dlg = page.getByRole('dialog', { name: 'c.png' });
  await dlg.getByText('3 of 3').waitFor();
  await page.keyboard.press('ArrowRight');
  await page.getByRole('dialog', { name: 'a.png' }).getByText('1 of 3').waitFor();
  await page.getByRole('button', { name: 'Previous' }).click();
  await page.getByRole('dialog', { name: 'c.png' }).waitFor();

  // Download gives the very bytes.
  const [dl] = await Promise.all([page.waitForEvent('download'), page.getByRole('link', { name: 'Download c.png' }).last().click()]);
  const saved = path.join(tempDir(), 'c.png');
  await dl.saveAs(saved);
  assert.equal(sha256File(saved), sha256File(path.join(src, 'c.png')));
  await closeViewer('c.png');
});

test('text opens as text, HTML included, and only its first MiB is fetched', async (t) => {
  if (!need(fx, t, ...NEEDS)) return;
  const ranges = [];
  page.on('request', (r) => { if (r.url().includes('/v1/fs/files?')) ranges.push([decodeURIComponent(r.url().split('fp=')[1]), r.headers().range]); });
  let dlg = await openByClick('notes.txt');
  await dlg.locator('pre', { hasText: 'second line' }).waitFor();
  await closeViewer('notes.txt');

  // Enter on the focused row opens it too.
  await page.locator('tr[data-name="page.html"] .entry-name').focus();
  await page.keyboard.press('Enter');
  dlg = page.getByRole('dialog', { name: 'page.html' });
  await dlg.locator('pre', { hasText: '<script>window.parent.pwned = 1;' }).waitFor();
  assert.equal(await dlg.locator('iframe').count(), 0);
  assert.equal(await page.evaluate(() => window.pwned), undefined, 'the uploaded page ran in the client');
  await shot(page, 'viewer-text');
  await closeViewer('page.html');

  dlg = await openByClick('long.log');
  await dlg.getByText('Showing the first 1.00 MiB of 1.50 MiB').waitFor();
  const shown = await dlg.locator('pre').evaluate((p) => p.textContent.length);
  assert.equal(shown, MiB);
  assert.deepEqual(ranges.find(([p]) => p === '/view/long.log'), ['/view/long.log', 'bytes=0-1048575']);
  await closeViewer('long.log');
});

test('PDF, audio and video play from the download route, streamed by Range', async (t) => {
  if (!need(fx, t, ...NEEDS)) return;
  const media = [];
  page.on('request', (r) => { if (r.url().includes('/v1/fs/files?')) media.push([decodeURIComponent(r.url().split('fp=')[1]), r.headers().range]); });
  let dlg = await openByClick('doc.pdf');
  assert.match(await dlg.locator('iframe').getAttribute('src'), /fp=%2Fview%2Fdoc\.pdf$/);
  await closeViewer('doc.pdf');

  dlg = await openByClick('tone.wav');
  await page.waitForFunction(() => document.querySelector('dialog audio')?.readyState >= 1);
  assert.equal(await page.evaluate(() => Math.round(document.querySelector('dialog audio').duration)), 1);
  await shot(page, 'viewer-audio');
  await closeViewer('tone.wav');

  // The player's request, not its state: a busy machine may close the
  // viewer between the player starting to load and its request going out.
  const clipAsked = page.waitForRequest((r) => r.url().includes(`fp=${encodeURIComponent('/view/clip.webm')}`));
  dlg = await openByClick('clip.webm');
  await dlg.locator('video[controls]').waitFor();
  await clipAsked;
  await closeViewer('clip.webm');
  for (const name of ['/view/tone.wav', '/view/clip.webm']) {
    assert.ok(media.some(([p, range]) => p === name && /^bytes=0-/.test(range || '')), `${name} was not asked for by Range: ${JSON.stringify(media)}`);
  }
});

test('other files download when clicked', async (t) => {
  if (!need(fx, t, ...NEEDS)) return;
  const [dl] = await Promise.all([page.waitForEvent('download'), page.getByRole('link', { name: 'data.bin', exact: true }).click()]);
  const saved = path.join(tempDir(), 'data.bin');
  await dl.saveAs(saved);
  assert.equal(sha256File(saved), sha256File(path.join(src, 'data.bin')));
  assert.equal(await viewer().count(), 0);
  assert.deepEqual(page.errors, []);
});
