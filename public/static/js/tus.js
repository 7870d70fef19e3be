// The tus 1.0 transport of the upload engine (uploads.js): raw bytes in
// PATCH requests instead of base64 inside JSON, each chunk with its SHA-256
// in Upload-Checksum, and the whole file's SHA-256 worked out in a worker
// and compared with the digest the server stored once the upload is done.
//
// Used when the server offers tus (OPTIONS /tus/). The chunk size, pause,
// cancel, retries (waiting for a server that is away), signing in again and
// a Replace's swap of names are the engine's; an unfinished upload's URL is kept
// in localStorage under its client path, so a reload resumes it.

import { ApiError, apiUrl, reportUnauthorized } from './api.js';
import { Sha256 } from './sha256.js';
import { sleep, baseName } from './util.js';
import { CHUNK_MIN } from './uploads.js';

const ENDPOINT = apiUrl('/tus/'); // below a proxy's sub-path, as every API URL
const VERSION = '1.0.0';
const STORE_KEY = 'ferrydock.tus.uploads';
const MAX_RETRIES = 8;
const TIME_SCALE = 4;
const KiB = 1024;
// A tus body streams from the file to the server's disk, so chunks may be
// larger than on the JSON path, with fewer pauses between them on a slow
// link, and start larger: the first ones would otherwise cost more in
// round trips than they carry.
const TUS_CHUNK_MAX = 16 * 1024 * KiB;
const TUS_CHUNK_START = 1024 * KiB;
// A proxy in front may take smaller bodies than the server (nginx's
// default is 1 MiB): it answers 413, or a gateway error when it cut the
// body. As on the JSON path, the chunk is halved and sent again from the
// server's offset, and the size that passed is remembered for this server
// (the engine's key, so both transports start below the limit).
const LARGE_CHUNK = 1024 * KiB;
const CAP_KEY = `ferrydock.chunkCap ${new URL('../../', import.meta.url).href}`;
function tooBig(e, chunkSize) {
  return e instanceof ApiError && (e.status === 413 || ([502, 504].includes(e.status) && chunkSize >= LARGE_CHUNK));
}
function loadCap() {
  try {
    const v = Number(localStorage.getItem(CAP_KEY));
    return v >= CHUNK_MIN ? Math.min(TUS_CHUNK_MAX, v) : TUS_CHUNK_MAX;
  } catch { return TUS_CHUNK_MAX; }
}
function saveCap(v) {
  try { localStorage.setItem(CAP_KEY, String(v)); } catch { /* storage may be off */ }
}

let offered = null;

/** Whether the server speaks tus 1.0 with checksums: asked once per page. */
export function tusOffered() {
  if (!offered) {
    offered = fetch(ENDPOINT, { method: 'OPTIONS', credentials: 'same-origin', cache: 'no-store' })
      .then((r) => r.status === 204 && (r.headers.get('Tus-Version') || '').split(',').map((s) => s.trim()).includes(VERSION))
      .catch(() => { offered = null; return false; });
  }
  return offered;
}

// ---------- the stored URLs of unfinished uploads ----------

function loadStore() {
  try { return JSON.parse(localStorage.getItem(STORE_KEY) || '{}') || {}; } catch { return {}; }
}
function saveStore(s) {
  try { localStorage.setItem(STORE_KEY, JSON.stringify(s)); } catch { /* private mode: no resume after reload */ }
}
function remember(path, size, url) { const s = loadStore(); s[path] = { url, size }; saveStore(s); }
function forget(path) { const s = loadStore(); delete s[path]; saveStore(s); }
function stored(path, size) { const e = loadStore()[path]; return e && e.size === size ? e : null; }

/** Whether a tus upload of this item is known here (so cancelling terminates it). */
export function tusKnows(item) { return !!(item.tusUrl || stored(item.path, item.size)); }

// ---------- requests ----------

