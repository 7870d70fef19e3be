// The browser client's tus transport: a 50 MiB upload over an emulated slow
// link (DevTools network conditions), cut by a reload in the middle,
// resumed from the offset the server keeps, and the SHA-256 the page shows
// (upload panel and file details) is the source file's.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { setup, teardown, need, newPage, signIn, shot, sha256File, makeFile, tempDir } from './harness.mjs';

const MiB = 1024 * 1024;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let fx;
let dir;
before(async () => { fx = await setup(); dir = tempDir(); });
after(async () => { await teardown(fx); fs.rmSync(dir, { recursive: true, force: true }); });

/** A link of `bytesPerSecond` each way with a little latency. */
async function slowLink(page, bytesPerSecond) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  await cdp.send('Network.emulateNetworkConditions', {
    offline: false, latency: 20, downloadThroughput: bytesPerSecond, uploadThroughput: bytesPerSecond,
  });
  return cdp;
}

/** Records the tus PATCHes: [{offset, bytes, at}], and counts JSON chunk requests. */
function watchRequests(page) {
  const seen = { patches: [], jsonChunks: 0 };
  page.on('request', (req) => {
    const u = new URL(req.url());
    if (u.pathname === '/v1/fs/files/chunks') seen.jsonChunks++;
    if (req.method() === 'PATCH' && u.pathname.startsWith('/tus/')) {
      const p = { offset: Number(req.headers()['upload-offset']), checksum: req.headers()['upload-checksum'], at: Date.now(), bytes: 0, done: 0 };
      seen.patches.push(p);
      req.response().then((r) => {
        if (r?.status() === 204) { p.bytes = Number(r.headers()['upload-offset']) - p.offset; p.done = Date.now(); }
      }, () => {});
    }
  });
  return seen;
}

/** File bytes per second from the first PATCH's start to the last one's reply. */
function patchRate(seen) {
  const ok = seen.patches.filter((p) => p.done);
  if (!ok.length) return 0;
  const bytes = ok.reduce((n, p) => n + p.bytes, 0);
  return bytes / ((Math.max(...ok.map((p) => p.done)) - seen.patches[0].at) / 1000);
}

const bar = (page, name) => page.getByRole('progressbar', { name: `Upload of ${name}` });

test('a 50 MiB upload through tus on a slow link survives a reload and shows the source digest', async (t) => {
  if (!need(fx, t, 'Login', 'IsAuthed')) return;
  const page = await newPage(fx);
  await signIn(page, fx.server.url);
  const src = makeFile(dir, 'tus-big.bin', 50 * MiB);
  const want = sha256File(src);
  await slowLink(page, 5 * MiB);
  const first = watchRequests(page);
  await page.locator('#upload-input').setInputFiles([src]);
  let value = 0;
  for (let i = 0; i < 600 && value < 20 * MiB; i++) {
    value = Number(await bar(page, 'tus-big.bin').getAttribute('value'));
    await sleep(50);
  }
  assert.ok(value >= 20 * MiB && value < 50 * MiB, `progress before the reload: ${value}`);
  assert.ok(first.patches.length > 0, 'no tus PATCH was sent');
  assert.equal(first.jsonChunks, 0, 'the JSON chunks were used');
  assert.ok(first.patches.every((p) => /^sha256 [A-Za-z0-9+/]{43}=$/.test(p.checksum)), 'a PATCH without its sha256');
  await page.reload();
  await slowLink(page, 5 * MiB);

  // After the reload, the stored URL finds the upload and its offset.
  const item = page.locator('.upload', { hasText: 'tus-big.bin' });
  await item.getByText('Choose the same file again to resume').waitFor();
  const second = watchRequests(page);
  const t0 = Date.now();
  await page.getByLabel('Choose the file to resume tus-big.bin').setInputFiles([src]);
  await page.locator('.upload.s-done', { hasText: 'tus-big.bin' }).waitFor({ timeout: 120000 });
  const seconds = (Date.now() - t0) / 1000;
  assert.ok(second.patches.length > 0 && second.patches[0].offset >= 20 * MiB - 8 * MiB,
    `resumed at ${second.patches[0]?.offset}`);
  const resentFrom = second.patches[0].offset;
  // A figure for the report, not a check: the rate of file data moved.
  console.log(`# tus on a 5 MiB/s link: ${((50 * MiB - resentFrom) / MiB / seconds).toFixed(2)} MiB/s of file data after the reload, click to done;`
    + ` ${(patchRate(second) / MiB).toFixed(2)} MiB/s over its ${second.patches.length} PATCHes`
    + ` (each: ${second.patches.filter((p) => p.done).map((p) => `${(p.bytes / MiB).toFixed(2)} MiB in ${p.done - p.at} ms`).join(', ')})`);

  // The panel says the digests agree and shows the server's.
  await item.getByText('SHA-256 verified').waitFor({ timeout: 30000 });
  const shown = (await item.locator('.upl-msg').textContent()).match(/[0-9a-f]{64}/)?.[0];
  assert.equal(shown, want);
  assert.equal(sha256File(`${fx.server.root}/files/tus-big.bin`), want);
  await shot(page, 'tus-verified');

  // The file's details show it too.
  await page.getByRole('button', { name: 'Details of tus-big.bin' }).click();
  const code = page.getByTestId('sha256');
  await page.waitForFunction((el) => /^[0-9a-f]{64}$/.test(el.textContent), await code.elementHandle());
  assert.equal(await code.textContent(), want);
  await page.getByText('Matches the digest this browser computed').waitFor();
  await shot(page, 'tus-details');
  await page.getByRole('button', { name: 'Close' }).click();
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('cancelling a tus upload terminates it on the server', async (t) => {
  if (!need(fx, t, 'Login', 'IsAuthed')) return;
  const page = await newPage(fx);
  await signIn(page, fx.server.url);
  const src = makeFile(dir, 'tus-cancel.bin', 12 * MiB);
  await slowLink(page, 2 * MiB);
  const seen = watchRequests(page);
  await page.locator('#upload-input').setInputFiles([src]);
  for (let i = 0; i < 200 && seen.patches.length < 2; i++) await sleep(50);
  const uploadsDir = `${fx.server.root}/uploadings/tus`;
  assert.equal(fs.readdirSync(uploadsDir).length, 1);
  await page.getByRole('button', { name: 'Cancel upload of tus-cancel.bin' }).click();
  await page.getByText('Upload of "tus-cancel.bin" cancelled.').waitFor();
  for (let i = 0; i < 50 && fs.readdirSync(uploadsDir).length; i++) await sleep(100);
  assert.deepEqual(fs.readdirSync(uploadsDir), []);
  assert.equal(fs.existsSync(`${fx.server.root}/files/tus-cancel.bin`), false);
  assert.equal(await page.evaluate(() => localStorage.getItem('ferrydock.tus.uploads')), '{}');
  await page.context().close();
});
