// An upload through nginx left at its default request body limit (1 MiB),
// with the shipped root site file: chunks it refuses with 413 are halved
// and sent again from the server's offset, the 50 MiB file arrives byte
// for byte, and the next upload starts below the limit it found.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { setup, teardown, need, newPage, signIn, sha256File, makeFile, tempDir } from '../tests/harness.mjs';
import { startNginx } from './nginx.mjs';

const MiB = 1024 * 1024;
const NEEDS = ['Login', 'IsAuthed', 'List', 'Create', 'UploadChunk', 'UploadStatus', 'ListUploadings', 'Download'];

let fx;
let ngx;
let dir;
before(async () => {
  fx = await setup();
  dir = tempDir();
  if (!fx.skipReason) ngx = await startNginx('ferrydock.conf', fx.server.url, { defaultLimit: true });
});
after(async () => {
  await ngx?.stop();
  await teardown(fx);
  fs.rmSync(dir, { recursive: true, force: true });
});

/** Each chunk request's body size and reply status, in order. */
function chunkReplies(page) {
  const out = [];
  page.on('response', (res) => {
    const req = res.request();
    if (req.method() === 'PATCH' && req.url().includes('/v1/fs/files/chunks')) {
      out.push({ status: res.status(), bytes: (req.postData() || '').length });
    }
  });
  return out;
}

async function uploadAndWait(page, src) {
  const name = path.basename(src);
  await page.locator('#upload-input').setInputFiles([src]);
  // Done or failed, whichever comes first; only done passes.
  const item = page.locator('.upload.s-done, .upload.s-error', { hasText: name });
  await item.waitFor({ timeout: 240000 });
  assert.match(await item.getAttribute('class'), /s-done/, await item.innerText());
  await page.locator(`tr[data-name="${name}"]`).waitFor();
}

async function download(page, name) {
  const [dl] = await Promise.all([
    page.waitForEvent('download', { timeout: 120000 }),
    page.getByRole('link', { name: `Download ${name}` }).click(),
  ]);
  const to = path.join(dir, `downloaded-${name}`);
  await dl.saveAs(to);
  return sha256File(to);
}

test('a 50 MiB upload through a default nginx shrinks its chunks and arrives byte for byte', { timeout: 600000 }, async (t) => {
  need(fx, t, ...NEEDS);
  const page = await newPage(fx, { ignoreHTTPSErrors: true });
  await signIn(page, ngx.origin);
  const replies = chunkReplies(page);
  const src = makeFile(dir, 'big.bin', 50 * MiB);
  await uploadAndWait(page, src);

  const refused = replies.filter((r) => r.status === 413);
  assert.ok(refused.length >= 1, `nginx refused no chunk (bodies ${replies.map((r) => r.bytes).join(',')})`);
  assert.ok(refused.every((r) => r.bytes > MiB), 'only bodies over 1 MiB were refused');
  assert.ok(replies.filter((r) => r.status === 200).every((r) => r.bytes <= MiB));
  assert.match(ngx.accessLog(), /"PATCH \/v1\/fs\/files\/chunks HTTP\/[\d.]+" 413 /);
  const stored = sha256File(path.join(fx.server.root, 'files', 'big.bin'));
  assert.equal(stored, sha256File(src), 'stored file');
  assert.equal(await download(page, 'big.bin'), stored, 'downloaded through nginx');

  // The size that passed is remembered: the next upload meets no 413.
  const cap = await page.evaluate(() => Object.entries(localStorage).find(([k]) => k.startsWith('ferrydock.chunkCap'))?.[1]);
  assert.ok(Number(cap) > 0 && Number(cap) * 4 / 3 < MiB, `remembered chunk size ${cap}`);
  const before = replies.length;
  await page.reload();
  await page.getByRole('button', { name: 'Sign out' }).waitFor();
  const src2 = makeFile(dir, 'second.bin', 12 * MiB + 5);
  await uploadAndWait(page, src2);
  const second = replies.slice(before);
  assert.ok(second.length > 0);
  assert.deepEqual(second.filter((r) => r.status !== 200), [], 'the second upload stayed below the limit');
  assert.equal(sha256File(path.join(fx.server.root, 'files', 'second.bin')), sha256File(src2));
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('a gateway error on a large chunk halves it; the upload goes on and arrives whole', { timeout: 300000 }, async (t) => {
  need(fx, t, ...NEEDS);
  const page = await newPage(fx);
  await signIn(page, fx.server.url);
  // A gateway that fails every body over 1 MiB with 502 or 504, as a proxy
  // that cuts bodies does, and passes the others on to the server.
  let cut = 0;
  await page.route('**/v1/fs/files/chunks', async (route) => {
    const req = route.request();
    if (req.method() === 'PATCH' && (req.postData() || '').length > MiB) {
      cut++;
      await route.fulfill({ status: cut % 2 ? 502 : 504, contentType: 'text/html', body: '<html>Bad Gateway</html>' });
      return;
    }
    await route.continue();
  });
  const replies = chunkReplies(page);
  const src = makeFile(dir, 'gateway.bin', 20 * MiB + 3);
  await uploadAndWait(page, src);
  assert.ok(cut >= 1, 'no chunk grew past 1 MiB');
  assert.ok(replies.filter((r) => r.status === 200).every((r) => r.bytes <= MiB));
  assert.equal(sha256File(path.join(fx.server.root, 'files', 'gateway.bin')), sha256File(src));
  assert.deepEqual(page.errors, []);
  await page.context().close();
});
