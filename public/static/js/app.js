// The ferrydock browser client: sign-in, folder browser and uploads.
// About 800 lines in one module: the three views share one state object and
// the listing's focus handling; it is to be split by view when the folder
// browser is rebuilt as a windowed list.

import { api, ApiError, onUnauthorized } from './api.js';
import { UploadManager } from './uploads.js';
import { formDialog, closeAllDialogs } from './dialogs.js';
import { appPasswordsButton } from './apppasswords.js'; // app passwords
import { showDetails } from './details.js'; // a file's details and SHA-256
import {
  h, icon, formatBytes, formatRate, formatDuration, formatTime,
  normalizePath, joinPath, parentPath, baseName, checkName,
} from './util.js';

const root = document.getElementById('app');
const toastBox = document.getElementById('toasts');
const USER_KEY = 'ferrydock.user';
const SORT_KEY = 'ferrydock.sort';

const state = {
  view: 'boot',
  dir: '/',
  entries: [],
  listError: null,
  loading: false,
  sort: loadSort(),
  listSeq: 0,
};
const uploads = new UploadManager();
let ui = {}; // elements of the current view

function loadSort() {
  try {
    const s = JSON.parse(localStorage.getItem(SORT_KEY));
    if (s && ['name', 'size', 'time'].includes(s.key)) return { key: s.key, asc: !!s.asc };
  } catch { /* fall through */ }
  return { key: 'name', asc: true };
}

// ---------- notices ----------

// A stack of notices taller than this would cover the buttons under it.
const MAX_TOASTS = 3;

export function toast(message, kind = 'info') {
  const text = h('span', { class: 'toast-text' }, message);
  const el = h('div', { class: `toast ${kind}`, role: kind === 'error' ? 'alert' : 'status' },
    text,
    h('button', { class: 'icon-btn', type: 'button', 'aria-label': 'Dismiss message', onclick: () => el.remove() }, icon('close')));
  let timer = 0;
  const arm = () => {
    clearTimeout(timer);
    timer = setTimeout(() => el.remove(), kind === 'error' ? 15000 : 5000);
  };
  /** Replaces the text and gives the notice its full time again. */
  el.update = (next) => { text.textContent = next; arm(); };
  toastBox.append(el);
  arm();
  // The oldest give way, errors last, so that the newest stay readable.
  while (toastBox.children.length > MAX_TOASTS) {
    const old = [...toastBox.children].find((t) => !t.classList.contains('error')) || toastBox.firstElementChild;
    old.remove();
  }
  return el;
}

// Finished uploads share one notice instead of stacking one each.
let uploadedToast = null;
let uploadedCount = 0;
function toastUploaded(name) {
  if (uploadedToast?.isConnected) {
    uploadedCount++;
    uploadedToast.update(`Uploaded ${uploadedCount} files; the last was "${name}".`);
  } else {
    uploadedCount = 1;
    uploadedToast = toast(`Uploaded "${name}".`, 'ok');
  }
}

function describe(e) {
  return e?.message || String(e);
}

// ---------- session ----------

onUnauthorized((err) => {
  if (state.view !== 'browser') return;
  for (const u of uploads.items) if (u.active) uploads.pause(u);
  showLogin(`Your session has ended; please sign in again. (${err.message})`);
});

async function boot() {
  try {
    await api.isAuthed();
    showBrowser();
  } catch (e) {
    if (e instanceof ApiError && e.status === 401) showLogin();
    else showLogin(`The server could not be asked whether you are signed in: ${describe(e)}`);
  }
}

function brand() {
  return h('span', { class: 'brand' },
    h('span', { class: 'brand-mark', 'aria-hidden': 'true' }, icon('upload')),
    h('span', { class: 'brand-name' }, 'ferrydock'));
}

