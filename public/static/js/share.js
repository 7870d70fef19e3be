// The page a share link opens (/s/ID), for people without an account: the
// password form when the link has one; a file with its preview; a folder
// with its listing and "Download all"; or, for an upload link, a drop zone
// whose uploads resume after a reload and end in a receipt.

import { h, icon, formatBytes, formatTime, blobToBase64 } from './util.js';

const root = document.getElementById('share');
// The page is <where the server is>/s/ID, so that a proxy may serve it
// under a sub-path: the id is the last "s/" segment, and the API lies
// beside the client files (this file is static/js/share.js below them).
const id = decodeURIComponent((location.pathname.match(/\/s\/([^/]+)\/?$/) || [])[1] || '');
const SERVER = new URL('../../', import.meta.url).pathname;
const base = `${SERVER}v1/s/${encodeURIComponent(id)}`;
// Raw bytes per chunk: 4 MiB is 5.6 MB of base64, well inside the server's
// limit for one chunk request.
const CHUNK = 4 << 20;
const PREVIEW_TEXT_MAX = 1 << 20;
const RESUME_KEY = `ferrydock.drop.${id}`;
const RECEIPT_KEY = `ferrydock.receipt.${id}`;

class HttpError extends Error {
  constructor(message, status, retryAfter) {
    super(message);
    this.status = status;
    this.retryAfter = retryAfter;
  }
}

async function call(method, url, json) {
  const init = { method, credentials: 'same-origin', cache: 'no-store', headers: {} };
  if (json !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(json);
  }
  let res;
  try {
    res = await fetch(url, init);
  } catch (e) {
    throw new HttpError(`the server could not be reached (${e?.message || 'network error'})`, 0);
  }
  const text = await res.text();
  let body = null;
  try { body = text ? JSON.parse(text) : {}; } catch { body = null; }
  if (res.ok) return body ?? {};
  const msg = body && typeof body.error === 'string' ? body.error : `the server answered ${res.status}`;
  throw new HttpError(msg, res.status, Number(res.headers.get('Retry-After')) || 0);
}

const q = (params) => new URLSearchParams(params).toString();
const fileUrl = (fp) => `${base}/files?${q({ fp })}`;
const joinRel = (dir, name) => (dir ? `${dir}/${name}` : name);

function card(...children) {
  return h('main', { class: 'share-card', id: 'main' }, h('p', { class: 'share-brand muted' }, icon('folder'), 'Shared with you'), ...children);
}

function show(...children) {
  root.replaceChildren(card(...children));
  root.removeAttribute('aria-busy');
}

function showProblem(title, text) {
  show(h('div', { class: 'empty error-state', role: 'alert' }, h('h1', {}, title), h('p', { class: 'muted' }, text)));
}

async function start() {
  if (!id) return showProblem('No link here', 'This address names no shared link.');
  let info;
  try {
    info = await call('GET', base);
  } catch (e) {
    if (e.status === 404) return showProblem('Link not found', 'This link does not exist or was revoked.');
    if (e.status === 410) return showProblem('Link no longer available', `${capital(e.message)}.`);
    return showProblem('Something went wrong', capital(e.message));
  }
  if (info.needsPassword && !info.unlocked) return showPassword(info);
  open(info);
}

function capital(s) { return s ? s[0].toUpperCase() + s.slice(1) : s; }

function header(info) {
  return [
    h('h1', { class: 'share-title' }, icon(info.kind === 'upload' ? 'upload' : info.isDir ? 'folder' : 'file'), h('span', {}, info.name)),
    info.note ? h('p', { class: 'share-note' }, info.note) : null,
    info.expiresAt ? h('p', { class: 'muted small' }, `Available until ${formatTime(info.expiresAt)}`) : null,
  ];
}

