// The signed-in screen: top bar, folder path and heading, the listing or a
// registered view, and the upload panel. The hash names what is shown:
// "#/a/b" a folder, "#name" a view registered in ext.js.

import { api } from './api.js';
import { state, ui, uploads, resetUi, USER_KEY } from './state.js';
import { choiceDialog } from './dialogs.js';
import { toast } from './toast.js';
import { brand, changePassword, signOut } from './login.js';
import { buildListing, configureListing, showEntries, focusEntry, viewEntries } from './listing.js';
import { newFolder, renameEntry, moveEntries, deleteEntries, downloadZip, setRefresh } from './actions.js';
import { openViewer } from './viewer.js';
import { viewerKind } from './filetypes.js';
import { buildUploadPanel, configureUploadPanel, renderUpload, renderSummary, startUploads } from './uploadpanel.js';
import { extraRowActions, allViews, getView, onRegister, allMenuEntries } from './ext.js';
import { h, icon, normalizePath, joinPath, baseName } from './util.js';
import { t } from './i18n.js';
import { explainText, explainNodes } from './words.js';

function route() {
  const raw = location.hash.replace(/^#/, '');
  if (raw && !raw.startsWith('/') && getView(raw)) return { page: raw, dir: state.dir };
  let p;
  try { p = decodeURIComponent(raw); } catch { p = raw; }
  return { page: '', dir: normalizePath(p || '/') };
}

export function hrefFor(dir) {
  return '#' + normalizePath(dir).split('/').map(encodeURIComponent).join('/');
}

function announce(text) {
  if (ui.status) ui.status.textContent = text;
}

function extCtx(entry) {
  return { dir: state.dir, path: entry ? joinPath(state.dir, entry.name) : state.dir, refresh, toast };
}

function clickDownload(entry) {
  const a = h('a', { href: api.downloadUrl(joinPath(state.dir, entry.name)), download: entry.name });
  document.body.append(a);
  a.click();
  a.remove();
}

async function openEntry(entry) {
  const last = await openViewer(entry, { dir: state.dir, siblings: viewEntries() });
  focusEntry(last?.name ?? entry.name);
}

/** The phone's one button per row: the row's actions in a list. */
async function rowMenu(entry) {
  const items = [];
  if (!entry.isDir) items.push(viewerKind(entry.name) ? { label: t('act.open'), value: 'open', icon: 'file' } : null, { label: t('act.download'), value: 'download', icon: 'download' });
  items.push({ label: t('act.rename'), value: 'rename', icon: 'rename' }, { label: t('act.move'), value: 'move', icon: 'move' });
  for (const a of extraRowActions(entry)) items.push({ label: a.title, value: `x:${a.id}`, icon: a.icon });
  items.push({ label: t('act.delete'), value: 'delete', icon: 'trash', danger: true });
  const pick = await choiceDialog({ title: t('act.menuName', { name: entry.name }), items: items.filter(Boolean) });
  if (pick === null) { focusEntry(entry.name); return; }
  if (pick === 'open') openEntry(entry);
  else if (pick === 'download') { clickDownload(entry); focusEntry(entry.name); }
  else if (pick === 'rename') renameEntry(entry);
  else if (pick === 'move') moveEntries([entry]);
  else if (pick === 'delete') deleteEntries([entry]);
  else extraRowActions(entry).find((a) => `x:${a.id}` === pick)?.onActivate(entry, extCtx(entry));
}

configureListing({
  hrefFor,
  open: openEntry,
  rename: renameEntry,
  move: moveEntries,
  remove: deleteEntries,
  zip: downloadZip,
  menu: rowMenu,
  extra: (id, entry) => extraRowActions(entry).find((a) => a.id === id)?.onActivate(entry, extCtx(entry)),
  refresh: () => refresh(),
  explain: (e) => explainNodes(e, { folder: true }),
});
setRefresh(() => refresh());
configureUploadPanel({ refresh: () => refresh(), announce });

// The sticky column headers sit under the sticky top bar, whatever its height.
const topbarSize = new ResizeObserver(([e]) => {
  document.documentElement.style.setProperty('--topbar-h', `${Math.round(e.target.getBoundingClientRect().height)}px`);
});

export function showBrowser({ signedIn = false } = {}) {
  const root = document.getElementById('app');
  state.view = 'browser';
  const userName = localStorage.getItem(USER_KEY) || '';
  const fileInput = h('input', { type: 'file', multiple: true, id: 'upload-input', class: 'visually-hidden', tabindex: '-1', 'aria-hidden': 'true' });
  const folderInput = h('input', { type: 'file', multiple: true, webkitdirectory: true, id: 'upload-folder-input', class: 'visually-hidden', tabindex: '-1', 'aria-hidden': 'true' });
  for (const input of [fileInput, folderInput]) {
    input.addEventListener('change', () => {
      const files = [...input.files];
      input.value = '';
      if (files.length) startUploads(files);
    });
  }
  resetUi({
    crumbs: h('ol', { class: 'crumbs' }),
    heading: h('h1', { class: 'folder-title', tabindex: '-1' }),
    overlay: h('div', { class: 'drop-overlay', hidden: true, 'aria-hidden': 'true' }, h('div', { class: 'drop-card' }, icon('upload'), h('p', { class: 'drop-text' }, ''))),
    status: h('p', { class: 'visually-hidden', role: 'status', 'aria-live': 'polite' }),
    uploadEls: new Map(),
    viewBox: h('section', { class: 'view-box', hidden: true }),
  });
  ui.uploads = buildUploadPanel();
  const listing = buildListing();
  ui.uploadButton = h('button', { type: 'button', class: 'btn primary', onclick: () => fileInput.click() }, icon('upload'), t('uploadFiles'));
  const header = h('header', { class: 'topbar' },
    brand(),
    topNav(),
    h('div', { class: 'topbar-actions' },
      userName ? h('span', { class: 'who', title: t('who') }, userName) : null,
      h('span', { class: 'menu-entries' }, menuEntries()),
      h('button', { type: 'button', class: 'btn ghost', onclick: changePassword, 'aria-label': t('pwd.title'), title: t('pwd.title') }, icon('key'), h('span', { class: 'label' }, t('pwd.title'))),
      h('button', { type: 'button', class: 'btn ghost', onclick: signOut, 'aria-label': t('signout'), title: t('signout') }, icon('logout'), h('span', { class: 'label' }, t('signout')))));
  ui.header = header;
  ui.toolbar = h('div', { class: 'toolbar' },
    h('div', { class: 'where' }, h('nav', { 'aria-label': t('folderPath') }, ui.crumbs), ui.heading),
    h('div', { class: 'toolbar-actions' },
      h('button', { type: 'button', class: 'btn', onclick: newFolder }, icon('plus'), t('newFolder')),
      h('button', { type: 'button', class: 'btn', onclick: () => folderInput.click() }, icon('folder'), t('uploadFolder')),
      ui.uploadButton,
      fileInput, folderInput));
  root.replaceChildren(header,
    h('main', { id: 'main', class: 'browser' }, ui.toolbar, ui.uploads, listing, ui.viewBox, ui.status),
    ui.overlay);
  root.removeAttribute('aria-busy');
  topbarSize.disconnect();
  topbarSize.observe(header);
  for (const item of uploads.items) renderUpload(item);
  renderSummary();
  const first = route();
  const drawn = first.page ? showPage(first.page) : navigate(first.dir, { folderChanged: true });
  // Signed in just now: the focus starts on the first field of the screen.
  if (signedIn) Promise.resolve(drawn).then(() => (first.page ? ui.heading : ui.filter)?.focus());
  uploads.loadUnfinished().then((found) => {
    if (found.length) {
      toast(found.length === 1
        ? t('uploads.unfinishedOne', { name: found[0].name })
        : t('uploads.unfinishedMany', { count: found.length }), 'info');
    }
  }).catch((e) => toast(`${t('uploads.listFailed')} ${explainText(e)}`, 'error'));
}

/** The top bar's entries for the registered views, or null when there are none. */
function topNav() {
  const views = allViews();
  if (!views.length) return null;
  return h('nav', { class: 'topnav', 'aria-label': t('sections') },
    h('a', { href: hrefFor(state.dir), class: 'btn ghost', dataset: { page: '' } }, icon('folder'), h('span', { class: 'label' }, t('files'))),
    views.map((v) => h('a', { href: `#${v.id}`, class: 'btn ghost', dataset: { page: v.id } }, icon(v.icon), h('span', { class: 'label' }, v.label))));
}

/** The top bar's buttons of registered menu entries. */
function menuEntries() {
  return allMenuEntries().map((m) => {
    if (m.render) return m.render();
    return h('button', { type: 'button', class: 'btn ghost', 'aria-label': m.label, title: m.label, dataset: { entry: m.id }, onclick: () => m.onActivate(extCtx(null)) },
      icon(m.icon), h('span', { class: 'label' }, m.label));
  });
}

// A module registered after the screen was built: its entry and buttons show at once.
onRegister(() => {
  if (state.view !== 'browser' || !ui.header) return;
  ui.header.querySelector('.menu-entries')?.replaceChildren(...menuEntries());
  const nav = topNav();
  const old = ui.header.querySelector('.topnav');
  if (old && nav) old.replaceWith(nav);
  else if (nav) ui.header.querySelector('.brand').after(nav);
  markNav();
  if (!state.page) showEntries();
});

let pageCleanup = null;

function leavePage() {
  if (typeof pageCleanup === 'function') pageCleanup();
  pageCleanup = null;
  ui.viewBox.hidden = true;
  ui.viewBox.replaceChildren();
}

function markNav() {
  for (const a of ui.header.querySelectorAll('.topnav a')) {
    if (a.dataset.page === state.page) a.setAttribute('aria-current', 'page'); else a.removeAttribute('aria-current');
    if (a.dataset.page === '') a.href = hrefFor(state.dir);
  }
}

function showPage(id) {
  const v = getView(id);
  leavePage();
  state.page = id;
  markNav();
  ui.toolbar.hidden = true;
  ui.listing.hidden = true;
  ui.viewBox.hidden = false;
  document.title = `${v.label} · ferrydock`;
  const body = h('div', { class: 'view-body' });
  ui.viewBox.replaceChildren(h('h1', { class: 'folder-title view-title', tabindex: '-1' }, v.label), body);
  try {
    pageCleanup = v.render(body, extCtx(null));
  } catch (e) {
    body.replaceChildren(h('p', { class: 'form-error', role: 'alert' }, `${t('view.failed')} ${explainText(e)}`));
  }
}

async function navigate(dir, { folderChanged } = {}) {
  const wasPage = !!state.page;
  if (wasPage) {
    leavePage();
    state.page = '';
    ui.toolbar.hidden = false;
    ui.listing.hidden = false;
  }
  dir = normalizePath(dir);
  const changed = folderChanged ?? (dir !== state.dir);
  state.dir = dir;
  markNav();
  const want = hrefFor(state.dir);
  if (location.hash !== want && !(state.dir === '/' && !location.hash)) history.replaceState(null, '', want);
  const title = state.dir === '/' ? t('files') : baseName(state.dir);
  document.title = `${title} · ferrydock`;
  ui.heading.textContent = title;
  renderCrumbs();
  if (changed) {
    state.entries = [];
    if (!wasPage) scrollTo(0, 0);
  }
  await refresh({ folderChanged: changed });
}

let newestListing = Promise.resolve();

/** Lists the open folder and redraws it; resolves once the newest listing asked for is drawn. */
export function refresh(opts = {}) {
  newestListing = loadListing(++state.listSeq, opts);
  return newestListing;
}

let pendingFolderChange = false;

async function loadListing(seq, { folderChanged = false } = {}) {
  // A folder change overtaken by a plain refresh is still a folder change.
  pendingFolderChange ||= folderChanged;
  state.loading = true;
  ui.listing.setAttribute('aria-busy', 'true');
  try {
    const r = await api.list(state.dir);
    // Overtaken (an upload ended, the folder changed): whoever waits for this
    // listing, to focus an entry in it, waits for the one that is drawn.
    if (seq !== state.listSeq) return newestListing;
    performance.mark('listing-arrived');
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
  if (state.view === 'browser' && !state.page) {
    const fc = pendingFolderChange;
    pendingFolderChange = false;
    showEntries({ folderChanged: fc });
    performance.mark('listing-drawn');
  }
}

window.addEventListener('hashchange', () => {
  if (state.view !== 'browser') return;
  const r = route();
  if (r.page) showPage(r.page);
  else navigate(r.dir);
});

function renderCrumbs() {
  const parts = state.dir === '/' ? [] : state.dir.slice(1).split('/');
  const items = [h('li', {}, h('a', { href: '#/', class: 'crumb', 'aria-current': parts.length ? null : 'page' }, icon('home'), h('span', {}, t('files'))))];
  let acc = '';
  parts.forEach((p, i) => {
    acc += '/' + p;
    const last = i === parts.length - 1;
    items.push(h('li', {}, h('a', { href: hrefFor(acc), class: 'crumb', 'aria-current': last ? 'page' : null }, p)));
  });
  ui.crumbs.replaceChildren(...items);
}