function showLogin(message = '', kind = 'error') {
  state.view = 'login';
  closeAllDialogs();
  document.title = 'Sign in · ferrydock';
  const err = h('p', { class: kind === 'error' ? 'form-error' : 'form-note', role: kind === 'error' ? 'alert' : 'status', hidden: !message }, message);
  const user = h('input', { id: 'login-user', name: 'user', autocomplete: 'username', required: true, spellcheck: 'false', autocapitalize: 'none' });
  user.value = localStorage.getItem(USER_KEY) || '';
  const pwd = h('input', { id: 'login-pwd', name: 'pwd', type: 'password', autocomplete: 'current-password', required: true });
  const submit = h('button', { type: 'submit', class: 'btn primary wide' }, 'Sign in');
  const form = h('form', { class: 'login-form', novalidate: true },
    h('div', { class: 'field' }, h('label', { for: 'login-user' }, 'User name'), user),
    h('div', { class: 'field' }, h('label', { for: 'login-pwd' }, 'Password'), pwd),
    err, submit);
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    if (!user.value.trim() || !pwd.value) {
      err.className = 'form-error';
      err.textContent = 'Please enter your user name and password.';
      err.hidden = false;
      (user.value.trim() ? pwd : user).focus();
      return;
    }
    submit.disabled = true;
    submit.textContent = 'Signing in…';
    try {
      await api.login(user.value.trim(), pwd.value);
      localStorage.setItem(USER_KEY, user.value.trim());
      showBrowser();
    } catch (ex) {
      err.className = 'form-error';
      err.setAttribute('role', 'alert');
      err.textContent = ex instanceof ApiError && ex.network
        ? `Sign-in failed: ${ex.message}.`
        : `Sign-in failed: the user name or password is not right (${ex.message}).`;
      err.hidden = false;
      submit.disabled = false;
      submit.textContent = 'Sign in';
      pwd.select();
      pwd.focus();
    }
  });
  root.replaceChildren(h('main', { id: 'main', class: 'login-page' },
    h('div', { class: 'login-card' },
      h('div', { class: 'login-brand' }, brand()),
      h('h1', {}, 'Sign in'),
      h('p', { class: 'muted' }, 'Your files, on your own server.'),
      form)));
  root.removeAttribute('aria-busy');
  (user.value ? pwd : user).focus();
}

async function signOut() {
  for (const u of uploads.items) if (u.active) uploads.pause(u);
  try {
    await api.logout();
    uploads.items = [];
    showLogin('You have signed out.', 'note');
  } catch (e) {
    toast(`Could not sign out: ${describe(e)}`, 'error');
  }
}

function changePassword() {
  return formDialog({
    title: 'Change password',
    fields: [
      { name: 'old', label: 'Current password', type: 'password', autocomplete: 'current-password' },
      { name: 'new', label: 'New password', type: 'password', autocomplete: 'new-password' },
      { name: 'again', label: 'Repeat new password', type: 'password', autocomplete: 'new-password' },
    ],
    submitLabel: 'Change password',
    onSubmit: async (v) => {
      if (!v.old) throw new Error('Please enter your current password.');
      if (!v.new) throw new Error('Please enter a new password.');
      if (v.new !== v.again) throw new Error('The two new passwords differ.');
      try {
        await api.setPwd(v.old, v.new);
      } catch (e) {
        if (e instanceof ApiError && e.status === 401 && /invalid user name or password/.test(e.message)) {
          throw new Error(`The current password is not right (${e.message}).`);
        }
        if (e instanceof ApiError && e.status === 401) {
          showLogin(`Your session has ended; please sign in again. (${e.message})`);
          return;
        }
        if (/password is not updated/.test(e.message)) {
          throw new Error(`The new password must differ from the current one (${e.message}).`);
        }
        throw new Error(`The password was not changed: ${e.message}`);
      }
      toast('Your password has been changed.', 'ok');
    },
  });
}

// ---------- browser view ----------

