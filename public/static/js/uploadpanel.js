// The upload panel: one line per upload with its progress and controls, a
// summary line, and the page-wide drop target (files and whole folders).

import { state, ui, uploads, folderLabel } from './state.js';
import { formDialog, choiceDialog } from './dialogs.js';
import { api } from './api.js';
import { toast } from './toast.js';
import { h, icon, formatBytes, formatRate, formatDuration, joinPath, parentPath, baseName } from './util.js';
import { t } from './i18n.js';
import { explain, explainText } from './words.js';
import { replacingName } from './uploads.js';


let refresh = () => {};
let announce = () => {};
/** hooks: {refresh(), announce(text)} from the browser view. */
export function configureUploadPanel(hooks) {
  ({ refresh, announce } = hooks);
}

export function buildUploadPanel() {
  const panel = h('section', { class: 'uploads', 'aria-labelledby': 'uploads-title', hidden: true });
  const collapse = h('button', { type: 'button', class: 'icon-btn small collapse-btn', 'aria-expanded': 'true', 'aria-controls': 'upload-list', 'aria-label': t('uploads.toggle'), title: t('uploads.collapse') }, icon('chevron'));
  collapse.addEventListener('click', () => {
    const open = collapse.getAttribute('aria-expanded') !== 'true';
    collapse.setAttribute('aria-expanded', String(open));
    collapse.title = t(open ? 'uploads.collapse' : 'uploads.expand');
    panel.classList.toggle('collapsed', !open);
  });
  panel.append(
    h('div', { class: 'uploads-head' },
      collapse,
      h('h2', { id: 'uploads-title' }, t('uploads')),
      h('p', { class: 'uploads-summary', id: 'uploads-summary' }),
      h('button', { type: 'button', class: 'btn small ghost', id: 'clear-finished', onclick: () => uploads.clearFinished() }, t('uploads.clear'))),
    h('progress', { class: 'overall', id: 'overall-progress', 'aria-label': t('uploads.all'), max: 1, value: 0 }),
    h('ul', { class: 'upload-list', id: 'upload-list' }));
  return panel;
}

/** "a.txt" -> "a (1).txt", the first such name not in `taken`. */
export function freeName(name, taken) {
  const dot = name.lastIndexOf('.');
  const [stem, ext] = dot > 0 ? [name.slice(0, dot), name.slice(dot)] : [name, ''];
  for (let i = 1; ; i++) {
    const next = `${stem} (${i})${ext}`;
    if (!taken.has(next)) return next;
  }
}

/** Asks what to do with one name that is taken; resolves {action, all} or null. */
async function askClash(c, total) {
  const all = h('input', { type: 'checkbox', id: `clash-all-${Date.now()}` });
  const items = [];
  if (!c.isDir) items.push({ label: t('clash.replace'), value: 'replace' });
  items.push({ label: t('clash.keep'), value: 'keep' }, { label: t('clash.skip'), value: 'skip' });
  const action = await choiceDialog({
    title: t('clash.title', { count: 1, name: c.file.name }),
    description: `${t('clash.text', { count: total, where: folderLabel(c.folder) })}${c.isDir ? ` ${t('clash.notFile', { name: c.file.name })}` : ''}`,
    items,
    extra: total > 1 ? h('div', { class: 'check-field' }, all, h('label', { for: all.id }, t('clash.all'))) : null,
  });
  return action ? { action, all: all.checked } : null;
}

/**
 * Uploads files; with relative paths ("a/b/c.txt", from a folder) the
 * folders inside are kept. Names already taken in their folder are settled
 * first: replaced, kept both ("name (1).ext") or skipped, one by one or all
 * alike. Those left undecided go to the queue, which refuses them with a
 * message and waits for Resume once the way is clear.
 */
