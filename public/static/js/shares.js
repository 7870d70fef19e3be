// Share links for the administrator: the "Share NAME" action of a listing
// row (and a folder's "Download NAME as zip"), the dialog that makes a
// link, and the Shares view that lists links with their counts and revokes
// them. They register through ext.js when app.js imports this module.

import { h, icon, formatBytes, formatTime } from './util.js';
import { apiUrl } from './api.js';
import { registerRowAction, registerMenuEntry } from './ext.js';

let styled = false;
function ensureStyles() {
  if (styled) return;
  styled = true;
  document.head.append(h('link', { rel: 'stylesheet', href: apiUrl('/static/css/shares.css') }));
}

async function call(method, url, json) {
  const init = { method, credentials: 'same-origin', cache: 'no-store', headers: {} };
  if (json !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(json);
  }
  let res;
  try {
    res = await fetch(apiUrl(url), init);
  } catch (e) {
    throw new Error(`the server could not be reached (${e?.message || 'network error'})`);
  }
  const text = await res.text();
  let body = null;
  try { body = text ? JSON.parse(text) : {}; } catch { body = null; }
  if (res.ok) return body ?? {};
  throw new Error(body && typeof body.error === 'string' ? body.error : `the server answered ${res.status}`);
}

const DAY = 24 * 3600 * 1000;
const linkOf = (url) => new URL(apiUrl(url), location.origin).href;

async function copyText(text, input) {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    // Without the clipboard API (plain http on another host): select it
    // for the user to copy.
    input?.select();
    try { return document.execCommand('copy'); } catch { return false; }
  }
}

function linkRow(url) {
  const input = h('input', { type: 'text', readonly: true, value: linkOf(url), 'aria-label': 'Link', class: 'share-link' });
  const status = h('span', { class: 'muted small', role: 'status' });
  const copy = h('button', {
    type: 'button', class: 'btn',
    onclick: async () => { status.textContent = (await copyText(input.value, input)) ? 'Copied' : 'Select and copy the link'; },
  }, 'Copy');
  return h('div', { class: 'share-link-row' }, input, copy, status);
}

function modal(title, body, actions) {
  ensureStyles();
  const titleId = `share-dlg-${Date.now()}`;
  const dlg = h('dialog', { class: 'dialog share-dialog', 'aria-labelledby': titleId },
    h('h2', { id: titleId }, title), body, h('div', { class: 'dialog-actions' }, actions));
  dlg.addEventListener('close', () => dlg.remove());
  document.body.append(dlg);
  dlg.showModal();
  return dlg;
}

function field(label, control, hint) {
  const idFor = control.id || `f-${Math.random().toString(36).slice(2)}`;
  control.id = idFor;
  return h('div', { class: 'field' }, h('label', { for: idFor }, label), control, hint ? h('p', { class: 'hint' }, hint) : null);
}

function expiryFrom(choice, date) {
  if (choice === 'never') return '';
  if (choice === 'date') {
    if (!date) throw new Error('Please choose a date.');
    // The end of the chosen day, in this browser's time zone.
    const d = new Date(`${date}T23:59:59`);
    if (Number.isNaN(d.getTime())) throw new Error('Please choose a valid date.');
    return d.toISOString().replace(/\.\d{3}Z$/, 'Z');
  }
  return new Date(Date.now() + Number(choice) * DAY).toISOString().replace(/\.\d{3}Z$/, 'Z');
}