function dirFromHash() {
  const raw = location.hash.replace(/^#/, '');
  let p;
  try { p = decodeURIComponent(raw); } catch { p = raw; }
  return normalizePath(p || '/');
}

function hrefFor(dir) {
  return '#' + normalizePath(dir).split('/').map(encodeURIComponent).join('/');
}

function showBrowser() {
  state.view = 'browser';
  const userName = localStorage.getItem(USER_KEY) || '';
  const fileInput = h('input', { type: 'file', multiple: true, id: 'upload-input', class: 'visually-hidden', tabindex: '-1', 'aria-hidden': 'true' });
  fileInput.addEventListener('change', () => {
    const files = [...fileInput.files];
    fileInput.value = '';
    if (files.length) startUploads(files);
  });
  ui = {
    crumbs: h('ol', { class: 'crumbs' }),
    listing: h('div', { class: 'listing' }),
    uploads: h('section', { class: 'uploads', 'aria-labelledby': 'uploads-title', hidden: true }),
    overlay: h('div', { class: 'drop-overlay', hidden: true, 'aria-hidden': 'true' }, h('div', { class: 'drop-card' }, icon('upload'), h('p', { class: 'drop-text' }, ''))),
    fileInput,
    status: h('p', { class: 'visually-hidden', role: 'status', 'aria-live': 'polite' }),
    uploadEls: new Map(),
  };
  ui.uploadButton = h('button', { type: 'button', class: 'btn primary', onclick: () => fileInput.click() }, icon('upload'), 'Upload files');
  const header = h('header', { class: 'topbar' },
    brand(),
    h('div', { class: 'topbar-actions' },
      userName ? h('span', { class: 'who', title: 'Signed in as' }, userName) : null,
      appPasswordsButton(), // app passwords
      h('button', { type: 'button', class: 'btn ghost', onclick: changePassword, 'aria-label': 'Change password', title: 'Change password' }, icon('key'), h('span', { class: 'label' }, 'Change password')),
      h('button', { type: 'button', class: 'btn ghost', onclick: signOut, 'aria-label': 'Sign out', title: 'Sign out' }, icon('logout'), h('span', { class: 'label' }, 'Sign out'))));
  const toolbar = h('div', { class: 'toolbar' },
    h('nav', { 'aria-label': 'Folder path' }, ui.crumbs),
    h('div', { class: 'toolbar-actions' },
      h('button', { type: 'button', class: 'btn', onclick: newFolder }, icon('plus'), 'New folder'),
      ui.uploadButton,
      fileInput));
  ui.uploads.append(
    h('div', { class: 'uploads-head' },
      h('h2', { id: 'uploads-title' }, 'Uploads'),
      h('p', { class: 'uploads-summary', id: 'uploads-summary' }),
      h('button', { type: 'button', class: 'btn small ghost', id: 'clear-finished', onclick: () => uploads.clearFinished() }, 'Clear finished')),
    h('progress', { class: 'overall', id: 'overall-progress', 'aria-label': 'All uploads', max: 1, value: 0 }),
    h('ul', { class: 'upload-list', id: 'upload-list' }));
  root.replaceChildren(header,
    h('main', { id: 'main', class: 'browser' }, toolbar, ui.uploads, ui.listing, ui.status),
    ui.overlay);
  root.removeAttribute('aria-busy');
  for (const item of uploads.items) renderUpload(item);
  renderSummary();
  navigate(dirFromHash());
  uploads.loadUnfinished().then((found) => {
    if (found.length) {
      toast(found.length === 1
        ? `One upload was not finished: "${found[0].name}". Choose the same file again to resume it.`
        : `${found.length} uploads were not finished. Choose the same files again to resume them.`, 'info');
    }
  }).catch((e) => toast(`Could not list unfinished uploads: ${describe(e)}`, 'error'));
}

function announce(text) {
  if (ui.status) ui.status.textContent = text;
}

async function navigate(dir) {
  state.dir = normalizePath(dir);
  const want = hrefFor(state.dir);
  if (location.hash !== want && !(state.dir === '/' && !location.hash)) history.replaceState(null, '', want);
  document.title = `${state.dir === '/' ? 'Files' : baseName(state.dir)} · ferrydock`;
  renderCrumbs();
  await refresh();
}

let newestListing = Promise.resolve();

/** Lists the open folder and redraws it; resolves once the newest listing asked for is drawn. */
function refresh() {
  newestListing = loadListing(++state.listSeq);
  return newestListing;
}

async function loadListing(seq) {
  state.loading = true;
  ui.listing.setAttribute('aria-busy', 'true');
  try {
    const r = await api.list(state.dir);
    // Overtaken (an upload ended, the folder changed): whoever waits for this
    // listing, to focus an entry in it, waits for the one that is drawn.
    if (seq !== state.listSeq) return newestListing;
    state.entries = r.metadatas || [];
    state.listError = null;
  } catch (e) {
    if (seq !== state.listSeq) return newestListing;
    state.entries = [];
    state.listError = e;
  } finally {
    if (seq === state.listSeq) {
      state.loading = false;
      ui.listing?.removeAttribute('aria-busy');
    }
  }
  if (state.view === 'browser') renderListing();
}

window.addEventListener('hashchange', () => {
  if (state.view === 'browser') navigate(dirFromHash());
});

function renderCrumbs() {
  const parts = state.dir === '/' ? [] : state.dir.slice(1).split('/');
  const items = [h('li', {}, h('a', { href: '#/', class: 'crumb', 'aria-current': parts.length ? null : 'page' }, icon('home'), h('span', {}, 'Files')))];
  let acc = '';
  parts.forEach((p, i) => {
    acc += '/' + p;
    const last = i === parts.length - 1;
    items.push(h('li', {}, h('a', { href: hrefFor(acc), class: 'crumb', 'aria-current': last ? 'page' : null }, p)));
  });
  ui.crumbs.replaceChildren(...items);
}

function sortedEntries() {
  const { key, asc } = state.sort;
  const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });
  const cmp = {
    name: (a, b) => collator.compare(a.name, b.name),
    size: (a, b) => (a.size - b.size) || collator.compare(a.name, b.name),
    time: (a, b) => (new Date(a.modTime) - new Date(b.modTime)) || collator.compare(a.name, b.name),
  }[key];
  return [...state.entries].sort((a, b) => {
    if (a.isDir !== b.isDir) return a.isDir ? -1 : 1; // folders first, whatever the order
    const c = key === 'size' && a.isDir ? collator.compare(a.name, b.name) : cmp(a, b);
    return asc ? c : -c;
  });
}

