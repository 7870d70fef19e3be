// Resumable chunked uploads. Each file is announced once (POST /v1/fs/files)
// and then sent as base64 chunks at the offset the server reports. The chunk
// size follows the measured rate so that each request ends well inside the
// server's read timeout (2 s by default) on slow and on fast links.

import { api, ApiError } from './api.js';
import { blobToBase64, sleep, baseName, parentPath } from './util.js';
import { tusOffered, runTus, tusKnows, terminateTus, tusUnfinished, verifyTus } from './tus.js'; // tus transport

const KiB = 1024;
const MiB = 1024 * KiB;
export const CHUNK_MIN = 16 * KiB;
export const CHUNK_MAX = 8 * MiB;
const CHUNK_START = 64 * KiB;
// Aim for a request time far below the server's read timeout, which covers
// the whole body: a slow start or a hiccup then still fits.
const TARGET_SECONDS = 0.5;
const MAX_RETRIES = 8;
// A server that is away (down, restarting, the network gone) is waited for
// this long, asking again at most this often; a reconnect asks at once.
const WAIT_FOR_SERVER_MS = 6 * 60 * 60 * 1000;
const WAIT_STEP_MAX_MS = 60 * 1000;
const PARALLEL = 2;
// How long one listing of a target folder answers for the files of a batch.
const LISTING_TTL_MS = 3000;

let nextId = 1;

// A held lock: the JSON routes say so in words, tus answers 423.
function isLockError(e) {
  return e instanceof ApiError && (e.status === 423 || /fail to lock the file/.test(e.message));
}
// 460: tus refused a chunk whose checksum did not match (spoilt on the way).
function isRetryable(e) {
  return e instanceof ApiError && (e.network || isLockError(e) || [408, 429, 460, 502, 503, 504].includes(e.status));
}
function isServerAway(e) {
  return e instanceof ApiError && (e.network || [502, 503, 504].includes(e.status));
}
function backoffMs(attempt, e) {
  const base = Math.min(isServerAway(e) ? WAIT_STEP_MAX_MS : 8000, 400 * 2 ** attempt);
  return base / 2 + Math.random() * base / 2;
}
/** Whether to stop retrying: a server that is away gets hours, other faults a few tries. */
function giveUp(e, attempt, awaySince) {
  if (isServerAway(e)) return performance.now() - awaySince > WAIT_FOR_SERVER_MS;
  return attempt >= MAX_RETRIES;
}
function retryMessage(e, wait) {
  if (isLockError(e)) return `The server is busy with this file; retrying in ${Math.ceil(wait / 1000)} s (${e.message}).`;
  if (isServerAway(e)) return `Waiting for the server; trying again in ${Math.ceil(wait / 1000)} s (${e.message}).`;
  return `Connection lost; retrying in ${Math.ceil(wait / 1000)} s (${e.message}).`;
}
/** Sleeps, but wakes as soon as the browser is back online. */
function waitOrOnline(ms, signal) {
  if (typeof window === 'undefined') return sleep(ms, signal);
  const ctl = new AbortController();
  const wake = () => ctl.abort();
  window.addEventListener('online', wake, { once: true });
  signal?.addEventListener('abort', wake, { once: true });
  return sleep(ms, ctl.signal).catch(() => {}).then(() => {
    window.removeEventListener('online', wake);
    if (signal?.aborted) throw signal.reason ?? abortError();
  });
}
function abortError() { return new DOMException('Aborted', 'AbortError'); }

// Chunks a proxy refuses as too big. A proxy in front may take smaller
// bodies than the server (nginx's default is 1 MiB): it answers 413, or a
// gateway error when it cut the body. The chunk is then halved and sent
// again from the server's offset, and the largest size that passed since is
// remembered for this server (origin and sub-path), so later uploads start
// below the limit instead of finding it again.
const LARGE_CHUNK = 1 * MiB; // a 502/504 on a chunk this big counts as too big
const CAP_KEY = `ferrydock.chunkCap ${new URL('../../', import.meta.url).href}`;
function isTooBig(e, chunkSize) {
  return e instanceof ApiError && (e.status === 413 || ([502, 504].includes(e.status) && chunkSize >= LARGE_CHUNK));
}
function loadChunkCap() {
  try {
    const v = Number(localStorage.getItem(CAP_KEY));
    return v >= CHUNK_MIN ? Math.min(CHUNK_MAX, v) : CHUNK_MAX;
  } catch { return CHUNK_MAX; } // storage may be off: no memory then
}
function saveChunkCap(v) {
  try { localStorage.setItem(CAP_KEY, String(v)); } catch { /* storage may be off */ }
}