export async function startUploads(files, dir = state.dir) {
  if (!files.length) return;
  const groups = new Map();
  for (const f of files) {
    const rel = f.relPath || f.webkitRelativePath || '';
    const sub = rel.includes('/') ? rel.slice(0, rel.lastIndexOf('/')) : '';
    const folder = sub ? joinPath(dir, sub) : dir;
    if (!groups.has(folder)) groups.set(folder, []);
    groups.get(folder).push(f);
  }
  // A folder is listed only when its parent has it: asking for one that is
  // not there yet (the uploads make it) would be a failed request each.
  const listings = new Map();
  const listingOf = (folder) => {
    if (!listings.has(folder)) {
      const ask = () => api.list(folder).then((r) => r.metadatas || [], () => null);
      listings.set(folder, folder === dir ? ask()
        : listingOf(parentPath(folder)).then((up) => (up?.some((m) => m.isDir && m.name === baseName(folder)) ? ask() : null)));
    }
    return listings.get(folder);
  };
  const clashes = [];
  for (const [folder, list] of groups) {
    const listed = await listingOf(folder);
    if (!listed) continue;
    const kinds = new Map(listed.map((m) => [m.name, m.isDir]));
    const taken = new Set(kinds.keys());
    for (const f of list) {
      // An unfinished upload to the same place resumes rather than clashes.
      if (!kinds.has(f.name) || uploads.items.some((u) => u.target === joinPath(folder, f.name) && !u.finished)) continue;
      clashes.push({ file: f, folder, taken, isDir: kinds.get(f.name) });
    }
  }
  const skipped = new Set();
  let always = null;
  for (let i = 0; i < clashes.length; i++) {
    const c = clashes[i];
    let action = always && !(always === 'replace' && c.isDir) ? always : null;
    if (!action) {
      const answer = await askClash(c, clashes.length - i);
      if (!answer) break; // undecided: the queue refuses the rest as taken
      action = answer.action;
      if (answer.all) always = action;
    }
    if (action === 'skip') skipped.add(c.file);
    if (action === 'keep') {
      c.file.uploadName = freeName(c.file.name, c.taken);
      c.taken.add(c.file.uploadName);
    }
    // The original stays until the new file is complete (uploads.js).
    if (action === 'replace') c.file.uploadName = replacingName(c.file.name);
  }
  // What was listed here the queue need not ask again.
  const known = new Map();
  for (const folder of groups.keys()) {
    const listed = await listingOf(folder);
    known.set(folder, new Set((listed || []).map((m) => m.name)));
  }
  let count = 0;
  for (const [folder, list] of groups) {
    const go = list.filter((f) => !skipped.has(f));
    count += go.length;
    if (go.length) uploads.add(go, folder, known);
  }
  if (skipped.size) refresh();
  if (count) announce(count === 1 ? t('uploads.started', { name: files.find((f) => !skipped.has(f)).name }) : t('uploads.startedMany', { count }));
}

// Past this much sent, a cancel throws away enough to ask first.
const ASK_CANCEL_BYTES = 8 * 1024 * 1024;

async function cancelUpload(item) {
  if (item.uploaded > ASK_CANCEL_BYTES && !item.finished) {
    const ok = await formDialog({
      title: t('uploads.cancelBig.title', { name: item.name }),
      description: t('uploads.cancelBig.text', { done: formatBytes(item.uploaded), size: formatBytes(item.size) }),
      submitLabel: t('uploads.cancelBig.submit'),
      cancelLabel: t('uploads.cancelBig.keep'),
      danger: true,
      focus: 'cancel',
    });
    if (!ok) return;
  }
  uploads.cancel(item);
}