function sortHeader(key, label, cls) {
  const active = state.sort.key === key;
  const btn = h('button', {
    type: 'button', class: 'sort-btn',
    onclick: () => {
      state.sort = { key, asc: active ? !state.sort.asc : true };
      localStorage.setItem(SORT_KEY, JSON.stringify(state.sort));
      renderListing();
      ui.listing.querySelector(`[data-sort="${key}"] button`)?.focus();
    },
  }, label, h('span', { class: 'sort-mark', 'aria-hidden': 'true' }, active ? (state.sort.asc ? '▲' : '▼') : ''));
  return h('th', { scope: 'col', class: cls, 'aria-sort': active ? (state.sort.asc ? 'ascending' : 'descending') : 'none', dataset: { sort: key } }, btn);
}

/** Where the keyboard focus is inside the listing, to find it again after a redraw. */
function listingFocus() {
  const el = document.activeElement;
  if (!el || !ui.listing.contains(el)) return null;
  const row = el.closest('tr[data-name]');
  return {
    dir: state.dir,
    name: row?.dataset.name,
    index: row ? [...ui.listing.querySelectorAll('tbody tr')].indexOf(row) : -1,
    label: el.classList.contains('entry-name') ? null : el.getAttribute('aria-label'),
    sort: el.closest('th')?.dataset.sort,
  };
}

function restoreListingFocus(f) {
  if (!f) return;
  const rows = [...ui.listing.querySelectorAll('tbody tr')];
  let target = null;
  if (f.sort) {
    target = ui.listing.querySelector(`th[data-sort="${f.sort}"] button`);
  } else if (f.dir !== state.dir) {
    target = rows[0]?.querySelector('.entry-name');
  } else {
    const row = rows.find((r) => r.dataset.name === f.name);
    if (row) target = (f.label && [...row.querySelectorAll('[aria-label]')].find((b) => b.getAttribute('aria-label') === f.label)) || row.querySelector('.entry-name');
    else target = rows[Math.min(f.index, rows.length - 1)]?.querySelector('.entry-name');
  }
  (target || ui.listing.querySelector('button, a[href]') || ui.uploadButton)?.focus();
}

// A redraw replaces every element of the listing; the focus, when it was in
// there, goes back to the same control (or its neighbour) instead of the page.
function renderListing() {
  const kept = listingFocus();
  drawListing();
  restoreListingFocus(kept);
}