async function tusFetch(method, url, { headers = {}, body, signal } = {}) {
  let res;
  try {
    res = await fetch(url, {
      method, body, signal, credentials: 'same-origin', cache: 'no-store',
      // X-Requested-With: a refusal comes without the Basic challenge, for
      // which the browser would open its own password prompt (and hold the
      // request) instead of the page's sign-in.
      headers: { 'Tus-Resumable': VERSION, 'X-Requested-With': 'XMLHttpRequest', ...headers },
    });
  } catch (e) {
    if (e?.name === 'AbortError') throw e;
    throw new ApiError(`the server could not be reached (${e?.message || 'network error'})`, 0, { network: true });
  }
  if (res.ok) { await res.arrayBuffer().catch(() => {}); return res; }
  let message = `the server answered ${res.status}`;
  try {
    const j = JSON.parse(await res.text());
    if (typeof j?.error === 'string' && j.error) message = j.error;
  } catch { /* no JSON body (HEAD) */ }
  const err = new ApiError(message, res.status);
  // The session ended: the page asks to sign in again, as for the JSON API.
  if (res.status === 401) reportUnauthorized(err);
  throw err;
}
function backoffMs(attempt) {
  const base = Math.min(8000, 400 * 2 ** attempt);
  return base / 2 + Math.random() * base / 2;
}

function b64(str) { return btoa(unescape(encodeURIComponent(str))); }
function bytesToB64(bytes) {
  let s = '';
  for (let i = 0; i < bytes.length; i++) s += String.fromCharCode(bytes[i]);
  return btoa(s);
}

async function chunkChecksum(buf) {
  if (globalThis.crypto?.subtle) return `sha256 ${bytesToB64(new Uint8Array(await crypto.subtle.digest('SHA-256', buf)))}`;
  // Not a secure origin: no WebCrypto, the same digest in script.
  const hex = new Sha256().update(new Uint8Array(buf)).hex();
  return `sha256 ${bytesToB64(new Uint8Array(hex.match(/../g).map((x) => parseInt(x, 16))))}`;
}

/** The offset the server has; null when the upload is gone (404, 410). */
async function serverOffset(url, signal) {
  try {
    const r = await tusFetch('HEAD', url, { signal });
    return Number(r.headers.get('Upload-Offset'));
  } catch (e) {
    if (e instanceof ApiError && (e.status === 404 || e.status === 410)) return null;
    throw e;
  }
}

// ---------- whole-file digest ----------

/** Starts hashing the item's file in a worker once; item.localSha resolves with the hex. */
function hashFile(item) {
  if (item.localSha && item.localShaFile === item.file) return;
  item.localShaFile = item.file;
  const file = item.file;
  item.localSha = new Promise((resolve) => {
    let w;
    try {
      w = new Worker(new URL('./sha256_worker.js', import.meta.url), { type: 'module' });
    } catch {
      resolve(null);
      return;
    }
    w.onmessage = (ev) => {
      if (ev.data.sha256 || ev.data.error) { w.terminate(); resolve(ev.data.sha256 || null); }
    };
    w.onerror = () => { w.terminate(); resolve(null); };
    w.postMessage({ file });
  });
}

// Digests worked out here, by client path, for the file's details.
export const localDigests = new Map();

/** The server's stored digest of a file: {sha256, size, modTime}. */
export async function serverDigest(fp) {
  const r = await fetch(apiUrl(`/v1/fs/checksums?${new URLSearchParams({ fp })}`), { credentials: 'same-origin', cache: 'no-store' });
  const j = await r.json().catch(() => ({}));
  if (!r.ok) throw new ApiError(j.error || `the server answered ${r.status}`, r.status);
  return j;
}

/** Compares the digests once the file is in its place (a Replace's included). */
export async function verifyTus(mgr, item) {
  const [mine, theirs] = await Promise.all([item.localSha, serverDigest(item.target).then((j) => j.sha256, () => null)]);
  if (!mine || !theirs) {
    item.message = theirs ? `SHA-256 ${theirs} (not checked here).` : 'The server gave no SHA-256 for the file.';
  } else if (mine === theirs) {
    item.message = `SHA-256 verified: ${theirs}`;
    item.verified = true;
  } else {
    item.message = `SHA-256 mismatch: the server has ${theirs}, this file ${mine}.`;
    item.verified = false;
  }
  item.sha256 = theirs || mine;
  localDigests.set(item.target, { local: mine, server: theirs });
  mgr.changed(item);
}