/** The dialog that makes a link to `path` (entry: {name, isDir}). */
export function shareDialog(path, entry) {
  const kind = h('select', { name: 'kind' },
    h('option', { value: 'download' }, entry.isDir ? 'Download: people can see and download this folder' : 'Download: people can download this file'),
    entry.isDir ? h('option', { value: 'upload' }, 'Upload only: people can send files into this folder') : null);
  const password = h('input', { type: 'password', name: 'password', autocomplete: 'new-password' });
  const expiry = h('select', { name: 'expiry' },
    h('option', { value: '1' }, '1 day'), h('option', { value: '7', selected: true }, '7 days'),
    h('option', { value: '30' }, '30 days'), h('option', { value: 'never' }, 'Never'),
    h('option', { value: 'date' }, 'On a date…'));
  const date = h('input', { type: 'date', name: 'date', min: new Date(Date.now() + DAY).toISOString().slice(0, 10) });
  const dateField = field('Expires on', date);
  dateField.hidden = true;
  expiry.addEventListener('change', () => { dateField.hidden = expiry.value !== 'date'; });
  const maxDownloads = h('input', { type: 'number', min: '0', step: '1', value: '0', name: 'maxDownloads' });
  const maxMiB = h('input', { type: 'number', min: '0', step: '1', value: '0', name: 'maxMiB' });
  const maxFiles = h('input', { type: 'number', min: '0', step: '1', value: '0', name: 'maxFiles' });
  const note = h('textarea', { name: 'note', rows: '2', maxlength: '500' });
  const downLimits = field('Most downloads (0: no limit)', maxDownloads);
  const upLimits = h('div', {}, field('Most megabytes in all (0: no limit)', maxMiB), field('Most files (0: no limit)', maxFiles));
  upLimits.hidden = true;
  kind.addEventListener('change', () => {
    downLimits.hidden = kind.value !== 'download';
    upLimits.hidden = kind.value !== 'upload';
  });
  const err = h('p', { class: 'form-error', role: 'alert', hidden: true });
  const result = h('div', { class: 'share-result' });
  const form = h('form', { novalidate: true },
    field('Kind', kind),
    field('Password', password, 'Leave empty for a link anyone who has it can open.'),
    field('Expires', expiry), dateField,
    downLimits, upLimits,
    field('Note', note, 'Shown to the people who open the link.'),
    err, result);
  const create = h('button', { type: 'button', class: 'btn primary' }, 'Create link');
  const close = h('button', { type: 'button', class: 'btn', onclick: () => dlg.close() }, 'Close');
  const dlg = modal(`Share "${entry.name}"`, form, [close, create]);
  create.addEventListener('click', async () => {
    err.hidden = true;
    create.disabled = true;
    try {
      const body = {
        path, kind: kind.value, password: password.value,
        expiresAt: expiryFrom(expiry.value, date.value),
        maxDownloads: Number(maxDownloads.value) || 0,
        maxBytes: Math.round((Number(maxMiB.value) || 0) * 1024 * 1024),
        maxFiles: Number(maxFiles.value) || 0,
        note: note.value,
      };
      const made = await call('POST', '/v1/shares', body);
      result.replaceChildren(h('p', { class: 'form-note' }, 'The link is ready. Anyone who has it can open it.'), linkRow(made.url));
      create.hidden = true;
      result.querySelector('button')?.focus();
    } catch (e) {
      err.textContent = e.message;
      err.hidden = false;
      create.disabled = false;
    }
  });
  kind.focus();
  return dlg;
}

function limitText(s) {
  if (s.kind === 'download') {
    return s.maxDownloads ? `${s.downloads} of ${s.maxDownloads} downloads` : `${s.downloads} download${s.downloads === 1 ? '' : 's'}`;
  }
  const files = s.maxFiles ? `${s.uploadedFiles} of ${s.maxFiles} files` : `${s.uploadedFiles} file${s.uploadedFiles === 1 ? '' : 's'}`;
  const bytes = s.maxBytes ? `${formatBytes(s.uploadedBytes)} of ${formatBytes(s.maxBytes)}` : formatBytes(s.uploadedBytes);
  return `${files}, ${bytes}`;
}