function drawListing() {
  const box = ui.listing;
  if (state.listError) {
    const e = state.listError;
    box.replaceChildren(h('div', { class: 'empty error-state', role: 'alert' },
      h('h2', {}, 'This folder could not be opened'),
      h('p', {}, describe(e)),
      h('div', { class: 'row-gap' },
        h('button', { type: 'button', class: 'btn', onclick: () => refresh() }, icon('retry'), 'Try again'),
        state.dir !== '/' ? h('a', { class: 'btn ghost', href: '#/' }, icon('home'), 'Go to Files') : null)));
    return;
  }
  if (!state.entries.length) {
    box.replaceChildren(h('div', { class: 'empty' },
      icon('folder'),
      h('h2', {}, 'This folder is empty'),
      h('p', { class: 'muted' }, 'Drop files here, or use Upload files.')));
    return;
  }
  const rows = sortedEntries().map((e) => {
    const path = joinPath(state.dir, e.name);
    const nameCell = e.isDir
      ? h('a', { href: hrefFor(path), class: 'entry-name' }, icon('folder'), h('span', {}, e.name))
      : h('a', { href: api.downloadUrl(path), download: e.name, class: 'entry-name', title: `Download ${e.name}` }, icon('file'), h('span', {}, e.name));
    const actions = h('div', { class: 'row-actions' },
      e.isDir ? null : h('a', { class: 'icon-btn', href: api.downloadUrl(path), download: e.name, 'aria-label': `Download ${e.name}`, title: 'Download' }, icon('download')),
      e.isDir ? null : h('button', { type: 'button', class: 'icon-btn', 'aria-label': `Details of ${e.name}`, title: 'Details', onclick: () => showDetails(path, e) }, icon('file')),
      h('button', { type: 'button', class: 'icon-btn', 'aria-label': `Rename ${e.name}`, title: 'Rename', onclick: () => renameEntry(e) }, icon('rename')),
      h('button', { type: 'button', class: 'icon-btn', 'aria-label': `Move ${e.name}`, title: 'Move', onclick: () => moveEntry(e) }, icon('move')),
      h('button', { type: 'button', class: 'icon-btn danger', 'aria-label': `Delete ${e.name}`, title: 'Delete', onclick: () => deleteEntry(e) }, icon('trash')));
    return h('tr', { class: e.isDir ? 'is-dir' : 'is-file', dataset: { name: e.name } },
      h('td', { class: 'c-name' }, nameCell),
      h('td', { class: 'c-size' }, e.isDir ? h('span', { class: 'muted' }, 'Folder') : formatBytes(e.size)),
      h('td', { class: 'c-time' }, h('time', { datetime: e.modTime }, formatTime(e.modTime))),
      h('td', { class: 'c-actions' }, actions));
  });
  const table = h('table', { class: 'files' },
    h('caption', { class: 'visually-hidden' }, `Contents of ${state.dir === '/' ? 'Files' : state.dir}, folders first`),
    h('thead', {}, h('tr', {},
      sortHeader('name', 'Name', 'c-name'),
      sortHeader('size', 'Size', 'c-size'),
      sortHeader('time', 'Modified', 'c-time'),
      h('th', { scope: 'col', class: 'c-actions' }, h('span', { class: 'visually-hidden' }, 'Actions')))),
    h('tbody', {}, rows));
  box.replaceChildren(table);
}

// ---------- entry actions ----------

/** After a dialog that changed the listing, puts the focus back into it. */
async function withFocus(dialog) {
  const r = await dialog;
  if (r && typeof r === 'object' && 'focus' in r) focusEntry(r.focus);
  return r;
}

/** Puts the keyboard focus back into the listing after it was redrawn. */
function focusEntry(name) {
  const rows = [...ui.listing.querySelectorAll('tbody tr')];
  const row = rows.find((r) => r.dataset.name === name) || rows[0];
  const target = row?.querySelector('.entry-name') || document.querySelector('.toolbar-actions .btn');
  target?.focus();
}

// The dialogs act on the folder they were opened in, even when the view moves
// on under them (the Back key works while a dialog is open).

function newFolder() {
  const dir = state.dir;
  return withFocus(formDialog({
    title: 'New folder',
    description: `In ${dir === '/' ? 'Files' : dir}`,
    fields: [{ name: 'name', label: 'Folder name' }],
    submitLabel: 'Create',
    onSubmit: async ({ name }) => {
      name = name.trim();
      const bad = checkName(name);
      if (bad) throw new Error(bad);
      if (dir === state.dir && state.entries.some((e) => e.name === name)) throw new Error(`"${name}" already exists here.`);
      try {
        await api.mkdir(joinPath(dir, name));
      } catch (e) {
        throw new Error(`The folder was not created: ${e.message}`);
      }
      toast(`Folder "${name}" created.`, 'ok');
      await refresh();
      return { focus: name };
    },
  }));
}

function renameEntry(e) {
  const dir = state.dir;
  const dot = e.isDir ? -1 : e.name.lastIndexOf('.');
  return withFocus(formDialog({
    title: `Rename "${e.name}"`,
    fields: [{ name: 'name', label: 'New name', value: e.name, select: [0, dot > 0 ? dot : e.name.length] }],
    submitLabel: 'Rename',
    onSubmit: async ({ name }) => {
      name = name.trim();
      const bad = checkName(name);
      if (bad) throw new Error(bad);
      if (name === e.name) return;
      try {
        await api.move(joinPath(dir, e.name), joinPath(dir, name));
      } catch (err) {
        if (/file already exists/.test(err.message)) throw new Error(`"${name}" already exists here (${err.message}).`);
        throw new Error(`Not renamed: ${err.message}`);
      }
      uploads.forgetListings();
      toast(`Renamed "${e.name}" to "${name}".`, 'ok');
      await refresh();
      return { focus: name };
    },
  }));
}