// A Replace uploads under a temporary name beside the file it replaces and
// takes its place only once complete, so that a failed or cancelled upload
// leaves the original as it was. The name carries the target, so that an
// upload resumed after a reload still replaces.
const REPLACING = /^\.(.+)\.replacing-[0-9a-f]{8}$/;
/** The temporary name under which a file replacing `name` is uploaded. */
export function replacingName(name) {
  const rand = crypto.getRandomValues(new Uint32Array(1))[0].toString(16).padStart(8, '0');
  return `.${name}.replacing-${rand}`;
}
/** The path that an upload to `path` replaces once complete: itself unless it is a Replace's. */
function targetOf(path) {
  const m = REPLACING.exec(baseName(path));
  return m ? (parentPath(path) === '/' ? `/${m[1]}` : `${parentPath(path)}/${m[1]}`) : path;
}

/**
 * One upload. States: queued, starting, uploading, retrying, paused, done,
 * error, interrupted (known to the server, waiting for its file), cancelling.
 */
class Upload {
  constructor({ file = null, path, size, transport = null }) {
    this.id = nextId++;
    this.file = file;
    this.path = path; // where the bytes go
    this.target = targetOf(path); // where the file ends up
    this.name = baseName(this.target);
    this.transport = transport; // 'tus' or 'json', chosen once per upload
    this.folder = parentPath(path);
    this.size = size;
    this.uploaded = 0;
    this.state = file ? 'queued' : 'interrupted';
    this.message = '';
    this.chunkSize = Math.min(CHUNK_START, loadChunkCap());
    this.rate = 0;
    this.controller = null;
    this.resumeKnown = false; // the server already has a record for it
  }
  get active() { return ['starting', 'uploading', 'retrying'].includes(this.state); }
  get finished() { return this.state === 'done'; }
}

export class UploadManager extends EventTarget {
  constructor() {
    super();
    this.items = [];
    this.samples = []; // [time ms, total bytes sent] for the overall rate
    this.sentTotal = 0;
    this.listings = new Map(); // folder -> {at, names: Promise<Set|null>}
  }

  changed(item, extra = {}) {
    this.dispatchEvent(new CustomEvent('change', { detail: { item, ...extra } }));
  }

  /** Forgets the folder listings; whatever the user does next may have changed them. */
  forgetListings() {
    this.listings.clear();
  }

  /**
   * Adds files aimed at a folder; returns the items made or reused. `known`
   * (folder -> Set of names, empty for a folder not made yet) spares the
   * listings the caller has just done.
   */
  add(files, folder, known = null) {
    this.forgetListings();
    for (const [f, names] of known || []) this.listings.set(f, { at: performance.now(), names: Promise.resolve(new Set(names)) });
    const out = [];
    for (const file of files) {
      // uploadName: the name chosen for it when the file's own is taken.
      const name = file.uploadName || file.name;
      const path = folder === '/' ? `/${name}` : `${folder}/${name}`;
      let item = this.items.find((u) => (u.path === path || u.target === path) && !u.finished && u.state !== 'cancelling');
      if (item && item.active) { out.push(item); continue; }
      if (item) {
        const err = this.attach(item, file);
        if (err) { item.message = err; this.changed(item); }
      } else {
        item = new Upload({ file, path, size: file.size });
        this.items.push(item);
        this.changed(item);
      }
      out.push(item);
    }
    this.pump();
    return out;
  }