export function renderUpload(item, removed = false) {
  if (state.view !== 'browser' || !ui.uploads) return;
  const list = ui.uploads.querySelector('#upload-list');
  let el = ui.uploadEls.get(item.id);
  if (removed) {
    if (el?.contains(document.activeElement)) focusNearUpload(el);
    el?.remove();
    ui.uploadEls.delete(item.id);
    return;
  }
  if (!el) {
    const picker = h('input', { type: 'file', class: 'visually-hidden', tabindex: '-1', 'aria-label': t('uploads.chooseOf', { name: item.name }) });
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
          h('button', { type: 'button', class: 'icon-btn small', dataset: { act: 'dismiss' }, 'aria-label': t('uploads.dismissOf', { name: item.name }), title: t('uploads.dismiss'), onclick: () => uploads.dismiss(item) }, icon('close')))),
      h('progress', { class: 'upl-bar', max: Math.max(1, item.size), value: 0, 'aria-label': t('uploads.of', { name: item.name }) }),
      h('div', { class: 'upl-info' }),
      h('p', { class: 'upl-msg' }),
      h('div', { class: 'upl-actions' },
        h('button', { type: 'button', class: 'btn small', dataset: { act: 'pause' }, onclick: () => uploads.pause(item) }, icon('pause'), t('uploads.pause')),
        h('button', { type: 'button', class: 'btn small', dataset: { act: 'resume' }, onclick: () => uploads.resume(item) }, icon('play'), t('uploads.resume')),
        h('button', { type: 'button', class: 'btn small', dataset: { act: 'choose' }, onclick: () => picker.click() }, icon('file'), t('uploads.choose')),
        h('button', { type: 'button', class: 'btn small danger-text', dataset: { act: 'cancel' }, onclick: () => cancelUpload(item) }, icon('close'), t('uploads.cancel')),
        picker));
    el.querySelectorAll('.upl-actions [data-act]').forEach((b) => b.setAttribute('aria-label', t('uploads.actionOf', { action: b.textContent.replace('…', ''), name: item.name })));
    list.append(el);
    ui.uploadEls.set(item.id, el);
  }
  el.className = `upload s-${item.state}`;
  el.querySelector('.upl-state').textContent = t(item.waitsForSignIn ? 'state.signin' : item.away ? 'state.offline' : `state.${item.state}`);
  const bar = el.querySelector('.upl-bar');
  bar.max = Math.max(1, item.size);
  bar.value = item.size === 0 ? (item.state === 'done' ? 1 : 0) : Math.min(item.uploaded, item.size);
  const pct = item.size ? Math.floor((item.uploaded / item.size) * 100) : (item.state === 'done' ? 100 : 0);
  const bits = [t('uploads.progress', { done: formatBytes(item.uploaded), size: formatBytes(item.size) }), `${pct}%`];
  if (item.active && item.rate) bits.push(formatRate(item.rate));
  bits.push(t('uploads.to', { where: folderLabel(item.folder) }));
  el.querySelector('.upl-info').textContent = bits.join(' · ');
  const msg = el.querySelector('.upl-msg');
  // A stop with the server's bare text ("Upload failed: ...") says first in
  // words what happened; that text stays as its details line.
  if (item.waitsForSignIn) msg.textContent = t('login.expiredUploads');
  else if (item.state === 'error' && item.error && item.message.startsWith('Upload failed:')) msg.replaceChildren(h('span', { class: 'err-text' }, explain(item.error).text), ' ', h('span', { class: 'err-details' }, item.message));
  else msg.textContent = item.message;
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

export function renderSummary() {
  if (state.view !== 'browser' || !ui.uploads) return;
  ui.uploads.hidden = uploads.items.length === 0;
  const tot = uploads.totals();
  const bar = ui.uploads.querySelector('#overall-progress');
  bar.max = Math.max(1, tot.size);
  bar.value = Math.min(tot.uploaded, tot.size);
  bar.hidden = tot.size === 0;
  const bits = [];
  const waiting = uploads.items.filter((u) => u.state === 'interrupted').length;
  if (tot.active) bits.push(t('uploads.active', { count: tot.active }));
  if (waiting) bits.push(t('uploads.waiting', { count: waiting }));
  if (tot.size || !waiting) bits.push(t('uploads.progress', { done: formatBytes(tot.uploaded), size: formatBytes(tot.size) }));
  if (tot.rate > 0) {
    bits.push(formatRate(tot.rate));
    const left = formatDuration((tot.size - tot.uploaded) / tot.rate);
    if (left) bits.push(t('uploads.left', { time: left }));
  }
  ui.uploads.querySelector('#uploads-summary').textContent = bits.join(' · ');
  ui.uploads.querySelector('#clear-finished').hidden = !uploads.items.some((u) => u.finished);
}

// Finished uploads share one notice instead of stacking one each.
let uploadedToast = null;
let uploadedCount = 0;
function toastUploaded(name) {
  if (uploadedToast?.isConnected) {
    uploadedCount++;
    uploadedToast.update(t('uploads.doneMany', { count: uploadedCount, name }));
  } else {
    uploadedCount = 1;
    uploadedToast = toast(t('uploads.doneOne', { name }), 'ok');
  }
}