/** A small folder browser under the destination field of the Move dialog. */
function folderPicker(exclude) {
  const title = h('p', { class: 'picker-title' });
  const list = h('ul', { class: 'picker-list' });
  const box = h('div', { class: 'picker', role: 'group', 'aria-label': 'Folders' }, title, list);
  let input;
  let seq = 0;
  async function show(dir, keepFocus = false) {
    const my = ++seq;
    title.textContent = `Folders in ${dir === '/' ? 'Files' : dir}`;
    const items = [];
    if (dir !== '/') items.push({ label: '..', path: parentPath(dir), up: true });
    try {
      const r = await api.list(dir);
      if (my !== seq) return;
      for (const m of r.metadatas || []) {
        const p = joinPath(dir, m.name);
        if (m.isDir && p !== exclude) items.push({ label: m.name, path: p });
      }
    } catch (err) {
      if (my !== seq) return;
      list.replaceChildren(h('li', { class: 'picker-note' }, `This folder could not be listed: ${err.message}`));
      if (keepFocus) input.focus();
      return;
    }
    list.replaceChildren(...items.map((it) => h('li', {},
      h('button', {
        type: 'button', class: 'picker-item', 'aria-label': it.up ? 'Up one folder' : `Open folder ${it.label}`,
        onclick: (ev) => { input.value = it.path; show(it.path, ev.currentTarget.contains(document.activeElement)); },
      }, icon(it.up ? 'up' : 'folder'), it.up ? 'Up one folder' : it.label))));
    if (items.length === 0 || (items.length === 1 && items[0].up)) list.append(h('li', { class: 'picker-note' }, 'No folders inside.'));
    // The pressed button is gone with the old list; the focus stays in the list.
    if (keepFocus) (list.querySelector('button') || input).focus();
  }
  return {
    box,
    attach(el) {
      input = el;
      show(normalizePath(el.value));
    },
  };
}

function moveEntry(e) {
  const from = joinPath(state.dir, e.name);
  const picker = folderPicker(e.isDir ? from : null);
  return withFocus(formDialog({
    title: `Move "${e.name}"`,
    fields: [{
      name: 'dest', label: 'Destination folder', value: state.dir,
      hint: 'Type a folder path such as /photos/2024, or pick one below. The folder must exist.',
    }],
    extra: picker.box,
    onOpen: (inputs) => picker.attach(inputs.dest),
    submitLabel: 'Move',
    onSubmit: async ({ dest }) => {
      const target = normalizePath(dest.trim());
      const to = joinPath(target, e.name);
      if (to === from) throw new Error('It is already in that folder.');
      if (e.isDir && (target === from || target.startsWith(from + '/'))) throw new Error('A folder cannot be moved into itself.');
      let meta;
      try {
        meta = await api.metadata(target);
      } catch (err) {
        throw new Error(`The folder "${target}" was not found (${err.message}).`);
      }
      if (!meta.isDir) throw new Error(`"${target}" is a file, not a folder.`);
      try {
        await api.move(from, to);
      } catch (err) {
        if (/file already exists/.test(err.message)) throw new Error(`"${e.name}" already exists in ${target} (${err.message}).`);
        throw new Error(`Not moved: ${err.message}`);
      }
      uploads.forgetListings();
      toast(`Moved "${e.name}" to ${target === '/' ? 'Files' : target}.`, 'ok');
      await refresh();
      return { focus: '' };
    },
  }));
}

function deleteEntry(e) {
  const path = joinPath(state.dir, e.name);
  return withFocus(formDialog({
    title: `Delete "${e.name}"?`,
    description: e.isDir
      ? 'The folder and everything in it will be deleted. This cannot be undone.'
      : 'The file will be deleted. This cannot be undone.',
    submitLabel: 'Delete',
    danger: true,
    onSubmit: async () => {
      try {
        await api.remove(path);
      } catch (err) {
        throw new Error(`Not deleted: ${err.message}`);
      }
      uploads.forgetListings();
      toast(`Deleted "${e.name}".`, 'ok');
      await refresh();
      return { focus: '' };
    },
  }));
}

// ---------- uploads ----------

function startUploads(files) {
  if (!files.length) return;
  uploads.add(files, state.dir);
  announce(files.length === 1 ? `Uploading ${files[0].name}` : `Uploading ${files.length} files`);
}

const STATE_LABEL = {
  queued: 'Waiting', starting: 'Starting', uploading: 'Uploading', retrying: 'Retrying', paused: 'Paused',
  done: 'Done', error: 'Stopped', interrupted: 'Not finished', cancelling: 'Cancelling',
};

