// The upload panel: one line per upload with its progress and controls, a
// summary line, and the page-wide drop target (files and whole folders).

import { state, ui, uploads, describe, folderLabel } from './state.js';
import { toast } from './toast.js';
import { h, icon, formatBytes, formatRate, formatDuration, joinPath } from './util.js';

const STATE_LABEL = {
  queued: 'Waiting', starting: 'Starting', uploading: 'Uploading', retrying: 'Retrying', paused: 'Paused',
  done: 'Done', error: 'Stopped', interrupted: 'Not finished', cancelling: 'Cancelling',
};

let refresh = () => {};
let announce = () => {};
/** hooks: {refresh(), announce(text)} from the browser view. */
export function configureUploadPanel(hooks) {
  ({ refresh, announce } = hooks);
}

export function buildUploadPanel() {
  const panel = h('section', { class: 'uploads', 'aria-labelledby': 'uploads-title', hidden: true });
  const collapse = h('button', { type: 'button', class: 'icon-btn small collapse-btn', 'aria-expanded': 'true', 'aria-controls': 'upload-list', 'aria-label': 'Show the list of uploads', title: 'Collapse' }, icon('chevron'));
  collapse.addEventListener('click', () => {
    const open = collapse.getAttribute('aria-expanded') !== 'true';
    collapse.setAttribute('aria-expanded', String(open));
    collapse.title = open ? 'Collapse' : 'Expand';
    panel.classList.toggle('collapsed', !open);
  });
  panel.append(
    h('div', { class: 'uploads-head' },
      collapse,
      h('h2', { id: 'uploads-title' }, 'Uploads'),
      h('p', { class: 'uploads-summary', id: 'uploads-summary' }),
      h('button', { type: 'button', class: 'btn small ghost', id: 'clear-finished', onclick: () => uploads.clearFinished() }, 'Clear finished')),
    h('progress', { class: 'overall', id: 'overall-progress', 'aria-label': 'All uploads', max: 1, value: 0 }),
    h('ul', { class: 'upload-list', id: 'upload-list' }));
  return panel;
}

/** Uploads files; with `rel` paths ("a/b/c.txt") the folders inside are kept. */
export function startUploads(files, dir = state.dir) {
  if (!files.length) return;
  const groups = new Map();
  for (const f of files) {
    const rel = f.relPath || f.webkitRelativePath || '';
    const sub = rel.includes('/') ? rel.slice(0, rel.lastIndexOf('/')) : '';
    const folder = sub ? joinPath(dir, sub) : dir;
    if (!groups.has(folder)) groups.set(folder, []);
    groups.get(folder).push(f);
  }
  for (const [folder, list] of groups) uploads.add(list, folder);
  announce(files.length === 1 ? `Uploading ${files[0].name}` : `Uploading ${files.length} files`);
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
  bits.push(`to ${folderLabel(item.folder)}`);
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

export function renderSummary() {
  if (state.view !== 'browser' || !ui.uploads) return;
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

let refreshTimer = 0;
uploads.addEventListener('change', (ev) => {
  const { item, removed, completed, notice } = ev.detail;
  renderUpload(item, removed);
  renderSummary();
  if (notice) toast(notice, 'info');
  if (completed) {
    announce(`Uploaded ${item.name}`);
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

/** Reads a dropped folder's files, each with its path below the drop. */
async function filesOf(entry, prefix = '') {
  if (entry.isFile) {
    const f = await new Promise((resolve, reject) => entry.file(resolve, reject));
    f.relPath = prefix + f.name;
    return [f];
  }
  const reader = entry.createReader();
  const out = [];
  // readEntries answers in batches until an empty one.
  for (;;) {
    const batch = await new Promise((resolve, reject) => reader.readEntries(resolve, reject));
    if (!batch.length) break;
    for (const child of batch) out.push(...await filesOf(child, `${prefix}${entry.name}/`));
  }
  return out;
}

// Drag and drop anywhere on the page while the browser view is shown.
let dragDepth = 0;
function hasFiles(e) { return [...(e.dataTransfer?.types || [])].includes('Files'); }
document.addEventListener('dragenter', (e) => {
  if (state.view !== 'browser' || state.page || !hasFiles(e)) return;
  e.preventDefault();
  dragDepth++;
  ui.overlay.querySelector('.drop-text').textContent = `Drop files or folders to upload them to ${folderLabel(state.dir)}`;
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
  try {
    for (const f of await Promise.all(folders.map((d) => filesOf(d)))) files.push(...f);
  } catch (err) {
    toast(`A dropped folder could not be read: ${describe(err)}`, 'error');
  }
  startUploads(files, dir);
});