  /** Gives an interrupted or failed upload its file again; returns an error text or ''. */
  attach(item, file) {
    if (file.size !== item.size) {
      return `The chosen file "${file.name}" has ${file.size} bytes, but the unfinished upload expects ${item.size}. Choose the same file to resume, or cancel the upload.`;
    }
    item.file = file;
    item.state = 'queued';
    item.message = '';
    this.forgetListings();
    this.changed(item);
    this.pump();
    return '';
  }

  /** Lists the server's unfinished uploads (after a reload or a crash). */
  async loadUnfinished() {
    let infos;
    try {
      const r = await api.listUploadings();
      infos = r.uploadInfos || [];
    } catch (e) {
      // A user who never uploaded has no records yet; that is no failure.
      if (!(e instanceof ApiError && /bucket not found/.test(e.message))) throw e;
      infos = [];
    }
    infos = infos.map((i) => ({ ...i, transport: 'json' }));
    infos = infos.concat((await tusUnfinished()).map((i) => ({ ...i, transport: 'tus' }))); // tus transport: uploads this browser started
    const found = [];
    for (const info of infos) {
      const path = info.realFilePath;
      if (this.items.some((u) => u.path === path && !u.finished)) continue;
      const item = new Upload({ path, size: Number(info.size), transport: info.transport });
      item.uploaded = Number(info.uploaded) || 0;
      item.resumeKnown = true;
      item.message = 'Interrupted. Choose the same file again to resume.';
      this.items.push(item);
      found.push(item);
      this.changed(item);
    }
    return found;
  }

  /** Resumes what stopped because the session ended; called after signing in again. */
  resumeAfterSignIn() {
    for (const item of this.items) {
      if (!item.waitsForSignIn) continue;
      item.waitsForSignIn = false;
      this.resume(item);
    }
  }

  pause(item) {
    if (item.state === 'queued') { item.state = 'paused'; this.changed(item); return; }
    if (!item.active) return;
    item.pauseRequested = true;
    item.controller?.abort();
  }

  resume(item) {
    if (!item.file) return;
    if (['paused', 'error'].includes(item.state)) {
      // Typically pressed after the user cleared the way in the listing.
      this.forgetListings();
      item.state = 'queued';
      item.message = '';
      this.changed(item);
      this.pump();
    }
  }

  async cancel(item) {
    // Past the transfer a Replace only swaps names: too late to cancel.
    if (item.placing) return;
    const wasActive = item.active;
    item.cancelRequested = true;
    item.controller?.abort();
    if (wasActive) {
      // The running loop sees the flag and finishes the cancel itself.
      return;
    }
    await this.finishCancel(item);
  }

  async finishCancel(item) {
    item.state = 'cancelling';
    item.message = 'Cancelling…';
    this.changed(item);
    // A Create cut short by the cancel may still have reached the server.
    // Once transferred (a Replace that could not be put in place) no upload record is left.
    const known = !item.transferred && (item.resumeKnown || item.uploaded > 0 || item.created || item.createSent);
    try {
      if (known) {
        try {
          await this.withRetry(item, () => (item.transport === 'tus' || tusKnows(item) ? terminateTus(item) : api.deleteUploading(item.path)), { cancellable: false });
        } catch (e) {
          // No upload record at all for this user: nothing is left to remove.
          if (!(e instanceof ApiError && /bucket not found/.test(e.message))) throw e;
        }
      }
      this.items = this.items.filter((u) => u !== item);
      this.changed(item, { removed: true, notice: `Upload of "${item.name}" cancelled.` });
    } catch (e) {
      item.state = 'error';
      item.cancelRequested = false;
      item.message = `Could not cancel the upload: ${e.message}`;
      this.changed(item);
    }
    this.pump();
  }

  dismiss(item) {
    if (item.active || item.state === 'cancelling') return;
    this.items = this.items.filter((u) => u !== item);
    this.changed(item, { removed: true });
  }

  clearFinished() {
    const gone = this.items.filter((u) => u.finished);
    this.items = this.items.filter((u) => !u.finished);
    for (const item of gone) this.changed(item, { removed: true });
  }