function renderUpload(item, removed = false) {
  if (state.view !== 'browser') return;
  const list = ui.uploads.querySelector('#upload-list');
  let el = ui.uploadEls.get(item.id);
  if (removed) {
    if (el?.contains(document.activeElement)) focusNearUpload(el);
    el?.remove();
    ui.uploadEls.delete(item.id);
    return;
  }
  if (!el) {
    const picker = h('input', { type: 'file', class: 'visually-hidden', tabindex: '-1', 'aria-label': `Choose the file to resume ${item.name}` });
    picker.addEventListener('change', () => {
      const f = picker.files[0];
      picker.value = '';
      if (!f) return;
      const err = uploads.attach(item, f);
      if (err) { item.message = err; renderUpload(item); toast(err, 'error'); }
    });
    el = h('li', { class: 'upload', dataset: { id: item.id } },
      h('div', { class: 'upl-head' },
        h('span', { class: 'upl-name' }, icon('file'), h('span', {}, item.name)),
        h('span', { class: 'upl-side' },
          h('span', { class: 'upl-state' }),
          h('button', { type: 'button', class: 'icon-btn small', dataset: { act: 'dismiss' }, 'aria-label': `Dismiss upload of ${item.name}`, title: 'Dismiss', onclick: () => uploads.dismiss(item) }, icon('close')))),
      h('progress', { class: 'upl-bar', max: Math.max(1, item.size), value: 0, 'aria-label': `Upload of ${item.name}` }),
      h('div', { class: 'upl-info' }),
      h('p', { class: 'upl-msg' }),
      h('div', { class: 'upl-actions' },
        h('button', { type: 'button', class: 'btn small', dataset: { act: 'pause' }, onclick: () => uploads.pause(item) }, icon('pause'), 'Pause'),
        h('button', { type: 'button', class: 'btn small', dataset: { act: 'resume' }, onclick: () => uploads.resume(item) }, icon('play'), 'Resume'),
        h('button', { type: 'button', class: 'btn small', dataset: { act: 'choose' }, onclick: () => picker.click() }, icon('file'), 'Choose file…'),
        h('button', { type: 'button', class: 'btn small danger-text', dataset: { act: 'cancel' }, onclick: () => uploads.cancel(item) }, icon('close'), 'Cancel'),
        picker));
    el.querySelectorAll('.upl-actions [data-act]').forEach((b) => b.setAttribute('aria-label', `${b.textContent.replace('…', '')} upload of ${item.name}`));
    list.append(el);
    ui.uploadEls.set(item.id, el);
  }
  el.className = `upload s-${item.state}`;
  el.querySelector('.upl-state').textContent = STATE_LABEL[item.state] || item.state;
  const bar = el.querySelector('.upl-bar');
  bar.max = Math.max(1, item.size);
  bar.value = item.size === 0 ? (item.state === 'done' ? 1 : 0) : Math.min(item.uploaded, item.size);
  const pct = item.size ? Math.floor((item.uploaded / item.size) * 100) : (item.state === 'done' ? 100 : 0);
  const bits = [`${formatBytes(item.uploaded)} of ${formatBytes(item.size)}`, `${pct}%`];
  if (item.active && item.rate) bits.push(formatRate(item.rate));
  bits.push(`to ${item.folder === '/' ? 'Files' : item.folder}`);
  el.querySelector('.upl-info').textContent = bits.join(' · ');
  const msg = el.querySelector('.upl-msg');
  msg.textContent = item.message;
  msg.hidden = !item.message;
  msg.setAttribute('role', item.state === 'error' ? 'alert' : 'status');
  const show = {
    pause: item.active || item.state === 'queued',
    resume: (item.state === 'paused' || item.state === 'error') && !!item.file,
    choose: !item.file && !item.finished && item.state !== 'cancelling',
    cancel: !item.finished && item.state !== 'cancelling',
    dismiss: item.finished || (item.state === 'error' && !item.resumeKnown),
  };
  const focused = el.contains(document.activeElement) ? document.activeElement : null;
  el.querySelectorAll('[data-act]').forEach((b) => { b.hidden = !show[b.dataset.act]; });
  // A button that hides under the keyboard focus (Pause becoming Resume, an
  // upload finishing) hands the focus on instead of dropping it to the page.
  if (focused?.hidden) (visibleUploadControl(el) || focusNearUpload(el, false))?.focus();
}

function visibleUploadControl(el) {
  return [...el.querySelectorAll('.upl-actions [data-act], [data-act="dismiss"]')].find((b) => !b.hidden) || null;
}