function showPassword(info) {
  const input = h('input', { id: 'share-pwd', type: 'password', name: 'password', autocomplete: 'current-password', required: true });
  const err = h('p', { class: 'form-error', role: 'alert', hidden: true });
  const submit = h('button', { type: 'submit', class: 'btn primary' }, 'Open');
  const form = h('form', { class: 'share-form', novalidate: true },
    h('div', { class: 'field' }, h('label', { for: 'share-pwd' }, 'Password'), input),
    err, submit);
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    err.hidden = true;
    submit.disabled = true;
    try {
      await call('POST', `${base}/unlock`, { password: input.value });
      const fresh = await call('GET', base);
      open(fresh);
    } catch (ex) {
      err.textContent = ex.status === 401 ? 'Wrong password. Please try again.'
        : ex.status === 429 ? `Too many wrong passwords. Try again in ${ex.retryAfter || 60} seconds.`
          : capital(ex.message);
      err.hidden = false;
      submit.disabled = false;
      input.select();
    }
  });
  show(...header(info), h('p', {}, 'This link is protected by a password.'), form);
  input.focus();
}

function open(info) {
  if (info.kind === 'upload') return showDrop(info);
  if (info.isDir) return showFolder(info);
  return showFile(info);
}

// ---------- a shared file ----------

const IMAGE = /\.(png|jpe?g|gif|webp|avif|bmp|ico|svg)$/i;
const TEXT = /\.(txt|md|csv|log|json|xml|ya?ml|ini|conf|c|h|cc|cpp|hpp|js|mjs|ts|py|rs|go|java|sh|css|toml)$/i;
const AUDIO = /\.(mp3|ogg|oga|wav|flac|m4a|opus)$/i;
const VIDEO = /\.(mp4|webm|ogv|mov|m4v)$/i;
const PDF = /\.pdf$/i;

function previewKind(name, size) {
  if (IMAGE.test(name)) return 'image';
  if (PDF.test(name)) return 'pdf';
  if (AUDIO.test(name)) return 'audio';
  if (VIDEO.test(name)) return 'video';
  if (TEXT.test(name) && size <= PREVIEW_TEXT_MAX) return 'text';
  return '';
}

async function renderPreview(box, kind, url, name) {
  let el;
  if (kind === 'image') el = h('img', { src: url, alt: `Preview of ${name}`, class: 'preview-image' });
  else if (kind === 'pdf') el = h('iframe', { src: url, title: `Preview of ${name}`, class: 'preview-frame' });
  else if (kind === 'audio') el = h('audio', { src: url, controls: true, preload: 'metadata', 'aria-label': `Play ${name}` });
  else if (kind === 'video') el = h('video', { src: url, controls: true, preload: 'metadata', class: 'preview-video', 'aria-label': `Play ${name}` });
  else if (kind === 'text') {
    el = h('pre', { class: 'preview-text', tabindex: '0', 'aria-label': `Contents of ${name}` }, 'Loading…');
    fetch(url, { credentials: 'same-origin' }).then((r) => (r.ok ? r.text() : Promise.reject(new Error(`${r.status}`))))
      .then((t) => { el.textContent = t; })
      .catch(() => { el.textContent = 'The preview could not be loaded.'; });
  }
  if (el) box.replaceChildren(el);
}

function showFile(info) {
  const url = fileUrl('');
  const kind = previewKind(info.name, info.size);
  const box = h('div', { class: 'preview' });
  if (kind && info.downloadsLeft === -1) {
    renderPreview(box, kind, url, info.name);
  } else if (kind) {
    // On a link with a download limit a preview fetches the file too: it is
    // shown only when asked for.
    box.append(h('button', { type: 'button', class: 'btn', onclick: () => renderPreview(box, kind, url, info.name) },
      'Show preview (counts as a download)'));
  }
  show(...header(info),
    h('p', { class: 'muted' }, formatBytes(info.size)),
    h('div', { class: 'share-actions' },
      h('a', { class: 'btn primary', href: url, download: info.name, id: 'download' }, icon('download'), `Download ${info.name}`)),
    info.downloadsLeft > 0 ? h('p', { class: 'muted small' }, `${info.downloadsLeft} download${info.downloadsLeft === 1 ? '' : 's'} left`) : null,
    box);
}

// ---------- a shared folder ----------