  totals() {
    let size = 0;
    let uploaded = 0;
    let active = 0;
    for (const u of this.items) {
      if (u.state === 'interrupted' || u.state === 'cancelling') continue;
      size += u.size;
      uploaded += Math.min(u.uploaded, u.size);
      if (u.active || u.state === 'queued') active++;
    }
    return { size, uploaded, active, rate: this.overallRate() };
  }

  overallRate() {
    const now = performance.now();
    this.samples = this.samples.filter(([t]) => now - t < 4000);
    if (this.samples.length < 2 || !this.items.some((u) => u.active)) return 0;
    const [t0, b0] = this.samples[0];
    const [t1, b1] = this.samples[this.samples.length - 1];
    const dt = (Math.max(t1, now - 250) - t0) / 1000;
    return dt > 0 ? (b1 - b0) / dt : 0;
  }

  noteSent(n) {
    this.sentTotal += n;
    this.samples.push([performance.now(), this.sentTotal]);
  }

  pump() {
    while (this.items.filter((u) => u.active).length < PARALLEL) {
      const next = this.items.find((u) => u.state === 'queued' && u.file);
      if (!next) break;
      next.state = 'starting';
      this.changed(next);
      this.run(next);
    }
  }

  /** Runs fn, retrying with back-off on a held lock or a lost connection. */
  async withRetry(item, fn, { cancellable = true, onRetry } = {}) {
    let awaySince = performance.now();
    for (let attempt = 0; ; attempt++) {
      if (cancellable && (item.cancelRequested || item.pauseRequested)) throw abortError();
      try {
        return await fn();
      } catch (e) {
        if (!isServerAway(e)) awaySince = performance.now();
        if (e?.name === 'AbortError' || !isRetryable(e) || giveUp(e, attempt, awaySince)) throw e;
        const wait = backoffMs(attempt, e);
        if (onRetry) onRetry(e);
        if (cancellable) {
          item.state = 'retrying';
          item.away = isServerAway(e);
          item.message = retryMessage(e, wait);
          this.changed(item);
        }
        await waitOrOnline(wait, cancellable ? item.controller?.signal : undefined);
        if (cancellable) { item.state = 'uploading'; item.away = false; }
      }
    }
  }

  /**
   * After a chunk failed with `e`: waits with back-off while trying again is
   * worth it (a server that is away is waited for for hours, other faults a
   * few times), or throws `e`. Both transports call it, so that they heal
   * alike. `retry` ({attempt, awaySince}) lives across the chunks of a run.
   */
  async waitBeforeRetry(item, e, retry) {
    if (!isServerAway(e)) retry.awaySince = performance.now();
    if (!isRetryable(e) || giveUp(e, retry.attempt, retry.awaySince)) throw e;
    // A lost or timed-out chunk was probably too big for the link:
    // the next one is cut smaller, not the same one sent again.
    if (e.network || e.status === 408) item.chunkSize = Math.max(CHUNK_MIN, Math.floor(item.chunkSize / 8 / KiB) * KiB);
    const wait = backoffMs(retry.attempt++, e);
    item.state = 'retrying';
    item.away = isServerAway(e);
    item.message = retryMessage(e, wait);
    this.changed(item);
    await waitOrOnline(wait, item.controller.signal);
    item.state = 'uploading';
  }

  /** A chunk went through: the faults before it count no more. */
  freshRetry() { return { attempt: 0, awaySince: performance.now() }; }

  /**
   * The names in an upload's target folder, or null when it cannot be listed
   * (it may not exist yet: the upload creates it). One listing serves every
   * file of a batch; asking for each name instead would answer "missing" with
   * an error status, one red console line per file.
   */
  async folderNames(item) {
    const now = performance.now();
    let cached = this.listings.get(item.folder);
    if (!cached || now - cached.at > LISTING_TTL_MS) {
      cached = {
        at: now,
        names: this.withRetry(item, () => api.list(item.folder)).then(
          (r) => new Set((r.metadatas || []).map((m) => m.name)),
          (e) => {
            this.listings.delete(item.folder);
            if (e?.name === 'AbortError') throw e;
            if (e instanceof ApiError && (e.network || e.status === 401)) throw e;
            return null;
          }),
      };
      this.listings.set(item.folder, cached);
    }
    return cached.names;
  }