/** Focuses a control of a neighbouring upload, or else the upload button; returns it when asked not to focus. */
function focusNearUpload(el, focus = true) {
  const near = [el.nextElementSibling, el.previousElementSibling].map((li) => li && visibleUploadControl(li)).find(Boolean);
  const target = near || ui.uploadButton;
  if (focus) target?.focus();
  return target;
}

function renderSummary() {
  if (state.view !== 'browser') return;
  ui.uploads.hidden = uploads.items.length === 0;
  const t = uploads.totals();
  const bar = ui.uploads.querySelector('#overall-progress');
  bar.max = Math.max(1, t.size);
  bar.value = Math.min(t.uploaded, t.size);
  bar.hidden = t.size === 0;
  const bits = [];
  const waiting = uploads.items.filter((u) => u.state === 'interrupted').length;
  if (t.active) bits.push(`${t.active} ${t.active === 1 ? 'file' : 'files'} in progress`);
  if (waiting) bits.push(`${waiting} waiting for ${waiting === 1 ? 'its file' : 'their files'}`);
  if (t.size || !waiting) bits.push(`${formatBytes(t.uploaded)} of ${formatBytes(t.size)}`);
  if (t.rate > 0) {
    bits.push(formatRate(t.rate));
    const left = formatDuration((t.size - t.uploaded) / t.rate);
    if (left) bits.push(`about ${left} left`);
  }
  ui.uploads.querySelector('#uploads-summary').textContent = bits.join(' · ');
  ui.uploads.querySelector('#clear-finished').hidden = !uploads.items.some((u) => u.finished);
}

let refreshTimer = 0;
uploads.addEventListener('change', (ev) => {
  const { item, removed, completed, notice } = ev.detail;
  renderUpload(item, removed);
  renderSummary();
  if (notice) toast(notice, 'info');
  if (completed) {
    announce(`Uploaded ${item.name}`);
    toastUploaded(item.name);
    if (state.view === 'browser' && item.folder === state.dir) {
      clearTimeout(refreshTimer);
      refreshTimer = setTimeout(() => refresh(), 150);
    }
  }
  if (item.state === 'error' && !removed && item.message) announce(item.message);
});
setInterval(() => { if (uploads.items.some((u) => u.active)) renderSummary(); }, 1000);

// Drag and drop anywhere on the page while the browser view is shown.
let dragDepth = 0;
function hasFiles(e) { return [...(e.dataTransfer?.types || [])].includes('Files'); }
document.addEventListener('dragenter', (e) => {
  if (state.view !== 'browser' || !hasFiles(e)) return;
  e.preventDefault();
  dragDepth++;
  ui.overlay.querySelector('.drop-text').textContent = `Drop files to upload them to ${state.dir === '/' ? 'Files' : state.dir}`;
  ui.overlay.hidden = false;
});
document.addEventListener('dragover', (e) => {
  if (!hasFiles(e)) return;
  // Never let the browser open a dropped file in place of the client.
  e.preventDefault();
  e.dataTransfer.dropEffect = state.view === 'browser' ? 'copy' : 'none';
});
document.addEventListener('dragleave', () => {
  if (state.view !== 'browser') return;
  dragDepth = Math.max(0, dragDepth - 1);
  if (!dragDepth) ui.overlay.hidden = true;
});
document.addEventListener('drop', (e) => {
  e.preventDefault();
  if (state.view !== 'browser') return;
  dragDepth = 0;
  ui.overlay.hidden = true;
  const dt = e.dataTransfer;
  if (!dt) return;
  const files = [];
  const skipped = [];
  if (dt.items && dt.items.length) {
    for (const it of dt.items) {
      if (it.kind !== 'file') continue;
      const entry = it.webkitGetAsEntry?.();
      if (entry && entry.isDirectory) { skipped.push(entry.name); continue; }
      const f = it.getAsFile();
      if (f) files.push(f);
    }
  } else {
    files.push(...dt.files);
  }
  if (skipped.length) toast(`Folders cannot be uploaded as a whole; skipped ${skipped.map((s) => `"${s}"`).join(', ')}. Drop the files inside them instead.`, 'error');
  startUploads(files);
});

// The hash names the open folder, so the skip link must not follow its
// "#main": it moves the focus into the content instead.
document.querySelector('.skip-link')?.addEventListener('click', (e) => {
  e.preventDefault();
  const main = document.getElementById('main');
  if (!main) return;
  main.setAttribute('tabindex', '-1');
  main.focus();
});

// Leaving while uploads run would stop them; the server keeps what arrived.
window.addEventListener('beforeunload', (e) => {
  if (uploads.items.some((u) => u.active)) { e.preventDefault(); e.returnValue = ''; }
});

boot();
