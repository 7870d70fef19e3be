// Large and interrupted uploads: progress, reload and resume, pause, cancel,
// retries after a held lock or a lost connection, and errors in words.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { setup, teardown, need, newPage, signIn, shot, sha256File, makeFile, tempDir, pageApi } from './harness.mjs';

const MiB = 1024 * 1024;
// The listing and downloads are checked where the server has them; the
// stored file under the storage root is checked always.
const NEEDS = ['Login', 'IsAuthed', 'Create', 'UploadChunk', 'UploadStatus', 'ListUploadings', 'DelUploading'];

let fx;
let dir;
before(async () => { fx = await setup(); dir = tempDir(); });
after(async () => { await teardown(fx); fs.rmSync(dir, { recursive: true, force: true }); });

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// These tests drive the JSON chunk transport, which the client uses when the
// server offers no tus: the page never gets an answer from /tus/
// (tus.test.mjs covers the tus transport).
async function jsonPage() {
  const page = await newPage(fx);
  await page.route('**/tus/', (route) => route.abort());
  return page;
}

/** Holds every chunk request back for `ms`, as a slow link would. */
async function slowChunks(page, ms) {
  await page.route('**/v1/fs/files/chunks', async (route) => {
    if (route.request().method() === 'PATCH') await sleep(ms);
    await route.continue().catch(() => {});
  });
}

function chunkOffsets(page) {
  const offsets = [];
  page.on('request', (req) => {
    if (req.method() !== 'PATCH' || !req.url().includes('/v1/fs/files/chunks')) return;
    const m = /"offset":(\d+)\}$/.exec(req.postData() || '');
    if (m) offsets.push(Number(m[1]));
  });
  return offsets;
}

const bar = (page, name) => page.getByRole('progressbar', { name: `Upload of ${name}` });
const progress = async (page, name) => {
  const b = bar(page, name);
  return { value: Number(await b.getAttribute('value')), max: Number(await b.getAttribute('max')) };
};

/** SHA-256 of the finished file as stored by the server, and as downloaded when it can. */
async function arrived(page, name) {
  const stored = sha256File(path.join(fx.server.root, 'files', name));
  if (fx.have.has('Download')) {
    const [dl] = await Promise.all([
      page.waitForEvent('download'),
      page.evaluate((u) => {
        const a = document.createElement('a');
        a.href = u;
        a.download = '';
        document.body.append(a);
        a.click();
        a.remove();
      }, `/v1/fs/files?fp=${encodeURIComponent('/' + name)}`),
    ]);
    const to = path.join(dir, `${name}.downloaded`);
    await dl.saveAs(to);
    assert.equal(sha256File(to), stored, `${name} as downloaded`);
  }
  return stored;
}