let refreshTimer = 0;
uploads.addEventListener('change', (ev) => {
  const { item, removed, completed, notice } = ev.detail;
  renderUpload(item, removed);
  renderSummary();
  if (notice) toast(notice, 'info');
  if (completed) {
    announce(t('uploads.finished', { name: item.name }));
    toastUploaded(item.name);
    // A folder upload fills subfolders: the open folder shows them appear.
    if (state.view === 'browser' && (item.folder === state.dir || item.folder.startsWith(state.dir === '/' ? '/' : state.dir + '/'))) {
      clearTimeout(refreshTimer);
      refreshTimer = setTimeout(() => refresh(), 150);
    }
  }
  if (item.state === 'error' && !removed && item.message) announce(item.message);
});
setInterval(() => { if (uploads.items.some((u) => u.active)) renderSummary(); }, 1000);

/**
 * Reads a dropped folder's files, each with its path below the drop; the
 * paths of folders without any file go to `empty`, to be made as they are.
 */
async function filesOf(entry, empty, prefix = '') {
  if (entry.isFile) {
    const f = await new Promise((resolve, reject) => entry.file(resolve, reject));
    f.relPath = prefix + f.name;
    return [f];
  }
  const reader = entry.createReader();
  const out = [];
  let children = 0;
  // readEntries answers in batches until an empty one.
  for (;;) {
    const batch = await new Promise((resolve, reject) => reader.readEntries(resolve, reject));
    if (!batch.length) break;
    children += batch.length;
    for (const child of batch) out.push(...await filesOf(child, empty, `${prefix}${entry.name}/`));
  }
  if (!children) empty.push(prefix + entry.name);
  return out;
}

/** Makes folders (parents first, each once); one that exists already is fine. */
async function makeFolders(paths) {
  if (!paths.length) return;
  const made = new Set();
  for (const p of paths) {
    const parts = p.split('/').filter(Boolean);
    for (let i = 1; i <= parts.length; i++) {
      const sub = '/' + parts.slice(0, i).join('/');
      if (made.has(sub)) continue;
      made.add(sub);
      try { await api.mkdir(sub); } catch { /* there already, or shown by the uploads that follow */ }
    }
  }
  refresh();
}

// Drag and drop anywhere on the page while the browser view is shown.
let dragDepth = 0;
function hasFiles(e) { return [...(e.dataTransfer?.types || [])].includes('Files'); }
document.addEventListener('dragenter', (e) => {
  if (state.view !== 'browser' || state.page || !hasFiles(e)) return;
  e.preventDefault();
  dragDepth++;
  ui.overlay.querySelector('.drop-text').textContent = t('uploads.dropHere', { where: folderLabel(state.dir) });
  ui.overlay.hidden = false;
});
document.addEventListener('dragover', (e) => {
  if (!hasFiles(e)) return;
  // Never let the browser open a dropped file in place of the client.
  e.preventDefault();
  e.dataTransfer.dropEffect = state.view === 'browser' && !state.page ? 'copy' : 'none';
});
document.addEventListener('dragleave', () => {
  if (state.view !== 'browser') return;
  dragDepth = Math.max(0, dragDepth - 1);
  if (!dragDepth) ui.overlay.hidden = true;
});
document.addEventListener('drop', async (e) => {
  e.preventDefault();
  if (state.view !== 'browser' || state.page) return;
  dragDepth = 0;
  ui.overlay.hidden = true;
  const dt = e.dataTransfer;
  if (!dt) return;
  const dir = state.dir;
  const files = [];
  const folders = [];
  if (dt.items && dt.items.length) {
    for (const it of dt.items) {
      if (it.kind !== 'file') continue;
      const entry = it.webkitGetAsEntry?.();
      if (entry && entry.isDirectory) { folders.push(entry); continue; }
      const f = it.getAsFile();
      if (f) files.push(f);
    }
  } else {
    files.push(...dt.files);
  }
  // The entries are only readable now, before the drop event's task ends
  // hands them back; the reading itself may take its time.
  const empty = [];
  try {
    for (const f of await Promise.all(folders.map((d) => filesOf(d, empty)))) files.push(...f);
  } catch (err) {
    toast(`${t('uploads.folderUnreadable')} ${explainText(err)}`, 'error');
  }
  await makeFolders(empty.map((p) => joinPath(dir, p)));
  startUploads(files, dir);
});