// ---------- the upload ----------

function existsError(item) {
  const err = new ApiError(`"${item.name}" already exists in ${item.folder === '/' ? 'the top folder' : item.folder}. Rename or delete it first, or upload under another name.`, 409);
  err.exists = true;
  return err;
}

/** Creates the upload on the server; its URL. A target that exists is refused (409). */
async function create(item, signal) {
  const slash = item.path.lastIndexOf('/');
  const meta = `filename ${b64(item.path.slice(slash + 1))},folder ${b64(item.path.slice(0, slash) || '/')}`;
  let r;
  try {
    r = await tusFetch('POST', ENDPOINT, { headers: { 'Upload-Length': String(item.size), 'Upload-Metadata': meta }, signal });
  } catch (e) {
    if (!(e instanceof ApiError && e.status === 409)) throw e;
    throw existsError(item);
  }
  const loc = r.headers.get('Location');
  if (!loc) throw new ApiError('the server gave no upload URL', 0);
  // The server names its path "/tus/<id>", behind a proxy that tells it
  // its sub-path with that sub-path in front; seen from the page it lies
  // below the same sub-path as every API URL either way.
  const path = new URL(loc, location.href).pathname;
  const at = path.lastIndexOf('/tus/');
  return apiUrl(at >= 0 ? path.slice(at) : path);
}

/**
 * Sends the item's file through tus until the server has all of it. Throws
 * like the JSON chunk loop: an AbortError on pause or cancel, an ApiError
 * otherwise. The engine compares the digests afterwards (verifyTus).
 */