  /** The offset at which the server expects the next chunk. */
  async serverOffset(item) {
    const st = await this.withRetry(item, () => api.uploadStatus(item.path, item.controller.signal));
    if (Number(st.fileSize) !== item.size) {
      throw new ApiError(`an unfinished upload to this path expects ${st.fileSize} bytes, but the file has ${item.size}; cancel it to start again`, 0);
    }
    return Number(st.uploaded);
  }

  /** Announces the upload, or finds where an earlier one stopped. */
  async begin(item) {
    const signal = item.controller.signal;
    if (!item.resumeKnown) {
      // Refuse to upload onto something that exists: the server would only
      // notice at the very last chunk.
      const names = await this.folderNames(item);
      if (names?.has(baseName(item.path))) {
        const err = new ApiError(`"${item.name}" already exists in ${item.folder === '/' ? 'the top folder' : item.folder}. Rename or delete it first, or upload under another name.`, 409);
        err.exists = true;
        throw err;
      }
    }
    for (let round = 0; round < 2; round++) {
      try {
        item.createSent = true;
        await this.withRetry(item, () => api.createUpload(item.path, item.size, signal));
        item.created = true;
        item.resumeKnown = true;
        return 0;
      } catch (e) {
        // 304: the server already keeps a partial file for this path.
        if (!(e instanceof ApiError) || e.status !== 304) throw e;
      }
      item.created = true;
      item.resumeKnown = true;
      try {
        return await this.serverOffset(item);
      } catch (e) {
        // A partial file without its record: clear it and start over.
        if (e instanceof ApiError && e.status === 404 && round === 0) {
          try { await api.deleteUploading(item.path); } catch { /* nothing to clear */ }
          continue;
        }
        throw e;
      }
    }
    throw new ApiError('the upload could not be started', 0);
  }

  adapt(item, bytes, seconds) {
    if (seconds <= 0) return;
    const rate = bytes / seconds;
    item.rate = item.rate ? item.rate * 0.6 + rate * 0.4 : rate;
    let next = rate * TARGET_SECONDS;
    next = Math.min(next, item.chunkSize * 2); // grow gently
    if (seconds > TARGET_SECONDS * 2) next = Math.min(next, item.chunkSize / 2);
    item.chunkSize = Math.max(CHUNK_MIN, Math.min(item.chunkCap ?? CHUNK_MAX, Math.round(next / KiB) * KiB));
  }

  /** Sends the item's file as JSON chunks until the server has all of it. */
  async sendChunks(item) {
    let offset = await this.begin(item);
    item.uploaded = offset;
    item.state = 'uploading';
    this.changed(item);
    let complete = false;
    let resyncs = 0;
    let retry = this.freshRetry();
    item.chunkCap = loadChunkCap(); // a proxy's limit on bodies, as last found
    let capUnproven = false; // lowered after a refusal, not yet passed
    while (!complete) {
      if (item.cancelRequested || item.pauseRequested) throw abortError();
      const end = Math.min(item.size, offset + item.chunkSize);
      const content = await blobToBase64(item.file.slice(offset, end));
      const t0 = performance.now();
      let resp;
      try {
        resp = await api.uploadChunk(item.path, content, offset, item.controller.signal);
      } catch (e) {
        if (e?.name === 'AbortError') throw e;
        if (e instanceof ApiError && e.message === 'offset != uploaded' && resyncs < 3) {
          resyncs++;
          offset = await this.serverOffset(item);
          item.uploaded = offset;
          continue;
        }
        if (isTooBig(e, item.chunkSize) && item.chunkSize > CHUNK_MIN) {
          // Too big for a proxy: halve it and go on from the server's offset.
          item.chunkSize = Math.max(CHUNK_MIN, Math.floor(item.chunkSize / 2 / KiB) * KiB);
          item.chunkCap = item.chunkSize;
          capUnproven = true;
          if (e.status !== 413) await sleep(backoffMs(0), item.controller.signal);
          offset = await this.serverOffset(item);
          item.uploaded = offset;
          continue;
        }
        await this.waitBeforeRetry(item, e, retry);
        // The chunk may have landed before its reply was lost.
        offset = await this.serverOffset(item);
        item.uploaded = offset;
        continue;
      }
      resyncs = 0;
      retry = this.freshRetry();
      item.away = false;
      const sent = end - offset;
      if (capUnproven && sent >= item.chunkCap) { saveChunkCap(item.chunkCap); capUnproven = false; }
      this.adapt(item, sent, (performance.now() - t0) / 1000);
      this.noteSent(sent);
      offset = Number(resp.uploaded);
      item.uploaded = offset;
      item.state = 'uploading';
      item.message = '';
      complete = offset >= Number(resp.fileSize);
      this.changed(item);
    }
  }