test('a 20 MiB upload shows its progress moving and arrives intact', async (t) => {
  if (!need(fx, t, ...NEEDS)) return;
  const page = await jsonPage();
  await signIn(page, fx.server.url);
  const src = makeFile(dir, 'big.bin', 20 * MiB);
  await slowChunks(page, 120);
  const offsets = chunkOffsets(page);
  await page.locator('#upload-input').setInputFiles([src]);
  const seen = new Set();
  const overall = new Set();
  let shotTaken = false;
  for (let i = 0; i < 600; i++) {
    const { value, max } = await progress(page, 'big.bin');
    seen.add(value);
    overall.add(await page.getByRole('progressbar', { name: 'All uploads' }).getAttribute('value'));
    if (!shotTaken && value > 0 && value < max) {
      await page.getByText(/MiB\/s|KiB\/s/).first().waitFor();
      await shot(page, 'upload-progress');
      shotTaken = true;
    }
    if (value === max && max === 20 * MiB) break;
    await sleep(50);
  }
  const between = [...seen].filter((v) => v > 0 && v < 20 * MiB);
  assert.ok(between.length >= 3, `the bar moved through ${between.length} intermediate values`);
  assert.ok(overall.size >= 3, 'the overall bar moved too');
  await page.locator('.upload.s-done', { hasText: 'big.bin' }).waitFor();
  if (fx.have.has('List')) await page.locator('tr[data-name="big.bin"] .c-size', { hasText: '20.0 MiB' }).waitFor();
  // The chunks grew with the measured rate instead of staying at one size.
  const sizes = offsets.slice(1).map((o, i) => o - offsets[i]);
  assert.ok(Math.max(...sizes) >= 4 * Math.min(...sizes), `chunk sizes ${sizes.join(',')}`);
  assert.equal(await arrived(page, 'big.bin'), sha256File(src));
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('an upload cut by a reload is listed and resumes from the same file', async (t) => {
  if (!need(fx, t, ...NEEDS)) return;
  const page = await jsonPage();
  await signIn(page, fx.server.url);
  const src = makeFile(dir, 'resume.bin', 20 * MiB);
  await slowChunks(page, 400);
  await page.locator('#upload-input').setInputFiles([src]);
  for (let i = 0; i < 200; i++) {
    const { value } = await progress(page, 'resume.bin');
    if (value >= 256 * 1024) break;
    await sleep(50);
  }
  const before = await progress(page, 'resume.bin');
  assert.ok(before.value > 0 && before.value < before.max, `stopped at ${before.value}`);
  await page.reload();

  // After the reload the server's record is all that is left.
  const item = page.locator('.upload', { hasText: 'resume.bin' });
  await item.getByText('Choose the same file again to resume').waitFor();
  await page.getByText(/One upload was not finished/).waitFor();
  const listed = await pageApi(page, 'GET', '/v1/fs/uploadings');
  const rec = listed.json.uploadInfos.find((u) => u.realFilePath === '/resume.bin');
  assert.ok(rec && rec.uploaded > 0 && rec.size === 20 * MiB, JSON.stringify(listed.json));
  await shot(page, 'upload-interrupted');

  // A file of another size is refused in words.
  const wrong = makeFile(dir, 'resume-other.bin', 1000);
  await page.getByLabel('Choose the file to resume resume.bin').setInputFiles([wrong]);
  await item.getByText('expects 20971520').waitFor();

  await page.unroute('**/v1/fs/files/chunks');
  const offsets = chunkOffsets(page);
  await page.getByLabel('Choose the file to resume resume.bin').setInputFiles([src]);
  await page.locator('.upload.s-done', { hasText: 'resume.bin' }).waitFor({ timeout: 60000 });
  assert.ok(offsets.length > 0 && offsets[0] >= rec.uploaded, `resumed at ${offsets[0]}, server had ${rec.uploaded}`);
  assert.equal(await arrived(page, 'resume.bin'), sha256File(src));
  const after = await pageApi(page, 'GET', '/v1/fs/uploadings');
  assert.equal(after.json.uploadInfos.length, 0);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('picking the same file again in its folder also resumes an unfinished upload', async (t) => {
  if (!need(fx, t, ...NEEDS)) return;
  const page = await jsonPage();
  await signIn(page, fx.server.url);
  const src = makeFile(dir, 'again.bin', 3 * MiB);
  await slowChunks(page, 400);
  await page.locator('#upload-input').setInputFiles([src]);
  for (let i = 0; i < 200 && (await progress(page, 'again.bin')).value < 100 * 1024; i++) await sleep(50);
  await page.reload();
  await page.locator('.upload.s-interrupted', { hasText: 'again.bin' }).waitFor();
  await page.unroute('**/v1/fs/files/chunks');
  const offsets = chunkOffsets(page);
  await page.locator('#upload-input').setInputFiles([src]);
  await page.locator('.upload.s-done', { hasText: 'again.bin' }).waitFor();
  assert.equal(await page.locator('.upload', { hasText: 'again.bin' }).count(), 1, 'one entry, not a second upload');
  assert.ok(offsets[0] > 0, `resumed at ${offsets[0]}`);
  assert.equal(await arrived(page, 'again.bin'), sha256File(src));
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('pause holds an upload, resume finishes it, cancel removes it from the server', async (t) => {
  if (!need(fx, t, ...NEEDS)) return;
  const page = await jsonPage();
  await signIn(page, fx.server.url);
  const a = makeFile(dir, 'paused.bin', 4 * MiB);
  const b = makeFile(dir, 'cancelled.bin', 4 * MiB);
  await slowChunks(page, 250);
  await page.locator('#upload-input').setInputFiles([a, b]);
  const itemA = page.locator('.upload', { hasText: 'paused.bin' });
  const itemB = page.locator('.upload', { hasText: 'cancelled.bin' });
  await page.waitForFunction(() => [...document.querySelectorAll('.upl-bar')].every((p) => p.value > 0));

  await itemA.getByRole('button', { name: 'Pause upload of paused.bin' }).click();
  await itemA.locator('.upl-state', { hasText: 'Paused' }).waitFor();
  const held = (await progress(page, 'paused.bin')).value;
  await sleep(800);
  assert.equal((await progress(page, 'paused.bin')).value, held);

  await itemB.getByRole('button', { name: 'Cancel upload of cancelled.bin' }).click();
  await page.getByText('Upload of "cancelled.bin" cancelled.').waitFor();
  assert.equal(await itemB.count(), 0);
  const listed = await pageApi(page, 'GET', '/v1/fs/uploadings');
  assert.deepEqual(listed.json.uploadInfos.map((u) => u.realFilePath), ['/paused.bin']);

  await page.unroute('**/v1/fs/files/chunks');
  await itemA.getByRole('button', { name: 'Resume upload of paused.bin' }).click();
  await page.locator('.upload.s-done', { hasText: 'paused.bin' }).waitFor();
  assert.equal(await arrived(page, 'paused.bin'), sha256File(a));
  assert.equal(fs.existsSync(path.join(fx.server.root, 'files', 'cancelled.bin')), false);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('a held lock and a lost connection are retried at the offset the server reports', async (t) => {
  if (!need(fx, t, ...NEEDS)) return;
  const page = await jsonPage();
  await signIn(page, fx.server.url);
  const src = makeFile(dir, 'flaky.bin', 2 * MiB);
  let n = 0;
  const statusAsked = [];
  page.on('request', (r) => { if (r.method() === 'GET' && r.url().includes('/v1/fs/files/chunks')) statusAsked.push(r.url()); });
  await page.route('**/v1/fs/files/chunks', async (route) => {
    if (route.request().method() !== 'PATCH') return route.continue();
    n++;
    if (n === 2) return route.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"fail to lock the file"}' });
    if (n === 3) return route.abort('connectionreset');
    if (n === 5) {
      // The server takes the chunk but its reply is lost on the way back.
      const resp = await route.fetch();
      await resp.body();
      return route.abort('connectionreset');
    }
    return route.continue();
  });
  await page.locator('#upload-input').setInputFiles([src]);
  await page.locator('.upload.s-done', { hasText: 'flaky.bin' }).waitFor({ timeout: 60000 });
  assert.ok(n >= 6, `only ${n} chunk requests`);
  assert.ok(statusAsked.length >= 1, 'the client asked the server where to go on');
  assert.equal(await arrived(page, 'flaky.bin'), sha256File(src));
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('an error reply stops the upload and its text reaches the user', async (t) => {
  if (!need(fx, t, ...NEEDS)) return;
  const page = await jsonPage();
  await signIn(page, fx.server.url);
  const src = makeFile(dir, 'refused.bin', 100 * 1024);
  await page.route('**/v1/fs/files/chunks', (route) => (route.request().method() === 'PATCH'
    ? route.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"write uploadings/x: no space left on device"}' })
    : route.continue()));
  await page.locator('#upload-input').setInputFiles([src]);
  const item = page.locator('.upload.s-error', { hasText: 'refused.bin' });
  await item.getByText('Upload failed: write uploadings/x: no space left on device').waitFor();
  await shot(page, 'upload-error');
  await page.unroute('**/v1/fs/files/chunks');
  await item.getByRole('button', { name: 'Resume upload of refused.bin' }).click();
  await page.locator('.upload.s-done', { hasText: 'refused.bin' }).waitFor();
  assert.equal(await arrived(page, 'refused.bin'), sha256File(src));
  await page.context().close();
});

test('on a link that turns slow the chunks shrink so that each fits the read timeout', async (t) => {
  if (!need(fx, t, ...NEEDS)) return;
  const page = await jsonPage();
  await signIn(page, fx.server.url);
  const src = makeFile(dir, 'slowlink.bin', 3 * MiB);
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  const link = (kib) => cdp.send('Network.emulateNetworkConditions', {
    offline: false, latency: 20, downloadThroughput: 4 * MiB, uploadThroughput: kib * 1024,
  });
  await link(2048);
  const done = [];
  page.on('requestfinished', (r) => {
    if (r.method() === 'PATCH' && r.url().includes('/v1/fs/files/chunks')) {
      done.push({ bytes: (r.postData() || '').length, ms: r.timing().responseEnd, at: Date.now() });
    }
  });
  await page.locator('#upload-input').setInputFiles([src]);
  for (let i = 0; i < 400 && (await progress(page, 'slowlink.bin')).value < 1.2 * MiB; i++) await sleep(25);
  // From here on the link carries a tenth of what it did.
  const slowFrom = Date.now();
  await link(200);
  await page.locator('.upload.s-done', { hasText: 'slowlink.bin' }).waitFor({ timeout: 90000 });
  const late = done.filter((d) => d.at > slowFrom + 1000);
  if (process.env.DEBUG_CHUNKS) console.log(done.map((d) => `${d.bytes}:${Math.round(d.ms)}@${d.at - slowFrom}`).join(' '));
  assert.ok(late.length >= 3, `${late.length} chunks after the slow-down`);
  for (const d of late.slice(-3)) {
    assert.ok(d.ms < 1500, `a chunk of ${d.bytes} bytes took ${Math.round(d.ms)} ms`);
  }
  await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
  assert.equal(await arrived(page, 'slowlink.bin'), sha256File(src));
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('by keyboard, pause, resume, cancel and dismiss keep the focus among the uploads', async (t) => {
  if (!need(fx, t, ...NEEDS)) return;
  const page = await jsonPage();
  await signIn(page, fx.server.url);
  const a = makeFile(dir, 'keys-1.bin', 4 * MiB);
  const b = makeFile(dir, 'keys-2.bin', 4 * MiB);
  await slowChunks(page, 250);
  await page.locator('#upload-input').setInputFiles([a, b]);
  await page.waitForFunction(() => [...document.querySelectorAll('.upl-bar')].every((p) => p.value > 0));
  const focused = () => page.evaluate(() => {
    const el = document.activeElement;
    return el?.getAttribute('aria-label') || el?.textContent.trim() || el?.tagName;
  });
  const press = async (name) => {
    await page.getByRole('button', { name, exact: true }).focus();
    await page.keyboard.press('Enter');
  };
  const itemA = page.locator('.upload', { hasText: 'keys-1.bin' });

  await press('Pause upload of keys-1.bin');
  await itemA.locator('.upl-state', { hasText: 'Paused' }).waitFor();
  assert.equal(await focused(), 'Resume upload of keys-1.bin');
  await press('Resume upload of keys-1.bin');
  await page.waitForFunction(() => !document.querySelector('.upload.s-paused'));
  assert.equal(await focused(), 'Pause upload of keys-1.bin');

  await press('Cancel upload of keys-2.bin');
  await page.getByText('Upload of "keys-2.bin" cancelled.').waitFor();
  assert.match(await focused(), /upload of keys-1\.bin$/);

  await page.getByRole('button', { name: 'Pause upload of keys-1.bin' }).focus();
  await page.unroute('**/v1/fs/files/chunks');
  await page.locator('.upload.s-done', { hasText: 'keys-1.bin' }).waitFor();
  assert.equal(await focused(), 'Dismiss upload of keys-1.bin');
  await page.keyboard.press('Enter');
  await itemA.waitFor({ state: 'detached' });
  assert.equal(await focused(), 'Upload files');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});
