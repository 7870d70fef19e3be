// The client served under /files/ by nginx with the shipped sub-path site
// file (X-Forwarded-Prefix): it loads, signs in, browses, uploads and
// downloads, and every request it makes stays under /files/.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { setup, teardown, need, newPage, signIn, sha256File, makeFile, tempDir } from '../tests/harness.mjs';
import { startNginx } from './nginx.mjs';

const NEEDS = ['Login', 'IsAuthed', 'List', 'Mkdir', 'Create', 'UploadChunk', 'UploadStatus', 'ListUploadings', 'Download'];

let fx;
let ngx;
let dir;
before(async () => {
  fx = await setup();
  dir = tempDir();
  if (!fx.skipReason) ngx = await startNginx('ferrydock-subpath.conf', fx.server.url);
});
after(async () => {
  await ngx?.stop();
  await teardown(fx);
  fs.rmSync(dir, { recursive: true, force: true });
});

test('under /files/ the client signs in, browses, uploads and downloads', { timeout: 300000 }, async (t) => {
  need(fx, t, ...NEEDS);
  const page = await newPage(fx, { ignoreHTTPSErrors: true });
  // /files without its slash is sent on to /files/ (the page's URLs are
  // relative to it).
  const res = await page.goto(`${ngx.origin}/files`);
  assert.equal(new URL(page.url()).pathname, '/files/');
  assert.equal(res.status(), 200);
  const paths = [];
  page.on('request', (req) => paths.push(new URL(req.url()).pathname));
  await signIn(page, `${ngx.origin}/files`);

  await page.getByRole('button', { name: 'New folder' }).click();
  const dlg = page.getByRole('dialog', { name: 'New folder' });
  await dlg.getByLabel('Folder name').fill('Reports');
  await dlg.getByRole('button', { name: 'Create' }).click();
  await page.getByRole('link', { name: 'Reports' }).click();
  const crumbs = page.getByRole('navigation', { name: 'Folder path' });
  await crumbs.locator('[aria-current=page]', { hasText: 'Reports' }).waitFor();
  await page.getByText('This folder is empty').waitFor();

  const src = makeFile(dir, 'minutes.bin', 3 * 1024 * 1024 + 11);
  await page.locator('#upload-input').setInputFiles([src]);
  await page.locator('.upload.s-done', { hasText: 'minutes.bin' }).waitFor({ timeout: 120000 });
  await page.locator('tr[data-name="minutes.bin"]').waitFor();
  assert.equal(sha256File(path.join(fx.server.root, 'files', 'Reports', 'minutes.bin')), sha256File(src));

  const [dl] = await Promise.all([
    page.waitForEvent('download'),
    page.getByRole('link', { name: 'Download minutes.bin' }).click(),
  ]);
  const saved = path.join(dir, 'downloaded.bin');
  await dl.saveAs(saved);
  assert.equal(sha256File(saved), sha256File(src));

  // A reload keeps the session and the folder.
  await page.reload();
  await crumbs.locator('[aria-current=page]', { hasText: 'Reports' }).waitFor();
  await page.locator('tr[data-name="minutes.bin"]').waitFor();

  // The server's own redirect names the prefix it was given.
  const r = await page.request.get(`${ngx.origin}/files/v1/fs/dirs/?dp=/`, { maxRedirects: 0 });
  assert.equal(r.status(), 301);
  assert.equal(r.headers().location, '/files/v1/fs/dirs?dp=/');
  const outside = paths.filter((p) => !p.startsWith('/files/'));
  assert.deepEqual(outside, [], 'requests outside /files/');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});