  /**
   * A Replace's upload, complete under its temporary name, takes the place
   * of the file it replaces. Throws when it cannot; the original then stays
   * and the temporary file is removed, unless the original is gone already
   * (the new file then stays under its temporary name, the only copy).
   */
  async putInPlace(item) {
    item.placing = true;
    try {
      let removeErr = null;
      try {
        await this.withRetry(item, () => api.remove(item.target), { cancellable: false });
      } catch (e) {
        removeErr = e; // perhaps gone already: the move below tells
      }
      try {
        await this.withRetry(item, () => api.move(item.path, item.target), { cancellable: false });
      } catch (e) {
        if (!(e instanceof ApiError && /file already exists/.test(e.message))) throw e;
        // The original is still there: it stays, the new file goes.
        try { await api.remove(item.path); item.transferred = false; } catch { /* removed by the next try */ }
        throw removeErr || e;
      }
    } finally {
      item.placing = false;
    }
  }

  async run(item) {
    item.error = null;
    item.controller = new AbortController();
    item.pauseRequested = false;
    item.cancelRequested = false;
    item.message = '';
    try {
      if (!item.transferred) {
        // tus transport (tus.js) when the server offers it; the JSON chunks
        // otherwise. An upload keeps the transport it started with.
        item.transport ??= (await tusOffered()) ? 'tus' : 'json';
        if (item.transport === 'tus') await runTus(this, item);
        else await this.sendChunks(item);
        item.transferred = true; // a Replace may still have to put it in place
      }
      if (item.target !== item.path) await this.putInPlace(item);
      if (item.transport === 'tus') verifyTus(this, item).catch(() => {});
      item.state = 'done';
      item.rate = 0;
      item.file = null;
      this.listings.get(item.folder)?.names.then((names) => names?.add(item.name)).catch(() => {});
      this.changed(item, { completed: true });
    } catch (e) {
      if (item.cancelRequested && !item.transferred) {
        await this.finishCancel(item);
        return;
      }
      if (e?.name === 'AbortError' || item.pauseRequested) {
        item.state = 'paused';
        item.message = '';
      } else if (e instanceof ApiError && e.status === 401) {
        // The session ended: the file stays attached, and signing in again resumes it.
        item.state = 'paused';
        item.waitsForSignIn = true;
        item.message = 'Waiting for you to sign in again.';
      } else {
        item.state = 'error';
        item.error = e;
        item.message = friendlyUploadError(item, e);
      }
      item.rate = 0;
      this.changed(item);
    } finally {
      item.pauseRequested = false;
      this.pump();
    }
  }
}

function friendlyUploadError(item, e) {
  const msg = e?.message || String(e);
  if (e?.exists) return msg;
  if (/file already exists/.test(msg)) {
    return `"${item.name}" already exists in ${item.folder === '/' ? 'the top folder' : item.folder}, so the finished upload could not be put in place. Rename or delete the existing entry and press Resume (${msg}).`;
  }
  if (e instanceof ApiError && e.network) return `Upload stopped: ${msg}. Press Resume to go on.`;
  return `Upload failed: ${msg}`;
}