export async function runTus(mgr, item) {
  const signal = item.controller.signal;
  hashFile(item);
  let url = item.tusUrl || stored(item.path, item.size)?.url || null;
  let offset = url ? await mgr.withRetry(item, () => serverOffset(url, signal)) : null;
  if (offset === null) {
    forget(item.path);
    // As the JSON path does: a target that exists is refused before
    // anything is sent (the server would refuse the creation too).
    if (!item.resumeKnown && (await mgr.folderNames(item))?.has(baseName(item.path))) throw existsError(item);
    url = await mgr.withRetry(item, () => create(item, signal));
    remember(item.path, item.size, url);
    offset = 0;
  }
  item.tusUrl = url;
  item.created = true;
  item.resumeKnown = true;
  item.uploaded = offset;
  item.state = 'uploading';
  mgr.changed(item);
  let retry = mgr.freshRetry();
  let resyncs = 0;
  // The next chunk is read and hashed while the current one is on its way.
  // Its bytes serve the digest only: the body is the file's slice, which the
  // browser streams from the file, where a buffer of bytes would first be
  // copied on this thread (about 20 ms per MiB, with nothing sent meanwhile).
  const prepare = (from) => {
    const to = Math.min(item.size, from + item.chunkSize);
    const p = item.file.slice(from, to).arrayBuffer().then(async (buf) => ({ from, to, sum: await chunkChecksum(buf) }));
    p.catch(() => {});
    return p;
  };
  let ahead = null;
  item.chunkCap = loadCap(); // a proxy's limit on bodies, as last found
  item.chunkSize = Math.min(Math.max(item.chunkSize, TUS_CHUNK_START), item.chunkCap);
  let capUnproven = false; // lowered after a refusal, not yet passed
  while (offset < item.size) {
    if (item.cancelRequested || item.pauseRequested) throw new DOMException('Aborted', 'AbortError');
    let chunk = ahead ? await ahead : null;
    if (!chunk || chunk.from !== offset) chunk = await prepare(offset);
    const { to: end, sum } = chunk;
    ahead = end < item.size ? prepare(end) : null;
    const t0 = performance.now();
    let r;
    try {
      r = await tusFetch('PATCH', url, {
        headers: { 'Content-Type': 'application/offset+octet-stream', 'Upload-Offset': String(offset), 'Upload-Checksum': sum },
        body: item.file.slice(offset, end), signal,
      });
    } catch (e) {
      if (e?.name === 'AbortError') throw e;
      if (e instanceof ApiError && (e.status === 404 || e.status === 410)) {
        // Expired or removed on the server: start it again from the beginning.
        forget(item.path);
        item.tusUrl = null;
        throw new ApiError(`the unfinished upload is gone from the server (${e.message}); press Resume to start it again`, e.status);
      }
      // 409 for the offset: resynchronised below; for a target that
      // appeared meanwhile: the engine says so.
      if (/file already exists/.test(e.message)) throw e;
      if (tooBig(e, end - offset) && end - offset > CHUNK_MIN) {
        item.chunkSize = Math.max(CHUNK_MIN, Math.floor((end - offset) / 2 / KiB) * KiB);
        item.chunkCap = item.chunkSize;
        capUnproven = true;
        ahead = null;
        if (e.status !== 413) await sleep(backoffMs(0), signal);
        const now = await mgr.withRetry(item, () => serverOffset(url, signal));
        if (now === null) throw new ApiError('the unfinished upload is gone from the server', 404);
        offset = now;
        item.uploaded = offset;
        continue;
      }
      // 409: the offset was not the server's; another try waits first.
      if (!(e instanceof ApiError && e.status === 409 && resyncs++ < 3)) await mgr.waitBeforeRetry(item, e, retry);
      // Part of the chunk may have landed before the reply was lost.
      const now = await mgr.withRetry(item, () => serverOffset(url, signal));
      if (now === null) throw new ApiError('the unfinished upload is gone from the server', 404);
      offset = now;
      item.uploaded = offset;
      item.state = 'uploading';
      item.message = '';
      mgr.changed(item);
      continue;
    }
    retry = mgr.freshRetry();
    resyncs = 0;
    item.away = false;
    if (capUnproven && end - offset >= item.chunkCap) { saveCap(item.chunkCap); capUnproven = false; }
    mgr.adapt(item, end - offset, (performance.now() - t0) / 1000);
    // A tus body streams: the server's read timeout bounds each wait for
    // bytes, not the whole request as on the JSON path, so a chunk may last
    // TIME_SCALE times the engine's target, with that many fewer pauses
    // between requests.
    item.chunkSize = Math.min(item.chunkCap ?? TUS_CHUNK_MAX, item.chunkSize * TIME_SCALE);
    mgr.noteSent(end - offset);
    offset = Number(r.headers.get('Upload-Offset'));
    item.uploaded = offset;
    item.state = 'uploading';
    item.message = '';
    mgr.changed(item);
  }
  forget(item.path);
  item.tusUrl = null;
}

/** Terminates the item's tus upload (cancel); one already gone is no error. */
export async function terminateTus(item) {
  const url = item.tusUrl || stored(item.path, item.size)?.url;
  for (let attempt = 0; url; attempt++) {
    try {
      await tusFetch('DELETE', url);
      break;
    } catch (e) {
      if (e instanceof ApiError && (e.status === 404 || e.status === 410)) break;
      // 423: the server is still taking in the PATCH the cancel cut short;
      // it lets go once it sees the cut.
      if (!(e instanceof ApiError && e.status === 423) || attempt >= MAX_RETRIES) throw e;
      await sleep(backoffMs(attempt));
    }
  }
  forget(item.path);
  item.tusUrl = null;
}

/**
 * The unfinished tus uploads stored here that the server still has, shaped
 * like the JSON uploads' records ({realFilePath, size, uploaded}).
 */
export async function tusUnfinished() {
  if (!(await tusOffered())) return [];
  const out = [];
  for (const [path, e] of Object.entries(loadStore())) {
    let offset;
    try { offset = await serverOffset(e.url); } catch { continue; }
    if (offset === null) { forget(path); continue; }
    out.push({ realFilePath: path, size: e.size, uploaded: offset });
  }
  return out;
}