/** The Shares view: every link with its counts and expiry, each revocable. */
export async function sharesView() {
  const body = h('div', { class: 'shares-body' }, h('p', { class: 'muted' }, 'Loading…'));
  const close = h('button', { type: 'button', class: 'btn', onclick: () => dlg.close() }, 'Close');
  const dlg = modal('Shares', body, [close]);
  close.focus();
  async function load() {
    let list;
    try {
      list = (await call('GET', '/v1/shares')).shares || [];
    } catch (e) {
      body.replaceChildren(h('p', { class: 'form-error', role: 'alert' }, e.message));
      return;
    }
    if (!list.length) {
      body.replaceChildren(h('p', { class: 'muted' }, 'No links yet. Use the Share button of a file or folder to make one.'));
      return;
    }
    const now = Date.now();
    const rows = list.map((s) => {
      const name = s.path === '/' ? 'Files' : s.path.slice(s.path.lastIndexOf('/') + 1);
      const expired = s.expiresAt && new Date(s.expiresAt).getTime() <= now;
      const revoke = h('button', {
        type: 'button', class: 'btn small danger-text', 'aria-label': `Revoke link to ${name}`,
        onclick: async () => {
          revoke.disabled = true;
          try {
            await call('DELETE', `/v1/shares?${new URLSearchParams({ id: s.id })}`);
            await load();
            close.focus();
          } catch (e) {
            revoke.disabled = false;
            revoke.title = e.message;
          }
        },
      }, 'Revoke');
      const copy = h('button', {
        type: 'button', class: 'btn small', 'aria-label': `Copy link to ${name}`,
        onclick: async () => { copy.textContent = (await copyText(linkOf(s.url))) ? 'Copied' : 'Copy failed'; },
      }, 'Copy link');
      return h('tr', { dataset: { id: s.id } },
        h('td', {}, h('strong', {}, s.path), s.note ? h('div', { class: 'muted small' }, s.note) : null),
        h('td', {}, s.kind === 'upload' ? 'Upload' : 'Download', s.hasPassword ? h('div', { class: 'muted small' }, 'Password') : null),
        h('td', { class: 'share-counts' }, limitText(s)),
        h('td', {}, s.expiresAt ? (expired ? `Expired ${formatTime(s.expiresAt)}` : formatTime(s.expiresAt)) : 'Never',
          h('div', { class: 'muted small' }, s.lastAccess ? `Opened ${formatTime(s.lastAccess)}` : 'Not opened yet')),
        h('td', {}, h('div', { class: 'row-gap' }, copy, revoke)));
    });
    body.replaceChildren(h('table', { class: 'shares-table' },
      h('thead', {}, h('tr', {}, ['Shared', 'Kind', 'Use', 'Expires', ''].map((t) => h('th', { scope: 'col' }, t)))),
      h('tbody', {}, rows)));
  }
  await load();
  return dlg;
}

/** Starts the download of a folder as one zip archive. */
function downloadZip(path, entry) {
  const a = h('a', { href: apiUrl(`/v1/fs/zip?${new URLSearchParams({ fp: path })}`), download: `${entry.name}.zip`, hidden: true });
  document.body.append(a);
  a.click();
  a.remove();
}

// The listing's "Share NAME" on every row, a folder's "Download NAME as
// zip", and the top bar's Shares button.
registerRowAction({
  id: 'share', icon: 'share', title: 'Share', label: (name) => `Share ${name}`,
  onActivate: (entry, ctx) => shareDialog(ctx.path, entry),
});
registerRowAction({
  id: 'zip', icon: 'download', title: 'Download as zip', label: (name) => `Download ${name} as zip`,
  when: (entry) => entry.isDir,
  onActivate: (entry, ctx) => downloadZip(ctx.path, entry),
});
registerMenuEntry({
  id: 'shares',
  render: () => h('button', { type: 'button', class: 'btn ghost', onclick: () => sharesView(), 'aria-label': 'Shares', title: 'Shares' },
    icon('share'), h('span', { class: 'label' }, 'Shares')),
});