function dirFromHash() {
  const raw = location.hash.replace(/^#\/?/, '');
  try { return raw.split('/').filter(Boolean).map(decodeURIComponent).join('/'); } catch { return ''; }
}
const hashOf = (dir) => `#/${dir.split('/').filter(Boolean).map(encodeURIComponent).join('/')}`;

async function showFolder(info) {
  const dir = dirFromHash();
  let list;
  try {
    list = await call('GET', `${base}/dirs?${q({ dp: dir })}`);
  } catch (e) {
    if (e.status === 401) return start();
    return showProblem('This folder could not be opened', capital(e.message));
  }
  const entries = (list.metadatas || []).slice().sort((a, b) => (b.isDir - a.isDir) || a.name.localeCompare(b.name));
  const parts = dir ? dir.split('/') : [];
  const crumbs = h('ol', { class: 'crumbs' },
    h('li', {}, h('a', { class: 'crumb', href: '#/', 'aria-current': parts.length ? null : 'page' }, icon('home'), info.name)),
    parts.map((p, i) => h('li', {}, h('a', { class: 'crumb', href: hashOf(parts.slice(0, i + 1).join('/')), 'aria-current': i === parts.length - 1 ? 'page' : null }, p))));
  const zipName = parts.length ? parts[parts.length - 1] : info.name;
  const rows = entries.map((e) => {
    const rel = joinRel(dir, e.name);
    const name = e.isDir
      ? h('a', { class: 'entry-name', href: hashOf(rel) }, icon('folder'), h('span', {}, e.name))
      : h('a', { class: 'entry-name', href: fileUrl(rel), download: e.name }, icon('file'), h('span', {}, e.name));
    const act = e.isDir
      ? h('a', { class: 'icon-btn', href: `${base}/zip?${q({ dp: rel })}`, 'aria-label': `Download ${e.name} as zip`, title: 'Download as zip' }, icon('download'))
      : h('a', { class: 'icon-btn', href: fileUrl(rel), download: e.name, 'aria-label': `Download ${e.name}`, title: 'Download' }, icon('download'));
    return h('tr', { class: e.isDir ? 'is-dir' : 'is-file' },
      h('td', { class: 'c-name' }, name),
      h('td', { class: 'c-size' }, e.isDir ? h('span', { class: 'muted' }, 'Folder') : formatBytes(e.size)),
      h('td', { class: 'c-actions' }, act));
  });
  const table = entries.length
    ? h('table', { class: 'share-files' },
      h('caption', { class: 'visually-hidden' }, `Contents of ${dir || info.name}`),
      h('thead', {}, h('tr', {}, h('th', { scope: 'col', class: 'c-name' }, 'Name'), h('th', { scope: 'col', class: 'c-size' }, 'Size'),
        h('th', { scope: 'col', class: 'c-actions' }, h('span', { class: 'visually-hidden' }, 'Actions')))),
      h('tbody', {}, rows))
    : h('div', { class: 'empty' }, h('h2', {}, 'This folder is empty'));
  show(...header(info),
    h('div', { class: 'toolbar' },
      h('nav', { 'aria-label': 'Folder path' }, crumbs),
      h('a', { class: 'btn primary', href: `${base}/zip?${q({ dp: dir })}`, id: 'download-all', download: `${zipName}.zip` }, icon('download'), 'Download all')),
    h('div', { class: 'listing' }, table));
}

// ---------- an upload link ----------

function loadJSON(key, fallback) {
  try { return JSON.parse(localStorage.getItem(key)) ?? fallback; } catch { return fallback; }
}
function saveJSON(key, v) {
  try { localStorage.setItem(key, JSON.stringify(v)); } catch { /* private mode: no resume */ }
}
// What identifies a chosen file again after a reload.
const fileKey = (f) => `${f.name}\n${f.size}\n${f.lastModified}`;

function showDrop(info) {
  const input = h('input', { type: 'file', multiple: true, id: 'drop-input', class: 'visually-hidden' });
  const zone = h('div', { class: 'drop-zone', id: 'drop-zone' },
    icon('upload'),
    h('p', {}, 'Drop files here, or'),
    h('label', { for: 'drop-input', class: 'btn primary' }, 'Choose files'), input);
  const list = h('ul', { class: 'upload-list', id: 'drop-list' });
  const receipt = h('ul', { class: 'receipt-list', id: 'receipt' });
  const receiptBox = h('section', { class: 'receipt', 'aria-labelledby': 'receipt-title', hidden: true },
    h('h2', { id: 'receipt-title' }, 'Received'), receipt);
  const pending = Object.values(loadJSON(RESUME_KEY, {}));
  const limits = [];
  if (info.maxFiles > 0) limits.push(`at most ${info.maxFiles} files`);
  if (info.maxBytes > 0) limits.push(`at most ${formatBytes(info.maxBytes)} in all`);
  show(...header(info),
    h('p', {}, 'Files you send here go to the owner of this link. You cannot see what is already there.'),
    limits.length ? h('p', { class: 'muted small' }, `This link takes ${limits.join(' and ')}.`) : null,
    pending.length ? h('p', { class: 'form-note', id: 'drop-pending' },
      `${pending.length === 1 ? `"${pending[0].name}" was` : `${pending.length} files were`} not finished. Choose the same file${pending.length === 1 ? '' : 's'} again to resume.`) : null,
    zone, list, receiptBox);
  const shown = loadJSON(RECEIPT_KEY, []);
  for (const r of shown) addReceipt(receipt, receiptBox, r);
  input.addEventListener('change', () => {
    const files = [...input.files];
    input.value = '';
    sendAll(files, list, receipt, receiptBox);
  });
  zone.addEventListener('dragover', (e) => { e.preventDefault(); zone.classList.add('over'); });
  zone.addEventListener('dragleave', () => zone.classList.remove('over'));
  zone.addEventListener('drop', (e) => {
    e.preventDefault();
    zone.classList.remove('over');
    sendAll([...(e.dataTransfer?.files || [])], list, receipt, receiptBox);
  });
}

function addReceipt(ul, box, r) {
  box.hidden = false;
  ul.append(h('li', {}, icon('file'), h('span', { class: 'receipt-name' }, r.path), h('span', { class: 'muted' }, formatBytes(r.size))));
}

async function sendAll(files, list, receipt, receiptBox) {
  // One at a time: the server takes a drop's chunks in order anyway, and
  // the receipt then lists files as they were chosen.
  const rows = files.map((f) => {
    const bar = h('progress', { max: f.size || 1, value: 0, 'aria-label': `Upload of ${f.name}` });
    const state = h('span', { class: 'upl-state' }, 'Waiting');
    const li = h('li', { class: 'upload' }, h('div', { class: 'upl-head' }, h('span', { class: 'upl-name' }, icon('file'), h('span', {}, f.name)), state), bar);
    list.append(li);
    return { f, bar, state };
  });
  for (const row of rows) {
    try {
      const path = await sendOne(row.f, (n) => { row.bar.value = n; row.state.textContent = `${formatBytes(n)} of ${formatBytes(row.f.size)}`; });
      row.bar.value = row.f.size || 1;
      row.state.textContent = 'Received';
      const r = { path, size: row.f.size };
      const all = loadJSON(RECEIPT_KEY, []);
      all.push(r);
      saveJSON(RECEIPT_KEY, all);
      addReceipt(receipt, receiptBox, r);
    } catch (e) {
      row.state.textContent = `Failed: ${e.message}`;
      row.state.classList.add('danger-text');
    }
  }
  document.getElementById('drop-pending')?.remove();
}

async function sendOne(file, progress) {
  const key = fileKey(file);
  const resumes = loadJSON(RESUME_KEY, {});
  let path = resumes[key]?.path;
  let offset = 0;
  if (path) {
    try {
      const st = await call('GET', `${base}/files/chunks?${q({ fp: path })}`);
      offset = st.uploaded;
    } catch (e) {
      if (e.status !== 404) throw e;
      path = undefined; // gone (or finished): sent again as a new file
    }
  }
  if (!path) {
    const made = await call('POST', `${base}/files`, { path: file.name, fileSize: file.size });
    path = made.path;
    resumes[key] = { path, name: file.name };
    saveJSON(RESUME_KEY, resumes);
  }
  progress(offset);
  // The last chunk's reply names where the file went: a name taken while
  // it was sent gives way to a free variant.
  let landed = path;
  do {
    const end = Math.min(offset + CHUNK, file.size);
    const content = await blobToBase64(file.slice(offset, end));
    const st = await call('PATCH', `${base}/files/chunks`, { path, content, offset });
    offset = st.uploaded;
    landed = st.path || landed;
    progress(offset);
  } while (offset < file.size);
  const left = loadJSON(RESUME_KEY, {});
  delete left[key];
  saveJSON(RESUME_KEY, left);
  return landed;
}

window.addEventListener('hashchange', () => start());
start();
