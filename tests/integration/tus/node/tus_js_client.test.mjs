// tus-js-client, an independent implementation of the protocol, against the
// real server: uploads of 0 B, 1 B and 50 MiB; one interrupted after 10 MiB
// and resumed by a new client instance from the URL it stored; a wrong
// checksum refused with 460; termination; expiry.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { startServer } from './server.mjs';

// The package is installed with the browser tests' (tests/browser).
const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.resolve(here, '../../../browser/package.json'));
const tus = require('tus-js-client');

const MiB = 1 << 20;
const sha256 = (buf) => crypto.createHash('sha256').update(buf).digest('hex');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tusjs-src-'));

let srv;
before(async () => { srv = await startServer(); });
after(async () => {
  await srv?.stop();
  fs.rmSync(tmp, { recursive: true, force: true });
});

function options(s, extra = {}) {
  return {
    endpoint: `${s.url}/tus/`,
    headers: { Cookie: s.cookie },
    retryDelays: null,
    ...extra,
  };
}

/** Runs an upload to its end; resolves with it, rejects with its error. */
function run(input, opts) {
  return new Promise((resolve, reject) => {
    const up = new tus.Upload(input, { ...opts, onSuccess: () => resolve(up), onError: reject });
    up.start();
  });
}

async function storedSha(s, fp) {
  const r = await fetch(`${s.url}/v1/fs/checksums?fp=${encodeURIComponent(fp)}`, { headers: { Cookie: s.cookie } });
  assert.equal(r.status, 200, await r.clone().text());
  return (await r.json()).sha256;
}

async function head(s, uploadUrl) {
  const r = await fetch(uploadUrl, { method: 'HEAD', headers: { Cookie: s.cookie, 'Tus-Resumable': '1.0.0' } });
  return { status: r.status, offset: Number(r.headers.get('upload-offset')) };
}

test('uploads of 0 B, 1 B and 50 MiB land whole, with their digest', async () => {
  for (const size of [0, 1, 50 * MiB]) {
    const data = crypto.randomBytes(size);
    const name = `f${size}.bin`;
    await run(data, options(srv, { chunkSize: 8 * MiB, metadata: { filename: name, folder: '/node' } }));
    const onDisk = fs.readFileSync(path.join(srv.root, 'files/node', name));
    assert.equal(onDisk.length, size);
    assert.equal(sha256(onDisk), sha256(data), name);
    assert.equal(await storedSha(srv, `/node/${name}`), sha256(data), name);
  }
});

test('an upload interrupted after 10 MiB is resumed by a new client from the stored URL', async () => {
  const src = path.join(tmp, 'resume.bin');
  const data = crypto.randomBytes(30 * MiB);
  fs.writeFileSync(src, data);
  const storage = new tus.FileUrlStorage(path.join(tmp, 'urls.json'));
  const common = options(srv, {
    chunkSize: 4 * MiB, metadata: { filename: 'resume.bin' }, urlStorage: storage, removeFingerprintOnSuccess: true,
  });
  const first = await new Promise((resolve, reject) => {
    const up = new tus.Upload(fs.createReadStream(src), {
      ...common,
      onProgress: (sent) => { if (sent >= 10 * MiB) { up.abort(); resolve(up); } },
      onSuccess: () => reject(new Error('finished before the interruption')),
      onError: reject,
    });
    up.start();
  });
  const stored = await storage.findAllUploads();
  assert.equal(stored.length, 1);
  assert.equal(stored[0].uploadUrl, first.url);
  // What arrived before the abort counts (synced), so the resume starts
  // well past zero.
  let offset = 0;
  for (let i = 0; i < 50 && offset < 8 * MiB; i++) { await sleep(100); offset = (await head(srv, first.url)).offset; }
  assert.ok(offset >= 8 * MiB, `offset after the abort: ${offset}`);

  let resumedFrom = -1;
  const second = await new Promise((resolve, reject) => {
    const up = new tus.Upload(fs.createReadStream(src), {
      ...common,
      onProgress: (sent) => { if (resumedFrom < 0) resumedFrom = sent; },
      onSuccess: () => resolve(up),
      onError: reject,
    });
    up.findPreviousUploads().then((prev) => {
      assert.equal(prev.length, 1);
      up.resumeFromPreviousUpload(prev[0]);
      up.start();
    }, reject);
  });
  assert.equal(second.url, first.url);
  assert.ok(resumedFrom >= offset, `resumed from ${resumedFrom}, HEAD said ${offset}`);
  assert.equal(sha256(fs.readFileSync(path.join(srv.root, 'files/resume.bin'))), sha256(data));
  assert.equal(await storedSha(srv, '/resume.bin'), sha256(data));
});

test('a wrong checksum is refused with 460 and none of the chunk counts', async () => {
  const data = crypto.randomBytes(2 * MiB);
  const err = await run(data, options(srv, {
    chunkSize: MiB,
    metadata: { filename: 'bad.bin' },
    onBeforeRequest: (req) => {
      if (req.getMethod() === 'PATCH') req.setHeader('Upload-Checksum', `sha256 ${crypto.createHash('sha256').update('not these bytes').digest('base64')}`);
    },
  })).then(() => null, (e) => e);
  assert.ok(err, 'the upload succeeded');
  assert.equal(err.originalResponse?.getStatus(), 460);
  assert.equal((await head(srv, err.originalRequest.getURL())).offset, 0);
  assert.equal(fs.existsSync(path.join(srv.root, 'files/bad.bin')), false);
});

test('termination removes the upload and its temporary file', async () => {
  const data = crypto.randomBytes(6 * MiB);
  const up = await new Promise((resolve, reject) => {
    const u = new tus.Upload(data, options(srv, {
      chunkSize: 2 * MiB, metadata: { filename: 'gone.bin' },
      onChunkComplete: () => { u.abort(); resolve(u); },
      onSuccess: () => reject(new Error('finished')), onError: reject,
    }));
    u.start();
  });
  const tmpFile = path.join(srv.root, 'uploadings/tus', up.url.split('/').pop());
  assert.equal(fs.existsSync(tmpFile), true);
  await tus.Upload.terminate(up.url, options(srv));
  assert.equal((await head(srv, up.url)).status, 404);
  assert.equal(fs.existsSync(tmpFile), false);
  assert.equal(fs.existsSync(path.join(srv.root, 'files/gone.bin')), false);
});

test('an upload left without a PATCH past the expiry is gone; the client starts it anew', async () => {
  const short = await startServer({ FERRYDOCK_TEST_TUS_EXPIRY_MS: '1500' });
  try {
    const data = crypto.randomBytes(4 * MiB);
    const first = await new Promise((resolve, reject) => {
      const u = new tus.Upload(data, options(short, {
        chunkSize: MiB, metadata: { filename: 'late.bin' },
        onChunkComplete: () => { u.abort(); resolve(u); },
        onSuccess: () => reject(new Error('finished')), onError: reject,
      }));
      u.start();
    });
    assert.equal((await head(short, first.url)).status, 200);
    await sleep(3500);
    assert.notEqual((await head(short, first.url)).status, 200);
    assert.equal(fs.existsSync(path.join(short.root, 'uploadings/tus', first.url.split('/').pop())), false);
    // Resuming from the stale URL: the client finds it gone and uploads anew.
    const again = await run(data, options(short, { chunkSize: MiB, metadata: { filename: 'late.bin' }, uploadUrl: first.url }));
    assert.notEqual(again.url, first.url);
    assert.equal(sha256(fs.readFileSync(path.join(short.root, 'files/late.bin'))), sha256(data));
  } finally {
    await short.stop();
  }
});
